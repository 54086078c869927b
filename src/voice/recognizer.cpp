/*
 * Runs speech recognition in a child process and talks to it over pipes, so a crash there reaches
 * the application as an error text. Starting spawns the child, drains its error output in a
 * detached coroutine and waits for its first JSON object, which says ready or gives an error. Each
 * segment then goes out as one binary frame, and JSON lines are read until one carries the same
 * id. Bytes read past a line stay in the Recognizer for the next read, so only one request may run
 * on it at a time. Start and requests each race against a timer.
 */
#include "voice/recognizer.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <vector>

#include "kit/log.h"
#include "kit/text.h"
#include "voice/log_target.h"

namespace voice {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

// One minute at 16 kHz. The host refuses a longer frame as a protocol error and exits, so the
// sender has to stay within this limit.
constexpr std::size_t kMaxSamples = 960000;

// Reads the child's error output to its end, so the pipe never fills and blocks the child.
// Lines are debug-only, so bytes that are not UTF-8 are replaced rather than ending the read.
asio::awaitable<void> log_host_stderr(int fd) {
  auto ex = co_await asio::this_coro::executor;
  // Takes over fd and closes it when the coroutine ends.
  asio::posix::stream_descriptor err(ex, fd);
  std::string pending;
  std::vector<char> buf(8192);
  for (;;) {
    auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pending.append(buf.data(), n);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = kit::utf8_lossy(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      std::string_view trimmed = kit::trim_unicode(line);
      if (!trimmed.empty()) VLOG_DEBUG(kLogTarget, "voice host: {}", trimmed);
    }
    // A line longer than the buffer is logged in pieces rather than held without bound.
    if (pending.size() > buf.size()) pending.clear();
  }
}

asio::awaitable<void> sleep_ms(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the output's end says: the child's exit status, once it has one.
asio::awaitable<std::string> exit_text(kit::Process& child) {
  // The pipe can close shortly before the process is gone, so this polls for up to 400 × 5 ms = 2
  // s without blocking a thread.
  for (int i = 0; i < 400 && child.running(); ++i) co_await sleep_ms(std::chrono::milliseconds(5));
  if (child.running()) co_return "语音识别意外退出了";
  auto st = child.wait(std::chrono::milliseconds(0));
  // A child ended by a signal has no exit code to show and gets the plain text below.
  if (st && st->exited()) co_return "语音识别意外退出了（退出码 " + std::to_string(st->code) + "）";
  co_return "语音识别意外退出了";
}

asio::awaitable<kit::Result<Json>> first_object(Recognizer& r) { co_return co_await read_host_line(r); }

}  // namespace

Recognizer::Recognizer(asio::any_io_executor ex, kit::Process child, int in_fd, int out_fd)
    : child_(std::move(child)), in_(ex, in_fd), out_(ex, out_fd) {}

Recognizer::~Recognizer() {
  boost::system::error_code ec;
  in_.close(ec);
  out_.close(ec);
  // kit::Process kills a child that still runs and reaps it.
}

std::string host_request_frame(std::uint32_t id, std::span<const float> samples) {
  // Samples past the limit are left out, and the count in the header is the shortened one, so
  // header and body agree.
  const std::size_t n = std::min(samples.size(), kMaxSamples);
  // Three samples make 8 + 12 = 20 bytes, with the samples at offsets 8, 12 and 16.
  std::string frame(8 + 4 * n, '\0');
  auto put = [&frame](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) frame[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(0, id);
  put(4, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    put(8 + 4 * i, bits);
  }
  return frame;
}

bool recognizer_alive(Recognizer& r) { return r.child().running(); }

asio::awaitable<kit::Result<Json>> read_host_line(Recognizer& r) {
  std::vector<char> buf(8192);
  for (;;) {
    // Looked at before reading: one read can bring several lines, and waiting for more output
    // while a full line lies here could hang.
    std::string& pending = r.pending();
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Unlike the error output, these lines are answers, so damaged text is an error and is not
      // repaired.
      if (!kit::valid_utf8(line))
        co_return kit::fail(kit::Error("stream did not contain valid UTF-8").context("读语音识别的输出失败"));
      // With exceptions off, text that is not JSON gives a discarded value, which is no object and
      // is skipped like a blank line.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) co_return j;
      continue;
    }
    auto [ec, n] = co_await r.output().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return kit::fail(co_await exit_text(r.child()));
    if (ec) co_return kit::fail(kit::Error(ec.message()).context("读语音识别的输出失败"));
    pending.append(buf.data(), n);
  }
}

asio::awaitable<kit::Result<std::unique_ptr<Recognizer>>> start_recognizer(std::filesystem::path dir,
                                                                           RecognizerOptions options) {
  // A dead host must give a failed write, not end the application by signal.
  kit::ignore_sigpipe();
  auto ex = co_await asio::this_coro::executor;
  std::string program = options.program;
  if (program.empty()) {
    std::vector<char> path(4096);
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) co_return kit::fail(kit::errno_error("readlink /proc/self/exe", errno).context("找不到程序自己的路径"));
    // readlink adds no terminating zero, so the length has to come from n.
    program.assign(path.data(), static_cast<std::size_t>(n));
  }
  kit::ProcessOptions o;
  o.program = program;
  o.args = {"--voice-host", dir.string(), "--threads", "2", "--lang", "auto"};
  o.pipe_stdin = true;
  auto spawned = kit::Process::spawn(o);
  if (!spawned) co_return kit::fail(std::move(spawned.error()).context("语音识别启动不了"));
  kit::Process child = std::move(*spawned);
  int in_fd = child.take_stdin();
  if (in_fd < 0) co_return kit::fail("没拿到子进程的输入");
  int out_fd = child.take_stdout();
  // Until the Recognizer exists nothing owns in_fd, so this path closes it by hand.
  if (out_fd < 0) {
    ::close(in_fd);
    co_return kit::fail("没拿到子进程的输出");
  }
  if (int err_fd = child.take_stderr(); err_fd >= 0) asio::co_spawn(ex, log_host_stderr(err_fd), asio::detached);
  // From here on every early return destroys r, which closes the pipes and ends the child.
  auto r = std::make_unique<Recognizer>(ex, std::move(child), in_fd, out_fd);
  r->request_limit = options.request_limit;

  asio::steady_timer limit(ex, options.start_limit);
  // The first to finish cancels the other; index 1 means the timer won. A failed read is a Result
  // like any other, so it ends the race at once instead of leaving the user waiting for the limit.
  auto raced = co_await (first_object(*r) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return kit::fail("语音识别启动太久没反应");
  kit::Result<Json> first = std::move(std::get<0>(raced));
  if (!first) co_return kit::fail(std::move(first.error()));
  const Json& obj = *first;
  if (auto e = obj.find("error"); e != obj.end() && e->is_string()) {
    std::string text = e->get<std::string>();
    if (auto b = obj.find("broken"); b != obj.end() && *b == true) {
      r.reset();  // the child has exited or is killed now, before its directory goes
      std::string shown = text;
      // Only the exact directory named as owned is deleted; a component from elsewhere is reported
      // and left alone.
      if (!options.owned_component_dir.empty() && dir == options.owned_component_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        // The text promising a new download is used only when the deletion worked.
        if (ec) {
          VLOG_WARN(kLogTarget, "voice: removing broken component failed: {}", ec.message());
        } else {
          shown = "语音组件好像坏了（" + text + "），已经删掉，再点一次麦克风会重新下载";
        }
      }
      VLOG_WARN(kLogTarget, "voice component broken: {}", text);
      co_return kit::fail(shown);
    }
    co_return kit::fail(text);
  }
  if (!obj.contains("ready")) co_return kit::fail("语音识别启动时回了看不懂的东西：" + obj.dump());
  co_return std::move(r);
}

namespace {

asio::awaitable<kit::Result<std::string>> exchange(Recognizer& r, std::uint32_t id, const std::string& frame) {
  auto [ec, n] = co_await asio::async_write(r.input(), asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (ec || n != frame.size()) co_return kit::fail(kit::Error(ec ? ec.message() : "short write").context("语音识别不在了"));
  for (;;) {
    auto obj = co_await read_host_line(r);
    if (!obj) co_return kit::fail(std::move(obj.error()));
    if (auto e = obj->find("error"); e != obj->end() && e->is_string()) co_return kit::fail(e->get<std::string>());
    // Objects without a matching id are passed over, for instance the late answer to a request
    // that had already timed out.
    auto it = obj->find("id");
    if (it == obj->end() || !it->is_number_integer()) continue;
    // Compared at 64 bits: cut to 32 bits, 4294967297 would pass for id 1.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() != id
                                 : (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() != id))
      continue;
    auto t = obj->find("text");
    // An answer without a text string counts as nothing recognised, not as a failure.
    co_return (t != obj->end() && t->is_string()) ? t->get<std::string>() : std::string();
  }
}

}  // namespace

asio::awaitable<kit::Result<std::string>> recognize_segment(Recognizer& r, std::span<const float> samples) {
  const std::uint32_t id = r.next_id();
  // The samples are copied before the first suspension, so the caller's buffer need not outlive
  // that point. The frame stays in this coroutine because exchange() only holds a reference to it.
  const std::string frame = host_request_frame(id, samples);
  asio::steady_timer limit(co_await asio::this_coro::executor, r.request_limit);
  auto raced = co_await (exchange(r, id, frame) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return kit::fail("语音识别太久没出结果");
  co_return std::move(std::get<0>(raced));
}

}  // namespace voice
