// The installation's pieces that need no launchd: the property list, the directory rules and
// the file installer.
#include "service/install.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/test_support.h"
#include "service/dir_safety.h"

namespace {

namespace fs = std::filesystem;

TEST(Plist, LinesAsLaunchdReadsThem) {
  ::unsetenv("VIRELO_SERVICE_DIR");
  EXPECT_EQ(service::plist_text("/Library/Application Support/Virelo/service/virelo-service",
                                "/Library/Application Support/Virelo/service/service.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key><string>com.virelo.service</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array><string>/Library/Application Support/Virelo/service/virelo-service</string><string>run</string></array>\n"
            "\t<key>RunAtLoad</key><true/>\n"
            "\t<key>KeepAlive</key><true/>\n"
            "\t<key>StandardOutPath</key><string>/Library/Application Support/Virelo/service/service.log</string>\n"
            "\t<key>StandardErrorPath</key><string>/Library/Application Support/Virelo/service/service.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Plist, CarriesTheChosenDirectoryAndEscapesValues) {
  ::setenv("VIRELO_SERVICE_DIR", "/tmp/R&D <x>", 1);
  std::string text = service::plist_text("/tmp/R&D <x>/virelo-service", "/tmp/R&D <x>/service.log");
  ::unsetenv("VIRELO_SERVICE_DIR");
  EXPECT_NE(text.find("\t<array><string>/tmp/R&amp;D &lt;x&gt;/virelo-service</string><string>run</string></array>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\t<key>EnvironmentVariables</key>\n"
                      "\t<dict><key>VIRELO_SERVICE_DIR</key><string>/tmp/R&amp;D &lt;x&gt;</string></dict>\n"
                      "</dict>\n</plist>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("R&D"), std::string::npos);
  EXPECT_EQ(service::xml_escape("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
}

TEST(ServiceDirRules, RootAcceptsOnlyATreeOnlyRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
  kit::testing::TempDir tmp;  // 0700, root's
  auto make = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    fs::create_directories(tmp / name);
    ::chmod((tmp / name).c_str(), mode);
    ::chown((tmp / name).c_str(), owner, 0);
    return tmp / name;
  };
  fs::path ok = make("ok", 0755), open = make("open", 0777), sticky = make("sticky", 01777),
           theirs = make("theirs", 0755, 65534), grp = make("grp", 0775);
  fs::create_directory_symlink(ok, tmp / "link");
  std::ofstream(tmp / "file") << "x";
  const struct {
    fs::path dir;
    bool accepted;
  } cases[] = {
      {ok / "service", true},
      {ok, true},                            // exists already
      {ok / "a" / "b" / "service", true},    // missing parents are made by root
      {theirs / "missing" / "service", false},
      {sticky / "service", true},
      {open / "service", false},
      {grp / "service", false},
      {theirs / "service", false},
      {theirs / "deeper" / "service", false},
      {tmp / "link" / "service", false},
      {tmp / "file" / "service", false},
      {tmp / "link", false},
      // The directory itself, once it exists, is root's alone: the ancestors' rules do not
      // make another account's or a shared directory acceptable.
      {theirs, false},
      {open, false},
      {grp, false},
      {sticky, false},
      {"service", false},
      {"/", false},
      {ok / ".." / "ok" / "service", false},
      {ok / "service" / "", false},
  };
  for (const auto& c : cases) {
    auto st = service::check_service_dir_safe(c.dir);
    EXPECT_EQ(st.has_value(), c.accepted) << c.dir << (st ? "" : ": " + st.error().chain());
    if (!st) {
      EXPECT_EQ(st.error().message(), "服务目录不安全：" + c.dir.string());
    }
  }
}

TEST(InstallFile, ReplacesThroughATemporarySiblingAndSetsTheMode) {
  kit::testing::TempDir tmp;
  std::ofstream(tmp / "src.dll") << "new";
  ::chmod((tmp / "src.dll").c_str(), 0600);
  std::ofstream(tmp / "wintun.dll") << "old";
  std::ofstream(tmp / "wintun.tmp") << "stale leftover";
  ASSERT_TRUE(service::install_file(tmp / "src.dll", tmp / "wintun.dll"));
  EXPECT_EQ(kit::testing::slurp(tmp / "wintun.dll"), "new");
  EXPECT_FALSE(fs::exists(tmp / "wintun.tmp"));
  struct stat st {};
  ::stat((tmp / "wintun.dll").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  std::ofstream(tmp / "prog") << "#!/bin/sh\n";
  ASSERT_TRUE(service::install_file(tmp / "prog", tmp / "sing-box"));
  EXPECT_FALSE(fs::exists(tmp / "sing-box.tmp"));

  auto missing = service::install_file(tmp / "nope", tmp / "sing-box");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "文件不存在：" + (tmp / "nope").string());
  auto rename = service::install_file(tmp / "prog", tmp / "no-such-dir" / "sing-box");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message(), "复制 " + (tmp / "prog").string() + " 失败");
}

}  // namespace
