// virelo-agent-keeper PROGRAM [ARGS...]: runs the agent and outlives it just long enough to
// end everything it started.
//
// The agent starts MCP servers and sandboxed commands, and some of them move into process
// groups or sessions of their own, so neither a kill of the agent's group nor the agent's own
// exit reaches them. The keeper marks itself a child subreaper (PR_SET_CHILD_SUBREAPER): every
// descendant of the agent that is orphaned, whatever its group or session, becomes the keeper's
// child instead of init's. When the agent ends, by itself or because the keeper was told to
// stop it (SIGTERM, SIGINT, SIGHUP, or the application's death), the keeper kills its remaining
// children with SIGKILL until none is left, reaping each, and then ends the way the agent ended:
// with its exit code, or by its signal. The application sees the keeper as "the agent".
//
// A subreaper of its own is chosen over a walk of the application's /proc descendants: once the
// agent has exited its orphans belong to init and can no longer be told from anyone else's.
// cgroups would need a delegated hierarchy that a desktop session does not always have.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int kCleanupSeconds = 10;  // SIGKILL ends a process at once; this only bounds a stuck one

// The live (not yet zombie) children of this process, from /proc.
std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the
    // last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && state != 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// Kills and reaps every child until there is none; the grandchildren a kill orphans come to
// this process and are found in the next round.
void end_all_children() {
  const std::time_t deadline = std::time(nullptr) + kCleanupSeconds;
  for (;;) {
    const std::vector<pid_t> kids = live_children();
    for (pid_t k : kids) ::kill(k, SIGKILL);
    const pid_t r = ::waitpid(-1, nullptr, kids.empty() ? WNOHANG : 0);
    if (r < 0 && errno == ECHILD) return;
    if (std::time(nullptr) > deadline) return;
    if (r == 0 && kids.empty()) {
      // A child that is just being reparented shows in neither list yet.
      const timespec pause{0, 5 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void quiet_stdio() {
  // The keeper holds none of the agent's pipes: the application's reader sees the end of the
  // agent's output when the agent and its children are gone, and a write to a dead agent fails.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: virelo-agent-keeper /absolute/program [args...]\n");
    return 127;
  }
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t stops, old;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&stops, s);
  ::sigprocmask(SIG_BLOCK, &stops, &old);

  const pid_t agent = ::fork();
  if (agent < 0) {
    std::perror("virelo-agent-keeper: fork");
    return 127;
  }
  if (agent == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    // Should the keeper itself be killed, the agent does not run on without it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "virelo-agent-keeper: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  quiet_stdio();

  int status = 0;
  bool ended = false;
  // The application's death stops the agent too, and so everything it started. Noticed by
  // the keeper's parent changing: PR_SET_PDEATHSIG would fire when the application's thread
  // that started the keeper ends, not the application.
  const timespec tick{1, 0};
  while (!ended) {
    siginfo_t info{};
    const int got = ::sigtimedwait(&stops, &info, &tick);
    if (got < 0) {
      if (errno == EAGAIN && ::getppid() != parent) ::kill(agent, SIGKILL);
      continue;
    }
    if (got != SIGCHLD) ::kill(agent, SIGKILL);
    // Reap whatever ended: the agent, or an orphan handed to us while the agent runs.
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r <= 0) break;
      if (r == agent) {
        status = st;
        ended = true;
      }
    }
  }
  end_all_children();

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  return 128 + sig;
}
