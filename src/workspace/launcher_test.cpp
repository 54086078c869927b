// Desktop launchers written to a private Desktop: the name rule, the bundle's files read back
// (the icon family entry by entry), replacing and numbering, the refusals; and a session
// window's title and icon.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/codec.h"
#include "picture/scale.h"
#include "standin_root.h"
#include "workspace/launcher.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::Commands;
using testing::ScopedEnv;
using testing::slurp;

// Red runs from 0 to 250 and starts over, so pixel 251 is 0 again; the varying colour lets a pixel
// comparison catch what one flat colour would hide.
std::string png_of(int w, int h) {
  picture::Rgba image{w, h, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = static_cast<unsigned char>(i / 4 % 251);
    image.pixels[i + 1] = 40;
    image.pixels[i + 2] = 200;
    image.pixels[i + 3] = 255;
  }
  return *picture::encode_png(image);
}

// The cast to unsigned char matters: plain char may be signed, and 0x80 would then fill the upper
// bits with ones. The bytes 00 00 01 2C give 300.
std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Entry {
  std::string type;
  std::string png;
};
// Walks the file by the stored lengths, which count the eight header bytes: an entry of length 108
// yields a PNG of 100 bytes and moves on by 108. The loop stops when fewer than eight bytes are
// left.
std::vector<Entry> read_icns(const std::string& icns) {
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::vector<Entry> out;
  for (std::size_t at = 8; at + 8 <= icns.size();) {
    std::uint32_t len = be32(icns, at + 4);
    out.push_back({icns.substr(at, 4), icns.substr(at + 8, len - 8)});
    at += len;
  }
  return out;
}

// The first two cases have nothing left after cleaning and get the default name; the fifth mixes
// white space, refused characters, DEL and the control character U+0085 and expects one space for
// each run.
TEST(LauncherName, Rule) {
  struct Case {
    std::string name, cleaned;
  };
  // Each of these characters takes three bytes, so the expected 60 characters are 180 bytes: the
  // limit counts characters, not bytes.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "会";
  const Case cases[] = {
      {"  / // ", "Virelo 会话"},
      {"", "Virelo 会话"},
      {seventy, seventy.substr(0, 60 * 3)},
      {"a:b", "a b"},
      {"周报\t\n  草稿*?|\x7f\u0085end", "周报 草稿 end"},
      {"\"x\" <y> \\z", "x y z"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_launcher_name(c.name), c.cleaned) << c.name;
}

TEST(LauncherScript, ForAbc) {
  EXPECT_EQ(build_launcher_script("abc", "com.virelo.desktop", "abc", "virelo-desktop"),
            "#!/bin/sh\n"
            "# Virelo 生成的会话入口：打开 Virelo 里的「abc」。删掉它不影响会话本身。\n"
            "APP='com.virelo.desktop'\n"
            "SESSION='abc'\n"
            "if [ \"$(/usr/bin/osascript -e \"application id \\\"$APP\\\" is running\" 2>/dev/null)\" = \"true\" ]; then\n"
            "  exec /usr/bin/open -b \"$APP\" \"virelo-desktop://session/$SESSION\"\n"
            "fi\n"
            "exec /usr/bin/open -b \"$APP\" --args --session \"$SESSION\"\n");
}

// The same picture must come out with or without the data URL prefix, and white space around the
// bare form is ignored.
TEST(IconData, DataUrlAndBareBase64) {
  const std::string png = png_of(4, 4);
  const std::string b64 = kit::base64_encode(png);
  EXPECT_EQ(*decode_icon_data("data:image/png;base64," + b64), png);
  EXPECT_EQ(*decode_icon_data(" \n" + b64 + "\n"), png);
  auto bad = decode_icon_data("data:image/png;base64,@@@");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "图标数据不对");
  EXPECT_EQ(decode_icon_data(kit::base64_encode(std::string(kIconDataMax + 1, 'x'))).error().message(), "图标太大了");
  EXPECT_EQ(decode_icon_png("GIF89a....").error().message(), "图标不是 PNG");
}

// Points HOME at a temporary folder, so pinning writes to a Desktop of the test's own; desktop is
// only a path here, and the folder is made by a pin or by the test. Members are destroyed in
// reverse order, so env is released before the runtime it points to.
class Pinning : public ::testing::Test {
 protected:
  Pinning() { env->runtime = &rt; }
  standin::testing::PrivateRoot root;
  ScopedEnv root_env{"VIRELO_MACOS_ROOT", root.dir().string()};
  kit::testing::TempDir home{"virelo-home"};
  ScopedEnv home_env{"HOME", home.path().native()};
  kit::Runtime rt{2, 2};
  std::shared_ptr<WorkspaceEnv> env = make_workspace_env(home / "data");
  Commands commands{env};
  fs::path desktop = home / "Desktop";

  // Goes through the session_pin command and returns either the path or the refusal with a ! in
  // front, so one string comparison covers both.
  std::string pin(const std::string& id, const std::string& name, const std::string& png) {
    auto r = commands.call("session_pin", {{"threadId", id}, {"name", name}, {"png", png}});
    return r ? kit::Json::parse(r->text).get<std::string>() : "!" + r.error();
  }
};

// Angle brackets in the name become spaces, and the ampersand stays: the folder and the script
// carry it plain, the property list escaped.
TEST_F(Pinning, BundleFiles) {
  // The same size as the largest entry, which is therefore encoded without scaling and can be
  // compared pixel by pixel below.
  const std::string png = png_of(1024, 1024);
  std::string path = pin("thread-1", "周报 & <草稿>", "data:image/png;base64," + kit::base64_encode(png));
  const fs::path bundle = desktop / "周报 & 草稿.app";
  ASSERT_EQ(path, bundle.native());
  const fs::path contents = bundle / "Contents";
  EXPECT_EQ(slurp(contents / "PkgInfo"), "APPL????");
  EXPECT_EQ(slurp(contents / "MacOS" / "virelo-session"),
            build_launcher_script("周报 & 草稿", "com.virelo.desktop", "thread-1", "virelo-desktop"));
  struct stat st{};
  ASSERT_EQ(::stat((contents / "MacOS" / "virelo-session").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(contents / "Info.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleExecutable</key><string>virelo-session</string>\n"
            "  <key>CFBundleIdentifier</key><string>com.virelo.desktop.session.thread-1</string>\n"
            "  <key>CFBundleName</key><string>周报 &amp; 草稿</string>\n"
            "  <key>CFBundleDisplayName</key><string>周报 &amp; 草稿</string>\n"
            "  <key>CFBundleIconFile</key><string>icon</string>\n"
            "  <key>CFBundlePackageType</key><string>APPL</string>\n"
            "  <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>\n"
            "  <key>CFBundleShortVersionString</key><string>1.0</string>\n"
            "  <key>CFBundleVersion</key><string>1</string>\n"
            "  <key>LSUIElement</key><true/>\n"
            "  <key>NSHighResolutionCapable</key><true/>\n"
            "  <key>VireloSession</key><string>thread-1</string>\n"
            "</dict>\n</plist>\n");
  auto entries = read_icns(slurp(contents / "Resources" / "icon.icns"));
  const std::vector<std::pair<std::string, int>> expected = {{"icp4", 16},  {"icp5", 32},  {"ic11", 32},  {"ic12", 64},
                                                             {"ic07", 128}, {"ic13", 256}, {"ic08", 256}, {"ic14", 512},
                                                             {"ic09", 512}, {"ic10", 1024}};
  ASSERT_EQ(entries.size(), expected.size());
  auto original = *picture::decode_rgba(png, {});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, expected[i].first);
    auto image = picture::decode_rgba(entries[i].png, {});
    ASSERT_TRUE(image) << entries[i].type;
    EXPECT_EQ(image->width, expected[i].second);
    EXPECT_EQ(image->height, expected[i].second);
    if (expected[i].second == 1024) {
      EXPECT_EQ(image->pixels, original.pixels);
    }
  }
  auto touched = root.calls("touch");
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_NE(touched[0].dump().find("周报"), std::string::npos) << touched[0].dump();
}

// A 300 by 200 picture fits no entry, so each one is scaled and must come out square. The second
// pin sends the same picture as bare base64 and must replace A.app, not make A 2.app, with an
// identical icon file.
TEST_F(Pinning, StretchedIconAndBothSpellings) {
  const std::string png = png_of(300, 200);
  const std::string b64 = kit::base64_encode(png);
  ASSERT_EQ(pin("t1", "A", "data:image/png;base64," + b64), (desktop / "A.app").native());
  const std::string first = slurp(desktop / "A.app" / "Contents" / "Resources" / "icon.icns");
  for (const auto& e : read_icns(first)) {
    auto image = picture::decode_rgba(e.png, {});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, image->height) << e.type;
  }
  ASSERT_EQ(pin("t1", "A", b64), (desktop / "A.app").native());
  EXPECT_EQ(slurp(desktop / "A.app" / "Contents" / "Resources" / "icon.icns"), first);
}

TEST_F(Pinning, NamesOnTheDesktop) {
  const std::string png = kit::base64_encode(png_of(16, 16));
  // There is no Info.plist inside, so the folder is not taken for a launcher and must survive
  // untouched.
  fs::create_directories(desktop / "Notes.app");
  testing::write(desktop / "Notes.app" / "mine.txt", "keep");
  struct Case {
    std::string id, name, path;
  };
  const Case cases[] = {
      {"t-1", "Notes", "Notes 2.app"},  // a foreign folder is passed over
      {"t-1", "Notes", "Notes 2.app"},  // the same conversation replaces its own
      {"t-2", "Notes", "Notes 3.app"},  // another gets the next number
      {"t-3", " // ", "Virelo 会话.app"},
  };
  // The cases depend on their order: each pin finds on the Desktop what the earlier ones left.
  for (const auto& c : cases) EXPECT_EQ(pin(c.id, c.name, png), (desktop / c.path).native()) << c.id;
  EXPECT_EQ(slurp(desktop / "Notes.app" / "mine.txt"), "keep");
  EXPECT_NE(slurp(desktop / "Notes 3.app" / "Contents" / "Info.plist").find("<string>t-2</string>"), std::string::npos);
}

TEST_F(Pinning, Refusals) {
  const std::string png = kit::base64_encode(png_of(8, 8));
  struct Case {
    std::string id, png, error;
  };
  const Case cases[] = {
      {"a'b", png, "!会话 id 不对"},
      {std::string(65, 'a'), png, "!会话 id 不对"},
      {"", png, "!会话 id 不对"},
      {"t", "!!!", "!图标数据不对: not valid base64 in the standard alphabet"},
      {"t", kit::base64_encode("not a picture"), "!图标不是 PNG: not a PNG image"},
  };
  for (const auto& c : cases) EXPECT_EQ(pin(c.id, "n", c.png), c.error) << c.id;
  // The longest id this test sees accepted; the table above refuses 65 characters.
  EXPECT_EQ(pin(std::string(64, 'a'), "n", png), (desktop / "n.app").native());
  // HOME stays unset to the end of the test. The base64 is decoded before HOME is looked up, so
  // the data must be good for this refusal to be the one reported.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(pin("t", "n", png), "!找不到主目录");
}

// The setters record what they are given in calls, so the final comparison also shows what did not
// happen: the two refused labels leave no trace.
TEST_F(Pinning, SessionIdentity) {
  std::vector<std::string> calls;
  env->set_window_title = [&](std::string_view label, std::string title) -> kit::Status {
    calls.push_back(fmt::format("{} title {}", label, title));
    return {};
  };
  env->set_window_icon = [&](std::string_view label, std::string png) -> kit::Status {
    auto image = picture::decode_rgba(png, {});
    calls.push_back(fmt::format("{} icon {}x{}", label, image ? image->width : 0, image ? image->height : 0));
    return {};
  };
  auto rows = workspace_command_rows(env);
  auto call = [&](std::string label, kit::Json args) {
    for (const auto& row : rows)
      if (row.name == "session_identity") {
        app::CommandArgs a("session_identity", std::move(args), std::move(label));
        auto r = kit::testing::run_to_completion(rt, row.async(std::move(a)));
        return r ? r->text : "!" + r.error();
      }
    return std::string("no row");
  };
  std::string long_title(130, 't');
  EXPECT_EQ(call("main", {{"title", "x"}}), "!不是会话窗口");
  // The prefix alone is not enough; an id has to follow it.
  EXPECT_EQ(call("session-", {{"title", "x"}}), "!不是会话窗口");
  // The title is cut from 130 characters to 120, and the icon keeps its 48 by 32 shape: unlike a
  // launcher's, it is not made square.
  EXPECT_EQ(call("session-t1", {{"title", long_title}, {"png", kit::base64_encode(png_of(48, 32))}}), "null");
  // The picture is refused after the title was set, which is why y is still in the list below.
  EXPECT_EQ(call("session-t1", {{"title", "y"}, {"png", "data:,!!"}}), "!图标数据不对: not valid base64 in the standard alphabet");
  EXPECT_EQ(calls, (std::vector<std::string>{"session-t1 title " + std::string(120, 't'), "session-t1 icon 48x32",
                                             "session-t1 title y"}));
}

}  // namespace
}  // namespace workspace
