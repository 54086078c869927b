#include "assistant/process.h"

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/log.h"
#include "kit/paths.h"
#include "kit/text.h"

namespace assistant {

namespace {

constexpr const char* kLog = "virelo_desktop_lib::assistant";
constexpr std::size_t kReadBuffer = 64 * 1024;  // a pipe's whole buffer in one read

// Each run that has spawned its child takes the next number; no two runs of one process
// share one.

bool blank(std::string_view line) { return kit::trim_unicode(line).empty(); }

// Reads the pipe to its end, handing each line over; closes it.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
  LineSplitter splitter;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  splitter.finish(on_line);
  ::close(fd);
}

// Counts a reader thread for wait_readers while it runs.
class ReaderTurn {
 public:
  explicit ReaderTurn(std::shared_ptr<AssistantState> state) : state_(std::move(state)) {}
  ~ReaderTurn() {
    std::lock_guard lock(state_->readers_mu);
    state_->readers -= 1;
    state_->readers_cv.notify_all();
  }
  ReaderTurn(const ReaderTurn&) = delete;
  ReaderTurn& operator=(const ReaderTurn&) = delete;

 private:
  std::shared_ptr<AssistantState> state_;
};

void pipe_assistant_stdout(std::shared_ptr<AssistantState> state, int fd, std::uint64_t generation, EmitFn emit) {
  ReaderTurn turn(state);
  read_lines(fd, [&](std::string_view line) {
    if (!kit::valid_utf8(line)) {
      // Dropped rather than ending the loop: a reader that stops would leave the agent
      // blocked on a full pipe and its exit never reported.
      VLOG_WARN(kLog, "assistant: dropped an output line that is not UTF-8 ({} bytes)", line.size());
      return;
    }
    if (blank(line)) return;
    emit(kMessageEvent, nlohmann::json(std::string(line)).dump());
  });
  std::shared_ptr<RunningAssistant> run;
  {
    std::lock_guard lock(state->mu);
    if (!state->current || state->current->generation != generation) return;  // stopped, or a newer run
    run = std::move(state->current);
  }
  auto status = run->child.wait();
  std::optional<int> code;
  if (status && status->exited()) code = status->code;
  VLOG_WARN(kLog, "assistant: codex app-server exited (code {})", code ? fmt::format("Some({})", *code) : "None");
  emit(kExitEvent, code ? std::to_string(*code) : "null");
}

void log_assistant_stderr(std::shared_ptr<AssistantState> state, int fd) {
  ReaderTurn turn(std::move(state));
  read_lines(fd, [](std::string_view line) {
    // Only logged, so a stray byte is shown as U+FFFD instead of ending the log.
    std::string text = kit::utf8_lossy(line);
    if (!blank(text)) VLOG_WARN(kLog, "codex: {}", text);
  });
}

}  // namespace

RunningAssistant::~RunningAssistant() {
  if (stdin_fd >= 0) ::close(stdin_fd);
}

bool AssistantState::wait_readers(std::chrono::milliseconds limit) {
  std::unique_lock lock(readers_mu);
  return readers_cv.wait_for(lock, limit, [&] { return readers == 0; });
}

bool AssistantState::running() const {
  std::lock_guard lock(mu);
  return current != nullptr;
}

std::optional<std::uint64_t> AssistantState::generation() const {
  std::lock_guard lock(mu);
  if (!current) return std::nullopt;
  return current->generation;
}

std::optional<int> AssistantState::pid() const {
  std::lock_guard lock(mu);
  if (!current) return std::nullopt;
  return current->child.pid();
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& line) {
  std::size_t start = 0;
  for (;;) {
    auto nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view piece = bytes.substr(start, nl - start);
    if (pending_.empty()) {
      if (piece.ends_with('\r')) piece.remove_suffix(1);
      line(piece);
    } else {
      pending_.append(piece);
      if (pending_.ends_with('\r')) pending_.pop_back();
      line(pending_);
      pending_.clear();
    }
    start = nl + 1;
  }
  pending_.append(bytes.substr(start));
}

void LineSplitter::finish(const std::function<void(std::string_view)>& line) {
  if (!pending_.empty()) line(pending_);
  pending_.clear();
}

void agent_environment(AgentCommand& cmd, const std::filesystem::path& codex_home, std::string_view api_key,
                       std::string_view base_url, const std::filesystem::path& image_dir,
                       const std::optional<std::filesystem::path>& node,
                       const std::optional<std::string>& inherited_path) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  cmd.env_add["CODEX_HOME"] = codex_home.string();
  cmd.env_add["QEL_API_KEY"] = std::string(kit::trim_unicode(api_key));
  cmd.env_add["QEL_BASE_URL"] = base;
  cmd.env_add["QEL_IMAGE_DIR"] = image_dir.string();
  cmd.env_add["RUST_LOG"] = "warn";
  if (node) {
    std::string dir = node->parent_path().string();
    // A folder whose name holds ":" cannot be written into PATH; the inherited one stays.
    if (dir.find(':') == std::string::npos) {
      std::string path = dir;
      if (inherited_path && !inherited_path->empty()) path += ":" + *inherited_path;
      cmd.env_add["PATH"] = path;
    }
  }
  cmd.env_remove = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};
}

namespace {

constexpr const char* kKeeperName = "virelo-agent-keeper";
// How long a stop waits for the keeper to have ended everything the agent started.
constexpr auto kKeeperStopLimit = std::chrono::seconds{5};

// The keeper beside the running program; none when the installation lacks it.
std::optional<std::filesystem::path> agent_keeper() {
  const std::filesystem::path exe = platform::executable_path();
  if (exe.empty()) return std::nullopt;
  std::filesystem::path keeper = exe.parent_path() / kKeeperName;
  if (::access(keeper.c_str(), X_OK) != 0) return std::nullopt;
  return keeper;
}

}  // namespace

kit::Status spawn_agent(const std::shared_ptr<AssistantState>& state, const AgentCommand& cmd, EmitFn emit) {
  kit::ProcessOptions opts;
  const auto keeper = agent_keeper();
  if (keeper) {
    // The keeper runs the agent and, when the agent ends or is stopped, ends every process it
    // started, also those in groups and sessions of their own (MCP servers).
    opts.program = keeper->string();
    opts.args = {cmd.program.string()};
    opts.args.insert(opts.args.end(), cmd.args.begin(), cmd.args.end());
  } else {
    VLOG_WARN(kLog, "assistant: no {} beside the program; only the agent's process group ends with it", kKeeperName);
    opts.program = cmd.program.string();
    opts.args = cmd.args;
  }
  opts.cwd = cmd.cwd.string();
  opts.env_add = cmd.env_add;
  opts.env_remove = cmd.env_remove;
  opts.pipe_stdin = true;
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  // Its own group, so a stop also ends what the agent started (MCP servers, sandboxed commands).
  opts.new_process_group = true;
  auto child = kit::Process::spawn(opts);
  if (!child) return kit::fail(std::move(child.error()).context(fmt::format("无法启动 {}", cmd.program.string())));
  auto run = std::make_shared<RunningAssistant>();
  run->child = std::move(*child);
  run->kept = keeper.has_value();
  run->stdin_fd = run->child.take_stdin();
  int out = run->child.take_stdout();
  int err = run->child.take_stderr();
  auto close_taken = [&] {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  };
  if (run->stdin_fd < 0) return close_taken(), kit::fail("no stdin");
  if (out < 0) return close_taken(), kit::fail("no stdout");
  if (err < 0) return close_taken(), kit::fail("no stderr");
  VLOG_INFO(kLog, "assistant: codex app-server started, pid {}, cwd {}", run->child.pid(), cmd.cwd.string());
  run->generation = state->runs_started.fetch_add(1);
  std::uint64_t generation = run->generation;
  {
    std::lock_guard lock(state->mu);
    state->current = run;
  }
  {
    std::lock_guard lock(state->readers_mu);
    state->readers += 2;
  }
  std::thread(pipe_assistant_stdout, state, out, generation, std::move(emit)).detach();
  std::thread(log_assistant_stderr, state, err).detach();
  return {};
}

kit::Status send_line(AssistantState& state, std::string_view line) {
  std::shared_ptr<RunningAssistant> run;
  {
    std::lock_guard lock(state.mu);
    run = state.current;
  }
  if (!run) return kit::fail("助手未在运行");
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  std::lock_guard write(run->write_mu);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(run->stdin_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::fail(kit::errno_error("write", errno).context("写入助手进程失败"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void stop_agent(AssistantState& state) {
  std::shared_ptr<RunningAssistant> run;
  {
    std::lock_guard lock(state.mu);
    run = std::move(state.current);
  }
  if (!run) return;
  // Without the write lock: a send blocked on a full pipe fails as soon as the agent is dead.
  if (run->kept) {
    // The keeper kills the agent at once, then everything the agent started, and ends.
    ::kill(run->child.pid(), SIGTERM);
    if (run->child.wait(kKeeperStopLimit)) {
      VLOG_INFO(kLog, "assistant: stopped");
      return;
    }
  }
  run->child.kill();  // SIGKILL to the group, and reaped
  VLOG_INFO(kLog, "assistant: stopped");
}

}  // namespace assistant
