// What an unpacked update may hold: folders, regular files and links that stay inside it.
#include "shell/unpacked_tree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "kit/testing/testing.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

TEST(UnpackedTree, OnlyFoldersFilesAndLinksInside) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tree)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"files and folders", [](const fs::path&) {}, ""},
      {"links that stay inside",
       [](const fs::path& t) {
         fs::create_symlink("libx.so", t / "lib" / "libx.so.1");
         fs::create_directory_symlink("lib", t / "Frameworks");
         fs::create_symlink("../Frameworks/libx.so.1", t / "lib" / "chain");
       },
       ""},
      {"a link out of the tree and back in", [](const fs::path& t) { fs::create_symlink("../tree/lib", t / "back"); }, ""},
      {"the program as a link",
       [](const fs::path& t) {
         fs::remove(t / "virelo-desktop");
         fs::create_symlink("lib/libx.so", t / "virelo-desktop");
       },
       "安装包里的 virelo-desktop 不是普通文件"},
      {"the program as a folder",
       [](const fs::path& t) {
         fs::remove(t / "virelo-desktop");
         fs::create_directory(t / "virelo-desktop");
       },
       "安装包里的 virelo-desktop 不是普通文件"},
      {"no program", [](const fs::path& t) { fs::remove(t / "virelo-desktop"); }, "安装包里没有 virelo-desktop"},
      {"a folder linked elsewhere", [](const fs::path& t) { fs::create_directory_symlink("../../elsewhere", t / "lib" / "plugins"); },
       "安装包里的链接 lib/plugins 指向安装包以外"},
      {"an absolute link", [](const fs::path& t) { fs::create_symlink("/etc/passwd", t / "passwd"); },
       "安装包里的链接 passwd 指向安装包以外"},
      // Read as text, "../Top/../elsewhere" stays inside; resolved, Top is the tree and its
      // parent lies outside.
      {"a link through a link out",
       [](const fs::path& t) {
         fs::create_directory_symlink(".", t / "Top");
         fs::create_symlink("../Top/../elsewhere", t / "lib" / "z");
       },
       "安装包里的链接 lib/z 指向安装包以外"},
      {"a dangling link", [](const fs::path& t) { fs::create_symlink("missing", t / "lib" / "gone"); },
       "安装包里的链接 lib/gone 指向安装包以外"},
      {"a link loop", [](const fs::path& t) { fs::create_symlink("loop", t / "loop"); }, "安装包里的链接 loop 指向安装包以外"},
      {"a FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo((t / "lib" / "pipe").c_str(), 0644), 0); },
       "安装包里的 lib/pipe 不是文件夹、普通文件或链接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit::testing::TempDir dir;
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "lib");
    fs::create_directories(dir / "elsewhere");
    std::ofstream(tree / "virelo-desktop") << "program";
    std::ofstream(tree / "lib" / "libx.so") << "library";
    c.change(tree);
    auto st = check_unpacked_tree(tree, "virelo-desktop");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().chain();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(UnpackedTree, DeviceNodesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  kit::testing::TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree);
  std::ofstream(tree / "virelo-desktop") << "program";
  ASSERT_EQ(::mknod((tree / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  auto st = check_unpacked_tree(tree, "virelo-desktop");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安装包里的 null 不是文件夹、普通文件或链接");
}

}  // namespace
}  // namespace shell
