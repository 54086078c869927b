// Test support for the assistant: an application with an engine in its data directory, its
// endpoint settings, and the agent's lines as the pages would see them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state.h"
#include "app/test_app.h"
#include "assistant/assistant.h"
#include "assistant/process.h"
#include "kit/testing/testing.h"

namespace assistant::testing {

namespace fs = std::filesystem;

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

class AssistantApp : public app::testing::TestApp {
 public:
  using TestApp::TestApp;
  // The readers emit into this application's shell: they must be done before it goes.
  ~AssistantApp() {
    (void)assistant::stop_assistant(handle);
    handle.assistant->wait_readers(std::chrono::seconds{10});
  }
  // Puts `program` (copied, or linked when `link`) into the data directory's engine folder as "codex".
  void install_engine(const fs::path& program, bool link = false) {
    fs::create_directories(engine_dir());
    fs::remove(engine_dir() / "codex");
    if (link) fs::create_symlink(program, engine_dir() / "codex");
    else fs::copy_file(program, engine_dir() / "codex");
  }
  fs::path engine_dir() const { return dir.path() / "engine"; }

  void set_assistant(const std::function<void(app::AssistantConfig&)>& change) {
    auto saved = app::update_settings(state(), [&](app::Settings& s) -> kit::Status {
      change(s.assistant);
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().chain();
  }

  // The events of one name, in order.
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : shell.events_snapshot())
      if (e.name == event) out.push_back(e.payload);
    return out;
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
