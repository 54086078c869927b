#include "standin_root.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace standin::testing {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> built_tools() {
  std::vector<std::string> out;
  std::stringstream list(VIRELO_MACOS_TOOLS);
  for (std::string item; std::getline(list, item, ',');) out.push_back(item);
  return out;
}

// Alive, not a zombie, and still the process that was recorded (start time in ticks),
// so a pid reused by another test's process is left alone.
bool same_process_alive(pid_t pid, uint64_t start) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int index = 3; rest >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return false;
    if (index == 22) return start == 0 || std::stoull(field) == start;
  }
  return false;
}

uint64_t own_start_time() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int index = 3; rest >> field; ++index) {
    if (index == 22) return std::stoull(field);
  }
  return 0;
}

}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  std::vector<std::string> argv_text{prog};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Small inputs only; a pipe holds them without blocking.
  if (!options.stdin_text.empty()) (void)!::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  ::close(in_pipe[1]);

  auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Output closed but the program may still run (it handed its pipes on); bound the wait.
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

PrivateRoot::PrivateRoot() {
  const fs::path built = VIRELO_MACOS_ROOT_BUILT;
  fs::path first;
  for (const std::string& tool : built_tools()) {
    fs::path target = dir_ / tool;
    fs::create_directories(target.parent_path());
    if (first.empty()) {
      // A copy, not a link into the build tree: processes are matched by executable.
      fs::copy_file(built / tool, target);
      first = target;
    } else {
      fs::create_hard_link(first, target);
    }
  }
  fs::create_directories(state_dir());
  fs::create_directories(dir_ / "Library" / "LaunchDaemons");
  // Jobs loaded here end with this process even if it dies before its destructor runs.
  write_state("owner.json", Json{{"pid", ::getpid()}, {"start", own_start_time()}});
}

// The folder itself goes with tmp_, after the jobs that could still write into it.
PrivateRoot::~PrivateRoot() { stop_all_jobs(); }

fs::path PrivateRoot::path(std::string_view macos_path) const {
  while (macos_path.starts_with("/")) macos_path.remove_prefix(1);
  return dir_ / macos_path;
}

RunResult PrivateRoot::run(std::string_view macos_path, const std::vector<std::string>& args,
                           const RunOptions& options) const {
  return run_program(path(macos_path), args, options);
}

void PrivateRoot::write_state(std::string_view name, const Json& value) const {
  fs::create_directories(state_dir());
  fs::path tmp = state_dir() / (std::string(name) + ".writing");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << value.dump(2) << "\n";
  }
  fs::rename(tmp, state_dir() / name);
}

Json PrivateRoot::read_state(std::string_view name) const {
  std::ifstream in(state_dir() / name, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream buf;
  buf << in.rdbuf();
  return Json::parse(buf.str());
}

void PrivateRoot::set_faults(const Json& faults) const { write_state("faults.json", Json{{"faults", faults}}); }

std::vector<Json> PrivateRoot::calls(std::string_view tool) const {
  std::vector<Json> out;
  std::ifstream in(state_dir() / "calls.log");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json entry = Json::parse(line);
    if (tool.empty() || entry.value("tool", "") == tool) out.push_back(std::move(entry));
  }
  return out;
}

void PrivateRoot::stop_all_jobs() const {
  Json state;
  try {
    state = read_state("launchd.json");
  } catch (...) {
    return;
  }
  if (!state.is_object() || !state.contains("jobs") || !state["jobs"].is_object()) return;
  std::vector<std::pair<pid_t, uint64_t>> pids;
  for (auto& [label, job] : state["jobs"].items()) {
    for (auto [key, start_key] : {std::pair{"supervisor_pid", "supervisor_start"}, std::pair{"pid", "pid_start"}}) {
      if (job.contains(key) && job[key].is_number_integer() && job.contains(start_key) &&
          job[start_key].is_number_unsigned()) {
        pids.emplace_back(job[key].get<pid_t>(), job[start_key].get<uint64_t>());
      }
    }
    RunOptions quick;
    quick.timeout = std::chrono::seconds(20);
    run("/bin/launchctl", {"bootout", job.value("domain", "system") + "/" + label}, quick);
  }
  // Whatever bootout could not stop (a broken test may have left the state odd).
  for (auto [pid, start] : pids) {
    if (same_process_alive(pid, start)) ::kill(pid, SIGKILL);
  }
}

}  // namespace standin::testing
