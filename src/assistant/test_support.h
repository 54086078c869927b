// Test support for the assistant: the assistant on its own with an engine in its data folder,
// its endpoint settings, and the agent's lines as the pages would see them.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "assistant/process.h"
#include "assistant/test_env.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"

namespace assistant::testing {

namespace fs = std::filesystem;

// A process as /proc/<pid>/stat shows it.
struct ProcInfo {
  char state = 0;
  int ppid = 0;
  std::string comm;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
  auto stat = kit::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  auto open = stat->find('(');
  if (close == std::string::npos || open == std::string::npos) return std::nullopt;
  ProcInfo info;
  info.comm = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 2));
  rest >> info.state >> info.ppid;
  return info;
}

// Whether the process still exists (a zombie nobody reaped counts).
inline bool alive(pid_t pid) { return proc_info(pid).has_value(); }

// Every live process below `root` (children, their children, ...).
inline std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto info = proc_info(pid); info && info->state != 'Z') parent[pid] = info->ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Sets an environment variable for the test's lifetime (each test runs in a process of its own).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class AssistantApp : public TestEnv {
 public:
  using TestEnv::TestEnv;
  // Puts `program` (copied, or linked when `link`) into the data directory's engine folder as "codex".
  void install_engine(const fs::path& program, bool link = false) {
    fs::create_directories(engine_dir());
    fs::remove(engine_dir() / "codex");
    if (link) fs::create_symlink(program, engine_dir() / "codex");
    else fs::copy_file(program, engine_dir() / "codex");
  }
  fs::path engine_dir() const { return dir.path() / "engine"; }

  void set_assistant(const std::function<void(AssistantConfig&)>& change) {
    auto saved = env->update_config([&](AssistantConfig& a, ComputerConfig&) -> kit::Status {
      change(a);
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().chain();
  }

  // The agent's lines (the "assistant://message" payloads decoded).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& p : payloads("assistant://message")) out.push_back(kit::Json::parse(p).get<std::string>());
    return out;
  }
  bool has_line(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds{15}) {
    return kit::testing::poll_until([&] { return has_line(line); }, limit);
  }
};

}  // namespace assistant::testing

#include <unistd.h>

#include "net/http.h"
#include "kit/process.h"

namespace assistant::testing {

// The test model service (testbed/model) on a loopback port, for the test's lifetime.
class ModelService {
 public:
  ModelService() {
    kit::ProcessOptions o;
    o.program = VIRELO_NODE;
    o.args = {std::string(VIRELO_SOURCE_DIR) + "/testbed/model/server.js", "--exit-with-stdin"};
    o.pipe_stdin = true;
    o.capture_stderr = false;
    auto p = kit::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error().chain());
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    auto j = kit::Json::parse(line);
    base_ = j["base"];
    root_ = j["root"];
  }
  const std::string& base() const { return base_; }  // ".../v1"
  const std::string& root() const { return root_; }

  // Replaces the scripts: {"/v1/models": [...], ...}.
  void scripts(const kit::Json& spec) { post("/__scripts", spec); }
  void reset() { post("/__reset", kit::Json::object()); }
  std::vector<kit::Json> log() {
    net::HttpRequest r;
    r.url = root_ + "/__log";
    auto reply = net::http_send_blocking(r);
    std::vector<kit::Json> out;
    if (!reply) return out;
    std::size_t start = 0;
    while (start < reply->body.size()) {
      auto nl = reply->body.find('\n', start);
      out.push_back(kit::Json::parse(reply->body.substr(start, nl - start)));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

 private:
  void post(const std::string& path, const kit::Json& body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = root_ + path;
    r.body = net::HttpBody{"application/json", body.dump()};
    auto reply = net::http_send_blocking(r);
    if (!reply || reply->status != 200) throw std::runtime_error("the model service refused " + path);
  }
  kit::Process proc_;
  std::string base_, root_;
};

}  // namespace assistant::testing
