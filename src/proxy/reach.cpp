/*
 * Probes a list of URLs at once and reports which of them gave an HTTP answer and how fast.
 * probe_reach picks the route from the connection state and runs the blocking probe_targets on the
 * runtime, which drives one curl transfer per allowed URL from a single loop. The header callback
 * notes the time of a final head in the Transfer, and the loop takes that note as success. Results
 * are stored by target index, so they keep target order whichever transfer ends first; failures
 * are boiled down to one short word.
 */
#include "proxy/reach.h"

#include <algorithm>
#include <array>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/transport.h"

namespace proxy {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kRequestLimit = 6000ms;  // connecting, TLS and the answer's head
constexpr auto kConnectLimit = 5000ms;
// The transfers end by their own limits; this only bounds the loop should one not.
constexpr auto kLoopBound = 30s;

// curl holds raw pointers to this object as callback data, so each one sits in its own unique_ptr
// and keeps its address while the vector grows.
struct Transfer {
  std::size_t index = 0;
  std::string url;
  std::optional<net::Transfer> transfer;
  std::chrono::steady_clock::time_point start;
  long status = 0;                      // of the response whose head is being read
  std::optional<std::uint64_t> head_ms;  // set once a final (non-1xx) head has ended
  std::optional<std::string> refused;    // the address rule's text, when no handle was made
  CURL* easy() const { return transfer ? transfer->get() : nullptr; }
};

// Ends the transfer as soon as the head of a final answer is complete: the body is never
// read. Returning a short count makes curl stop with a write error, which is then ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line opens each head, so the code starts afresh here: a 100 head followed by a 204
  // head leaves 204.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status = 0;
    // Digits are taken up to the first other character: "HTTP/2 204" goes 2, 20, 204. Without a
    // space the status stays 0.
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->status = t->status * 10 + (line[i] - '0');
  } else if (line == "\r\n" || line == "\n") {
    // A 1xx head is interim, so reading goes on to the next one. A status below 100, such as the 0
    // of an unreadable line, counts as final.
    if (t->status >= 200 || t->status < 100) {
      t->head_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->start).count());
      return 0;
    }
  }
  return size * n;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Needs a transfer with a handle, since t.transfer is used unchecked; refused addresses never come
// here.
ProbeFailure failure_of(const Transfer& t, CURLcode code) {
  ProbeFailure f;
  f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  std::string detail = t.transfer->error_text(code);
  // A detail that only repeats curl's generic message is dropped, or the text would say it twice.
  if (detail == curl_easy_strerror(code)) detail.clear();
  // A proxy that refuses the tunnel fails the connection, not the request.
  f.while_connecting = net::is_connect_failure(code) || detail.find("CONNECT tunnel failed") != std::string::npos;
  // The kind feeds the word search later: "tls handshake" yields the TLS word even when curl's own
  // message names neither.
  const char* kind = f.timed_out                  ? "timeout"
                     : net::is_tls_failure(code)  ? "tls handshake"
                     : f.while_connecting         ? "connect"
                                                  : "request";
  f.text = fmt::format("{} error for url ({}): {}", kind, t.url, curl_easy_strerror(code));
  if (!detail.empty()) f.text += ": " + detail;
  return f;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::vector<ReachTarget> reach_targets() {
  return {
      {"baidu", "https://www.baidu.com/favicon.ico"},
      {"google", "https://www.google.com/generate_204"},
      {"youtube", "https://www.youtube.com/generate_204"},
      {"chatgpt", "https://chatgpt.com/favicon.ico"},
      {"whatsapp", "https://web.whatsapp.com/favicon.ico"},
      {"instagram", "https://www.instagram.com/favicon.ico"},
      {"tiktok", "https://www.tiktok.com/favicon.ico"},
  };
}

std::string probe_failure_word(const ProbeFailure& f) {
  if (f.timed_out) return "连接超时";
  const std::string text = lower(f.text);
  // Reset is tested before TLS, so "tls handshake error: Connection reset by peer" counts as a
  // reset. The while_connecting flag comes last because it says least about the cause.
  if (contains_any(text, {"reset", "forcibly closed", "broken pipe"})) return "连接被重置";
  if (contains_any(text, {"certificate", "handshake", "tls"})) return "安全连接失败";
  if (contains_any(text, {"dns", "resolve", "lookup"})) return "找不到地址";
  if (f.while_connecting) return "连不上";
  return "打不开";
}

nlohmann::ordered_json reach_report_json(const ReachReport& r) {
  using J = nlohmann::ordered_json;
  J items = J::array();
  for (const auto& i : r.items) {
    J item = J::object();
    item["id"] = i.id;
    item["ok"] = i.ok;
    // An absent value is written as null, so the key is there either way.
    item["ms"] = i.ms ? J(*i.ms) : J(nullptr);
    item["error"] = i.error ? J(*i.error) : J(nullptr);
    items.push_back(std::move(item));
  }
  J out = J::object();
  out["via"] = r.via;
  out["at"] = r.at;
  out["items"] = std::move(items);
  return out;
}

kit::Result<std::vector<ReachItem>> probe_targets(const std::vector<ReachTarget>& targets, const std::string& proxy,
                                                  const std::string& user_agent) {
  net::curl_global_once();
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return kit::fail("初始化 HTTP 客户端失败：curl_multi_init failed");

  std::vector<std::unique_ptr<Transfer>> transfers;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto t = std::make_unique<Transfer>();
    t->index = i;
    t->url = targets[i].url;
    t->start = start;
    net::TransferOptions options;
    options.url = t->url;
    if (!proxy.empty()) options.proxy = proxy;
    options.connect = kConnectLimit;
    options.total = kRequestLimit;  // a 3xx is the answer: no redirect followed
    auto opened = net::open_transfer(options);
    if (!opened) {
      // An address the transport refuses is that probe's failure; the others still run.
      if (!net::url_allowed(t->url)) {
        t->refused = opened.error().message();
        transfers.push_back(std::move(t));
        continue;
      }
      // The address was allowed, so the client itself could not be made; that fails the whole
      // call, not one item.
      return kit::fail(std::move(opened.error()).context("初始化 HTTP 客户端失败"));
    }
    t->transfer = std::move(*opened);
    CURL* e = t->easy();
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    // Lets the result loop get from a finished easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    transfers.push_back(std::move(t));
  }
  // Handles are added only once the set-up loop is through, so its error return leaves none
  // attached to multi.
  for (auto& t : transfers)
    if (t->easy()) curl_multi_add_handle(multi.get(), t->easy());

  std::vector<ReachItem> items(targets.size());
  std::vector<bool> done(targets.size(), false);
  for (auto& t : transfers)
    if (t->refused) {
      items[t->index].id = targets[t->index].id;
      // With both flags false, only the refusal's text can pick a more specific word than the
      // general one.
      items[t->index].error = probe_failure_word(ProbeFailure{false, false, *t->refused});
      done[t->index] = true;
    }
  const auto bound = start + kLoopBound;
  // Starts at 1 so that the body runs at least once; curl_multi_perform then sets the real count,
  // 0 if every address was refused.
  int running = 1;
  while (running > 0 && std::chrono::steady_clock::now() < bound) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    // Drained in the same turn as the perform call: once running is 0 the loop ends, and results
    // still queued would be lost.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (!t) continue;
      ReachItem& item = items[t->index];
      item.id = targets[t->index].id;
      if (t->head_ms) {
        item.ok = true;
        item.ms = t->head_ms;
      } else {
        item.error = probe_failure_word(failure_of(*t, msg->data.result));
      }
      done[t->index] = true;
    }
    // Sleeps until a socket is active or 200 ms at most, so the bound is checked regularly without
    // spinning.
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
  }
  // transfers is declared after multi and so destroyed first; the handles must leave multi before
  // that. An early break from the loop passes here too.
  for (auto& t : transfers)
    if (t->easy()) curl_multi_remove_handle(multi.get(), t->easy());

  // A transfer that never finished (only when the loop bound was reached) gives no item.
  std::vector<ReachItem> out;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (done[i]) out.push_back(std::move(items[i]));
  return out;
}

asio::awaitable<kit::Result<ReachReport>> probe_reach(ProxyHandle h, std::vector<ReachTarget> targets) {
  const std::uint16_t port = h->connection->with([](const ConnectionState& s) { return s.mixed_port; });
  const ConnectionPhase phase = connection_phase(*h->connection);
  const bool line = phase == ConnectionPhase::connected && port != 0;
  const std::string proxy = line ? fmt::format("http://127.0.0.1:{}", port) : std::string();
  const std::string ua = fmt::format("Mozilla/5.0 Virelo/{}", h->app_version);

  // The references point into this coroutine's frame, which stays alive while it is suspended at
  // the co_await below; targets is taken by value for the same reason.
  auto job = [&targets, &proxy, &ua] { return probe_targets(targets, proxy, ua); };
  auto items = co_await h->runtime->blocking(std::move(job));
  if (!items) co_return kit::fail(items.error());
  ReachReport report;
  report.via = line ? "line" : "direct";
  // A clock before 1970 gives 0; cast directly, -1 would become a huge unsigned number.
  report.at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, h->clock->unix_now()));
  report.items = std::move(*items);
  co_return report;
}

}  // namespace proxy
