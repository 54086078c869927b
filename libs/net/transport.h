// The one place where the program's libcurl handles are made. Every transfer (backend calls,
// component downloads, the updater, the model service's streamed answers, the reachability
// probes) starts from `open_transfer`, which applies the rules every one of them must keep:
// - the address rule: https to any host; plain http only to 127.0.0.1, localhost or [::1],
//   and never after a redirect that curl follows itself;
// - the proxy: the one the caller names, or none (the system's and the environment's proxy
//   settings are never read);
// - the trusted roots: the system's store; a test build (VIRELO_TEST_TLS) may trust the
//   per-run CA named by VIRELO_TEST_CA_FILE instead, as the test backend speaks https;
// - close-on-exec sockets, so no child started during a transfer inherits a connection;
// - the connect and total limits, no signals;
// and words the failures of all of them in one way.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "kit/error.h"

namespace net {

// "https://..." to any host, or "http://" to exactly 127.0.0.1, localhost or [::1] (with or
// without a port) as curl reads the URL, without user info. The scheme is a URL's
// case-insensitive part ("HTTP://127.0.0.1/" is loopback http); the host is judged after
// curl's own reading (so "127.1" is 127.0.0.1, "LOCALHOST" is refused).
bool url_allowed(std::string_view url);
// The stricter rule of downloads: https alone, loopback included.
bool url_is_https(std::string_view url);

// What a transfer may be addressed to.
enum class Schemes {
  https_or_loopback_http,  // url_allowed
  https_only,              // url_is_https
};

// The proxy address as curl should get it: a missing scheme means "http://"; http, https,
// socks4, socks4a, socks5 and socks5h are accepted. Otherwise "代理地址无效" with the reason.
kit::Result<std::string> normalise_proxy(const std::string& text);
// The same for an optional proxy; none stays none (a direct connection).
kit::Result<std::optional<std::string>> normalise_optional_proxy(const std::optional<std::string>& text);

// Sets libcurl up once per process, before the first transfer.
void curl_global_once();

// Connections, TLS sessions and name lookups kept between the transfers of one job (the
// uploads of one publication), so each transfer after the first finds its host's connection
// open instead of connecting and shaking hands again. Made per job, never process-wide; its
// connections close when the last holder lets it go. Any thread may use it.
class ConnectionShare {
 public:
  // None when libcurl cannot share: the transfers then connect each on their own.
  static std::shared_ptr<ConnectionShare> make();
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  struct Locks;
  ConnectionShare() = default;
  CURLSH* share_ = nullptr;
  std::unique_ptr<Locks> locks_;
};

struct TransferOptions {
  std::string url;
  Schemes schemes = Schemes::https_or_loopback_http;
  std::optional<std::string> proxy;                  // none: direct
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{0};                // 0: no overall limit
  // Redirects curl follows itself, only ever to https; 0 leaves a 3xx to the caller.
  long follow_redirects = 0;
  // Kept connections to reuse and leave behind; none: this transfer's connection is its own.
  std::shared_ptr<ConnectionShare> share;
};

// One easy handle with its error buffer; cleaned up with the object. Callers add what their
// request needs (method, headers, callbacks) and run it.
class Transfer {
 public:
  CURL* get() const { return handle_.get(); }
  // curl's own words for a failure of this transfer: its error buffer, else the code's text.
  std::string error_text(CURLcode code) const;
  // The final address (after redirects), or "".
  std::string effective_url() const;

 private:
  friend kit::Result<Transfer> open_transfer(const TransferOptions& options);
  friend kit::Result<Transfer> open_unchecked_transfer(const std::string& url, const std::string& proxy);
  // The one curl_easy_init of the program, with the settings every handle gets.
  static kit::Result<Transfer> make(const std::string& url, const std::string& proxy);
  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  // Before the handle, so that it outlives it: a share is never cleaned up under a handle.
  std::shared_ptr<ConnectionShare> share_;
  std::unique_ptr<CURL, Cleanup> handle_;
  std::unique_ptr<char[]> errors_;
};

// A handle for one transfer under the rules above. Errors (outermost text):
//   "只允许 https 地址：{url}"   the URL breaks the address rule; nothing is built
//   "代理地址无效"               the proxy cannot be read (reason kept)
//   "初始化 HTTP 客户端失败"      libcurl could not make or set up the handle (cause kept)
kit::Result<Transfer> open_transfer(const TransferOptions& options);

// Failures that happen before the server could have seen anything: setting up TLS, the
// handshake and the certificate checks; making the connection (name lookup, connect, the proxy).
bool is_tls_failure(CURLcode code);
bool is_connect_failure(CURLcode code);

}  // namespace net
