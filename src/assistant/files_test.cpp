// Paths, file kinds, choosers, opening paths, pictures and attachments, against the stand-in
// macOS tools (osascript, open, sips) of a private root.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <fmt/format.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image.h>
#include <stb_image_write.h>

#include "assistant/files.h"
#include "assistant/images.h"
#include "assistant/paths.h"
#include "assistant/test_support.h"
#include "kit/codec.h"
#include "kit/testing/testing.h"
#include "standin_root.h"

namespace assistant {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The explicit length of 33 keeps the embedded NUL bytes, at which a plain C string would end.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// The stream is a temporary, closed at the end of its statement, so the bytes are on file before
// the caller's next step.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
using kit::testing::slurp;
// A view without a copy: the string passed in must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// ---- small helpers ----

TEST(PathHelpers, RandomHexName) {
  std::set<std::string> seen;
  // Each count stands for 16 hex digits, so these names are 16 and 48 characters long. Two calls
  // in a row must differ.
  for (std::size_t count : {1u, 3u}) {
    std::string a = random_hex_name(count), b = random_hex_name(count);
    EXPECT_EQ(a.size(), 16 * count);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
  }
}

// ---- a home, a data directory and the stand-in tools ----

class FilesTest : public ::testing::Test {
 protected:
  // Declaration order matters: the environment overrides below read these directories, and being
  // destroyed first they are undone before the directories go away.
  standin::testing::PrivateRoot root;
  kit::testing::TempDir home{"virelo-home"};
  kit::testing::TempDir data{"virelo-data"};
  ScopedEnv root_env{"VIRELO_MACOS_ROOT", root.dir().string()};
  // With HOME in a temporary directory, "~/" in the tests leads there and not to the real home.
  ScopedEnv home_env{"HOME", home.path().string()};
  // Unset, as is XDG_CONFIG_HOME, so that settings of the machine running the tests cannot change
  // where downloads go.
  ScopedEnv downloads_env{"XDG_DOWNLOAD_DIR", std::nullopt};
  ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};

  fs::path images() { return *assistant_images_dir(data.path()); }
  std::vector<nlohmann::json> calls(std::string_view tool) { return root.calls(tool); }
};

// ---- choosers ----

TEST_F(FilesTest, Choosers) {
  // No answer is the user cancelling.
  EXPECT_EQ(*choose_files(), std::vector<std::string>{});
  // A cancelled folder chooser gives an empty optional inside a successful result, so the
  // dereference is valid.
  EXPECT_EQ(*choose_folder(), std::nullopt);
  // The answer carries the awkward cases: outer spaces to trim, an inner space to keep, an empty
  // line to drop, and a folder with a trailing slash to strip.
  root.write_state("osascript.json", {{"choose_file", {"/a/one.png", " /b/two words.txt ", ""}}, {"choose_folder", "/Users/ann/Work/"}});
  EXPECT_EQ(*choose_files(), (std::vector<std::string>{"/a/one.png", "/b/two words.txt"}));
  EXPECT_EQ(*choose_folder(), std::optional<std::string>("/Users/ann/Work"));
  // Stripping the slash leaves nothing of the root, which therefore reads as no choice.
  root.write_state("osascript.json", {{"choose_folder", "/"}});
  EXPECT_EQ(*choose_folder(), std::nullopt);
  auto log = calls("osascript");
  ASSERT_FALSE(log.empty());
  // The log runs from the start of the test, so its first two entries are the cancelled calls
  // above, one per chooser.
  EXPECT_EQ(log[0]["argv"], nlohmann::json({"-e", std::string(kChooseFilesScript)}));
  EXPECT_EQ(log[1]["argv"], nlohmann::json({"-e", std::string(kChooseFolderScript)}));
}

// A tool that is absent is an error, unlike a cancelled dialog; the outermost message is the
// tool's name.
TEST_F(FilesTest, ChooserThatCannotRun) {
  fs::remove(root.path("/usr/bin/osascript"));
  EXPECT_EQ(choose_files().error().message(), "osascript");
  EXPECT_EQ(choose_folder().error().message(), "osascript");
}

// ---- classification ----

// A HEIF photo made by heif-enc from a JPEG that carries the EXIF orientation, with a blue
// block in its top-left corner on red (40 × 20).
std::string heif_photo(const fs::path& dir, int orientation) {
  fs::path jpg = dir / fmt::format("src{}.jpg", orientation), heic = dir / fmt::format("src{}.heic", orientation);
  // 40 × 20 pixels of three bytes, 2,400 in all, filled row by row.
  std::vector<unsigned char> rgb(40 * 20 * 3);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * 40 + x) * 3];
      // A block in just one corner makes turns and flips visible: where it ends up, together with
      // width and height, tells the orientations used here apart.
      bool corner = x < 10 && y < 10;
      p[0] = corner ? 0 : 255, p[1] = 0, p[2] = corner ? 255 : 0;
    }
  EXPECT_TRUE(stbi_write_jpg(jpg.c_str(), 40, 20, 3, rgb.data(), 95));
  std::string j = slurp(jpg);
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  // The orientation byte follows the 18 bytes above, and seven zero bytes fill up the rest: 18 + 1
  // + 7 = 26.
  tiff += static_cast<char>(orientation);
  tiff += std::string(7, '\0');
  std::string body = std::string("Exif\0\0", 6) + tiff;
  // The segment's length field counts its own two bytes but not the marker. The body is 6 + 26 =
  // 32 bytes, so the field holds 34, high byte first.
  std::string seg = std::string("\xff\xe1", 2) + static_cast<char>((body.size() + 2) >> 8) + static_cast<char>((body.size() + 2) & 0xff) + body;
  // The first two bytes are the JPEG start marker and have to stay in front; the EXIF segment goes
  // directly behind them.
  write(jpg, j.substr(0, 2) + seg + j.substr(2));
  auto enc = standin::testing::run_program(VIRELO_HEIF_ENC, {"-q", "90", jpg.string(), "-o", heic.string()});
  EXPECT_EQ(enc.status, 0) << enc.err;
  return heic.string();
}

// Turns each logged call into one line to compare. Absolute paths shrink to their file names,
// since the temporary directories differ from run to run; other arguments stay as they are.
std::vector<std::string> sips_argvs(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> out;
  for (const auto& c : log) {
    std::string line;
    for (const auto& a : c["argv"]) {
      std::string s = a.get<std::string>();
      line += (line.empty() ? "" : " ") + (s.starts_with("/") ? fs::path(s).filename().string() : s);
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(FilesTest, ClassifyPaths) {
  write(home / "notes.txt", "plain text");
  // PNG bytes under a .txt name: the kind has to come from the content, not from the extension.
  write(home / "picture.txt", kPng);
  fs::create_directories(home / "folder");
  std::string heic = heif_photo(home.path(), 1);
  // Mixes "~" paths with absolute ones to check that each entry returns its path in the form it
  // was given.
  auto kinds = classify_paths({"~/notes.txt", "~/picture.txt", (home / "folder").string(), "~/nothing", "/dev/null", heic},
                              images());
  ASSERT_EQ(kinds.size(), 6u);
  EXPECT_EQ(kinds[0], nlohmann::json({{"kind", "file"}, {"path", "~/notes.txt"}, {"size", 10}}));
  EXPECT_EQ(kinds[1], nlohmann::json({{"kind", "image"}, {"path", "~/picture.txt"}, {"size", kPng.size()}}));
  EXPECT_EQ(kinds[2], nlohmann::json({{"kind", "folder"}, {"path", (home / "folder").string()}, {"size", 0}}));
  EXPECT_EQ(kinds[3], nlohmann::json({{"kind", "missing"}, {"path", "~/nothing"}, {"size", 0}}));
  // A device exists but is neither a folder nor a regular file, so it is reported as a file
  // without being read.
  EXPECT_EQ(kinds[4]["kind"], "file");
  // The HEIF photo comes back as its JPEG copy, with where it came from.
  EXPECT_EQ(kinds[5]["kind"], "image");
  EXPECT_EQ(kinds[5]["from"], heic);
  fs::path jpeg = kinds[5]["path"].get<std::string>();
  // The copy lies one folder below the images folder, which lets it keep the photo's own name with
  // a new extension.
  EXPECT_EQ(jpeg.parent_path().parent_path(), images());
  EXPECT_EQ(jpeg.filename(), "src1.jpg");
  // The size must be that of the JPEG copy, because that is the file the entry points to.
  EXPECT_EQ(kinds[5]["size"], fs::file_size(jpeg));
  EXPECT_EQ(kinds[5].dump().find(R"({"from")"), 0u) << "members in byte order of their keys";
  // Without an images folder the photo stays a file.
  EXPECT_EQ(classify_paths({heic}, std::nullopt)[0]["kind"], "file");
}

TEST_F(FilesTest, ClassifyFailedConversionIsAFile) {
  std::string heic = heif_photo(home.path(), 1);
  // With sips failing, the entry falls back to the original photo: its own path and size, and no
  // "from" member.
  root.set_faults({{{"tool", "sips"}, {"exit_code", 13}, {"stderr", "broken\n"}}});
  auto kinds = classify_paths({heic}, images());
  EXPECT_EQ(kinds[0], nlohmann::json({{"kind", "file"}, {"path", heic}, {"size", fs::file_size(heic)}}));
}

// Permission checks pass for root, so the denied case runs in a child dropped to nobody.
TEST_F(FilesTest, ClassifyDenied) {
  // Others may pass through the home directory but not list it, so the child reaches the two
  // entries below and is refused there.
  fs::permissions(home.path(), fs::perms(0711));
  fs::create_directories(home / "secret");
  write(home / "secret" / "a.txt", "x");
  write(home / "shut.txt", "x");
  // The two refusals take different routes. Inside this folder even the status call fails; for
  // shut.txt the status succeeds and reading the first bytes fails.
  fs::permissions(home / "secret", fs::perms(0700));
  fs::permissions(home / "shut.txt", fs::perms(0600));
  // Without root the child cannot become another user, so the owner's own permissions are taken
  // away as well.
  if (::geteuid() != 0) {
    fs::permissions(home / "secret", fs::perms::none);
    fs::permissions(home / "shut.txt", fs::perms::none);
  }
  // The child hands its result back as text, which is why the JSON is dumped there and parsed
  // here.
  auto child = kit::testing::output_as_nobody([&] {
    return classify_paths({(home / "secret" / "a.txt").string(), (home / "shut.txt").string()}, std::nullopt).dump();
  });
  ASSERT_EQ(child.status, 0);
  auto kinds = nlohmann::json::parse(child.output);
  EXPECT_EQ(kinds[0]["kind"], "denied");
  EXPECT_EQ(kinds[0]["size"], 0);
  EXPECT_EQ(kinds[1]["kind"], "denied");
  // The folder has to be accessible again before the fixture can delete its contents.
  fs::permissions(home / "secret", fs::perms(0700));
}

// ---- HEIF photos ----

struct Corner {
  int width, height;
  bool blue_top_left, blue_top_right;
};
// Decodes to three channels whatever the file holds, so the pixel arithmetic below is fixed at
// three bytes per pixel.
Corner look(const fs::path& jpeg) {
  std::string b = slurp(jpeg);
  int w = 0, h = 0, c = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), &w, &h, &c, 3);
  // An undecodable file yields zeros, which no expected size matches, so the caller's checks fail.
  if (!px) return {};
  auto blue = [&](int x, int y) {
    const unsigned char* p = px + (static_cast<std::size_t>(y) * w + x) * 3;
    // Thresholds instead of exact values, because JPEG compression shifts the colours.
    return p[2] > 150 && p[0] < 100;
  };
  // The samples lie two pixels in from the edges, well inside a block ten pixels wide: for a width
  // of 20 they are at x = 2 and x = 17.
  Corner out{w, h, blue(2, 2), blue(w - 3, 2)};
  stbi_image_free(px);
  return out;
}

// Orientation 6 needs a quarter turn clockwise: 40 × 20 becomes 20 × 40 and the blue corner moves
// to the top right. Orientation 5 is a flip followed by a turn of 270 degrees, which brings the
// corner back to the top left. Orientation 1 needs no second run.
TEST_F(FilesTest, HeifOrientationThroughSips) {
  struct Case {
    int orientation;
    // The expected sips runs in order, in the shortened form that sips_argvs gives.
    std::vector<std::string> argvs;
    Corner expect;
  } cases[] = {
      {6,
       {"-s format jpeg -s formatOptions 90 src6.heic --out TEMP", "-s format jpeg -s formatOptions 90 -r 90 src6.heic --out TEMP"},
       {20, 40, false, true}},
      {5,
       {"-s format jpeg -s formatOptions 90 src5.heic --out TEMP", "-s format jpeg -s formatOptions 90 -f horizontal src5.heic --out TEMP",
        "-r 270 TEMP"},
       {20, 40, true, false}},
      {1, {"-s format jpeg -s formatOptions 90 src1.heic --out TEMP"}, {40, 20, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    std::string heic = heif_photo(home.path(), c.orientation);
    // The log keeps growing across the cases, so each case looks only at the calls made after this
    // count.
    std::size_t before = calls("sips").size();
    auto jpeg = convert_to_jpeg(images(), heic);
    ASSERT_TRUE(jpeg) << jpeg.error().chain();
    ASSERT_TRUE(*jpeg);
    auto log = calls("sips");
    std::vector<std::string> argvs = sips_argvs({log.begin() + static_cast<std::ptrdiff_t>(before), log.end()});
    // The temporary file's random name, shown as TEMP.
    for (auto& a : argvs) {
      // The temporary name begins with a dot and stands last on the line, so cutting from there is
      // enough. The index is moved past the space to keep it.
      auto at = a.find(" .");
      if (at == std::string::npos && a.starts_with(".")) at = 0;
      else if (at != std::string::npos) ++at;
      if (at != std::string::npos) a = a.substr(0, at) + "TEMP";
    }
    EXPECT_EQ(argvs, c.argvs);
    std::string stored = slurp(**jpeg);
    // The pixels are already turned; an orientation left in the copy would make a viewer that
    // honours it turn them again.
    EXPECT_FALSE(find_exif_segment(bytes_of(stored), jpeg_segments(bytes_of(stored)))) << "the stored copy carries no EXIF";
    Corner got = look(**jpeg);
    EXPECT_EQ(got.width, c.expect.width);
    EXPECT_EQ(got.height, c.expect.height);
    EXPECT_EQ(got.blue_top_left, c.expect.blue_top_left);
    EXPECT_EQ(got.blue_top_right, c.expect.blue_top_right);
    // Nothing but the copy is left in its cache folder.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator((*jpeg)->parent_path())) left.push_back(e.path());
    // Comparing the whole listing also catches temporary files left by the extra sips runs.
    EXPECT_EQ(left, std::vector<fs::path>{**jpeg});
    // Again: the cached copy, without sips.
    std::size_t now = calls("sips").size();
    EXPECT_EQ(*convert_to_jpeg(images(), heic), *jpeg);
    // The same path alone could come from a second conversion; the unchanged call count shows that
    // none took place.
    EXPECT_EQ(calls("sips").size(), now);
  }
}

TEST_F(FilesTest, HeifConversionThatIsNotJpeg) {
  std::string heic = heif_photo(home.path(), 1);
  // Makes sips succeed with the wrong format, so the exit status alone cannot reveal the problem
  // and the output has to be inspected.
  root.write_state("sips.json", {{"output", "png"}});
  auto jpeg = convert_to_jpeg(images(), heic);
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().message(), "转出来的不是 JPG");
  std::size_t entries = 0;
  // The photo's own folder may remain, but it must be empty, hence the count one level down.
  for (const auto& folder : fs::directory_iterator(images()))
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path())) ++entries;
  EXPECT_EQ(entries, 0u) << "no temporary file is left";
  // No images folder is not an error: the result succeeds and holds no path.
  EXPECT_EQ(*convert_to_jpeg(std::nullopt, heic), std::nullopt);
}

TEST_F(FilesTest, SipsFailureAndRefusedPictures) {
  std::string heic = heif_photo(home.path(), 1);
  root.set_faults({{{"tool", "sips"}, {"exit_code", 1}, {"stderr", "  Error: cannot\n"}}});
  // The tool's error text is trimmed before it goes into the message.
  EXPECT_EQ(convert_to_jpeg(images(), heic).error().message(), "sips 失败：Error: cannot");
  root.set_faults(nlohmann::json::array());
  // The stand-in reads the dimensions first and refuses a huge picture before decoding it.
  std::string png = kPng;
  // The width is stored in bytes 16 to 19, high byte first. Changing byte 18 turns 00 00 00 01
  // into 00 00 40 01.
  png[18] = 0x40;  // 16,385 × 1: wider than any picture the stand-in decodes
  write(home / "huge.png", png);
  auto huge = root.run("/usr/bin/sips", {"-s", "format", "jpeg", (home / "huge.png").string(), "--out", (home / "h.jpg").string()});
  EXPECT_EQ(huge.status, 1);
  EXPECT_NE(huge.err.find("too large"), std::string::npos) << huge.err;
  EXPECT_FALSE(fs::exists(home / "h.jpg"));
  // A tool that cannot be started gives its bare name as the message, whereas one that ran and
  // failed also gives its error text.
  fs::remove(root.path("/usr/bin/sips"));
  EXPECT_EQ(convert_to_jpeg(images(), heic).error().message(), "sips");
}

// ---- saved pictures and pasted files ----

TEST_F(FilesTest, SaveImage) {
  // The extension is cleaned before use: leading dots go, capitals are lowered, jpeg becomes jpg,
  // and an unknown or empty one becomes png.
  struct Case {
    std::string ext, stored;
  } cases[] = {{".JPEG", "jpg"}, {"jpg", "jpg"}, {"tiff", "png"}, {"", "png"}, {"..webp", "webp"}, {"GIF", "gif"}};
  for (const auto& c : cases) {
    auto path = save_image(data.path(), kit::base64_encode(kPng), c.ext, 1700000000);
    ASSERT_TRUE(path) << path.error().chain();
    fs::path p = *path;
    EXPECT_EQ(p.parent_path(), data / "codex" / "images");
    EXPECT_EQ(p.extension(), "." + c.stored) << c.ext;
    EXPECT_TRUE(p.filename().string().starts_with("1700000000-"));
    // Ten digits of seconds and a hyphen make 11 characters; 48 hex digits follow, as many as
    // random_hex_name(3) gives.
    EXPECT_EQ(p.stem().string().size(), 11u + 48u);
    EXPECT_EQ(slurp(p), kPng);
  }
  std::string limit(kSaveImageLimit, 'a');
  // White space around the base64 text is accepted, and the limit applies to the decoded bytes:
  // exactly the limit passes, one byte more does not.
  EXPECT_TRUE(save_image(data.path(), " \n" + kit::base64_encode(limit) + "\n", "png", 1));
  EXPECT_EQ(save_image(data.path(), kit::base64_encode(limit + "a"), "png", 1).error().message(), "图片超过 20 MB");
  EXPECT_EQ(save_image(data.path(), "not base64!", "png", 1).error().message(), "图片数据不是合法的 base64");
}

TEST(PastedNames, Cleaned) {
  // 126 + 4 = 130 characters. The name is cut to 120 by shortening the stem to 116, so the
  // extension survives; a name without one is simply cut at 120.
  std::string long_pdf = std::string(126, 'n') + ".pdf";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"CON.txt", "_CON.txt"},
      {"lpt1", "_lpt1"},
      {"COM10.txt", "COM10.txt"},
      {".bashrc", "粘贴的文件"},
      {"", "粘贴的文件"},
      {"  report.  ", "report"},
      {"a<b>c:d\"e|f?g*h\x01\x7f.txt", "abcdefgh.txt"},
      {"报告.docx", "报告.docx"},
      {long_pdf, std::string(116, 'n') + ".pdf"},
      {std::string(130, 'x'), std::string(120, 'x')},
  };
  // Covers both kinds of path separator, reserved Windows device names, which get an underscore,
  // and names with nothing usable left, which get a fixed one. COM10 is not reserved and passes
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(clean_pasted_name(c.in), c.out) << c.in;
}

TEST_F(FilesTest, SavePastedFile) {
  // The directory steps in the name must vanish; just the last part may reach the disk.
  auto path = save_pasted_file(data.path(), kit::base64_encode("hello"), "../../../evil.sh", 1700000000);
  ASSERT_TRUE(path) << path.error().chain();
  fs::path p = *path;
  EXPECT_EQ(p.filename(), "evil.sh");
  // Each pasted file gets a folder of its own, so the file can keep its name without clashing with
  // an earlier one.
  EXPECT_EQ(p.parent_path().parent_path(), data / "codex" / "attachments");
  EXPECT_TRUE(p.parent_path().filename().string().starts_with("1700000000-"));
  // Ten digits of seconds, a hyphen and six more characters.
  EXPECT_EQ(p.parent_path().filename().string().size(), 17u);
  EXPECT_EQ(slurp(p), "hello");
  std::string limit(kSaveFileLimit, 'a');
  EXPECT_TRUE(save_pasted_file(data.path(), kit::base64_encode(limit), "big.bin", 1));
  EXPECT_EQ(save_pasted_file(data.path(), kit::base64_encode(limit + "a"), "big.bin", 1).error().message(),
            "文件超过 25 MB，粘贴不了，请直接拖进来");
  EXPECT_EQ(save_pasted_file(data.path(), "%%%", "x", 1).error().message(), "文件数据不是合法的 base64");
}

// ---- pictures for display ----

TEST_F(FilesTest, ReadImage) {
  // The bytes win over the extension: this .jpg must come back as image/png.
  write(home / "shot.jpg", kPng);
  write(home / "logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  write(home / "notes.txt", "text");
  // Here the bytes tell nothing, so the type falls back to the extension, whatever its case.
  write(home / "photo.JPEG", "no magic here");
  struct Case {
    std::string path;
    // For a success this is the start of the data URL; for a failure it is the complete message,
    // in which "~" is already expanded.
    std::string prefix_or_error;
    bool ok;
  } cases[] = {
      {"~/shot.jpg", "data:image/png;base64," + kit::base64_encode(kPng), true},
      {(home / "logo.svg").string(), "data:image/svg+xml;base64,", true},
      {"~/photo.JPEG", "data:image/jpeg;base64,", true},
      {(home / "notes.txt").string(), "不是图片文件：" + (home / "notes.txt").string(), false},
      {"shot.jpg", "需要绝对路径：shot.jpg", false},
      {"~/missing.png", "读取 " + (home / "missing.png").string(), false},
  };
  for (const auto& c : cases) {
    auto got = read_image_file(c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_TRUE(got->starts_with(c.prefix_or_error)) << *got;
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.prefix_or_error);
    }
  }
  // Exactly the limit is read; a byte more is refused before reading.
  fs::path big = home / "big.png";
  write(big, kPng);
  // Growing the file pads it with zeros and leaves its first bytes alone, so it is still
  // recognised as a picture.
  fs::resize_file(big, kReadImageLimit);
  EXPECT_TRUE(read_image_file(big.string()));
  fs::resize_file(big, kReadImageLimit + 1);
  EXPECT_EQ(read_image_file(big.string()).error().message(), "图片超过 25 MB，请直接打开文件");
}

// ---- Downloads ----

TEST_F(FilesTest, DownloadsFolder) {
  // With neither the variable nor a settings file, the folder is Downloads in the home directory.
  EXPECT_EQ(downloads_dir(), home / "Downloads");
  // The settings file is looked for under HOME because XDG_CONFIG_HOME is unset. Its comment line
  // must be skipped and $HOME expanded.
  write(home / ".config" / "user-dirs.dirs", "# made by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(downloads_dir(), home / "下载");
  // The environment variable takes precedence over the settings file written above.
  ScopedEnv env("XDG_DOWNLOAD_DIR", "/srv/dl");
  EXPECT_EQ(downloads_dir(), fs::path("/srv/dl"));
  // Unset once more, so that the missing HOME below is what decides: there is then no folder to
  // name, and exporting reports it.
  ScopedEnv none("XDG_DOWNLOAD_DIR", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(downloads_dir(), std::nullopt);
  write(data / "x.png", kPng);
  EXPECT_EQ(export_image((data / "x.png").string(), std::nullopt).error().message(), "找不到下载文件夹");
}

TEST_F(FilesTest, ExportImageFindsAFreeName) {
  write(home / "Pictures" / "cat.png", kPng);
  fs::path dl = home / "Downloads";
  // With the plain name and number 2 taken, the copy must become number 3 and leave the existing
  // files untouched.
  write(dl / "cat.png", "old one");
  write(dl / "cat 2.png", "old two");
  auto copy = export_image("~/Pictures/cat.png", dl);
  ASSERT_TRUE(copy) << copy.error().chain();
  EXPECT_EQ(*copy, (dl / "cat 3.png").string());
  EXPECT_EQ(slurp(dl / "cat 3.png"), kPng);
  EXPECT_EQ(slurp(dl / "cat.png"), "old one");
  // A link planted at the next free name is never written through, even a dangling one.
  fs::create_symlink(home / "planted-target", dl / "cat 4.png");
  EXPECT_EQ(*export_image("~/Pictures/cat.png", dl), (dl / "cat 5.png").string());
  // The target would have appeared if the copy had gone through the link.
  EXPECT_FALSE(fs::exists(home / "planted-target"));
  EXPECT_EQ(export_image("Pictures/cat.png", dl).error().message(), "需要绝对路径：Pictures/cat.png");
  // A folder is refused with the same message as a missing file.
  EXPECT_EQ(export_image("~/Pictures", dl).error().message(), "文件不存在：" + (home / "Pictures").string());
  // Without an extension.
  write(home / "Pictures" / "raw", "r");
  EXPECT_EQ(*export_image("~/Pictures/raw", dl), (dl / "raw").string());
}

TEST_F(FilesTest, ExportWhenEveryNameIsTaken) {
  write(home / "a.png", kPng);
  fs::path dl = home / "Downloads";
  write(dl / "a.png", "0");
  // Together with a.png this takes 999 names, the last one tried being "a 999.png".
  for (int n = 2; n <= 999; ++n) write(dl / fmt::format("a {}.png", n), "0");
  auto copy = export_image((home / "a.png").string(), dl);
  ASSERT_FALSE(copy);
  // Running out of names must neither overwrite the last file nor go on to number 1000.
  EXPECT_EQ(slurp(dl / "a 999.png"), "0");
  EXPECT_FALSE(fs::exists(dl / "a 1000.png"));
}

TEST_F(FilesTest, SaveDownloadNames) {
  fs::path dl = home / "Downloads";
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"a/b:c.png", "abc.png"},
      {"", "Virelo.png"},
      {"report", "report.png"},
      {"...hidden.jpg", "hidden.jpg"},
      {" poster\x01.webp ", "poster.webp"},
      {"report", "report 2.png"},
  };
  // The cases share one folder and run in order: "report" comes twice, and the second time has to
  // become "report 2.png".
  for (const auto& c : cases) {
    auto saved = save_download(kit::base64_encode(kPng), c.name, dl);
    ASSERT_TRUE(saved) << saved.error().chain();
    EXPECT_EQ(*saved, (dl / c.stored).string()) << c.name;
  }
  std::string limit(kSaveDownloadLimit, 'a');
  EXPECT_TRUE(save_download(kit::base64_encode(limit), "big", dl));
  // The limit is on the decoded picture: the line above passes with exactly that many bytes, and
  // one more fails.
  EXPECT_EQ(save_download(kit::base64_encode(limit + "a"), "big", dl).error().message(), "图片太大");
  EXPECT_EQ(save_download("@@", "x", dl).error().message(), "图片数据不对");
  // A regular file in place of a parent directory makes creating the folder fail even for root,
  // which a permission change would not.
  write(home / "blocker", "file");
  EXPECT_EQ(save_download(kit::base64_encode(kPng), "x", home / "blocker" / "sub").error().message(),
            "无法创建 " + (home / "blocker" / "sub").string());
}

// ---- opening paths ----

TEST_F(FilesTest, OpenPath) {
  kit::Runtime runtime(1, 1);  // reaps the openers
  write(home / "doc.txt", "d");
  // Not marked executable, so its extension alone has to cause the question.
  write(home / "run.command", "#!/bin/sh\n");
  write(home / "tool.sh", "#!/bin/sh\n");
  // The opposite case: .sh is not among the listed extensions, and the execute bits cause the
  // question.
  fs::permissions(home / "tool.sh", fs::perms(0755));
  // An application is a directory, recognised by its extension; the plain folder next to it must
  // open without a question.
  fs::create_directories(home / "Some.app");
  fs::create_directories(home / "plain");
  struct Case {
    std::string path;
    bool reveal;
    std::optional<std::string> dialog;  // the answer; none: no dialog expected
    std::vector<std::string> open;       // the open call, or none
  } cases[] = {
      {"~/doc.txt", false, std::nullopt, {(home / "doc.txt").string()}},
      {"~/doc.txt", true, std::nullopt, {"-R", (home / "doc.txt").string()}},
      {"~/plain", false, std::nullopt, {(home / "plain").string()}},
      {"~/run.command", false, "取消", {}},
      {"~/run.command", false, "在访达中显示", {"-R", (home / "run.command").string()}},
      {"~/tool.sh", false, "运行", {(home / "tool.sh").string()}},
      {"~/Some.app", false, "运行", {(home / "Some.app").string()}},
      {"~/Some.app", true, std::nullopt, {"-R", (home / "Some.app").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.dialog ? " " + *c.dialog : ""));
    // Both logs grow across the cases, so the checks below compare differences.
    std::size_t dialogs = calls("osascript").size(), opens = calls("open").size();
    if (c.dialog == "取消") root.write_state("osascript.json", nlohmann::json::object());
    else if (c.dialog) root.write_state("osascript.json", {{"display_dialog", *c.dialog}});
    // Cancelling also counts as success, so this holds for each of the cases.
    ASSERT_TRUE(open_path(runtime, c.path, c.reveal));
    auto d = calls("osascript");
    EXPECT_EQ(d.size() - dialogs, c.dialog ? 1u : 0u);
    if (c.dialog) {
      fs::path p = expand_home(c.path);
      // The dialog must be given exactly the arguments that open_confirm_args builds, with the
      // quoted file name last.
      EXPECT_EQ(d.back()["argv"], nlohmann::json(open_confirm_args(p)));
      EXPECT_EQ(d.back()["argv"].back(), "「" + p.filename().string() + "」");
    }
    // open is not waited for: give it its moment.
    if (!c.open.empty()) ASSERT_TRUE(kit::testing::poll_until([&] { return calls("open").size() > opens; }));
    else std::this_thread::sleep_for(std::chrono::milliseconds{100});
    auto o = calls("open");
    ASSERT_EQ(o.size() - opens, c.open.empty() ? 0u : 1u);
    if (!c.open.empty()) EXPECT_EQ(o.back()["argv"], nlohmann::json(c.open));
  }
  // The existence check comes before any tool is started, and the message shows the expanded path.
  EXPECT_EQ(open_path(runtime, "~/gone.txt", false).error().message(), "文件不存在：" + (home / "gone.txt").string());
  fs::remove(root.path("/usr/bin/open"));
  // A failure to start open is known at once, so it reaches the caller although the process is
  // otherwise not waited for.
  EXPECT_EQ(open_path(runtime, "~/doc.txt", false).error().message(), "无法打开文件");
}

}  // namespace
}  // namespace assistant
