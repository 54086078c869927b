#include "shell/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kit/fs.h"
#include "kit/testing/testing.h"

namespace shell {
namespace {

using kit::testing::TempDir;

TEST(Autostart, ExecQuoting) {
  EXPECT_EQ(desktop_exec_arg("/usr/bin/virelo-desktop"), "/usr/bin/virelo-desktop");
  EXPECT_EQ(desktop_exec_arg("--minimized"), "--minimized");
  EXPECT_EQ(desktop_exec_arg("/opt/My App/virelo"), "\"/opt/My App/virelo\"");
  // Inside quotes `$` is escaped with "\", and that "\" is escaped again for the string value.
  EXPECT_EQ(desktop_exec_arg("/a$b"), "\"/a\\\\$b\"");
  EXPECT_EQ(desktop_exec_arg("100%"), "100%%");
  EXPECT_EQ(desktop_exec_arg(""), "\"\"");
}

TEST(Autostart, EnableWritesAnEntryEndingInTheLaunchArguments) {
  TempDir dir;
  Autostart a(dir.path() / "autostart" / "com.virelo.desktop.desktop", "Virelo", "/opt/virelo/virelo-desktop",
              {"--minimized"});
  ASSERT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled().value(), true);
  auto text = kit::read_file(a.entry_path());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text->find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text->find("Name=Virelo\n"), std::string::npos);
  EXPECT_NE(text->find("\nExec=/opt/virelo/virelo-desktop --minimized\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(a.entry_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(a.enable());  // again: still one entry, still enabled
  EXPECT_EQ(a.is_enabled().value(), true);
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled().value(), false);
  EXPECT_TRUE(a.disable());  // already gone
}

TEST(Autostart, SwitchedOffEntriesCountAsDisabled) {
  TempDir dir;
  Autostart a(dir.path() / "x.desktop", "Virelo", "/p", {"--minimized"});
  ASSERT_TRUE(kit::write_atomic(a.entry_path(), "[Desktop Entry]\nExec=/p\nHidden=true\n"));
  EXPECT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(kit::write_atomic(a.entry_path(), "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_EQ(a.is_enabled().value(), false);
}

TEST(Autostart, UnreadableEntryIsAnError) {
  TempDir dir;
  Autostart a(dir.path() / "x.desktop", "Virelo", "/p", {});
  std::filesystem::create_directory(a.entry_path());  // a folder where the file should be
  EXPECT_FALSE(a.is_enabled());
}

TEST(Autostart, FolderFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/virelo-cfg", 1);
  EXPECT_EQ(autostart_dir(), std::filesystem::path("/tmp/virelo-cfg/autostart"));
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace shell
