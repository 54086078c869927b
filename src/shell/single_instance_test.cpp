#include "shell/single_instance.h"

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kit/testing/testing.h"

namespace shell {
namespace {

using kit::testing::TempDir;

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  SingleInstance::OnSecond callback() {
    return [this](Handover h) {
      std::lock_guard lock(mu);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
};

TEST(SingleInstance, SecondLaunchHandsOverItsArguments) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", Handover{{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(*first);
  Inbox inbox;
  (*first)->start(inbox.callback());

  Handover mine{{"prog", "--session", "abc_DEF-123", "with space"}, "/some/where"};
  auto second = SingleInstance::acquire(dir.path(), "app", mine);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE(*second);  // handed over: the caller exits
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, mine.args);
  EXPECT_EQ(inbox.got[0].cwd, "/some/where");

  struct stat st{};
  ASSERT_EQ(::stat((*first)->socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, StaleSocketIsTakenOver) {
  TempDir dir;
  // What a crashed instance leaves: a socket file nobody listens on, and an unlocked lock file.
  std::filesystem::path sock = dir.path() / "app.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ::close(::open((dir.path() / "app.lock").c_str(), O_CREAT | O_RDWR, 0600));

  auto primary = SingleInstance::acquire(dir.path(), "app", Handover{{"prog"}, "/"});
  ASSERT_TRUE(primary) << primary.error().chain();
  ASSERT_TRUE(*primary);
  Inbox inbox;
  (*primary)->start(inbox.callback());
  auto second = SingleInstance::acquire(dir.path(), "app", Handover{{"prog", "x"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args.back(), "x");
}

TEST(SingleInstance, ReleaseLetsTheNextInstanceStart) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "app", Handover{{"prog"}, "/"});
  ASSERT_TRUE(first && *first);
  (*first)->start([](Handover) {});
  (*first)->release();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
  auto next = SingleInstance::acquire(dir.path(), "app", Handover{{"prog"}, "/"});
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(*next);  // primary again
}

TEST(SingleInstance, LockHeldButNobodyListeningGivesUp) {
  TempDir dir;
  int lock = ::open((dir.path() / "app.lock").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = SingleInstance::acquire(dir.path(), "app", Handover{{"prog"}, "/"}, std::chrono::milliseconds{300});
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{3});
  ::close(lock);
}

// A process of another user may not hand launches over: the running instance checks the peer.
TEST(SingleInstance, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto first = SingleInstance::acquire(dir.path(), "app", Handover{{"prog"}, "/"});
  ASSERT_TRUE(first && *first);
  ::chmod((*first)->socket_path().c_str(), 0666);
  Inbox inbox;
  (*first)->start(inbox.callback());

  pid_t child = ::fork();
  if (child == 0) {
    if (!kit::testing::drop_to_nobody()) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*first)->socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char msg[] = "{\"args\":[\"evil\"],\"cwd\":\"/\"}\n";
    // The instance may already have closed on us: no SIGPIPE for that.
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);  // closed without the "ok"
    ::_exit(n > 0 ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(inbox.wait_for(1, std::chrono::milliseconds{300}));
}

}  // namespace
}  // namespace shell
