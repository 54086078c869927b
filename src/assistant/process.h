// The agent's app-server as a child process: start, send one line, stop, and the two reader
// threads that carry its standard output to the pages and its standard error to the log.
//
// Who touches what:
//   - `start_lock` is held across a whole start, so two overlapping starts cannot both spawn:
//     the second finds the first one's run and does nothing.
//   - `mu` guards `current` only, and is held just to copy, store or take the run out. A send
//     copies the run and writes outside `mu` (under the run's own write lock), so a stop never
//     waits for a write: it takes the run out and kills the child at once, which makes a
//     blocked write fail.
//   - Whoever takes the run out of `current` (stop, or the stdout reader of that run) kills
//     and reaps the child; nobody else waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/skill_usage.h"
#include "kit/error.h"
#include "kit/process.h"

namespace assistant {

// Emits one event to every window; the payload is JSON text.
using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

inline constexpr std::string_view kMessageEvent = "assistant://message";
inline constexpr std::string_view kExitEvent = "assistant://exit";

struct RunningAssistant {
  kit::Process child;
  int stdin_fd = -1;  // closed when the last holder of the run lets go
  std::uint64_t generation = 0;
  bool kept = false;  // `child` is the keeper that runs the agent and ends what it started
  std::mutex write_mu;  // one line at a time reaches the child
  ~RunningAssistant();
};

struct AssistantState {
  std::mutex start_lock;
  mutable std::mutex mu;
  std::shared_ptr<RunningAssistant> current;
  // Runs started so far: each run's generation, so a reader of an old run stays silent.
  std::atomic<std::uint64_t> runs_started{0};

  // Reader threads still running (both of every run); they end when the child's pipes close.
  std::mutex readers_mu;
  std::condition_variable readers_cv;
  int readers = 0;

  // Which skills the agent's conversations used, as last scanned from its logs.
  UsageCache usage;

  bool running() const;
  // Waits until no reader thread is left, at most `limit`; false when some still run.
  bool wait_readers(std::chrono::milliseconds limit);
  std::optional<std::uint64_t> generation() const;
  std::optional<int> pid() const;
};

// The child's command, as the start resolved it.
struct AgentCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env_add;
  std::vector<std::string> env_remove;
};

// The environment changes every start makes: CODEX_HOME, the QEL_ variables, RUST_LOG, PATH
// led by Node.js's folder when there is one, and no proxy variables. `inherited_path` is the
// application's own PATH (none when unset).
void agent_environment(AgentCommand& cmd, const std::filesystem::path& codex_home, std::string_view api_key,
                       std::string_view base_url, const std::filesystem::path& image_dir,
                       const std::optional<std::filesystem::path>& node,
                       const std::optional<std::string>& inherited_path);

// Spawns the child and starts its readers. The caller holds `start_lock` and has checked that
// no run is held. Errors: "无法启动 {}" (program), "no stdin", "no stdout", "no stderr".
kit::Status spawn_agent(const std::shared_ptr<AssistantState>& state, const AgentCommand& cmd, EmitFn emit);

// Writes `line` and "\n" to the running child. Errors: "助手未在运行"; "写入助手进程失败"
// around the system error (also when a stop killed the child during the write).
kit::Status send_line(AssistantState& state, std::string_view line);

// Takes the run out, kills the child at once and reaps it; with the keeper, after the keeper
// ended every process the agent started. No exit event follows.
void stop_agent(AssistantState& state);

// The line splitter both readers use: "\n" ends a line, one "\r" before it is removed, the
// last line may end at the end of the stream. Exposed for tests.
class LineSplitter {
 public:
  // Feeds bytes; calls `line` for each complete line.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);
  // The end of the stream: the unfinished last line, if any.
  void finish(const std::function<void(std::string_view)>& line);

 private:
  std::string pending_;
};

}  // namespace assistant
