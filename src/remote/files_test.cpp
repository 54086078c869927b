// File reads for phones: the path clean-up, the window and the limits.
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/codec.h"
#include "kit/testing/testing.h"
#include "remote/files.h"

namespace remote {
namespace {

// gtest builds a new fixture for each test, so files made by one test are not there for the next.
// read_name folds success and failure into one string, so one table can hold both.
struct Files : ::testing::Test {
  kit::testing::TempDir dir{"virelo-reads"};
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }
  void make(const std::string& name, const std::string& content = "hello") const {
    std::filesystem::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name, std::ios::binary) << content;
  }
  std::string read_name(const std::string& p) const {
    auto r = read_file_window(p, 0, 100);
    return r ? r->name : "error: " + r.error().message();
  }
};

TEST_F(Files, PathsAsConversationsWriteThem) {
  make("notes.md");
  make("main.c");
  make("My Notes.md");
  make("100%");
  make("a/b.txt");
  make("secret.txt");
  make("x/ok.md");
  ::setenv("HOME", dir.path().c_str(), 1);
  // The last three cases fail although a matching file exists: a relative path is not looked up
  // under HOME, ":x" is no line number and stays in the name, and the escaped ".." would lead to
  // the real secret.txt.
  struct Case {
    std::string given, name;
  } cases[] = {
      {path("notes.md") + "#L12-L20", "notes.md"},
      {path("main.c") + ":42:7", "main.c"},
      {path("main.c") + ":42", "main.c"},
      {path("My%20Notes.md"), "My Notes.md"},
      {path("100%"), "100%"},
      {"~/a/b.txt", "b.txt"},
      {"~\\a/b.txt", "b.txt"},
      {"a/b.txt", "error: 电脑上找不到这个文件：a/b.txt（可能已经挪走或删掉了）"},
      {path("main.c") + ":x", "error: 电脑上找不到这个文件：" + path("main.c") + ":x（可能已经挪走或删掉了）"},
      // An escape that would climb out of the folder the link names is not tried.
      {path("x/%2e%2e/secret.txt"), "error: 电脑上找不到这个文件：" + path("x/%2e%2e/secret.txt") + "（可能已经挪走或删掉了）"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_name(c.given), c.name) << c.given;
  // A file really named with the anchor wins, as the path as given is tried first.
  make("notes.md#L1", "anchored");
  // notes.md still holds "hello", so the data shows which of the two files was opened.
  auto anchored = read_file_window(path("notes.md#L1"), 0, 100);
  ASSERT_TRUE(anchored);
  EXPECT_EQ(anchored->data, kit::base64_encode(std::string_view("anchored")));
}

TEST_F(Files, AFolderFailsFirst) {
  make("d/inner.txt");
  // The expected message has no ":3", so the folder must be recognised with the suffix taken off.
  auto r = read_file_window(path("d") + ":3", 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "「" + path("d") + "」是个文件夹，手机上打不开，请在电脑上看");
}

TEST_F(Files, WindowsAndLimits) {
  make("three", std::string(3 * 1048576, 'a'));
  // Asking for 4 MiB of a 3 MiB file yields 2 MiB: one read is capped, while size still reports
  // the whole file.
  auto w = read_file_window(path("three"), 0, 4194304);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size, 3u * 1048576);
  EXPECT_EQ(kit::base64_decode(w->data)->size(), 2097152u);
  EXPECT_GT(w->modified, 0);
  // An offset equal to the file size is a valid, empty read.
  auto end = read_file_window(path("three"), 3 * 1048576, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, "");
  {
    std::ofstream big(dir.path() / "big", std::ios::binary);
    // One byte at this offset makes the file 104857601 bytes long, one over the limit, which the
    // message rounds up to 101 MB.
    big.seekp(104857600);
    big.put('x');
  }
  auto r = read_file_window(path("big"), 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "这个文件有 101 MB，太大了，手机上取不了（最多 100 MB），请在电脑上打开");
  // Exactly 100 MiB is still accepted.
  std::filesystem::resize_file(dir.path() / "big", 104857600);
  EXPECT_TRUE(read_file_window(path("big"), 0, 1));
}

}  // namespace
}  // namespace remote
