// The site publishing client: its addresses, the request routine's headers and routes over a
// recording transport, the commands' checks, and a whole publication against a scripted
// service; one request over a real loopback socket.
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/testing/loopback.h"
#include "kit/system_info.h"
#include "workspace/sites.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::Commands;
using testing::ScopedEnv;
using testing::write;

// Runs the publishing commands against scripted replies and checks the addresses, headers, bodies,
// time limits and results that come out. The fixture puts a recording transport into the workspace
// environment, so a command passes through sites_request, its request is stored, and the current
// script supplies the reply. Tests steer this by changing the script, the login flag or the proxy
// port between commands. The last two tests remove the recording transport and use a loopback
// server instead, which exercises the real network path.
net::HttpReply json_reply(std::uint16_t status, std::string body) { return {status, {}, std::move(body)}; }

// Every request the client sends, answered by a script.
struct Recorder {
  // Guards the request list and the script while a command is running, since requests are recorded
  // from a coroutine. Tests reset both directly, between commands.
  std::mutex mu;
  std::vector<net::HttpRequest> sent;
  // Unless a test sets its own script, every request succeeds with an empty JSON object.
  std::function<kit::Result<net::HttpReply>(const net::HttpRequest&)> answer = [](const net::HttpRequest&) {
    return kit::Result<net::HttpReply>(json_reply(200, "{}"));
  };
  // Returns a copy made under the lock, so a test can inspect it while the original is cleared or
  // extended.
  std::vector<net::HttpRequest> requests() {
    std::lock_guard lock(mu);
    return sent;
  }
};

kit::asio::awaitable<kit::Result<net::HttpReply>> record(std::shared_ptr<Recorder> r, net::HttpRequest req) {
  std::function<kit::Result<net::HttpReply>(const net::HttpRequest&)> answer;
  {
    std::lock_guard lock(r->mu);
    // Stored before the script runs, so attempts that end in a transport error are counted too.
    r->sent.push_back(req);
    answer = r->answer;
  }
  // The script is called on a copy outside the lock, so it can take its time or touch files
  // without blocking readers of the list.
  co_return answer(req);
}

// Compares names exactly, including case, and returns the first match. The placeholder makes a
// missing header differ from an empty one.
std::string header(const net::HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// Fixture for the command tests. Member initialisers run before the constructor body, so
// `commands` receives the shared environment first and its hooks are filled in afterwards. The
// environment points at `rt`, which is declared earlier and so is destroyed later than the
// fixture's own reference to the environment.
class SitesClient : public ::testing::Test {
 protected:
  SitesClient() {
    env->runtime = &rt;
    env->backend.app_version = "1.2.3";
    // Looks at the flag on each call, so a test can log out halfway through. The hook captures the
    // fixture and must not be called after it is gone.
    env->backend.account = [this]() -> std::optional<backend::Account> {
      if (!logged_in) return std::nullopt;
      backend::Account a;
      a.token = "tok-1";
      return a;
    };
    // Also read at call time: an empty port leaves only the direct route, and a set one adds the
    // local proxy as the second.
    env->backend.connected_port = [this] { return port; };
    // The lambda holds its own shared reference to the recorder, so it doesn't depend on the
    // fixture's member.
    auto r = recorder;
    env->send = [r](net::HttpRequest req) { return record(r, std::move(req)); };
    // Joins event name and payload with a space, which lets a test compare both in one string. The
    // lock covers calls arriving from another thread.
    env->emit = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mu);
      events.push_back(std::string(event) + " " + payload);
    };
  }
  kit::testing::TempDir tmp{"virelo-sites"};
  kit::Runtime rt{2, 2};
  std::shared_ptr<WorkspaceEnv> env = make_workspace_env(tmp.path());
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // The base address for every fixture test; tests with a loopback server override it in a
  // narrower scope.
  ScopedEnv api{"VIRELO_SITES_API", "https://sites.test/api/"};
  bool logged_in = true;
  std::optional<std::uint16_t> port;
  std::mutex events_mu;
  std::vector<std::string> events;
  Commands commands{env};
};

TEST(SitesApiUrl, Addresses) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    std::string url;
  };
  // Covers bases with and without a trailing slash, with no path, and with a port. In the dot case
  // ".." is simply left out and does not remove the "a" before it, while the slash inside "b/c" is
  // escaped and so stays within one segment.
  const Case cases[] = {
      {"https://h.example/api/", {"sites"}, "https://h.example/api/sites"},
      {"https://h.example/api", {"sites"}, "https://h.example/api/sites"},
      {"https://h.example", {"sites"}, "https://h.example/sites"},
      {"http://127.0.0.1:8080/api/", {"sites", "abcdefghij"}, "http://127.0.0.1:8080/api/sites/abcdefghij"},
      {"https://h.example/", {"files", "img", "a b.png"}, "https://h.example/files/img/a%20b.png"},
      {"https://h.example/", {".", "a", "..", "b/c%d\\e?#"}, "https://h.example/a/b%2Fc%25d%5Ce%3F%23"},
      {"https://h.example/", {"留言"}, "https://h.example/%E7%95%99%E8%A8%80"},
  };
  for (const auto& c : cases) {
    auto url = sites_api_url(c.base, c.segments);
    ASSERT_TRUE(url) << c.base << ": " << url.error().chain();
    EXPECT_EQ(*url, c.url);
  }
  // These bases have no usable scheme or host, or are empty, and must fail rather than yield a
  // partial address.
  for (std::string bad : {"not a url", "/api/", "mailto:x@y.example", ""}) {
    auto url = sites_api_url(bad, {"sites"});
    ASSERT_FALSE(url) << bad << " gave " << *url;
    // The outermost message is the same for every bad base; the particular cause sits deeper in
    // the chain.
    EXPECT_EQ(url.error().message(), "网页服务地址不对");
  }
  EXPECT_EQ(encode_link_segments("docs/a b/报告.html"), "docs/a%20b/%E6%8A%A5%E5%91%8A.html");
}

TEST(SitesApiUrl, BaseFromTheEnvironment) {
  {
    ScopedEnv v("VIRELO_SITES_API", "https://mine.example/api/");
    EXPECT_EQ(*sites_api_url({"sites"}), "https://mine.example/api/sites");
  }
  // An empty value and no value at all must both fall back to the built-in base.
  for (std::optional<std::string> unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv v("VIRELO_SITES_API", unset);
    EXPECT_EQ(*sites_api_url({"sites"}), std::string(kDefaultSitesApi) + "sites");
  }
}

TEST(SitesLimits, PutTimeAndDataQuery) {
  EXPECT_EQ(put_limit(1024 * 1024), std::chrono::seconds(40));
  EXPECT_EQ(put_limit(0), std::chrono::seconds(30));
  // One byte below the step still divides to zero extra seconds; the next byte adds the first one.
  EXPECT_EQ(put_limit(102399), std::chrono::seconds(30));
  EXPECT_EQ(put_limit(102400), std::chrono::seconds(31));
}

TEST_F(SitesClient, DataAddressesAndIds) {
  struct Case {
    kit::Json args;
    std::string url;
  };
  // The limit is clamped at both ends, a `before` of 0 disappears together with the question mark,
  // and a set name becomes an escaped path segment ahead of the query.
  const Case cases[] = {
      {{{"id", "abcdefghi0"}, {"limit", 0}}, "https://sites.test/api/sites/abcdefghi0/data?limit=1"},
      {{{"id", "abcdefghi0"}, {"limit", 500}}, "https://sites.test/api/sites/abcdefghi0/data?limit=200"},
      {{{"id", "abcdefghi0"}, {"before", 0}}, "https://sites.test/api/sites/abcdefghi0/data"},
      {{{"id", "abcdefghi0"}, {"set", "留言"}, {"limit", 5}, {"before", 9}},
       "https://sites.test/api/sites/abcdefghi0/data/%E7%95%99%E8%A8%80?limit=5&before=9"},
  };
  for (const auto& c : cases) {
    recorder->sent.clear();
    commands.value("site_data", c.args);
    auto sent = recorder->requests();
    // Stops the test unless exactly one request went out, since the checks below index the first
    // entry.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].url, c.url);
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(20));
  }
  recorder->sent.clear();
  // Nine characters, a capital letter, eleven characters, and ten with a dash: each breaks one
  // part of the id rule.
  for (const char* id : {"abcdefghi", "Abcdefghij", "abcdefghijk", "abcdefgh-j"}) {
    EXPECT_EQ(commands.error("site_data", {{"id", id}}), "网站编号不对");
    EXPECT_EQ(commands.error("site_delete", {{"id", id}}), "网站编号不对");
  }
  // Bad ids must be refused before anything is sent, for reading and deleting alike.
  EXPECT_TRUE(recorder->requests().empty());
  // The script answers with an empty object, yet the command returns null, so the reply body isn't
  // passed on.
  EXPECT_EQ(commands.value("site_delete", {{"id", "abcdefghi0"}}), nullptr);
  EXPECT_EQ(recorder->requests().at(0).method, "DELETE");
  EXPECT_EQ(recorder->requests().at(0).timeout, std::chrono::seconds(30));
}

TEST_F(SitesClient, HeadersAndRoutes) {
  int calls = 0;
  recorder->answer = [&](const net::HttpRequest&) -> kit::Result<net::HttpReply> {
    // Only the first attempt fails, which makes the second request prove that the client moved to
    // the next route.
    if (++calls == 1) return kit::fail(net::not_sent("connection refused"));
    return json_reply(200, R"({"sites":[]})");
  };
  port = 7891;
  EXPECT_EQ(commands.value("site_list", kit::Json::object()), kit::Json::parse(R"({"sites":[]})"));
  auto sent = recorder->requests();
  ASSERT_EQ(sent.size(), 2u);
  // The direct route comes first and carries no proxy; the connected port appears only in the
  // second attempt.
  EXPECT_EQ(sent[0].proxy, std::nullopt);
  EXPECT_EQ(sent[1].proxy, std::optional<std::string>("http://127.0.0.1:7891"));
  EXPECT_EQ(header(sent[0], "User-Agent"), kit::user_agent("1.2.3"));
  EXPECT_EQ(header(sent[0], "Accept"), "application/json");
  EXPECT_EQ(header(sent[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].url, "https://sites.test/api/sites");

  struct Case {
    std::optional<std::uint16_t> port;
    std::function<kit::Result<net::HttpReply>(const net::HttpRequest&)> answer;
    std::size_t requests;
    std::string outcome;  // the answer, or "!" and the error chain
  };
  // The first three cases have a proxy available but expect one request, because an HTTP error is
  // an answer and isn't retried. With both routes failing, the proxy's error is the one reported.
  // The last two show that a success without valid JSON yields null.
  const Case cases[] = {
      {7891, [](const net::HttpRequest&) { return kit::Result<net::HttpReply>(json_reply(404, R"({"message":"没有这个网站"})")); }, 1,
       "!没有这个网站"},
      {7891, [](const net::HttpRequest&) { return kit::Result<net::HttpReply>(json_reply(404, "<html>")); }, 1,
       "!网页服务返回 404"},
      {7891, [](const net::HttpRequest&) { return kit::Result<net::HttpReply>(json_reply(500, R"({"message":7})")); }, 1,
       "!网页服务返回 500"},
      {std::nullopt, [](const net::HttpRequest&) -> kit::Result<net::HttpReply> { return kit::fail(net::not_sent("refused")); }, 1,
       "!refused: connection not established; the request never left"},
      {7891, [](const net::HttpRequest& r) -> kit::Result<net::HttpReply> {
         // Tells the two attempts apart by their proxy, giving each its own error so the outcome
         // shows which one was kept.
         if (r.proxy) return kit::fail(kit::Error("timed out").context("proxy down"));
         return kit::fail(net::not_sent("refused"));
       }, 2, "!proxy down: timed out"},
      {std::nullopt, [](const net::HttpRequest&) { return kit::Result<net::HttpReply>(json_reply(200, "not json")); }, 1, "null"},
      {std::nullopt, [](const net::HttpRequest&) { return kit::Result<net::HttpReply>(json_reply(204, "")); }, 1, "null"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the request count belongs to that case alone.
    recorder->sent.clear();
    recorder->answer = c.answer;
    port = c.port;
    auto r = commands.call("site_list", kit::Json::object());
    EXPECT_EQ(r ? r->text : "!" + r.error(), c.outcome);
    EXPECT_EQ(recorder->requests().size(), c.requests) << c.outcome;
  }
  recorder->sent.clear();
  logged_in = false;
  EXPECT_EQ(commands.error("site_list", kit::Json::object()), "要先登录 Virelo");
  // The login check comes before the routes, so not even a failed attempt is recorded.
  EXPECT_TRUE(recorder->requests().empty());
}

// A scripted service: create, upload, each file, publish.
struct Service {
  // Both defaults have the ten lower-case letters and digits the client demands; the outcome tests
  // replace one value at a time to break a single step.
  std::string id = "site00000a";
  std::string version = "ver000000b";
  std::string publish_url = "https://site00000a.sites.test/";
  // Keeps no state, so one instance can serve several publications. Matching on the end of the
  // address lets it work with full addresses and with the bare request targets of the loopback
  // server. File uploads end in a version query and so can't be taken for the upload or publish
  // step.
  kit::Result<net::HttpReply> operator()(const net::HttpRequest& r) const {
    // Replies 201 rather than 200, so the create step also relies on the whole 2xx range counting
    // as success. The doubled braces are literal ones for fmt.
    if (r.method == "POST" && r.url.ends_with("/sites")) return json_reply(201, fmt::format(R"({{"id":"{}"}})", id));
    if (r.url.ends_with("/upload")) return json_reply(200, fmt::format(R"({{"version":"{}"}})", version));
    if (r.method == "PUT") return json_reply(200, R"({"ok":true})");
    if (r.url.ends_with("/publish"))
      return json_reply(200, fmt::format(R"({{"url":"{}","public_sets":["votes"]}})", publish_url));
    return json_reply(404, "{}");
  }
};

TEST_F(SitesClient, PublishesConfirmedFiles) {
  fs::path site = tmp / "site";
  // This text is 32 bytes long, the size confirmed below; changing it means changing that number
  // and the byte total.
  write(site / "index.html", "<form action='/_api/data/votes'>");
  write(site / "img" / "a b.png", std::string(1024 * 1024, 'p'));
  // Present in the folder but not among the confirmed files, so it must appear in neither the
  // upload list nor the PUT requests.
  write(site / "extra.css", "x{}");
  recorder->answer = Service{};
  // The extra "other" key in the first file entry is ignored. The sizes add up to 32 + 1,048,576 =
  // 1,048,608, the total in the result.
  kit::Json args = {{"thread", "t-1"},
                    {"target", site.native()},
                    {"public", {"votes"}},
                    {"files", {{{"path", "index.html"}, {"size", 32}, {"other", 1}}, {{"path", "img/a b.png"}, {"size", 1048576}}}}};
  auto out = commands.call("site_publish", args);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text,
            R"({"id":"site00000a","url":"https://site00000a.sites.test/","files":2,"bytes":1048608,"public_sets":["votes"]})");
  auto sent = recorder->requests();
  std::vector<std::string> lines;
  for (const auto& r : sent) lines.push_back(r.method + " " + r.url);
  // The order is part of the contract: the id from the first reply is used in all later addresses,
  // and the version from the second in every PUT and in the publish body.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "POST https://sites.test/api/sites",
                       "POST https://sites.test/api/sites/site00000a/upload",
                       "PUT https://sites.test/api/sites/site00000a/files/index.html?v=ver000000b",
                       "PUT https://sites.test/api/sites/site00000a/files/img/a%20b.png?v=ver000000b",
                       "POST https://sites.test/api/sites/site00000a/publish",
                   }));
  EXPECT_EQ(sent[0].body->bytes, R"({"thread":"t-1","title":null})");
  EXPECT_EQ(sent[1].body->bytes,
            R"({"files":[{"path":"index.html","size":32},{"path":"img/a b.png","size":1048576}],"public":["votes"],"title":null})");
  EXPECT_EQ(sent[3].body->content_type, "application/octet-stream");
  EXPECT_EQ(sent[3].body->bytes.size(), 1048576u);
  // 1,048,576 / 102,400 gives 10 whole seconds, plus the fixed 30.
  EXPECT_EQ(sent[3].timeout, std::chrono::seconds(40));
  EXPECT_EQ(sent[4].body->bytes, R"({"version":"ver000000b"})");
  // One event per uploaded file, counted against the confirmed files and not against everything in
  // the folder.
  EXPECT_EQ(events, (std::vector<std::string>{R"(site://progress {"done":1,"total":2})",
                                              R"(site://progress {"done":2,"total":2})"}));
}

TEST_F(SitesClient, PublishOutcomes) {
  fs::path site = tmp / "site";
  write(site / "index.html", "<p>");
  // The name needs escaping for both its space and its non-ASCII characters. With 3 bytes in the
  // index and 8 here, the folder totals 11.
  write(site / "报告 1.html", "<p>r</p>");
  struct Case {
    std::string name;
    kit::Json args;
    Service service;
    std::string outcome;
    std::size_t requests;
  };
  Service bad_id;
  bad_id.id = "SITE00000A";
  Service bad_version;
  bad_version.version = "short";
  Service plain_http;
  plain_http.publish_url = "http://site00000a.sites.test/";
  Service no_slash;
  no_slash.publish_url = "https://site00000a.sites.test";
  // The request count shows where each publication stops: 0 when the folder check fails, 1 after a
  // bad site id, 2 after a bad version, and 5 when only the final address is rejected. Choosing a
  // page instead of a folder still publishes both files, but the returned address ends in that
  // page's encoded name.
  const Case cases[] = {
      {"link", {{"target", (site / "报告 1.html").native()}}, Service{},
       R"({"id":"site00000a","url":"https://site00000a.sites.test/%E6%8A%A5%E5%91%8A%201.html","files":2,"bytes":11,"public_sets":["votes"]})",
       5},
      {"size changed", {{"target", site.native()}, {"files", {{{"path", "index.html"}, {"size", 4}}}}}, Service{},
       "!文件夹里的东西变了（「index.html」），重新确认一下再发布", 0},
      {"gone", {{"target", site.native()}, {"files", {{{"path", "old.html"}, {"size", 4}}}}}, Service{},
       "!文件夹里的东西变了（「old.html」），重新确认一下再发布", 0},
      {"home folder", {{"target", "~/"}}, Service{}, "!不能把整个 " + site.native() + " 发布出去。把网页单独放在一个文件夹里再发布", 0},
      {"bad id", {{"target", site.native()}}, bad_id, "!网页服务回的不对", 1},
      {"bad version", {{"target", site.native()}}, bad_version, "!网页服务回的不对", 2},
      {"plain http", {{"target", site.native()}}, plain_http, "!网页服务回的不对", 5},
      {"no slash", {{"target", site.native()}}, no_slash, "!网页服务回的不对", 5},
  };
  for (const auto& c : cases) {
    // Only the home folder case makes the site folder itself the home directory; for the others
    // home is its parent, so that refusal doesn't apply.
    ScopedEnv home("HOME", c.name == "home folder" ? site.native() : tmp.path().native());
    recorder->sent.clear();
    recorder->answer = c.service;
    auto r = commands.call("site_publish", c.args);
    EXPECT_EQ(r ? r->text : "!" + r.error(), c.outcome) << c.name;
    EXPECT_EQ(recorder->requests().size(), c.requests) << c.name;
  }
}

TEST_F(SitesClient, FileChangedDuringUpload) {
  fs::path site = tmp / "site";
  write(site / "index.html", "<p>");
  write(site / "b.js", "1");
  // The script fires on the upload step, which lies between the scan and the reading of file
  // contents. The file goes from 1 byte to 2, so its size no longer matches the scanned one.
  recorder->answer = [site, s = Service{}](const net::HttpRequest& r) {
    // The script grows after the scan, before its bytes are read for the upload.
    if (r.url.ends_with("/upload")) write(site / "b.js", "12");
    return s(r);
  };
  EXPECT_EQ(commands.error("site_publish", {{"target", site.native()}}), "「b.js」在发布的时候被改了，再发布一次");
  // The second run scans the folder again and so accepts the grown file; now the service refuses
  // the PUT, and its message must appear behind the file name.
  recorder->answer = [s = Service{}](const net::HttpRequest& r) -> kit::Result<net::HttpReply> {
    if (r.method == "PUT") return json_reply(409, R"({"message":"版本不对"})");
    return s(r);
  };
  EXPECT_EQ(commands.error("site_publish", {{"target", site.native()}}), "「b.js」没传上: 版本不对");
}

// The real transport: plain http only to loopback, and a request that reaches a loopback server.
TEST_F(SitesClient, RealTransport) {
  // Without this hook sites_request falls through to net::http_send on the fixture's runtime.
  env->send = nullptr;
  backend::testing::LoopbackServer server([](const backend::testing::RawRequest&) {
    return backend::testing::CannedReply{backend::testing::http_response(200, "OK", {{"Content-Type", "application/json"}}, R"({"sites":[1]})")};
  });
  {
    ScopedEnv v("VIRELO_SITES_API", server.url("/api/"));
    EXPECT_EQ(commands.value("site_list", kit::Json::object()), kit::Json::parse(R"({"sites":[1]})"));
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/api/sites");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
  }
  // A plain http address with another host must be refused, and the error quotes the full address
  // that was built.
  ScopedEnv v("VIRELO_SITES_API", "http://sites.example/api/");
  EXPECT_EQ(commands.error("site_list", kit::Json::object()), "只允许 https 地址：http://sites.example/api/sites");
}

// A publication over the real transport keeps one connection for all its requests when the
// service leaves it open.
TEST_F(SitesClient, PublicationKeepsItsConnection) {
  env->send = nullptr;
  fs::path site = tmp / "site";
  write(site / "index.html", "<p>");
  for (int i = 0; i < 5; ++i) write(site / "img" / fmt::format("p{}.png", i), std::string(5000, 'p'));
  backend::testing::LoopbackServer server([](const backend::testing::RawRequest& raw) {
    net::HttpRequest r;
    r.method = raw.method;
    r.url = raw.target;
    // The scripted service returns a reply for every request, so the result can be dereferenced
    // without a check.
    auto reply = *Service{}(r);
    backend::testing::CannedReply canned{
        backend::testing::http_response(reply.status, "OK", {{"Content-Type", "application/json"}}, reply.body, false)};
    // The server has to leave the connection open, or the client would need a new one for each
    // request and the count below couldn't be 1.
    canned.keep_open = true;
    return canned;
  });
  ScopedEnv v("VIRELO_SITES_API", server.url("/api/"));
  auto out = commands.call("site_publish", {{"target", site.native()}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(server.requests().size(), 9u);  // create, upload, six files, publish
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace workspace
