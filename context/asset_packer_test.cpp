#include "asset_packer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <stb_image.h>

#include "app_context.h"
#include "asset_table.h"
#include "kit/testing/testing.h"

namespace context::packer {
namespace {

namespace fs = std::filesystem;

class AssetPackerTest : public ::testing::Test {
 protected:
  void put(const std::string& relative, std::string_view content) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  kit::testing::TempDir tmp_{"virelo-packer"};
  const fs::path& dir_ = tmp_.path();
};

std::string all_bytes() {
  std::string s;
  for (int round = 0; round < 40; ++round)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(AssetPackerTest, PacksEveryFileSoThatItDecompressesBack) {
  std::string script;
  for (int i = 0; i < 5000; ++i) script += "export const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<!doctype html><html lang=\"zh-CN\"></html>"},
      {"assets/index-abc.js", script},
      {"assets/empty.txt", ""},
      {"pdfjs/cmaps/Adobe-GB1-UCS2.bcmap", all_bytes()},
      {"deep/er/still/file name with space.json", "{\"a\":1}"},
      {"\xe4\xb8\xad.css", "body{}"},
  };
  for (const auto& [path, content] : files) put(path, content);

  auto tree = read_tree(dir_);
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(tree->size(), files.size());
  EXPECT_TRUE(std::is_sorted(tree->begin(), tree->end(),
                             [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; }));

  auto packed = pack_files(std::move(*tree), 9, 3);
  ASSERT_TRUE(packed) << packed.error();
  std::vector<AssetEntry> entries;
  for (const PackedFile& f : packed->files) entries.push_back({f.key, f.stream, f.size});
  const AssetTable table{entries, packed->seeds};
  std::uint64_t original = 0;
  for (const auto& [path, content] : files) {
    const auto bytes = get_asset_from(table, "/" + path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content) << path;
    original += content.size();
  }
  EXPECT_EQ(packed->original_bytes, original);
  EXPECT_LT(packed->stored_bytes, packed->original_bytes);

  const std::string source = render_asset_source(*packed);
  EXPECT_NE(source.find("embedded_asset_table()"), std::string::npos);
  EXPECT_NE(source.find("\"/assets/index-abc.js\""), std::string::npos);
}

TEST_F(AssetPackerTest, RefusesAFolderWithoutThePage) {
  put("assets/app.js", "1");
  const auto tree = read_tree(dir_);
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().find("index.html"), std::string::npos) << tree.error();
  EXPECT_FALSE(read_tree(dir_ / "absent"));
  put("index.html", "x");
  EXPECT_FALSE(read_tree(dir_ / "index.html"));  // a file, not a folder
}

TEST_F(AssetPackerTest, WritesByReplacing) {
  const fs::path out = dir_ / "table.cpp";
  ASSERT_TRUE(write_file_replacing(out, "first"));
  ASSERT_TRUE(write_file_replacing(out, "second"));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second");
  EXPECT_FALSE(fs::exists(dir_ / "table.cpp.tmp"));
  EXPECT_FALSE(write_file_replacing(dir_ / "no" / "such" / "dir.cpp", "x"));
}

TEST(CppStringLiteral, EscapesWhatCouldEndOrExtendTheLiteral) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain /index.html", "\"plain /index.html\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string_view("\0" "1", 2), "\"\\0001\""},  // the digit after an escape stays a digit
      {"\n\t\x7f\xff", "\"\\012\\011\\177\\377\""},
      {"?\?=", "\"\\077\\077=\""},
  };
  for (const Case& c : cases) EXPECT_EQ(cpp_string_literal(c.in), c.out);
  // Long texts are split into adjacent literals on lines of their own.
  const std::string long_literal = cpp_string_literal(std::string(250, 'a'));
  EXPECT_EQ(std::count(long_literal.begin(), long_literal.end(), '\n'), 2);
}

TEST(IconSource, DecodesOnlyAnIconOfTheExpectedSize) {
  const fs::path png = VIRELO_CONTEXT_SOURCE_DIR "/icons/32x32.png";
  const auto ok = render_icon_source(png, 32, 32);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_NE(ok->find("kDefaultIconWidth = 32;"), std::string::npos);
  EXPECT_NE(ok->find("kDefaultIconRgba[] = {"), std::string::npos);
  const auto wrong = render_icon_source(png, 16, 16);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("32x32"), std::string::npos) << wrong.error();
  EXPECT_FALSE(render_icon_source(VIRELO_CONTEXT_SOURCE_DIR "/CMakeLists.txt", 32, 32));
}

TEST(TrayIcon, ScalesDownToAPngOfTheAskedSize) {
  const fs::path png = VIRELO_CONTEXT_SOURCE_DIR "/icons/128x128.png";
  for (int size : {44, 22, 128}) {
    const auto bytes = scale_icon_png(png, size);
    ASSERT_TRUE(bytes) << bytes.error();
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w, &h, &channels, 4), &stbi_image_free);
    ASSERT_TRUE(pixels) << size;
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
    EXPECT_EQ(channels, 4) << "the alpha channel is kept";
  }
  EXPECT_FALSE(scale_icon_png(png, 129)) << "never scaled up";
  EXPECT_FALSE(scale_icon_png(png, 0));
  EXPECT_FALSE(scale_icon_png(VIRELO_CONTEXT_SOURCE_DIR "/CMakeLists.txt", 44));
  const auto source = render_tray_icon_source(png, 44);
  ASSERT_TRUE(source) << source.error();
  EXPECT_NE(source->find("kTrayIconPng[] = {\n    137, 80, 78, 71,"), std::string::npos) << "starts with the PNG signature";
}

}  // namespace
}  // namespace context::packer
