// Experts and share codes against the test backend on loopback: the requests it logged and
// the folders left in a private skills folder.
#include "assistant/experts.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "assistant/test_support.h"
#include "backend/api.h"
#include "backend/enrolment.h"
#include "net/http.h"
#include "backend/testing/loopback.h"
#include "backend/testing/testbed.h"
#include "kit/clock.h"
#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/text.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

using Json = nlohmann::json;
using backend::testing::Testbed;

// The name "placeholder" matches no slug used in these tests, so finding "name: <folder>" in a
// written SKILL.md proves that the front matter was rewritten. The text opens with "---", which an
// import demands.
const std::string kMd = "---\nname: placeholder\ndescription: 写周报\n---\n按模板写周报。\n";

// A skill folder written through the store, as a distillation or an import leaves one.
void write_test_skill(const fs::path& skills, const std::string& slug, const std::string& origin,
                      const std::string& title = "周报助手") {
  fs::path dir = skills / slug;
  fs::create_directories(dir);
  // A failed ASSERT returns from this helper alone. The calling test runs on and fails later on
  // the folder that is not as expected.
  ASSERT_TRUE(write_skill_md(dir, kMd));
  // This edits the SKILL.md just written, so it has to follow write_skill_md. Afterwards the front
  // matter carries the folder's slug, and that is the text a share sends.
  ASSERT_TRUE(set_skill_md_name(dir, slug));
  PersonalSkill s;
  s.slug = slug;
  s.title = title;
  // The fixed name, summary and triggers are compared literally with what the backend received or
  // returned. Changing one here means changing the share and lookup tests too.
  s.name = "小周";
  s.summary = "每周五写周报";
  s.triggers = {"周报", "weekly"};
  s.created = "2026-12-01T10:00:00+08:00";
  // The origin decides how a folder is treated: "" is the user's own, "imported" came by code, and
  // "system" is a recommended expert that sync may remove.
  s.origin = origin;
  ASSERT_TRUE(write_skill_meta(dir, s));
}

// Each test gets a fresh fixture, and with it its own backend, request log, account and temporary
// folder. State therefore carries over between the steps of one test, but not from one test to
// another.
class ExpertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tb = Testbed::start();
    ASSERT_TRUE(tb) << tb.error().chain();
    tb_ = std::move(*tb);
    // The backend hands out its account as an enrolment code. This user is "u-1001" in the
    // backend's answers, the id the tests expect in from_user and use to mark the user's own
    // submissions.
    account_ = backend::parse_enrolment_code(tb_->info().code).value();
    env_ = env_for(&account_);
  }

  // Takes a pointer so that the account is looked up afresh on every request: resetting account_
  // later turns an existing environment into one without an account. The pointed-to optional must
  // outlive the environment and its copies.
  ExpertsEnv env_for(const std::optional<backend::Account>* account) {
    ExpertsEnv env;
    env.runtime = &rt_;
    env.clock = &clock_;
    backend::BackendContext ctx;
    ctx.runtime = &rt_;
    ctx.app_version = "1.1.1";
    ctx.clock = &clock_;
    ctx.account = [account] { return *account; };
    // The context is captured by value, so the callable stays usable after this function returns.
    // The pointers inside it still refer to the fixture's runtime and clock.
    env.backend_call = [ctx](std::string path, std::optional<std::string> body) {
      return backend::api_call(ctx, std::move(path), std::move(body), false);
    };
    // Nothing creates this folder here. It appears with the first skill written, and folders()
    // reports it as empty until then.
    env.skills = tmp_.path() / "codex" / "skills";
    return env;
  }

  // Blocks until the coroutine has finished and hands back its result, so tests read as
  // straight-line code. The functions under test take their environment by value, so the coroutine
  // keeps its own copy.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return backend::testing::run_sync(rt_, std::move(task));
  }

  // A second user of the same backend, signed up by e-mail.
  std::optional<backend::Account> other_account() {
    // The order is fixed: starting the sign-up produces the mail, the mail holds the code, and
    // verifying with that code returns an activation text that parses like an enrolment code.
    post_public("/v1/auth/email/start", {{"email", "friend@example.com"}});
    std::string code = tb_->last_mail_code("friend@example.com");
    Json done = post_public("/v1/auth/email/verify", {{"email", "friend@example.com"}, {"code", code}});
    return backend::parse_enrolment_code(done["activation"].get<std::string>()).value();
  }

  // Sends directly over HTTP instead of through backend_call, so no account is needed. That is
  // what lets a user sign up who does not have one yet.
  Json post_public(const std::string& path, const Json& body) {
    net::HttpRequest r;
    r.method = "POST";
    r.url = tb_->info().base + path;
    r.body = net::HttpBody{"application/json", body.dump()};
    auto reply = net::http_send_blocking(r);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. Without a
    // reply the result is a null Json, and a caller reading a string from it gets an exception.
    EXPECT_TRUE(reply && reply->status == 200) << path;
    return reply ? Json::parse(reply->body) : Json();
  }

  // Issues a code for a payload written by hand, as another client might have shared it.
  std::string share_raw(const Json& payload) {
    // Posting straight to the backend bypasses skill_share_payload and the local folder. The
    // payload can therefore hold slugs, lengths and texts that no skill in the store would have,
    // which is what the import tests need.
    std::string path = "/v1/experts/code";
    std::optional<std::string> body = payload.dump();
    auto r = run(env_.backend_call(path, body));
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    // A refused payload gives "", which is no share code, so the import that follows fails as
    // well.
    return r ? (*r)["code"].get<std::string>() : "";
  }

  void make_skill(const std::string& slug, const std::string& origin, const std::string& title = "周报助手") {
    write_test_skill(env_.skills, slug, origin, title);
  }

  // Lists every entry by name, files included, so leftovers of a broken write in the skills folder
  // itself would show up. A missing folder sets the error code and gives an empty set instead of
  // throwing.
  std::set<std::string> folders() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(env_.skills, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }

  // The paths of the logged requests, in order, optionally only those beginning with `prefix`.
  std::vector<std::string> requests(const std::string& prefix = "/") const {
    // The prefix is compared with the path alone, before the method is put in front. "/v1/experts"
    // matches the list and each download, while "/v1/experts/" leaves the list request out.
    std::vector<std::string> out;
    for (const auto& e : tb_->log()) {
      std::string path = e["path"].get<std::string>();
      if (path.starts_with(prefix)) out.push_back(e["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  // A file that cannot be read gives "<missing>", so a comparison with the expected text fails
  // with a readable message.
  std::string file(const fs::path& p) const {
    auto t = kit::read_file(p);
    return t ? *t : std::string("<missing>");
  }

  // Members are destroyed in reverse order, so env_, which points to the runtime, the clock and
  // the account, goes before all three. Keep it below them.
  kit::Runtime rt_{2, 4};
  // Milliseconds since the epoch. The last three digits, 123, come back as ".123" in the creation
  // time of an imported skill, and the whole seconds give the stamp in "imported-<local time>".
  kit::FakeClock clock_{1'767'225'600'123};
  kit::testing::TempDir tmp_{"virelo-experts"};
  std::unique_ptr<Testbed> tb_;
  std::optional<backend::Account> account_;
  ExpertsEnv env_;
};

TEST(ShareCode, TypedFormsGiveOneCode) {
  // Text before the last part of a link is dropped, not counted: "ABCDEF" consists of valid
  // symbols, yet only the six after "#" make the code. Case, dashes, blanks and a trailing line
  // break do not matter.
  const char* forms[] = {"7K2QMX", "7k2qmx", "7K2-QMX", "7k2 qmx", "  7K2 - QMX\n", "https://virelo.app/s#7K2QMX",
                         "virelo://import?code=7k2-qmx", "旧码 ABCDEF#7k2qmx"};
  for (const char* f : forms) EXPECT_EQ(normalize_share_code(f), std::optional<std::string>("7K2QMX")) << f;
}

TEST(ShareCode, LookalikesAndWrongLengthsAreRefused) {
  // Lookalikes are refused and not mapped to a neighbour, so "1" does not become another symbol.
  // Five and seven symbols both fail, "7K2QMX#" fails because nothing follows the mark, and a
  // full-width 7 is not the ASCII digit.
  const char* refused[] = {"7K2-1MX", "7K2-0MX", "7K2-IMX", "7K2-LMX", "7K2-UMX", "7K2QM", "7K2QMXA", "", "---",
                           "https://virelo.app/s#", "7K2QMX#", "７K2QMX"};
  for (const char* f : refused) EXPECT_EQ(normalize_share_code(f), std::nullopt) << f;
}

// Lookup, import and revoke each check the code themselves, before the request. The empty log at
// the end proves that for all three, and the empty folder list shows that the import made nothing.
TEST_F(ExpertsTest, RefusedCodesSendNothing) {
  for (std::string code : {"7K2-1MX", "7K2-OMX", "7K2-IMX", "7K2QM", "7K2QMXA"}) {
    auto looked = run(lookup_share_code(env_, code));
    ASSERT_FALSE(looked) << code;
    EXPECT_EQ(looked.error().message(), "分享码是 6 位，比如 7K2-QMX");
    auto imported = run(import_shared_skill(env_, code));
    ASSERT_FALSE(imported) << code;
    EXPECT_EQ(imported.error().message(), "分享码是 6 位，比如 7K2-QMX");
    std::optional<std::string> slug;
    auto revoked = run(revoke_share_code(env_, code, slug));
    ASSERT_FALSE(revoked) << code;
    // Revoking has a message of its own, different from the one that lookup and import share.
    EXPECT_EQ(revoked.error().message(), "分享码不对");
  }
  // The streamed part is evaluated only when the check fails, that is when the log has an entry,
  // so front() is not reached on an empty log.
  EXPECT_TRUE(tb_->log().empty()) << tb_->log().front().dump();
  EXPECT_TRUE(folders().empty());
}

TEST_F(ExpertsTest, ImportNamesTheFolderAfterTheShare) {
  std::tm tm{};
  // The expected name is built from the same clock and in the same local time zone as the
  // import's. It is computed once for several rows, so it holds as long as the clock stays within
  // that second.
  std::time_t secs = clock_.unix_now();
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "imported-%Y%m%d%H%M%S", &tm);
  const std::string t = stamp;
  struct Case {
    std::string slug, title, folder;
  };
  // The rows run in order in one skills folder and depend on each other. Row two gets "-2" because
  // row one took the name. The fourth row takes the bare time stamp, so the next two end in "-2"
  // and "-3".
  const Case cases[] = {
      {"weekly-report", "周报", "weekly-report"},
      {"Weekly Report!", "周报", "weekly-report-2"},  // the same slug once more
      {"——", "Release Notes.", "release-notes"},      // no slug in it: the title's
      {"——", "周报助手", t},                          // Chinese only: nothing to make a slug of
      {"personal-20261227103000", "x", t + "-2"},     // reserved for distillations
      {"sys-writer", "x", t + "-3"},                  // reserved for recommended experts
  };
  for (const auto& c : cases) {
    std::string code = share_raw({{"slug", c.slug}, {"title", c.title}, {"skill_md", kMd}});
    auto imported = run(import_shared_skill(env_, code));
    ASSERT_TRUE(imported) << imported.error().chain();
    EXPECT_EQ(imported->slug, c.folder) << c.slug << " " << c.title;
    EXPECT_EQ(imported->origin, "imported");
    // The sender is the account that issued the code. Nothing in the handwritten payload names it.
    EXPECT_EQ(imported->from_user, "u-1001");
    // The front matter must follow the final folder name, suffix included, and not the slug that
    // was shared.
    EXPECT_NE(file(env_.skills / c.folder / "SKILL.md").find("name: " + c.folder + "\n"), std::string::npos);
  }
  // Comparing the whole set also catches extra folders, which the checks inside the loop would
  // miss.
  std::set<std::string> want;
  for (const auto& c : cases) want.insert(c.folder);
  EXPECT_EQ(folders(), want);
}

TEST_F(ExpertsTest, ImportKeepsTheRecordWithinItsLimits) {
  std::string title;
  for (int i = 0; i < 60; ++i) title += "题";
  Json triggers = Json::array({" ", "  周报 "});
  // With the blank entry and the padded one this makes 16 triggers, more than a record keeps.
  for (int i = 1; i <= 14; ++i) triggers.push_back("t" + std::to_string(i));
  const std::string md = "\n  ---\nname: other\n---\n正文\n";
  std::string code = share_raw({{"slug", "long"}, {"title", "  " + title + "  "}, {"name", "一二三四五六七八九十一二三四"},
                                {"triggers", triggers}, {"skill_md", md}, {"avatar_b64", kit::base64_encode("no picture")}});
  auto s = run(import_shared_skill(env_, code));
  ASSERT_TRUE(s) << s.error().chain();
  // The limit is 40 characters, not bytes: each of these characters takes 3 bytes in UTF-8, so 120
  // bytes remain of 180. The padding is trimmed before the cut, or the two leading blanks would
  // have used up places.
  EXPECT_EQ(s->title, title.substr(0, 40 * 3));
  // The same rule with a limit of 12: the shared name has 14 characters and loses the last two.
  EXPECT_EQ(s->name, "一二三四五六七八九十一二");
  // The blank trigger is dropped without using a place and the padded one is trimmed. The limit is
  // 12, so the first real trigger leaves room for t1 to t11, and t12 to t14 are cut.
  std::vector<std::string> want = {"周报"};
  for (int i = 1; i <= 11; ++i) want.push_back("t" + std::to_string(i));
  EXPECT_EQ(s->triggers, want);
  // The offset is left open because it depends on the time zone of the machine. The milliseconds
  // are fixed by the fake clock.
  EXPECT_TRUE(std::regex_match(s->created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123[+-]\d\d:\d\d)"))) << s->created;
  // Leading white space before the front matter is accepted and written as it came; since the
  // first line is then no "---", the folder's name goes into a front matter put before it.
  std::string written = file(env_.skills / "long" / "SKILL.md");
  EXPECT_EQ(written, "---\nname: long\n---\n" + md) << written;
  // Bytes that are no picture are stored as they came.
  EXPECT_EQ(file(env_.skills / "long" / "avatar.png"), "no picture");
}

// A PNG header claiming a picture far beyond the decoding limits, and nothing after it.
std::string huge_png_header() {
  // The eight-byte PNG signature. It contains no zero byte, so the plain literal is enough here,
  // unlike in the lines below.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length of 4 has to be given: the literal starts with zero bytes, and a string built from
  // the bare pointer would be empty. The value is 13, the size of the IHDR data.
  png += std::string("\0\0\0\x0d", 4) + "IHDR";
  // PNG stores its numbers with the highest byte first, so the shift runs from 24 down to 0.
  auto be32 = [&png](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<char>((v >> s) & 0xff));
  };
  // Width, then height, 100000 pixels each. That is ten thousand million pixels announced by a few
  // dozen bytes, so a size check has to act on the header and not on the length of the data.
  be32(100000);
  be32(100000);
  // Bit depth 8, colour type 6, then compression, filter and interlace at 0. With the two sizes
  // this fills the 13 bytes announced above; the explicit 5 keeps the zero bytes.
  png += std::string("\x08\x06\0\0\0", 5);
  be32(0);  // the checksum is not what a size check reads
  return png;
}

TEST_F(ExpertsTest, ImportRefusesWhatCannotBeASkill) {
  struct Case {
    const char* what;
    Json payload;
    std::string error;
  };
  // The second row does contain a "---" line, but after other text. Front matter counts only when
  // nothing but white space comes before it.
  const Case cases[] = {
      {"no front matter", {{"slug", "plain"}, {"skill_md", "只是几句话"}}, "分享的内容不完整，导入不了"},
      {"front matter late", {{"slug", "late"}, {"skill_md", "说明\n---\n"}}, "分享的内容不完整，导入不了"},
  };
  for (const auto& c : cases) {
    std::string code = share_raw(c.payload);
    auto s = run(import_shared_skill(env_, code));
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
  }
  EXPECT_TRUE(folders().empty());
  // A lookup the backend refuses passes its message through.
  auto s = run(import_shared_skill(env_, "7K2-QMX"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "没有这个分享码");
}

// A picture that is refused does not fail the import: the skill arrives without one, and the
// record agrees with the folder. Bytes that are no picture at all are treated differently and
// stored.
TEST_F(ExpertsTest, ImportWithAnOversizedPictureKeepsNoPicture) {
  std::string code = share_raw({{"slug", "big"}, {"skill_md", kMd}, {"avatar_b64", kit::base64_encode(huge_png_header())}});
  auto s = run(import_shared_skill(env_, code));
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_FALSE(fs::exists(env_.skills / "big" / "avatar.png"));
  EXPECT_EQ(s->avatar, std::nullopt);
}

TEST_F(ExpertsTest, FailedMetadataWriteLeavesNoFolder) {
  // A folder that was there before shows that the clean-up removes the new folder and not its
  // neighbours.
  make_skill("mine", "");
  env_.write_meta = [](const fs::path& dir, const PersonalSkill&) -> kit::Status {
    // Something half-written in the folder, as a write that broke off would leave.
    std::ofstream(dir / "virelo.tmp") << "{";
    return kit::fail("写 virelo.json");
  };
  std::string code = share_raw({{"slug", "weekly"}, {"skill_md", kMd}});
  auto s = run(import_shared_skill(env_, code));
  ASSERT_FALSE(s);
  // The write error reaches the caller unchanged; the clean-up does not replace it.
  EXPECT_EQ(s.error().message(), "写 virelo.json");
  EXPECT_EQ(folders(), std::set<std::string>{"mine"});
}

TEST_F(ExpertsTest, LookupAnswersTheRecordAndKnowsWhoseItIs) {
  make_skill("weekly", "");
  auto issued = run(issue_share_code(env_, "weekly"));
  ASSERT_TRUE(issued) << issued.error().chain();
  std::string code = (*issued)["code"].get<std::string>();
  auto mine = run(lookup_share_code(env_, code));
  ASSERT_TRUE(mine) << mine.error().chain();
  EXPECT_EQ((*mine)["mine"], true);
  EXPECT_EQ((*mine)["meta"]["title"], "周报助手");
  EXPECT_EQ((*mine)["meta"]["triggers"], Json::array({"周报", "weekly"}));
  // The text travels unaltered, including the name line that was set to the slug when the folder
  // was written.
  EXPECT_EQ((*mine)["skill_md"].get<std::string>(), file(env_.skills / "weekly" / "SKILL.md"));

  // A friend types it in lower case with a dash, and imports it into a data folder of their own.
  auto friend_account = other_account();
  ExpertsEnv other = env_for(&friend_account);
  // A separate folder keeps the slug free. In the owner's folder "weekly" is taken, and the import
  // would have had to add "-2".
  other.skills = tmp_.path() / "friend" / "skills";
  // For example, "7K2QMX" becomes "7k2-qmx".
  std::string typed = kit::ascii_lower(code.substr(0, 3)) + "-" + kit::ascii_lower(code.substr(3));
  auto theirs = run(lookup_share_code(other, typed));
  ASSERT_TRUE(theirs) << theirs.error().chain();
  EXPECT_EQ((*theirs)["mine"], false);
  auto imported = run(import_shared_skill(other, typed));
  ASSERT_TRUE(imported) << imported.error().chain();
  EXPECT_EQ(imported->slug, "weekly");
  EXPECT_EQ(imported->title, "周报助手");
  EXPECT_EQ(imported->origin, "imported");
  EXPECT_EQ(imported->from_user, "u-1001");
  // One request each for the owner's lookup, the friend's lookup and the import, which looks the
  // code up again by itself. All three paths carry the normalized code, whatever was typed.
  EXPECT_EQ(requests("/v1/experts/code/"), (std::vector<std::string>{"GET /v1/experts/code/" + code,
                                                                   "GET /v1/experts/code/" + code,
                                                                   "GET /v1/experts/code/" + code}));
  // Only the owner may revoke it.
  std::optional<std::string> none;
  // The code is valid and still live, so it is the backend that refuses, judging by the account of
  // the caller.
  auto refused = run(revoke_share_code(other, code, none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "只有分享的人能撤销这个分享码");
}

TEST_F(ExpertsTest, ShareCodeIsStoredAndRevokeForgetsIt) {
  make_skill("weekly", "");
  auto issued = run(issue_share_code(env_, "weekly"));
  ASSERT_TRUE(issued) << issued.error().chain();
  auto s = parse_skill(env_.skills / "weekly");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->share_code, (*issued)["code"]);
  EXPECT_EQ(s->share_expires, (*issued)["expires_at"]);
  EXPECT_FALSE(s->share_code.empty());
  // The log keeps a request body as text, so it has to be parsed before its fields can be
  // compared.
  Json sent = Json::parse(tb_->requests_to("/v1/experts/code").back()["body"].get<std::string>());
  EXPECT_EQ(sent["slug"], "weekly");
  EXPECT_EQ(sent["name"], "小周");
  EXPECT_EQ(sent["summary"], "每周五写周报");
  EXPECT_EQ(sent["avatar_b64"], nullptr);  // no picture in the folder

  // A revoke naming the skill clears its record whatever code it held.
  make_skill("other", "");
  auto second = run(issue_share_code(env_, "other"));
  ASSERT_TRUE(second);
  // The slug and the code deliberately belong to different skills. The backend revokes the code of
  // "other", while the local record cleared is that of "weekly", so "other" keeps a code that no
  // longer works.
  std::optional<std::string> slug = "weekly";
  auto revoked = run(revoke_share_code(env_, (*second)["code"].get<std::string>(), slug));
  ASSERT_TRUE(revoked) << revoked.error().chain();
  EXPECT_EQ((*revoked)["ok"], true);
  s = parse_skill(env_.skills / "weekly");
  EXPECT_EQ(s->share_code, "");
  EXPECT_EQ(s->share_expires, "");
  EXPECT_EQ(parse_skill(env_.skills / "other")->share_code, (*second)["code"]);
  auto gone = run(lookup_share_code(env_, (*second)["code"].get<std::string>()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "这个分享码已经撤销了");

  // An expired code no longer looks up.
  tb_->change_experts({{"expire_code", (*issued)["code"]}});
  auto expired = run(lookup_share_code(env_, (*issued)["code"].get<std::string>()));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "这个分享码已经过期了");
}

TEST_F(ExpertsTest, OriginsDecideWhatMayBeShared) {
  make_skill("own", "");
  make_skill("friend", "imported");
  make_skill("sys-writer", "system");
  using Call = boost::asio::awaitable<kit::Result<Json>> (*)(ExpertsEnv, std::string);
  struct Case {
    const char* slug;
    Call call;
    const char* path;
    std::string error;  // "" when the backend is asked
  };
  const std::string imported = "这位是从朋友那儿导入的，不能以你的名义投稿到专家库；可以用分享码转给别人";
  // An imported skill may be passed on by code and re-submitted, but not submitted under the
  // user's name. A recommended expert is refused by all three. "../own" gets the message for a bad
  // name, not for a missing skill, so the slug's form is checked before the folder.
  const Case cases[] = {
      {"own", issue_share_code, "/v1/experts/code", ""},
      {"own", submit_skill, "/v1/experts/share", ""},
      {"own", refresh_shared_skill, "/v1/experts/update", ""},
      {"friend", issue_share_code, "/v1/experts/code", ""},
      {"friend", submit_skill, "/v1/experts/share", imported},
      {"friend", refresh_shared_skill, "/v1/experts/update", ""},
      {"sys-writer", issue_share_code, "/v1/experts/code", "这本来就是推荐专家"},
      {"sys-writer", submit_skill, "/v1/experts/share", "这本来就是推荐专家"},
      {"sys-writer", refresh_shared_skill, "/v1/experts/update", "这本来就是推荐专家"},
      {"missing", issue_share_code, "/v1/experts/code", "没有这个技能"},
      {"../own", submit_skill, "/v1/experts/share", "名字不对"},
      {".hidden", refresh_shared_skill, "/v1/experts/update", "名字不对"},
  };
  for (const auto& c : cases) {
    // Empties the request log, so each row is judged by its own requests. The folders stay as the
    // earlier rows left them.
    tb_->reset();
    auto r = run(c.call(env_, c.slug));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.slug << " " << c.path << ": " << (r ? "" : r.error().chain());
      // Exactly one request: the local record is updated without asking the backend again.
      EXPECT_EQ(requests(), std::vector<std::string>{std::string("POST ") + c.path}) << c.slug;
    } else {
      ASSERT_FALSE(r) << c.slug << " " << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.slug << " " << c.path;
      EXPECT_TRUE(requests().empty()) << c.slug << " " << c.path;
    }
  }
  // Only the submission marks the record; the re-submission told the backend it changed.
  EXPECT_TRUE(parse_skill(env_.skills / "own")->submitted);
  EXPECT_FALSE(parse_skill(env_.skills / "friend")->submitted);
  EXPECT_FALSE(parse_skill(env_.skills / "sys-writer")->submitted);
}

TEST_F(ExpertsTest, ResubmissionAnswersWhetherItIsReviewedAgain) {
  make_skill("weekly", "");
  ASSERT_TRUE(run(submit_skill(env_, "weekly")));
  // Nothing was edited since the submission, so this call has to come before the file is rewritten
  // below. The answer comes from the backend, which compares with what it holds.
  auto same = run(refresh_shared_skill(env_, "weekly"));
  ASSERT_TRUE(same) << same.error().chain();
  EXPECT_EQ((*same)["rereview"], false);
  ASSERT_TRUE(write_skill_md(env_.skills / "weekly", kMd + "多写一行。\n"));
  auto changed = run(refresh_shared_skill(env_, "weekly"));
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ((*changed)["rereview"], true);
  // Nothing local changes with a re-submission.
  EXPECT_EQ(parse_skill(env_.skills / "weekly")->share_code, "");
}

// The library the sync tests start from, one expert per row of the decision table, plus list
// items that are no expert at all.
Json seed_library() {
  // Ids starting with "mine-" carry the user's own from_user, and their slug decides whether a
  // local copy exists. "hashes" false lists an expert without hashes, and "detail_meta" false
  // leaves the meta out of its download. The 7 among the triggers is no string and must be
  // dropped.
  return {
      {"experts",
       {
           {{"id", "writer"}, {"title", "写作助手"}, {"name", "小文"}, {"look", "戴眼镜"}, {"summary", "帮你写"},
            {"created", "2026-11-01T08:00:00Z"}, {"from_user", "u-9"}, {"triggers", {"写作", 7, " 润色 "}},
            {"skill_md", kMd}, {"avatar_b64", kit::base64_encode("pic-1")}},
           {{"id", "nohash"}, {"hashes", false}, {"title", "无哈希"}, {"skill_md", kMd}},
           {{"id", "broken"}, {"skill_md", kMd + "新版本\n"}},
           {{"id", "blank"}, {"skill_md", "  \n "}},
           {{"id", "mine-weekly"}, {"from_user", "u-1001"}, {"slug", "weekly"}, {"skill_md", kMd}},
           {{"id", "mine-gone"}, {"from_user", "u-1001"}, {"slug", "gone"}, {"skill_md", kMd}},
           {{"id", "bare"}, {"detail_meta", false}, {"title", "列表标题"}, {"skill_md", kMd}},
       }},
      {"list_extra", {5, "text", {{"id", ""}}, {{"id", "bad/id"}}, {{"id", "a b"}}, {{"title", "no id"}}}},
  };
}

TEST_F(ExpertsTest, SyncDecisionTable) {
  tb_->change_experts(seed_library());
  // The list still comes through; the fault hits a single download. One failed expert must not
  // stop the rest of the sync.
  tb_->set_faults({{"/v1/experts/broken", {{"status", 500}, {"json", {{"message", "坏了"}}}}}});
  make_skill("weekly", "");            // the user's own copy of a submission
  make_skill("sys-old", "system");     // no longer listed
  make_skill("sys-kept", "");          // looks like an expert, is not one
  make_skill("sys-broken", "system");  // listed, but its download fails
  // Read before the sync, as the old text to compare with once the download has failed.
  const std::string broken_md = file(env_.skills / "sys-broken" / "SKILL.md");

  auto kept = run(sync_experts(env_));
  ASSERT_TRUE(kept) << kept.error().chain();
  // Seven valid experts are listed and "mine-weekly" is skipped, which leaves 6. The number counts
  // experts and not folders: "blank" is included although its empty text installs nothing, and
  // "broken" is included with its old copy.
  EXPECT_EQ(*kept, 6u);
  // Downloads follow the order of the list. "mine-weekly" is missing because the user still has
  // "weekly", and the malformed list items cause no request.
  EXPECT_EQ(requests("/v1/experts"),
            (std::vector<std::string>{"GET /v1/experts", "GET /v1/experts/writer", "GET /v1/experts/nohash",
                                      "GET /v1/experts/broken", "GET /v1/experts/blank", "GET /v1/experts/mine-gone",
                                      "GET /v1/experts/bare"}));
  // "sys-old" is gone and "sys-kept" stays, though both are unlisted: removal goes by the origin
  // in the record, not by the "sys-" prefix.
  EXPECT_EQ(folders(), (std::set<std::string>{"weekly", "sys-kept", "sys-broken", "sys-writer", "sys-nohash",
                                              "sys-mine-gone", "sys-bare"}));
  EXPECT_EQ(file(env_.skills / "sys-broken" / "SKILL.md"), broken_md);

  // The hashes are worked out on the backend's side, so the expected values are taken from its
  // library and not written into the test.
  Json listed = tb_->experts()["experts"][0];
  auto writer = load_skill(env_.skills / "sys-writer");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->origin, "system");
  EXPECT_EQ(writer->remote_id, "writer");
  EXPECT_EQ(writer->title, "写作助手");
  EXPECT_EQ(writer->look, "戴眼镜");
  EXPECT_EQ(writer->created, "2026-11-01T08:00:00Z");
  EXPECT_EQ(writer->from_user, "u-9");
  EXPECT_EQ(writer->triggers, (std::vector<std::string>{"写作", " 润色 "}));  // as listed, untrimmed
  EXPECT_EQ(writer->skill_sha256, listed["skill_sha256"]);
  EXPECT_EQ(writer->avatar_sha256, listed["avatar_sha256"]);
  EXPECT_EQ(writer->meta_sha256, listed["meta_sha256"]);
  EXPECT_EQ(file(env_.skills / "sys-writer" / "avatar.png"), "pic-1");
  EXPECT_NE(file(env_.skills / "sys-writer" / "SKILL.md").find("name: sys-writer\n"), std::string::npos);
  EXPECT_EQ(load_skill(env_.skills / "sys-bare")->title, "列表标题");  // the list item serves as meta

  // The second run fetches only what is not current: hashes that match, and no hashes on
  // either side, count as current.
  tb_->reset();
  // The reset above also cleared the faults, so the failure has to be set up again.
  tb_->set_faults({{"/v1/experts/broken", {{"status", 500}}}});
  kept = run(sync_experts(env_));
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(*kept, 6u);
  // "broken" is fetched since its old copy does not have the listed hashes, and "blank" since it
  // left no folder. "nohash" is not, because neither side has a hash.
  EXPECT_EQ(requests("/v1/experts"),
            (std::vector<std::string>{"GET /v1/experts", "GET /v1/experts/broken", "GET /v1/experts/blank"}));

  // Once the user's own folder is gone, the own submission is installed as an expert.
  ASSERT_TRUE(remove_skill_dir(env_.skills / "weekly"));
  // No fault is set after this reset, so "broken" can be downloaded at last; the final check sees
  // its new text.
  tb_->reset();
  kept = run(sync_experts(env_));
  ASSERT_TRUE(kept) << kept.error().chain();
  // One more than before: "mine-weekly" is no longer skipped. Its slug finds no folder now, so it
  // is treated like "mine-gone" was in the first run.
  EXPECT_EQ(*kept, 7u);
  EXPECT_EQ(requests("/v1/experts/"),
            (std::vector<std::string>{"GET /v1/experts/broken", "GET /v1/experts/blank", "GET /v1/experts/mine-weekly"}));
  EXPECT_TRUE(folders().contains("sys-mine-weekly"));
  EXPECT_NE(file(env_.skills / "sys-broken" / "SKILL.md"), broken_md);
}

TEST_F(ExpertsTest, SyncFollowsThePicture) {
  // The skill text stays the same on every call, so a repeated download can be caused by nothing
  // but the changed picture. A null argument leaves the field out altogether.
  auto seed = [this](Json avatar) {
    Json e = {{"id", "writer"}, {"skill_md", kMd}};
    if (!avatar.is_null()) e["avatar_b64"] = avatar;
    tb_->change_experts({{"experts", Json::array({e})}});
    auto kept = run(sync_experts(env_));
    ASSERT_TRUE(kept) << kept.error().chain();
  };
  const fs::path avatar = env_.skills / "sys-writer" / "avatar.png";
  seed(kit::base64_encode("pic-1"));
  EXPECT_EQ(file(avatar), "pic-1");
  seed("%%%%");  // undecodable: the old picture stays
  EXPECT_EQ(file(avatar), "pic-1");
  seed(kit::base64_encode(huge_png_header()));  // refused undecoded: the old picture stays
  EXPECT_EQ(file(avatar), "pic-1");
  seed(nullptr);  // none: removed
  EXPECT_FALSE(fs::exists(avatar));
  // Four seeds, four downloads: the pictures that were refused had been fetched too, and the old
  // file was kept afterwards.
  EXPECT_EQ(requests("/v1/experts/"), std::vector<std::string>(4, "GET /v1/experts/writer"));
}

TEST_F(ExpertsTest, SyncWithoutAListRemovesOnlyExperts) {
  tb_->change_experts(seed_library());
  ASSERT_TRUE(run(sync_experts(env_)));
  make_skill("sys-kept", "");
  make_skill("own", "");
  // The request succeeds, but "experts" is a text and not a list. It counts as an empty list, so
  // every recommended expert is unlisted and removed, while folders with an empty origin stay.
  tb_->set_faults({{"/v1/experts", {{"status", 200}, {"json", {{"me", "u-1001"}, {"experts", "none"}}}}}});
  auto kept = run(sync_experts(env_));
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(*kept, 0u);
  EXPECT_EQ(folders(), (std::set<std::string>{"sys-kept", "own"}));
}

TEST_F(ExpertsTest, SyncStopsAtTheFirstWriteFailure) {
  tb_->change_experts(seed_library());
  make_skill("sys-old", "system");
  // The counter is captured by reference. The environment is copied into the coroutine, and every
  // copy of the writer still counts in this one variable.
  int writes = 0;
  env_.write_meta = [&writes](const fs::path& dir, const PersonalSkill& s) -> kit::Status {
    // The first write belongs to "writer" and the second to "nohash", so the sync breaks off with
    // five listed experts still to come.
    if (++writes == 2) return kit::fail("写 virelo.json");
    return write_skill_meta(dir, s);
  };
  auto kept = run(sync_experts(env_));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "写 virelo.json");
  // No request follows "nohash". A failed local write ends the run, unlike a failed download,
  // which is passed over.
  EXPECT_EQ(requests("/v1/experts"), (std::vector<std::string>{"GET /v1/experts", "GET /v1/experts/writer", "GET /v1/experts/nohash"}));
  // What was written before stays, and the clean-up did not run.
  EXPECT_TRUE(load_skill(env_.skills / "sys-writer"));
  EXPECT_TRUE(folders().contains("sys-old"));
}

TEST_F(ExpertsTest, WithoutAnAccountNothingIsSent) {
  // Works on the environment built in SetUp because its requests read the account through a
  // pointer.
  account_.reset();
  auto kept = run(sync_experts(env_));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "还没有导入激活码");
  // The code is well formed, so the error comes from the missing account and not from the check of
  // the code.
  auto looked = run(lookup_share_code(env_, "7K2-QMX"));
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error().message(), "还没有导入激活码");
  EXPECT_TRUE(tb_->log().empty());
}

// The backend's request with `account`, as the application's link hands it to the assistant.
BackendCall signed_in(testing::TestEnv& app, const backend::Account& account) {
  backend::BackendContext ctx;
  ctx.runtime = &app.runtime;
  ctx.app_version = app.env->app_version;
  ctx.clock = app.env->clock;
  // The account is copied here, so this link stays signed in for good, unlike env_for, where the
  // account can be taken away. The runtime is only pointed to, so the application must outlive the
  // callable.
  ctx.account = [account] { return std::optional<backend::Account>(account); };
  return [ctx](std::string path, std::optional<std::string> body) {
    return backend::api_call(ctx, std::move(path), std::move(body), false);
  };
}

// The seven commands read their arguments, reach the backend with the account and answer the
// front end's forms; a second assistant with another data folder imports.
TEST(ExpertCommands, ThroughTheDispatcher) {
  auto tb = Testbed::start();
  ASSERT_TRUE(tb) << tb.error().chain();
  (*tb)->change_experts({{"experts", Json::array({{{"id", "writer"}, {"title", "写作助手"}, {"skill_md", kMd}}})}});
  auto account = backend::parse_enrolment_code((*tb)->info().code).value();
  testing::AssistantApp owner;
  owner.backend = signed_in(owner, account);
  // The library has one expert, so the reply is the bare number 1 as JSON, the count that
  // sync_experts returned.
  EXPECT_EQ(owner.call("assistant_experts_sync"), app::reply(Json(1)));
  const fs::path skills = skills_dir(owner.dir.path());
  EXPECT_TRUE(fs::exists(skills / "sys-writer" / "SKILL.md"));
  write_test_skill(skills, "weekly", "");

  auto issued = owner.call("assistant_skill_share_code", {{"slug", "weekly"}});
  ASSERT_TRUE(issued) << issued.error();
  const std::string code = Json::parse(issued->text)["code"].get<std::string>();
  EXPECT_EQ(parse_skill(skills / "weekly")->share_code, code);

  testing::AssistantApp other;
  // Both applications use the same account and differ only in their data folders. What tells them
  // apart below is local state.
  other.backend = signed_in(other, account);
  // The command takes the code as typed, here with a blank in the middle; the import below passes
  // it as a link.
  auto looked = other.call("assistant_skill_code_lookup", {{"code", code.substr(0, 3) + " " + code.substr(3)}});
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(Json::parse(looked->text)["meta"]["slug"], "weekly");
  auto imported = other.call("assistant_skill_import", {{"code", "https://virelo.app/s#" + code}});
  ASSERT_TRUE(imported) << imported.error();
  Json record = Json::parse(imported->text);
  EXPECT_EQ(record["slug"], "weekly");
  EXPECT_EQ(record["origin"], "imported");
  EXPECT_EQ(record["path"], (skills_dir(other.dir.path()) / "weekly").string());
  // The refusal depends on the origin in the local record. It applies even though this account
  // shared the skill itself.
  EXPECT_EQ(other.call("assistant_skill_share", {{"slug", "weekly"}}).error(),
            "这位是从朋友那儿导入的，不能以你的名义投稿到专家库；可以用分享码转给别人");
  auto refreshed = other.call("assistant_skill_refresh_shared", {{"slug", "weekly"}});
  ASSERT_TRUE(refreshed) << refreshed.error();

  auto revoked = owner.call("assistant_skill_code_revoke", {{"code", code}, {"slug", "weekly"}});
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(parse_skill(skills / "weekly")->share_code, "");
  EXPECT_EQ(other.call("assistant_skill_code_lookup", {{"code", code}}).error(), "这个分享码已经撤销了");
  // Revoking the same code twice succeeds both times, and a null slug is accepted as none, leaving
  // the local records alone.
  EXPECT_TRUE(owner.call("assistant_skill_code_revoke", {{"code", code}, {"slug", nullptr}}));
  // Called without arguments, the command answers with an error that names the missing one.
  EXPECT_NE(owner.call("assistant_skill_import").error().find("code"), std::string::npos);
  EXPECT_EQ(owner.call("assistant_skill_share", {{"slug", "../weekly"}}).error(), "名字不对");
}

}  // namespace
}  // namespace assistant
