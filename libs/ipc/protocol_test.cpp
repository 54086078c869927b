#include "ipc/protocol.h"

#include <gtest/gtest.h>

namespace {

using ipc::Command;
using ipc::Request;
using ipc::Response;
using kit::Json;

struct WriterCase {
  const char* what;
  std::string bytes;
  std::string want;
};

TEST(Wire, WritersProduceExactBytes) {
  Json config = Json::parse(R"({"route":{"rules":[]},"log":{"level":"info"},"名字":"节点"})");
  const WriterCase cases[] = {
      {"version", ipc::write_request(Request::version()), R"({"cmd":"version"})"},
      {"status", ipc::write_request(Request::status()), R"({"cmd":"status"})"},
      {"stop", ipc::write_request(Request::stop()), R"({"cmd":"stop"})"},
      {"start without rule sets leaves the list out", ipc::write_request(Request::start(config)),
       R"({"cmd":"start","config":{"log":{"level":"info"},"route":{"rules":[]},"名字":"节点"}})"},
      {"start with rule sets",
       ipc::write_request(Request::start(Json::object(), {{"geoip-cn.srs", "AQI="}, {"x.srs", "AA=="}})),
       R"({"cmd":"start","config":{},"rulesets":[{"name":"geoip-cn.srs","data_b64":"AQI="},{"name":"x.srs","data_b64":"AA=="}]})"},
      {"start with a non-object config", ipc::write_request(Request::start(Json(5))), R"({"cmd":"start","config":5})"},
      {"wake at", ipc::write_request(Request::schedule_wake(1700000100)), R"({"cmd":"schedule_wake","at":1700000100})"},
      {"wake cancel writes null", ipc::write_request(Request::schedule_wake(std::nullopt)),
       R"({"cmd":"schedule_wake","at":null})"},
      {"negative at", ipc::write_request(Request::schedule_wake(-5)), R"({"cmd":"schedule_wake","at":-5})"},
      {"rule-set file", ipc::write_rule_set_file({"a.srs", "Zm9v"}), R"({"name":"a.srs","data_b64":"Zm9v"})"},
      {"envelope: token first, escapes", ipc::write_envelope({"ab\"c\\", Request::status()}),
       R"({"token":"ab\"c\\","req":{"cmd":"status"}})"},
      {"response ok alone", ipc::write_response(Response::success()), R"({"ok":true})"},
      {"response failure", ipc::write_response(Response::failure("token 不匹配")), R"({"ok":false,"error":"token 不匹配"})"},
      {"response, every member in wire order",
       ipc::write_response(Response{.ok = true,
                                    .error = "e",
                                    .version = "1.1.1",
                                    .protocol = 2,
                                    .singbox_version = "1.11.4",
                                    .running = true,
                                    .pid = 4294967295u,
                                    .uptime_secs = 18446744073709551615ull,
                                    .log_path = "/var/lib/virelo/service/core.log"}),
       R"({"ok":true,"error":"e","version":"1.1.1","protocol":2,"singbox_version":"1.11.4","running":true,"pid":4294967295,"uptime_secs":18446744073709551615,"log_path":"/var/lib/virelo/service/core.log"})"},
      {"running false is written", ipc::write_response(Response{.ok = true, .running = false}),
       R"({"ok":true,"running":false})"},
      {"control characters escaped, non-ASCII kept", ipc::write_response(Response::failure("a\nb\x01 é")),
       "{\"ok\":false,\"error\":\"a\\nb\\u0001 \xC3\xA9\"}"},
      {"invalid UTF-8 replaced", ipc::write_response(Response{.ok = true, .log_path = "/x\xFF/core.log"}),
       "{\"ok\":true,\"log_path\":\"/x\xEF\xBF\xBD/core.log\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.want) << c.what;
}

TEST(Wire, EnvelopeRoundTrips) {
  ipc::Envelope env{"0123456789abcdef0123456789abcdef",
                    Request::start(Json::parse(R"({"a":[1,2.5,"x"],"b":null})"), {{"geosite-cn.srs", "AQID"}})};
  auto back = ipc::parse_envelope(ipc::write_envelope(env));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->token, env.token);
  EXPECT_EQ(back->req.cmd, Command::start);
  EXPECT_EQ(back->req.config, env.req.config);
  EXPECT_EQ(back->req.rulesets, env.req.rulesets);
}

TEST(Wire, ResponseRoundTrips) {
  Response r{.ok = true, .version = "1.1.1", .protocol = 2, .running = false, .log_path = "/d/core.log"};
  auto back = ipc::parse_response(ipc::write_response(r));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, r);
}

TEST(Wire, ReaderAcceptsWhatThePeerMayWrite) {
  struct Case {
    const char* text;
    Command cmd;
    std::size_t rulesets;
    std::optional<std::int64_t> at;
  };
  const Case cases[] = {
      {R"({"token":"t","req":{"cmd":"start","config":{"a":1}}})", Command::start, 0, {}},
      {R"({"token":"t","req":{"cmd":"start","config":null,"rulesets":[]}})", Command::start, 0, {}},
      {R"({"req":{"config":{},"rulesets":[{"data_b64":"AA==","name":"a.srs","extra":1}],"cmd":"start"},"token":"t"})",
       Command::start, 1, {}},
      {R"({"token":"t","req":{"cmd":"schedule_wake"}})", Command::schedule_wake, 0, {}},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":null}})", Command::schedule_wake, 0, {}},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":-9223372036854775808}})", Command::schedule_wake, 0,
       INT64_MIN},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":9223372036854775807}})", Command::schedule_wake, 0,
       INT64_MAX},
      {R"({"token":"t","req":{"extra":[1],"cmd":"version"},"more":{}})", Command::version, 0, {}},
      {" \t{\"token\":\"t\",\"req\":{\"cmd\":\"stop\"}}\r\n", Command::stop, 0, {}},
  };
  for (const auto& c : cases) {
    auto env = ipc::parse_envelope(c.text);
    ASSERT_TRUE(env) << c.text << ": " << env.error().chain();
    EXPECT_EQ(env->req.cmd, c.cmd) << c.text;
    EXPECT_EQ(env->req.rulesets.size(), c.rulesets) << c.text;
    EXPECT_EQ(env->req.at, c.at) << c.text;
  }
}

TEST(Wire, StrictReaderRefusals) {
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case cases[] = {
      {"", "parse error"},
      {"not json", "parse error"},
      {R"({"token":"t","req":{"cmd":"status"}} x)", "parse error"},
      {R"({"token":"t","req":{"cmd":"status"}}{})", "parse error"},
      {R"([1,2])", "expected an object"},
      {R"({"req":{"cmd":"status"}})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `req`"},
      {R"({"token":"t","req":{}})", "missing field `cmd`"},
      {R"({"token":"t","req":{"cmd":"start"}})", "missing field `config`"},
      {R"({"token":"t","req":{"cmd":"start","config":{},"rulesets":[{"name":"a.srs"}]}})", "missing field `data_b64`"},
      {R"({"token":"t","req":{"cmd":"start","config":{},"rulesets":[{"data_b64":"AA=="}]}})", "missing field `name`"},
      {R"({"token":"t","req":{"cmd":"start","config":{},"rulesets":{}}})", "`rulesets`"},
      {R"({"token":"t","req":{"cmd":"restart"}})",
       "unknown variant `restart`, expected one of `version`, `status`, `start`, `stop`, `schedule_wake`"},
      {R"({"token":"t","req":{"cmd":"Status"}})", "unknown variant `Status`"},
      {R"({"token":5,"req":{"cmd":"status"}})", "`token`"},
      {R"({"token":"t","req":{"cmd":1}})", "`cmd`"},
      {R"({"token":"t","req":"status"})", "`req`"},
      {R"({"token":"a","token":"b","req":{"cmd":"status"}})", "duplicate field `token`"},
      {R"({"token":"t","req":{"cmd":"status","cmd":"stop"}})", "duplicate field `cmd`"},
      {R"({"token":"t","req":{"cmd":"start","config":{"log":{"output":"a","output":"/etc/x"}}}})",
       "duplicate field `output`"},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":1.5}})", "`at`"},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":1.0}})", "`at`"},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":"1"}})", "`at`"},
      {R"({"token":"t","req":{"cmd":"schedule_wake","at":9223372036854775808}})", "`at`"},
  };
  for (const auto& c : cases) {
    auto env = ipc::parse_envelope(c.text);
    ASSERT_FALSE(env) << c.text;
    EXPECT_NE(env.error().message().find(c.contains), std::string::npos)
        << c.text << " gave: " << env.error().message();
  }
}

TEST(Wire, NulAfterADocumentIsRefusedOnBothSides) {
  using namespace std::string_literals;
  const std::string envelope = R"({"token":"t","req":{"cmd":"status"}})";
  const std::string response = R"({"ok":true})";
  ASSERT_TRUE(ipc::parse_envelope(envelope));
  ASSERT_TRUE(ipc::parse_response(response));
  for (const std::string tail : {"\0"s, "\0{\"token\":\"u\"}"s, "\0garbage"s}) {
    auto env = ipc::parse_envelope(envelope + tail);
    ASSERT_FALSE(env) << tail.size();
    EXPECT_NE(env.error().message().find("unexpected NUL byte"), std::string::npos) << env.error().message();
    auto resp = ipc::parse_response(response + tail);
    ASSERT_FALSE(resp) << tail.size();
    EXPECT_NE(resp.error().message().find("unexpected NUL byte"), std::string::npos) << resp.error().message();
  }
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Wire, NestingIsBoundedOnBothSides) {
  // The envelope and req objects are two levels; config adds the rest.
  auto with_config = [](const std::string& config) {
    return R"({"token":"t","req":{"cmd":"start","config":)" + config + "}}";
  };
  EXPECT_TRUE(ipc::parse_envelope(with_config(nested(126))));
  auto deep = ipc::parse_envelope(with_config(nested(127)));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("recursion limit"), std::string::npos);
  EXPECT_TRUE(ipc::parse_strict(nested(128)));
  EXPECT_FALSE(ipc::parse_strict(nested(129)));
  // A reply nested deeper is refused the same way; ignored members are still parsed.
  EXPECT_FALSE(ipc::parse_response(R"({"ok":true,"x":)" + nested(128) + "}"));
  // A long bad token is quoted only in part.
  auto cut = ipc::parse_strict("{\"a\":\"" + std::string(100000, 'x'));
  ASSERT_FALSE(cut);
  EXPECT_LT(cut.error().message().size(), 200u) << cut.error().message();
  // Deep input far past the limit fails fast without exhausting the stack.
  EXPECT_FALSE(ipc::parse_strict(std::string(1'000'000, '[')));
}

TEST(Wire, ResponseReader) {
  struct Case {
    const char* text;
    bool accepted;
    const char* contains;
  };
  const Case cases[] = {
      {R"({"ok":true})", true, ""},
      {R"({"ok":false,"error":null,"version":null,"protocol":null,"singbox_version":null,"running":null,"pid":null,"uptime_secs":null,"log_path":null})",
       true, ""},
      {R"({"running":true,"ok":true,"unknown":{"a":[1]}})", true, ""},
      {R"({})", false, "missing field `ok`"},
      {R"({"ok":"yes"})", false, "`ok`"},
      {R"({"ok":true,"ok":true})", false, "duplicate field `ok`"},
      {R"({"ok":true,"protocol":-1})", false, "`protocol`"},
      {R"({"ok":true,"protocol":4294967296})", false, "`protocol`"},
      {R"({"ok":true,"protocol":2.0})", false, "`protocol`"},
      {R"({"ok":true,"pid":4294967296})", false, "`pid`"},
      {R"({"ok":true,"uptime_secs":18446744073709551616})", false, "`uptime_secs`"},
      {R"({"ok":true,"running":1})", false, "`running`"},
      {R"({"ok":true,"version":2})", false, "`version`"},
      {R"({"ok":true} trailing)", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ipc::parse_response(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text;
    if (!r) {
      EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << c.text << ": " << r.error().message();
    }
  }
  auto full = ipc::parse_response(R"({"ok":true,"pid":42,"uptime_secs":7,"running":true,"protocol":2})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pid, 42u);
  EXPECT_EQ(full->uptime_secs, 7u);
  EXPECT_EQ(full->protocol, 2u);
  EXPECT_EQ(full->running, true);
}

}  // namespace
