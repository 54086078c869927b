#include "backend/testing/testbed.h"

#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include "net/http.h"
#include "backend/manifest.h"
#include "backend/testing/tls.h"
#include "kit/json.h"

namespace backend::testing {

kit::Result<std::string> read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kit::fail("did not start in time: " + line);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return kit::fail("exited before its first line: " + line);
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

kit::Result<std::unique_ptr<Testbed>> Testbed::start(std::vector<std::string> extra_args) {
  kit::ProcessOptions o;
  o.program = VIRELO_NODE;
  o.args = {std::string(VIRELO_TESTBED_BACKEND_DIR) + "/server.js", "--port", "0", "--exit-with-stdin"};
  o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
  o.pipe_stdin = true;
  o.capture_stderr = false;
  auto p = kit::Process::spawn(o);
  if (!p) return kit::fail(std::move(p.error()));
  std::unique_ptr<Testbed> t(new Testbed());
  t->process_ = std::move(*p);
  auto line = read_first_line(t->process_.stdout_fd(), std::chrono::seconds{15});
  if (!line) return kit::fail(std::move(line.error()).context("testbed"));
  auto j = kit::parse_json(*line);
  if (!j) return kit::fail(std::move(j.error()));
  t->info_.port = (*j)["port"].get<std::uint16_t>();
  t->info_.base = (*j)["base"].get<std::string>();
  t->info_.code = (*j)["code"].get<std::string>();
  t->info_.public_key = (*j)["public_key"].is_string() ? (*j)["public_key"].get<std::string>() : "";
  t->info_.token = (*j)["token"].get<std::string>();
  if (auto it = j->find("invite_code"); it != j->end() && it->is_string()) t->info_.invite_code = it->get<std::string>();
  return t;
}

kit::Result<std::unique_ptr<Testbed>> Testbed::start_https(const TestTls& tls, std::vector<std::string> extra_args) {
  std::vector<std::string> args = {"--tls-cert", tls.cert.string(), "--tls-key", tls.key.string(), "--platform",
                                   std::string(kManifestPlatform)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return start(std::move(args));
}

Testbed::~Testbed() { process_.terminate(std::chrono::milliseconds{2000}); }

nlohmann::json Testbed::control(const std::string& method, const std::string& path, const nlohmann::json* body) const {
  net::HttpRequest r;
  r.method = method;
  r.url = info_.base + path;
  if (body) r.body = net::HttpBody{"application/json", body->dump()};
  r.timeout = std::chrono::seconds{10};
  auto reply = net::http_send_blocking(r);
  if (!reply) throw std::runtime_error("testbed control failed: " + reply.error().chain());
  if (reply->status != 200) throw std::runtime_error("testbed control refused: " + reply->body);
  if (path.starts_with("/__log")) return reply->body;
  return nlohmann::json::parse(reply->body);
}

std::vector<nlohmann::json> Testbed::log() const {
  std::string text = control("GET", "/__log", nullptr).get<std::string>();
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    if (e > pos) out.push_back(nlohmann::json::parse(text.substr(pos, e - pos)));
    pos = e + 1;
  }
  return out;
}

std::vector<nlohmann::json> Testbed::requests_to(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& e : log())
    if (e["path"] == path) out.push_back(e);
  return out;
}

void Testbed::set_faults(const nlohmann::json& faults) const { control("POST", "/__faults", &faults); }
void Testbed::release(const std::string& path) const {
  nlohmann::json body = nlohmann::json::object();
  if (!path.empty()) body["path"] = path;
  control("POST", "/__release", &body);
}
void Testbed::set_profile(const nlohmann::json& c) const { control("POST", "/__profile", &c); }
void Testbed::set_components(const nlohmann::json& c) const { control("POST", "/__components", &c); }
void Testbed::reset() const {
  nlohmann::json empty = nlohmann::json::object();
  control("POST", "/__reset", &empty);
}

std::string Testbed::last_mail_code(const std::string& email) const {
  auto mail = control("GET", "/__mail", nullptr);
  std::string code;
  for (const auto& m : mail)
    if (m["to"] == email) code = m["code"].get<std::string>();
  return code;
}

nlohmann::json Testbed::change_account(const nlohmann::json& change) const { return control("POST", "/__account", &change); }
nlohmann::json Testbed::change_orders(const nlohmann::json& change) const { return control("POST", "/__orders", &change); }
nlohmann::json Testbed::change_experts(const nlohmann::json& change) const { return control("POST", "/__experts", &change); }
nlohmann::json Testbed::experts() const { return control("GET", "/__experts", nullptr); }

}  // namespace backend::testing
