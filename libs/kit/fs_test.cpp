#include "kit/fs.h"
#include "kit/testing/testing.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kit::testing::TempDir;

using kit::testing::ScopedEnv;

TEST(ExpandHome, TildeSlashOnly) {
  ScopedEnv home("HOME", "/home/ann");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~/Documents/a.txt", "/home/ann/Documents/a.txt"},
      {"~", "~"},
      {"~bob/x", "~bob/x"},
      {"~//etc", "/etc"},
      {"", ""},
      {"/abs/p", "/abs/p"},
      {"rel/p", "rel/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::expand_home(c.in), fs::path(c.out)) << c.in;
  ScopedEnv no_home("HOME", std::nullopt);
  {
    ScopedEnv profile("USERPROFILE", "/users/ann");
    EXPECT_EQ(kit::expand_home("~/x"), fs::path("/users/ann/x"));
  }
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(kit::expand_home("~/x"), fs::path("~/x"));
}

TEST(ReadFileHead, UpToSixteenBytes) {
  TempDir dir;
  { std::ofstream(dir / "three") << "abc"; }
  { std::ofstream(dir / "long") << std::string(100, 'x'); }
  auto three = kit::read_file_head(dir / "three");
  ASSERT_TRUE(three);
  EXPECT_EQ(std::string(three->begin(), three->end()), "abc");
  EXPECT_EQ(kit::read_file_head(dir / "long")->size(), 16u);
  EXPECT_EQ(kit::read_file_head(dir.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(kit::read_file_head(dir / "missing").error(), std::errc::no_such_file_or_directory);
}



TEST(WriteAtomic, TempSiblingReplacesExtension) {
  EXPECT_EQ(kit::atomic_temp_path("/d/settings.json"), "/d/settings.tmp");
  EXPECT_EQ(kit::atomic_temp_path("/d/sysproxy.on"), "/d/sysproxy.tmp");
  EXPECT_EQ(kit::atomic_temp_path("/d/token"), "/d/token.tmp");
}

TEST(WriteAtomic, WritesWithModeAndLeavesNoTemporary) {
  TempDir d;
  auto f = d.path() / "account.json";
  ASSERT_TRUE(kit::write_atomic(f, "one"));
  ASSERT_TRUE(kit::write_atomic(f, "two", 0640));
  EXPECT_EQ(*kit::read_file(f), "two");
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(d.path() / "account.tmp"));
}

TEST(WriteAtomic, ANamedTemporaryIsUsedAndGone) {
  TempDir d;
  auto f = d.path() / "assistant-tasks.json";
  auto tmp = d.path() / "assistant-tasks.json.tmp";
  ASSERT_TRUE(kit::write_atomic_with_temp(f, tmp, "{}"));
  EXPECT_EQ(*kit::read_file(f), "{}");
  EXPECT_FALSE(fs::exists(tmp));
  // Its own name, not the default sibling: a folder there does not get in the way.
  fs::create_directory(d.path() / "assistant-tasks.tmp");
  EXPECT_TRUE(kit::write_atomic_with_temp(f, tmp, "{\"a\":1}"));
  fs::create_directory(tmp);
  auto r = kit::write_atomic_with_temp(f, tmp, "lost");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("assistant-tasks.json.tmp"), std::string::npos) << r.error().chain();
  EXPECT_EQ(*kit::read_file(f), "{\"a\":1}");
}

TEST(WriteAtomic, FailureLeavesTargetUntouched) {
  TempDir d;
  auto f = d.path() / "profile.json";
  ASSERT_TRUE(kit::write_atomic(f, "original"));
  // A directory where the temporary must go makes the write fail (root ignores file modes).
  fs::create_directory(d.path() / "profile.tmp");
  auto r = kit::write_atomic(f, "replacement");
  EXPECT_FALSE(r);
  EXPECT_EQ(*kit::read_file(f), "original");
}

TEST(WriteAtomic, InterruptedWriterNeverLeavesATornTarget) {
  TempDir d;
  auto f = d.path() / "settings.json";
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  ASSERT_TRUE(kit::write_atomic(f, a));
  // Kill writer processes at random points; the target must always hold one whole version.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) {
        (void)kit::write_atomic(f, b);
        (void)kit::write_atomic(f, a);
      }
    }
    ::usleep(1000 + round * 700);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto text = kit::read_file(f);
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text == a || *text == b) << "torn target of size " << text->size();
  }
}

TEST(WriteAtomic, ConcurrentWritersToOnePathNeverInterleave) {
  TempDir d;
  auto f = d.path() / "settings.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string body(64 * 1024 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 30; ++i)
        if (!kit::write_atomic(f, body)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto text = *kit::read_file(f);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  EXPECT_EQ(text.size(), 64u * 1024 + (text[0] - 'a'));
}

TEST(ReadFile, MissingIsFlagged) {
  TempDir d;
  auto r = kit::read_file(d.path() / "nothing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().missing);
  auto dir = kit::read_file(d.path());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().missing);
}

TEST(EnsureDir, SetsExactMode) {
  TempDir d;
  auto sub = d.path() / "a" / "b";
  ::umask(022);
  ASSERT_TRUE(kit::ensure_dir(sub, 0700));
  struct stat st{};
  ::stat(sub.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
