/*
 * Lists installed applications and puts one question to an MCP server over its stdin and stdout.
 * The listing walks four folders, asks defaults for bundle ids and sorts by a lower-cased key. The
 * doctor path spawns the server through Node.js, writes three request lines and closes its stdin;
 * a reader thread then watches stdout and passes the matching reply through a mutex-guarded
 * Mailbox. The asking thread waits for the reply, the end of output or the deadline, and must kill
 * the child before it joins the reader.
 */
#include "assistant/computer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "assistant/config.h"
#include "assistant/paths.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/text.h"

namespace assistant {

namespace {

// Runs defaults on the bundle's Contents/Info, named without the .plist ending. A failed start or
// a non-zero exit gives an empty string, which list_installed_apps replaces with the app's name.
std::string bundle_id(const fs::path& app_dir) {
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/bin/defaults").string();
  o.args = {"read", (app_dir / "Contents" / "Info").string(), "CFBundleIdentifier"};
  o.capture_stderr = false;
  auto ran = run_to_end(o);
  if (!ran || !ran->status.success()) return "";
  return std::string(kit::trim_unicode(kit::utf8_lossy(ran->out)));
}

// Unicode lower case of the name, for sorting (ASCII and the common scripts' case pairs).
std::string sort_key(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = std::max<std::size_t>(1, kit::utf8_sequence(name, i));
    std::string cp = name.substr(i, n);
    i += n;
    if (cp.size() == 1) {
      out += kit::ascii_lower(cp[0]);
      continue;
    }
    // Latin-1 supplement capitals (À..Þ except ×) and Greek/Cyrillic basic capitals.
    auto u = [&](std::size_t k) { return static_cast<unsigned char>(cp[k]); };
    if (cp.size() == 2) {
      unsigned c = ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
      unsigned lower = c;
      // These capitals sit 0x20 below their small letters, while U+0400..U+040F sit 0x50 below. É
      // is C3 89, so c is 0xC9, lower is 0xE9 and the bytes become C3 A9.
      if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        lower = c + 0x20;
      else if (c >= 0x400 && c <= 0x40F) lower = c + 0x50;
      // Both bytes are built afresh because the lead byte can change: Р (U+0420, D0 A0) becomes р
      // (U+0440, D1 80).
      out += static_cast<char>(0xC0 | (lower >> 6));
      out += static_cast<char>(0x80 | (lower & 0x3F));
      continue;
    }
    out += cp;
  }
  return out;
}

}  // namespace

std::vector<AppRef> list_installed_apps() {
  static constexpr std::string_view kFolders[] = {"/Applications", "/System/Applications", "/Applications/Utilities",
                                                  "/System/Applications/Utilities"};
  std::vector<AppRef> apps;
  std::set<std::string> seen;
  for (std::string_view folder : kFolders) {
    std::error_code ec;
    fs::directory_iterator it(platform::system_path(folder), ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      // A folder named just .app has an empty extension in std::filesystem, so it is skipped here
      // as well.
      if (p.extension() != ".app") continue;
      std::string name = p.stem().native();
      if (name.empty() || !kit::valid_utf8(name)) continue;
      std::string id = bundle_id(p);
      if (id.empty()) id = name;
      // Folders are read in kFolders order, so an id found in /Applications keeps that entry and a
      // later copy is dropped.
      if (!seen.insert(id).second) continue;
      apps.push_back({id, name});
    }
  }
  // Stable, so names that differ only in case keep the order in which they were found.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const AppRef& a, const AppRef& b) { return sort_key(a.name) < sort_key(b.name); });
  return apps;
}

std::vector<std::string> doctor_messages() {
  return {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"virelo","version":"0"},"protocolVersion":"2025-06-18"}})"
      "\n",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"doctor"}})"
      "\n",
  };
}

namespace {

// The one answer the reader hands over.
struct Mailbox {
  // Guards answer and ended, which the reader thread writes and ask_doctor reads.
  std::mutex m;
  std::condition_variable cv;
  std::optional<kit::Json> answer;
  // Set once reading is over, with or without an answer, so the waiter need not sit out the limit
  // for a server that quit.
  bool ended = false;
};

// Takes over fd and closes it. Bytes gather in pending until a newline completes a message, since
// one read may hold half a line or several. Lines that are not JSON objects are skipped as noise.
void read_answers(int fd, std::shared_ptr<Mailbox> box) {
  std::string pending;
  char buf[8192];
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while (!done && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      kit::Json msg = kit::Json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object()) continue;
      auto id = msg.find("id");
      // Only the tools/call request carries id 2; the initialize reply (id 1) and messages without
      // an id are passed over.
      if (id == msg.end() || !id->is_number_integer() || id->get<std::int64_t>() != 2) continue;
      std::lock_guard lock(box->m);
      box->answer = std::move(msg);
      done = true;
    }
  }
  ::close(fd);
  std::lock_guard lock(box->m);
  box->ended = true;
  box->cv.notify_all();
}

// Loops because write may take only part of the text. A closed pipe comes back as an EPIPE error
// only while SIGPIPE is ignored; otherwise the signal's default action ends the process.
kit::Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::fail(std::error_code(errno, std::system_category()).message());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

kit::Result<kit::Json> run_doctor(const fs::path& node, const fs::path& launch_js, std::chrono::milliseconds limit,
                                  kit::Clock& clock) {
  kit::ProcessOptions o;
  o.program = node.string();
  o.args = {launch_js.string()};
  o.pipe_stdin = true;
  o.capture_stderr = false;
  // Its own group, so the kill at the end also reaches whatever it started.
  o.new_process_group = true;
  auto spawned = kit::Process::spawn(o);
  if (!spawned) return kit::fail(std::move(spawned.error()).context("启动桌面操控组件失败"));
  return ask_doctor(std::move(*spawned), limit, clock);
}

kit::Result<kit::Json> ask_doctor(kit::Process child, std::chrono::milliseconds limit, kit::Clock& clock) {
  for (const std::string& m : doctor_messages()) {
    if (auto w = write_all(child.stdin_fd(), m); !w) {
      // Killed and reaped here too: a child that stopped reading is not left behind.
      child.kill();
      return kit::fail(std::move(w.error()));
    }
  }
  child.close_stdin();
  auto box = std::make_shared<Mailbox>();
  std::thread reader(read_answers, child.take_stdout(), box);
  std::optional<kit::Json> answer;
  {
    // The limit is the clock's; the reader's news is awaited in short slices of real time
    // between looks at it, so a fake clock in tests ends the wait too.
    constexpr auto kSlice = std::chrono::milliseconds{50};
    const kit::SteadyTime deadline = clock.now() + limit;
    std::unique_lock lock(box->m);
    while (!box->answer && !box->ended && clock.now() < deadline) box->cv.wait_for(lock, kSlice);
    answer = box->answer;
  }
  child.kill();
  // The killed child's output closes, so the reader ends now.
  reader.join();
  // An answer can arrive between the last look and the kill; the reader has left it in the box, so
  // it still counts.
  if (!answer) {
    std::lock_guard lock(box->m);
    answer = box->answer;
  }
  if (!answer) return kit::fail("桌面操控组件没有在 25 秒内回应");
  if (answer->contains("error")) return kit::fail((*answer)["error"].dump());
  std::string text;
  if (answer->contains("result") && (*answer)["result"].is_object()) {
    const kit::Json& result = (*answer)["result"];
    if (result.contains("content") && result["content"].is_array())
      for (const kit::Json& part : result["content"])
        if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  }
  // The text parts are joined before parsing, so a report split into {"a": and 1} comes out whole.
  // Text that is not JSON, such as ok or an empty text, is given back as a JSON string.
  kit::Json parsed = kit::Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  return kit::Json(text);
}

kit::Result<kit::Json> run_computer_use_doctor(const std::optional<fs::path>& bundled_node, const fs::path& resource_dir,
                                               kit::Clock& clock) {
  auto node = find_node(bundled_node);
  if (!node) return kit::fail("Node.js 还没安装");
  auto launch = find_mcp_package(resource_dir, kComputerPackage, kComputerEntry);
  if (!launch) return kit::fail("桌面操控组件缺失");
  return run_doctor(*node, *launch, kDoctorLimit, clock);
}

}  // namespace assistant
