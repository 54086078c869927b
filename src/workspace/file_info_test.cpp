// File descriptions, thumbnails through the qlmanage stand-in of a private root, and PDF bytes.
#include "workspace/file_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/codec.h"
#include "picture/crafted_pictures.h"
#include "kit/testing/testing.h"
#include "standin_root.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::ScopedEnv;
using testing::set_mtime;
using testing::slurp;
using testing::write;

// The length is given because the text contains zero bytes, at which a plain literal would stop. 8
// bytes of signature, 4 of length, 4 of type, 13 of header and 4 of checksum make 33, enough to be
// recognised though there is no pixel data.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
// Also needs its length: the zero after the fourth byte would end the string early.
const std::string kJpeg("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);

nlohmann::ordered_json describe(const fs::path& p) { return describe_path(p.string()); }

// Tests both sides of the limit: 2000 entries are counted in full, and one more leaves the count
// at 2000 and sets "more".
TEST(DescribePath, FoldersCountVisibleEntriesUpTo2000) {
  kit::testing::TempDir dir{"virelo-describe"};
  for (std::size_t n : {2000u, 2001u}) {
    fs::path folder = dir / std::to_string(n);
    fs::create_directories(folder);
    for (std::size_t i = 0; i < n; ++i) write(folder / ("f" + std::to_string(i) + ".txt"), "");
    // If hidden entries were counted, these 50 would set "more" in the folder of exactly 2000 as
    // well.
    for (int i = 0; i < 50; ++i) write(folder / (".hidden" + std::to_string(i)), "");
    auto info = describe(folder);
    EXPECT_EQ(info["kind"], "folder");
    EXPECT_EQ(info["items"], 2000u) << n;
    EXPECT_EQ(info["more"], n == 2001) << n;
    EXPECT_EQ(info["images"], nlohmann::ordered_json::array());
  }
}

// Each file stands for one rule: an upper-case extension, a kind accepted by name alone, a picture
// under a text name, a text under a picture name and a hidden picture.
TEST(DescribePath, PicturesOfAFolderByNameAndContent) {
  kit::testing::TempDir dir{"virelo-describe"};
  fs::path f = dir / "pics";
  write(f / "b.png", kPng);
  write(f / "a.JPG", kJpeg);
  write(f / "c.svg", "anything at all");
  write(f / "d.txt", kPng);
  write(f / "e.gif", "plain text");
  write(f / ".f.png", kPng);
  // Set after the writes, because adding entries changes the folder's own time. The nanoseconds
  // are cut, not rounded: 123,456,789 ns become 123 ms.
  set_mtime(f, 1'700'000'000, 123'456'789);
  auto info = describe(f);
  // Comparing the dumped text checks the order of the keys along with the values. Five items are
  // counted, since only the hidden file is skipped, while d.txt and e.gif fail as pictures for
  // opposite reasons. The pictures come sorted by path.
  EXPECT_EQ(info.dump(), nlohmann::ordered_json({{"path", f.string()},
                                                 {"name", "pics"},
                                                 {"kind", "folder"},
                                                 {"items", 5},
                                                 {"more", false},
                                                 {"images", {(f / "a.JPG").string(), (f / "b.png").string(), (f / "c.svg").string()}},
                                                 {"mtime", 1'700'000'000'123u}})
                             .dump());
}

// Covers content against name: a JPEG under a foreign extension is a picture, an empty svg passes
// by its name, and a PDF name with only three bytes of the signature remains a plain file.
TEST(DescribePath, FileKindsByContent) {
  kit::testing::TempDir dir{"virelo-describe"};
  write(dir / "photo.dat", kJpeg);
  write(dir / "empty.svg", "");
  write(dir / "three.pdf", "%PD");
  write(dir / "real.pdf", "%PDF-1.7\n");
  write(dir / "picture.BMP", "BM");
  write(dir / "notes.md", "# notes");
  struct Case {
    std::string name, kind;
    std::uint64_t size;
  } cases[] = {
      {"photo.dat", "image", kJpeg.size()}, {"empty.svg", "image", 0},   {"three.pdf", "file", 3},
      {"real.pdf", "pdf", 9},               {"picture.BMP", "image", 2}, {"notes.md", "file", 7},
  };
  for (const auto& c : cases) {
    // A fixed time in whole seconds makes the expected milliseconds exact: 1,600,000,000 s become
    // 1,600,000,000,000 ms.
    set_mtime(dir / c.name, 1'600'000'000);
    auto info = describe(dir / c.name);
    EXPECT_EQ(info.dump(), nlohmann::ordered_json({{"path", (dir / c.name).string()},
                                                   {"name", c.name},
                                                   {"kind", c.kind},
                                                   {"size", c.size},
                                                   {"mtime", 1'600'000'000'000u}})
                               .dump());
  }
  // A missing file has no size or mtime key at all, rather than zeros.
  EXPECT_EQ(describe(dir / "gone.txt").dump(),
            nlohmann::ordered_json({{"path", (dir / "gone.txt").string()}, {"name", "gone.txt"}, {"kind", "missing"}}).dump());
  // The root has no last component, so its name falls back to the text sent.
  EXPECT_EQ(describe_path("/")["name"], "/");
  // Points the home folder at the test folder. The answer keeps the tilde in its path, while the
  // name comes from the expanded one.
  ScopedEnv home("HOME", dir.path().string());
  auto tilde = describe_path("~/notes.md");
  EXPECT_EQ(tilde["path"], "~/notes.md");
  EXPECT_EQ(tilde["name"], "notes.md");
}

// Root passes every permission check, so the refusals are looked at as nobody.
TEST(DescribePath, DeniedAsNobody) {
  kit::testing::TempDir dir{"virelo-describe"};  // 0700, not searchable by nobody
  write(dir / "inside.txt", "x");
  // Made directly under /tmp because the folder above is closed to nobody, and these cases need a
  // parent that can be searched. The random part keeps parallel runs apart.
  fs::path open_dir = "/tmp/virelo-describe-open-" + kit::random_hex(4);
  fs::create_directories(open_dir / "locked");
  fs::permissions(open_dir, fs::perms::all);
  // Others may pass through but not list: stat succeeds and opendir is refused, which reaches the
  // denied branch of the folder description.
  fs::permissions(open_dir / "locked", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write(open_dir / "secret.txt", "x");
  // Readable by the owner alone, so stat works from the open parent and reading the head is what
  // fails.
  fs::permissions(open_dir / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  // The three descriptions are made in the child and come back as lines of text. The first is
  // refused already at stat, as its parent cannot be searched.
  auto child = kit::testing::output_as_nobody([&] {
    return describe(dir / "inside.txt").dump() + "\n" + describe(open_dir / "locked").dump() + "\n" +
           describe(open_dir / "secret.txt")["kind"].get<std::string>();
  });
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the folder behind.
  fs::remove_all(open_dir);
  // A non-zero status means that the child itself went wrong, so its output would not be worth
  // comparing.
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.output,
            nlohmann::ordered_json({{"path", (dir / "inside.txt").string()}, {"name", "inside.txt"}, {"kind", "denied"}}).dump() +
                "\n" +
                nlohmann::ordered_json({{"path", (open_dir / "locked").string()}, {"name", "locked"}, {"kind", "denied"}}).dump() +
                "\ndenied");
}

// ---- thumbnails

struct Thumbnails : ::testing::Test {
  // Declared before the variable that takes its path: members are built in this order and
  // destroyed in reverse, so the root outlives the setting that points to it.
  standin::testing::PrivateRoot root;
  ScopedEnv root_env{"VIRELO_MACOS_ROOT", root.dir().string()};
  kit::testing::TempDir dir{"virelo-thumbs"};
  // Not created here, so the tests also cover make_thumbnail() creating the nested folders.
  fs::path cache = dir / "codex" / "thumbs";
  // The calls that must make a picture: the stand-in draws its text with a font rasteriser that
  // a sanitizer build on a loaded machine can keep past the product's 8 s.
  ThumbnailOptions roomy{.limit = std::chrono::minutes(2)};

  // Counts the recorded runs of the tool, which tells a cache hit from a picture made again.
  std::size_t ql_calls() const { return root.calls("qlmanage").size(); }
  // Iterates the real folder and throws if it does not exist, so it is called after a request that
  // got far enough to create the cache.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache)) out.push_back(e.path().filename().string());
    return out;
  }
};

// Width and height from a PNG's header.
std::pair<int, int> png_size(const fs::path& p) {
  std::string b = slurp(p);
  // Width and height end at byte 24, so shorter data cannot be read. A pair of zeros stands for
  // "not a PNG" and matches no expected size.
  if (b.size() < 24 || b.substr(0, 8) != kPng.substr(0, 8)) return {0, 0};
  // PNG stores its numbers with the highest byte first. The cast to unsigned char keeps bytes
  // above 0x7F from being extended with their sign.
  auto u32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(b[at]) << 24) | (static_cast<unsigned char>(b[at + 1]) << 16) |
           (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
  };
  // The header's data starts at 16, after 8 bytes of signature, 4 of length and 4 of type.
  return {static_cast<int>(u32(16)), static_cast<int>(u32(20))};
}

// Follows one file through a miss, a hit and a second miss after its time has changed.
TEST_F(Thumbnails, AMissRunsQuickLookAndAHitRunsNothing) {
  fs::path text = dir / "notes.md";
  write(text, "# 标题\n\n第一行 first line\nsecond line\n");
  // Fixes the time that goes into the cache name, so the change further down is certain to differ.
  set_mtime(text, 1'700'000'000);
  auto made = make_thumbnail(text.string(), cache, roomy);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(made->parent_path(), cache);
  // 16 hex digits and the four characters of ".png".
  EXPECT_EQ(made->filename().string().size(), 16u + 4u);
  EXPECT_EQ(png_size(*made), std::make_pair(640, 640));
  ASSERT_EQ(ql_calls(), 1u);
  auto argv = root.calls("qlmanage")[0]["argv"];
  // The recorded list starts at the first argument, not at the program: -t, -s, the size, -o, the
  // working folder and the file.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "-t");
  EXPECT_EQ(argv[2], "640");
  // The tool writes into the hidden working folder and never straight into the cache.
  EXPECT_TRUE(fs::path(argv[4].get<std::string>()).filename().string().starts_with(".ql-"));
  EXPECT_EQ(argv[5], text.string());

  auto hit = make_thumbnail(text.string(), cache, roomy);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, *made);
  EXPECT_EQ(ql_calls(), 1u);  // the hit ran nothing
  EXPECT_EQ(cache_entries(), std::vector<std::string>{made->filename().string()});  // no working folder left

  // One second later is enough for another name, as the time is part of the hashed key. The
  // content is the same, so this shows that it is not consulted.
  set_mtime(text, 1'700'000'001);  // saved again
  auto again = make_thumbnail(text.string(), cache, roomy);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *made);
  EXPECT_EQ(ql_calls(), 2u);
}

// The longer side is fitted and the ratio kept: a page of 300 by 600 at size 200 becomes 100 by
// 200.
TEST_F(Thumbnails, PicturesAndPdfPagesFitTheSize) {
  // A PDF page drawn by pdftoppm, and that page as a picture of its own.
  fs::path pdf = dir / "page.pdf";
  write(pdf,
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 600]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
  // Keeps the long limit of the fixture but changes the size; designated fields leave the rest at
  // their defaults.
  auto page = make_thumbnail(pdf.string(), cache, ThumbnailOptions{.limit = roomy.limit, .size = 200});
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_EQ(png_size(*page), std::make_pair(100, 200));
  fs::path picture = dir / "picture.png";
  // Copied out of the cache so that the thumbnail serves as an ordinary source file with a path
  // and a cache name of its own.
  fs::copy_file(*page, picture);
  auto small = make_thumbnail(picture.string(), cache, ThumbnailOptions{.limit = roomy.limit, .size = 50});
  ASSERT_TRUE(small) << small.error().chain();
  // The same fit on a picture: 100 by 200 at size 50 gives 25 by 50.
  EXPECT_EQ(png_size(*small), std::make_pair(25, 50));
}

// Uses the default options, since no call here has to wait for a finished picture.
TEST_F(Thumbnails, Refusals) {
  fs::create_directories(dir / "folder");
  // Refused right after stat, before the cache folder is created or the tool started.
  EXPECT_EQ(make_thumbnail((dir / "folder").string(), cache).error().message(), "只给文件出缩略图：" + (dir / "folder").string());
  auto gone = make_thumbnail((dir / "gone").string(), cache);
  // The first message of the chain is the context with the path; the system's own reason comes
  // after it.
  EXPECT_EQ(gone.error().messages().at(0), "读取 " + (dir / "gone").string());
  write(dir / "data.bin", std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(make_thumbnail((dir / "data.bin").string(), cache).error().message(), "这种文件系统出不了预览");
  write(dir / "a.md", "text");
  // No output and an empty PNG end in the same refusal, because a file of size zero is skipped in
  // the search for a picture.
  for (const char* output : {"none", "empty"}) {
    root.write_state("qlmanage.json", {{"output", output}});
    EXPECT_EQ(make_thumbnail((dir / "a.md").string(), cache).error().message(), "这种文件系统出不了预览") << output;
  }
  // The cache exists by now but holds nothing: failed runs leave neither a picture nor their
  // working folder.
  EXPECT_EQ(cache_entries(), std::vector<std::string>{});
}

TEST_F(Thumbnails, NoPictureFromAFailedOrHostileFile) {
  // A PNG that claims 50,000 × 50,000 pixels is looked at, never decoded.
  std::string huge("\x89PNG\r\n\x1a\n", 8);
  // A header with huge dimensions followed by only 1000 bytes of image data, so the claim costs
  // the test almost nothing.
  huge += picture::testing::png_ihdr(50'000, 50'000, 2);
  huge += picture::testing::png_chunk("IDAT", picture::testing::zlib(std::string(1000, '\0')));
  write(dir / "huge.png", huge);
  EXPECT_EQ(make_thumbnail((dir / "huge.png").string(), cache).error().message(), "这种文件系统出不了预览");
  write(dir / "b.md", "text");
  // The tool now exits with 1. The refusal is the same as before because the absence of a picture
  // is what counts, not the status.
  root.set_faults({{{"tool", "qlmanage"}, {"exit_code", 1}, {"stderr", "failed\n"}}});
  EXPECT_EQ(make_thumbnail((dir / "b.md").string(), cache).error().message(), "这种文件系统出不了预览");
  // Both files got as far as the tool, so the refusals come from its missing output and not from
  // an earlier check.
  EXPECT_EQ(ql_calls(), 2u);
}

TEST_F(Thumbnails, PastTheLimitTheChildIsKilledAndReaped) {
  write(dir / "slow.md", "text");
  // The delay of 20 s lies far beyond the limit of 300 ms, so the child is still running when the
  // deadline passes.
  root.set_faults({{{"tool", "qlmanage"}, {"delay_ms", 20000}, {"exit_code", 0}}});
  auto started = std::chrono::steady_clock::now();
  auto made = make_thumbnail((dir / "slow.md").string(), cache, ThumbnailOptions{.limit = std::chrono::milliseconds(300)});
  // Half the child's delay: staying below it shows that the call did not wait for the child to
  // finish, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(made.error().message(), "快速查看 8 秒没出图");
  ASSERT_EQ(ql_calls(), 1u);
  pid_t pid = root.calls("qlmanage")[0]["pid"];
  // A killed child that nobody waited for would still have its entry here.
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid)));  // killed and reaped: no zombie
  EXPECT_EQ(cache_entries(), std::vector<std::string>{});                // the working folder is gone
}

// ---- PDF bytes

TEST(ReadPdf, SignatureSizeAndBytes) {
  kit::testing::TempDir dir{"virelo-pdf"};
  write(dir / "small.pdf", "%PDF-1.7\nbody");
  EXPECT_EQ(read_pdf((dir / "small.pdf").string()).value_or(""), kit::base64_encode(std::string_view("%PDF-1.7\nbody")));
  write(dir / "over.pdf", "%PDF-1.7\n");
  // Extends the file without writing 40 MiB of data. One byte past the limit is the smallest size
  // refused.
  fs::resize_file(dir / "over.pdf", kMaxPdfBytes + 1);
  EXPECT_EQ(read_pdf((dir / "over.pdf").string()).error().message(), "PDF 超过 40 MB，不出预览");
  write(dir / "limit.pdf", "%PDF-1.7\n");
  fs::resize_file(dir / "limit.pdf", kMaxPdfBytes);
  auto limit = read_pdf((dir / "limit.pdf").string());
  ASSERT_TRUE(limit);
  // Base64 turns every started group of 3 bytes into 4 characters: 41,943,040 bytes make
  // 13,981,014 groups and 55,924,056 characters.
  EXPECT_EQ(limit->size(), (kMaxPdfBytes + 2) / 3 * 4);
  write(dir / "text.txt", "plain text, lots of it\n");
  // Larger than the limit on purpose: the answer still has to be "not a PDF", which pins the
  // signature check ahead of the size check.
  fs::resize_file(dir / "text.txt", 100'000'000);
  EXPECT_EQ(read_pdf((dir / "text.txt").string()).error().message(), "不是 PDF：" + (dir / "text.txt").string());
  // Four bytes, one short of the signature, so the length test has to refuse it before the
  // comparison.
  write(dir / "short.pdf", "%PDF");
  EXPECT_EQ(read_pdf((dir / "short.pdf").string()).error().message(), "不是 PDF：" + (dir / "short.pdf").string());
  // A folder gets the same message as a file of another type, while a missing path reports the
  // failed read instead.
  EXPECT_EQ(read_pdf(dir.path().string()).error().message(), "不是 PDF：" + dir.path().string());
  EXPECT_EQ(read_pdf((dir / "gone.pdf").string()).error().messages().at(0), "读取 " + (dir / "gone.pdf").string());
}

}  // namespace
}  // namespace workspace
