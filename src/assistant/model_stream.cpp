/*
 * Runs one streamed model call with libcurl and extracts the answer text. run_streamed_response
 * builds the request and hands it to transfer, which blocks a runtime thread while it drives curl
 * and checks the time limits. Curl's callbacks fill a Transfer: on_header marks the end of the
 * head, on_body feeds each piece to scan_stream_chunk, which counts characters for progress
 * reports. The answer isn't assembled along the way: after the transfer, the whole body kept in
 * the scan goes through parse_model_answer. A last check then tells a finished answer from one
 * that was cut off.
 */
#include "assistant/model_stream.h"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/http.h"
#include "kit/text.h"

namespace assistant {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Below the default idle limit of 120 s, so an unreachable host ends here first. A caller with a
// shorter idle limit gets the head-limit message instead.
constexpr auto kConnectLimit = milliseconds{20000};
// The longest single wait inside the transfer loop, so limits are checked often enough even
// when curl has nothing to say.
constexpr auto kPollStep = milliseconds{50};

const kit::JsonLimits kLenient{64, false};  // the service's JSON: a repeated key takes the last value

// UTF-8 continuation bytes have the form 10xxxxxx, so masking the top two bits leaves 0x80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by skipping continuation bytes: "é" is two bytes but one character. Invalid
// bytes aren't detected.
std::uint64_t count_chars(std::string_view text) {
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

bool blank(std::string_view text) { return kit::trim_unicode(text).empty(); }

// Tells a plain JSON answer from an event stream, whose lines begin with field names such as
// "data:".
bool begins_with_brace(std::string_view text) { return kit::trim_unicode(text).starts_with('{'); }

// The value at a path of object members, or none when any step is missing or not an object.
const kit::Json* member_path(const kit::Json& value, std::initializer_list<const char*> path) {
  const kit::Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Returns a pointer into `value`, not a copy, so it must not outlive that JSON or be kept across a
// change to it.
const std::string* text_at(const kit::Json& value, std::initializer_list<const char*> path) {
  const kit::Json* v = member_path(value, path);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// The JSON object of an event line's "data:" rest, when it has a text `type`.
std::optional<kit::Json> event_object(std::string_view rest) {
  // Trimming removes the optional space after "data:" and a trailing carriage return. Callers
  // dereference the `type` text without a test, relying on the check below.
  auto json = kit::parse_json(kit::trim_unicode(rest), kLenient);
  if (!json || !json->is_object() || !text_at(*json, {"type"})) return std::nullopt;
  return std::move(*json);
}

// Rounds down, so 1999 ms is shown as 1 second; a negative limit becomes 0 and doesn't wrap to a
// huge unsigned number.
std::uint64_t whole_seconds(milliseconds d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

struct CurlMulti {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlList {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// One transfer's state, shared with curl's callbacks. Touched only by the thread that runs
// the transfer.
struct Transfer {
  const StreamedCall* call = nullptr;
  StreamScan scan;
  long status = 0;             // of the header block being read
  bool head_done = false;      // the final reply's status and headers arrived
  Clock::time_point last_piece;
  std::uint64_t reported = 0;
  Clock::time_point last_report;
};

// Curl calls this once per header line. It must return the full byte count, or curl aborts the
// transfer. For "HTTP/1.1 200 OK" the space is at index 8 and the three characters after it give
// 200.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200 && !t->head_done) {
    // The blank line closes a header block. An interim 1xx block has a status below 200 and so
    // doesn't stop the head limit. Both clocks start here, because on_body and the loop would
    // otherwise compare against a default time point.
    t->head_done = true;
    auto now = Clock::now();
    t->last_piece = now;
    t->last_report = now;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  auto now = Clock::now();
  // Any piece resets the idle clock, even one without answer text.
  t->last_piece = now;
  scan_stream_chunk(t->scan, piece);
  // Reports are made only when a piece arrives with new characters and the pace has passed. Text
  // that comes soon after the last report may thus never be reported, and the sink can't rely on
  // seeing the final count.
  if (t->scan.chars != t->reported && now - t->last_report >= t->call->pace) {
    t->reported = t->scan.chars;
    t->last_report = now;
    if (t->call->sink) t->call->sink(t->reported);
  }
  return size * n;
}

// Curl reads the body from this struct without copying it (CURLOPT_POSTFIELDS), so it must stay
// alive and unchanged until the transfer ends.
struct Wire {
  std::string url;
  std::string body;
  net::Headers headers;
};

// Sends the request and reads the body within the limits; answers the status and the body's
// bytes (kept in the scan) or the limit's or the transport's error.
kit::Result<Transfer> transfer(const Wire& wire, const StreamedCall& call) {
  auto client_error = [](std::string cause) { return kit::fail(kit::Error(std::move(cause)).context("http client")); };
  // Direct: the system proxy may point at our own core.
  net::TransferOptions options;
  options.url = wire.url;
  options.connect = kConnectLimit;
  auto easy = net::open_transfer(options);
  if (!easy) {
    // Distinguishes a refused address, which the user can correct and sees in the message, from a
    // handle that could not be set up.
    if (!net::url_allowed(wire.url)) {
      std::string cause = easy.error().message();
      return kit::fail(kit::Error(cause).context(fmt::format("连不上模型服务：{}", cause)));
    }
    return kit::fail(std::move(easy.error()).context("http client"));
  }
  // Locals are destroyed in reverse order: the detach guard first, then the transfer state, the
  // header list, this multi handle and last the easy handle. Reordering the declarations would
  // break that.
  std::unique_ptr<CURLM, CurlMulti> multi(curl_multi_init());
  if (!multi) return client_error("curl init failed");
  CURL* c = easy->get();

  std::unique_ptr<curl_slist, CurlList> list;
  auto add = [&](const std::string& line) {
    // On failure curl returns null and leaves the old list intact, still owned by `list`. On
    // success the result includes the old nodes, so ownership is released before the reset; a bare
    // reset could free nodes still in use.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
  };
  // "Expect:" without a value suppresses curl's own "Expect: 100-continue", which can make a large
  // POST wait for an interim reply.
  bool ok = add("Content-Type: application/json") && add("Expect:");
  for (const auto& [name, value] : wire.headers) ok = ok && add(name + ": " + value);
  if (!ok) return client_error("curl_slist_append failed");

  // Curl holds this object's address as callback data, so it must not move while the transfer
  // runs.
  Transfer t;
  t.call = &call;
  bool setup = true;
  auto set = [&](CURLcode rc) { setup = setup && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get()));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(wire.body.size())));
  set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, wire.body.data()));
  if (!setup) return client_error("curl_easy_setopt failed");
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return client_error("curl_multi_add_handle failed");
  // The easy handle must leave the multi handle before either is cleaned up.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), c};

  const auto t0 = Clock::now();
  auto total_failure = [&] {
    return kit::fail(fmt::format("写了 {} 还没写完（已经写了 {} 字），先不等了。稍后再试", duration_text(whole_seconds(call.total)),
                                 t.scan.chars));
  };
  for (;;) {
    int running = 0;
    // Doesn't wait; the callbacks run inside this call, on this thread, which is why the state
    // needs no lock.
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return kit::fail(kit::Error(curl_multi_strerror(mc)).context(fmt::format("连接中途断了（已经写了 {} 字）：{}", t.scan.chars, curl_multi_strerror(mc))));
    // Tested before the limits, so a reply that has just finished is kept even if a limit passed
    // in the same round.
    if (running == 0) break;
    auto now = Clock::now();
    Clock::time_point next;
    if (!t.head_done) {
      if (now - t0 >= call.idle)
        return kit::fail(fmt::format("模型服务 {} 没有回音，多半是网络不稳，稍后再试", duration_text(whole_seconds(call.idle))));
      next = t0 + call.idle;
    } else {
      if (now - t0 >= call.total) return total_failure();
      if (now - t.last_piece >= call.idle)
        return kit::fail(fmt::format("模型 {} 没有动静（已经写了 {} 字），多半是网络不稳，稍后再试", duration_text(whole_seconds(call.idle)),
                                     t.scan.chars));
      // The nearer deadline wins. With a total of 900 s, an idle limit of 120 s and the last piece
      // at 850 s, it is 900 and not 970.
      next = std::min(t0 + call.total, t.last_piece + call.idle);
    }
    // duration_cast rounds down, so 0.4 ms left would become a zero wait and a busy loop; the
    // added millisecond prevents that. 30 ms left waits 31 ms, two minutes left waits 50 ms.
    auto wait = std::clamp(std::chrono::duration_cast<milliseconds>(next - now) + milliseconds{1}, milliseconds{1}, kPollStep);
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) return client_error(curl_multi_strerror(mc));
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  // curl_multi_perform reports only trouble of the multi handle; the outcome of the transfer
  // itself comes through this message queue.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  if (code != CURLE_OK) {
    std::string cause = easy->error_text(code);
    if (!t.head_done) return kit::fail(kit::Error(cause).context(fmt::format("连不上模型服务：{}", cause)));
    return kit::fail(kit::Error(cause).context(fmt::format("连接中途断了（已经写了 {} 字）：{}", t.scan.chars, cause)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  return t;
}

}  // namespace

// `position` is an index and not a pointer, so it survives the reallocation that appending may
// cause. Each complete line is consumed once, across any split of the input.
void scan_stream_chunk(StreamScan& state, std::string_view bytes) {
  state.received.append(bytes);
  for (;;) {
    auto lf = state.received.find('\n', state.position);
    if (lf == std::string::npos) return;
    std::string_view line(state.received.data() + state.position, lf - state.position);
    state.position = lf + 1;
    // Checked per line and not per piece: a piece may end inside a multibyte character, a complete
    // line of valid UTF-8 can't.
    if (!kit::valid_utf8(line)) continue;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    std::string_view rest = line.substr(5);
    // Plain substring tests first: the many other events of a stream cost no parsing.
    if (rest.find("response.output_text.delta") == std::string_view::npos &&
        rest.find("response.completed") == std::string_view::npos)
      continue;
    auto event = event_object(rest);
    if (!event) continue;
    // The substring test can also match words inside the answer text, so the parsed type decides.
    const std::string& type = *text_at(*event, {"type"});
    if (type == "response.completed") {
      state.completed = true;
    } else if (type == "response.output_text.delta") {
      if (const std::string* delta = text_at(*event, {"delta"})) state.chars += count_chars(*delta);
    }
  }
}

// Stricter than message_output_text: a part counts only if its own type is "output_text". Parts
// are joined without a separator.
std::string response_output_text(const kit::Json& value) {
  std::string out;
  const kit::Json* output = member_path(value, {"output"});
  if (!output || !output->is_array()) return out;
  for (const auto& item : *output) {
    const std::string* type = text_at(item, {"type"});
    if (!type || *type != "message") continue;
    const kit::Json* content = member_path(item, {"content"});
    if (!content || !content->is_array()) continue;
    for (const auto& part : *content) {
      const std::string* part_type = text_at(part, {"type"});
      const std::string* text = text_at(part, {"text"});
      if (part_type && *part_type == "output_text" && text) out += *text;
    }
  }
  return out;
}

kit::Result<std::string> parse_model_answer(std::string_view text) {
  if (begins_with_brace(text)) {
    auto json = kit::parse_json(text, kLenient);
    if (!json) return kit::fail(std::move(json.error()).context("返回不是合法 JSON"));
    // Looked at before the output, so an answer with both an error message and text is a failure.
    if (const std::string* message = text_at(*json, {"error", "message"})) return kit::fail(fmt::format("模型接口报错：{}", *message));
    std::string answer = response_output_text(*json);
    if (blank(answer)) return kit::fail("模型没有返回内容");
    return answer;
  }
  std::string collected;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Past the last line, start becomes size + 1 and ends the loop. For "a\nb" it goes 0, 2, 4; an
    // empty text gets one pass with an empty line.
    start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    auto event = event_object(line.substr(5));
    if (!event) continue;
    const std::string& type = *text_at(*event, {"type"});
    if (type == "error" || type == "response.failed") {
      // The first path that exists decides, even if its value isn't text; a numeric message gives
      // "未知错误" and doesn't fall through to the next path.
      const kit::Json* found = member_path(*event, {"response", "error", "message"});
      if (!found) found = member_path(*event, {"error", "message"});
      if (!found) found = member_path(*event, {"message"});
      std::string message = found && found->is_string() ? found->get<std::string>() : "未知错误";
      return kit::fail(fmt::format("模型接口报错：{}", message));
    }
    if (type == "response.completed") {
      if (const kit::Json* response = member_path(*event, {"response"})) {
        std::string whole = response_output_text(*response);
        // The full text of the completed event replaces the collected deltas. If it is blank, the
        // loop goes on and the deltas remain the answer.
        if (!blank(whole)) return whole;
      }
    } else if (type == "response.output_text.delta") {
      if (const std::string* delta = text_at(*event, {"delta"})) collected += *delta;
    }
  }
  if (blank(collected)) return kit::fail("模型没有返回内容");
  return collected;
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds >= 120 && seconds % 60 == 0) return fmt::format("{} 分钟", seconds / 60);
  return fmt::format("{} 秒", seconds);
}

kit::Json streamed_body(const StreamedCall& call) {
  kit::Json body;
  body["model"] = call.model;
  body["input"] = call.prompt;
  body["stream"] = true;
  body["store"] = false;
  body["reasoning"] = {{"effort", call.effort}};
  return body;
}

boost::asio::awaitable<kit::Result<std::string>> run_streamed_response(ModelEnv env, ModelEndpoint ep, StreamedCall call) {
  if (ep.key.empty()) co_return kit::fail("还没有填写 API Key");
  auto wire = std::make_shared<Wire>();
  wire->url = ep.base + "/responses";
  wire->body = streamed_body(call).dump();
  wire->headers = {{"Authorization", "Bearer " + ep.key}, {"User-Agent", user_agent_text(env.app_version)}};
  // The body above is built from `call`, so this move has to come after it. Shared ownership lets
  // the job keep its data alive apart from the coroutine's frame.
  auto shared_call = std::make_shared<StreamedCall>(std::move(call));
  auto job = [wire, shared_call] { return transfer(*wire, *shared_call); };
  auto done = co_await env.runtime->blocking(std::move(job));
  if (!done) co_return kit::fail(std::move(done.error()));
  std::string text = kit::utf8_lossy(done->scan.received);
  if (done->status < 200 || done->status > 299) {
    std::string message;
    auto json = kit::parse_json(text, kLenient);
    const std::string* error = json ? text_at(*json, {"error", "message"}) : nullptr;
    message = error ? *error : kit::utf8_prefix(text, 200);
    co_return kit::fail(fmt::format("HTTP {} {}", done->status, message));
  }
  auto answer = parse_model_answer(text);
  if (!answer) co_return kit::fail(std::move(answer.error()));
  // A body can end early without a transport error. The answer counts as whole if it opens with a
  // brace, if the completed event was seen, or if the closing metadata tag is in it; otherwise
  // partial text would pass as a result.
  if (!begins_with_brace(*answer) && !done->scan.completed && answer->find("</meta_json>") == std::string::npos)
    co_return kit::fail(fmt::format("连接中途断了，模型没写完（已经写了 {} 字）。再试一次", done->scan.chars));
  co_return std::move(*answer);
}

}  // namespace assistant
