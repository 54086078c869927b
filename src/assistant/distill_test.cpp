// Distillation, recast and avatars: the answer readers on their own, and the jobs against the
// test model service on loopback, writing into a temporary skills folder.
#include <ctime>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "assistant/distill.h"
#include "assistant/test_support.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

using std::chrono::milliseconds;
using testing::ModelService;

// Joins whole pieces, so n counts characters and not bytes: repeat("标", 50) is 50 characters in
// 150 bytes of UTF-8. A limit counted in bytes would fail the length cases below.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Builds a complete model answer: a line of prose, then both blocks with a newline on each side of
// their text. The expected values hold neither, so each use also checks that the reader skips the
// prose and trims the blocks.
std::string tagged(const std::string& md, const std::string& meta) {
  return "好的。\n<skill_md>\n" + md + "\n</skill_md>\n<meta_json>\n" + meta + "\n</meta_json>\n";
}

// An absent value and an empty one differ: a missing tag at either end gives nullopt, while
// "<a></a>" gives "". In the second row the closing tag at the very start is passed over, because
// the search for the end begins after the opening tag, and the inner text comes back without its
// newlines.
TEST(ExtractTagged, FirstOpeningThenFirstClosingAfterIt) {
  struct Case {
    std::string text;
    std::optional<std::string> inner;
  } cases[] = {
      {"<a> x </a>", "x"},
      {"</a><a>\n第一\n</a><a>第二</a>", "第一"},
      {"<a>no end", std::nullopt},
      {"no start</a>", std::nullopt},
      {"<a></a>", ""},
      {"<ab>x</ab>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tagged(c.text, "a"), c.inner) << c.text;
}

TEST(ReadDistillation, AnswerTable) {
  const std::string own_front = "---\nname: personal\ndescription: |\n  何时激活：写发票\n---\n# 核对发票\n步骤";
  kit::Json fifteen = kit::Json::array();
  for (int i = 1; i <= 15; ++i) fifteen.push_back(" t" + std::to_string(i) + " ");
  // The rows fix the order of fallbacks. A title comes from the metadata, then from the first line
  // that starts with "# " ("#不是" has no space and is no heading), then from the fixed "我的方法". The
  // description of a built front matter takes the summary when there is one, otherwise the title.
  // Values of a wrong type, such as a title of 5, count as absent, and overlong texts are cut: 50
  // characters to 40 for a title, 20 to 12 for a name.
  struct Case {
    const char* what;
    std::string answer;
    std::string title, slug, name, summary, skill_md;
    std::vector<std::string> triggers;
  } cases[] = {
      {"bare metadata", tagged(own_front, R"({"title":" 核对发票 ","slug":"invoice-check","name":"小票","summary":"对账"})"), "核对发票",
       "invoice-check", "小票", "对账", own_front, {}},
      {"fenced metadata", tagged(own_front, "```json\n{\"title\":\"核对发票\",\"slug\":\"invoice-check\",\"name\":\"小票\",\"summary\":\"对账\"}\n```"),
       "核对发票", "invoice-check", "小票", "对账", own_front, {}},
      {"metadata not JSON, heading", tagged("步骤一\n#不是\n# 整理周报 \n正文", "{title: 周报"), "整理周报", "", "", "",
       "---\nname: personal\ndescription: |\n  何时激活：整理周报\n---\n步骤一\n#不是\n# 整理周报 \n正文", {}},
      {"no metadata, no heading", "<skill_md>做事</skill_md>", "我的方法", "", "", "",
       "---\nname: personal\ndescription: |\n  何时激活：我的方法\n---\n做事", {}},
      {"summary in the wrapped front matter", tagged("做事", R"({"summary":"每周五写周报","title":"周报"})"), "周报", "", "",
       "每周五写周报", "---\nname: personal\ndescription: |\n  何时激活：每周五写周报\n---\n做事", {}},
      {"triggers as a text", tagged(own_front, R"({"triggers":"周报，写周报,周总结、 周会  weekly"})"), "核对发票", "", "", "",
       own_front, {"周报", "写周报", "周总结", "周会", "weekly"}},
      {"triggers as an array", tagged(own_front, kit::Json{{"triggers", fifteen}}.dump()), "核对发票", "", "", "", own_front,
       {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11", "t12"}},
      {"triggers of another type", tagged(own_front, R"({"triggers":7,"title":5})"), "核对发票", "", "", "", own_front, {}},
      {"long title and name", tagged(own_front, kit::Json{{"title", repeat("标", 50)}, {"name", repeat("名", 20)}}.dump()),
       repeat("标", 40), "", repeat("名", 12), "", own_front, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = read_distillation(c.answer, "thread-7", "2026-12-27T09:00:00+08:00");
    ASSERT_TRUE(d) << d.error().chain();
    EXPECT_EQ(d->record.title, c.title);
    EXPECT_EQ(d->record.slug, c.slug);
    EXPECT_EQ(d->record.name, c.name);
    EXPECT_EQ(d->record.summary, c.summary);
    EXPECT_EQ(d->record.triggers, c.triggers);
    EXPECT_EQ(d->skill_md, c.skill_md);
    EXPECT_EQ(d->record.source_thread, "thread-7");
    EXPECT_EQ(d->record.created, "2026-12-27T09:00:00+08:00");
    EXPECT_EQ(d->record.origin, "");
  }
  // Three ways to hand back no instructions: no block at all, a block of blanks, and a block that
  // is not closed. Readable metadata does not rescue the second.
  for (const std::string answer : {"只有一段话", "<skill_md>  \n </skill_md><meta_json>{}</meta_json>", "<skill_md>没有结尾"})
    EXPECT_EQ(read_distillation(answer, "t", "").error().message(), "模型没有按格式交回技能") << answer;
  auto looks = read_distillation(tagged("x", kit::Json{{"look", repeat("样", 250)}}.dump()), "t", "");
  EXPECT_EQ(looks->record.look, repeat("样", 200));
}

TEST(ReadRecast, JsonObjectInsideAnyText) {
  // Here the name is strict and the look lenient: 12 characters of name pass and 13 are refused,
  // whereas a look of 230 is cut to 200. Both must be non-blank strings. The row that starts with
  // "}" has its only closing brace before its opening one, so no object can be taken from it.
  struct Case {
    std::string answer;
    std::string name, look;  // empty name: refused
  } cases[] = {
      {R"({"name":" 小林 ","look":"扎马尾"})", "小林", "扎马尾"},
      {"好的，换一位：\n{\"name\":\"小林\",\"look\":\"扎马尾\"}\n希望喜欢。", "小林", "扎马尾"},
      {kit::Json{{"name", repeat("名", 12)}, {"look", repeat("样", 230)}}.dump(), repeat("名", 12), repeat("样", 200)},
      {kit::Json{{"name", repeat("名", 13)}, {"look", "x"}}.dump(), "", ""},
      {R"({"name":"小林","look":"  "})", "", ""},
      {R"({"name":"小林"})", "", ""},
      {R"(} {"name":"小林","look":"x")", "", ""},
      {"没有 JSON", "", ""},
      {R"({"name":5,"look":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = read_recast(c.answer);
    if (c.name.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "模型没有按格式交回新形象，再试一次");
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->look, c.look);
    }
  }
}

TEST(LocalTime, FolderStampAndRfc3339WithOffset) {
  // POSIX writes these offsets as hours west of Greenwich: "CST-8" is UTC+8 and "XST+3:30" is
  // UTC-3:30. tzset() must follow each change, as localtime_r need not look at TZ again by itself.
  testing::ScopedEnv tz("TZ", "CST-8");
  ::tzset();
  auto t = std::chrono::system_clock::from_time_t(1798336800);  // 2026-12-27 02:00:00 UTC
  EXPECT_EQ(compact_local_time(t), "20261227100000");
  EXPECT_EQ(rfc3339_local_time(t), "2026-12-27T10:00:00+08:00");
  testing::ScopedEnv west("TZ", "XST+3:30");
  ::tzset();
  EXPECT_EQ(rfc3339_local_time(t), "2026-12-26T22:30:00-03:30");
}

// Unsigned width and height of a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  // Reads four bytes with the highest first. Each goes through uint8_t, because a plain char may
  // be signed and a byte such as 0x80 would then fill the upper bits with ones. 00 00 01 00 gives
  // 1 << 8, which is 256. It checks no bounds; the size test below comes before its first use.
  auto be = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  // A PNG opens with 8 signature bytes, "PNG" at 1 to 3, then the length and type of the first
  // chunk, so the width stands at 16 and the height at 20. 24 bytes cover both; shorter or other
  // data gives {0, 0}, which no expected size equals.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  return {be(16), be(20)};
}


// Wires one job to the test service and a temporary folder. Tests script the service's answers,
// run a job to its end, then compare the folder on disk, the request log and the events gathered
// by emit.
class SkillJobs : public ::testing::Test {
 protected:
  SkillJobs() : rt(4, 4), dir("distill") {
    job.env.runtime = &rt;
    job.env.clock = &kit::real_clock();
    job.env.app_version = "1.1.1";
    job.ep.base = service.base();
    job.ep.key = "sk-skill";
    job.default_model = "gpt-6-luna";
    job.skills = dir.path() / "codex" / "skills";
    // Short enough that a hang fails within seconds, yet above the default answer: 24 pieces 80 ms
    // apart take about 1.9 s in all, with gaps far below the idle limit.
    job.limits.distill_idle = milliseconds{2000};
    job.limits.distill_total = milliseconds{8000};
    job.limits.recast_idle = milliseconds{2000};
    job.limits.recast_total = milliseconds{4000};
    // The job may call this from a runtime thread while the test reads, hence the lock. The
    // arrival time comes from the steady clock, which the spacing check needs.
    job.emit = [this](std::string_view event, std::string payload) {
      std::lock_guard g(lock);
      events.push_back({std::string(event), kit::Json::parse(payload), std::chrono::steady_clock::now()});
    };
  }
  // Members are destroyed in reverse order, so events, lock and job would go before rt. The
  // shutdown comes here, while they still exist, because emit writes to them.
  ~SkillJobs() override { rt.shutdown(); }

  // Runs a whole distillation and blocks until it ends. The default model is a blank and not an
  // empty string, so tests that name none also go through the fallback to default_model; nullopt
  // for update makes a new skill.
  kit::Result<PersonalSkill> distill(std::optional<std::string> update = std::nullopt, std::string model = " ") {
    return kit::testing::run_to_completion(rt, assistant_skill_distill(job, "提炼\n<transcript>\n写周报\n</transcript>", model, "thread-1", update));
  }
  void script_answers(std::initializer_list<kit::Json> turns) {
    kit::Json list = kit::Json::array();
    for (const auto& t : turns) list.push_back({{"turn", t}});
    service.scripts({{"/v1/responses", list}});
  }
  std::set<std::string> folders() {
    std::set<std::string> out;
    // With an error_code a missing folder yields an empty range and not an exception, so a folder
    // that no job has created yet reads as an empty set.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(job.skills, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // A skill folder written directly, as the store would leave it.
  void put_skill(const std::string& slug, const std::string& origin, const std::string& name = "老周") {
    PersonalSkill s;
    s.slug = slug;
    s.title = "旧标题";
    s.name = name;
    s.look = "旧样子";
    s.summary = "旧摘要";
    s.triggers = {"旧"};
    s.origin = origin;
    s.created = "2026-01-01T00:00:00+00:00";
    fs::create_directories(job.skills / slug);
    // A failing ASSERT only returns from this helper; the calling test runs on and is marked as
    // failed.
    ASSERT_TRUE(write_skill_md(job.skills / slug, "---\nname: " + slug + "\n---\n旧方法"));
    ASSERT_TRUE(write_skill_meta(job.skills / slug, s));
  }

  struct Event {
    std::string name;
    kit::Json payload;
    std::chrono::steady_clock::time_point at;
  };
  ModelService service;
  kit::Runtime rt;
  kit::testing::TempDir dir;
  SkillJob job;
  std::mutex lock;
  std::vector<Event> events;
};

TEST_F(SkillJobs, NewSkillsTakeTheirSlugAndANumberOnACollision) {
  kit::Json meta = {{"distill", {{"slug", "Invoice Check!"}, {"title", "核对发票"}, {"triggers", {"发票", "对账"}}}}, {"pieces", 3}};
  script_answers({meta, meta});
  auto first = distill(std::nullopt, " gpt-6-mini ");
  ASSERT_TRUE(first) << first.error().chain();
  auto second = distill();
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(first->slug, "invoice-check");
  EXPECT_EQ(second->slug, "invoice-check-2");
  EXPECT_EQ(folders(), (std::set<std::string>{"invoice-check", "invoice-check-2"}));
  EXPECT_EQ(first->path, (job.skills / "invoice-check").string());
  EXPECT_EQ(first->title, "核对发票");
  EXPECT_EQ(first->triggers, (std::vector<std::string>{"发票", "对账"}));
  EXPECT_EQ(first->source_thread, "thread-1");
  EXPECT_FALSE(first->created.empty());
  // Read from the second folder: its name line must carry the "-2" given when the folder was
  // placed, not the slug in the answer.
  std::string md = kit::testing::slurp(job.skills / "invoice-check-2" / "SKILL.md");
  EXPECT_NE(md.find("name: invoice-check-2\n"), std::string::npos) << md;
  auto log = service.log();
  ASSERT_EQ(log.size(), 2u);
  auto body0 = kit::Json::parse(log[0]["body"].get<std::string>());
  auto body1 = kit::Json::parse(log[1]["body"].get<std::string>());
  EXPECT_EQ(body0["model"], "gpt-6-mini");
  EXPECT_EQ(body1["model"], "gpt-6-luna") << "a blank model falls back to the configured one";
  EXPECT_EQ(body0["reasoning"]["effort"], "medium");
  EXPECT_EQ(body0["input"], "提炼\n<transcript>\n写周报\n</transcript>");
}

TEST_F(SkillJobs, AReservedSlugFromTheModelIsNotTaken) {
  // "sys-" names belong to the recommended experts, "personal-" ones to distillations under way.
  const auto pinned = std::chrono::system_clock::now();
  job.now = [pinned] { return pinned; };
  kit::Json recommended = {{"distill", {{"slug", "sys-42"}, {"title", "Weekly Report"}}}, {"pieces", 2}};
  // Slug and title are both reserved here, so nothing is left but the temporary name.
  kit::Json both = {{"distill", {{"slug", "personal-1"}, {"title", "sys-7"}}}, {"pieces", 2}};
  script_answers({recommended, both});
  auto first = distill();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->slug, "weekly-report") << "the title names it instead";
  auto second = distill();
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->slug, "personal-" + compact_local_time(pinned)) << "it keeps its temporary name";
  EXPECT_EQ(folders(), (std::set<std::string>{"weekly-report", second->slug}));
}

TEST_F(SkillJobs, TwoDistillationsInOneSecondGetTwoFolders) {
  // Chinese-only titles and no slug: both keep their temporary names.
  const auto pinned = std::chrono::system_clock::now();
  job.now = [pinned] { return pinned; };
  // Six pieces 30 ms apart keep each answer open for some 150 ms, so that the two jobs overlap and
  // compete for the same temporary name. Either may win it, which is why the results are compared
  // as sets.
  kit::Json meta = {{"distill", {{"slug", ""}, {"title", "写周报"}}}, {"pieces", 6}, {"delta_delay_ms", 30}};
  script_answers({meta, meta});
  auto a = std::async(std::launch::async, [&] { return distill(); });
  auto b = std::async(std::launch::async, [&] { return distill(); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().chain();
  ASSERT_TRUE(rb) << rb.error().chain();
  const std::string base = "personal-" + compact_local_time(pinned);
  EXPECT_EQ((std::set<std::string>{ra->slug, rb->slug}), (std::set<std::string>{base, base + "-2"}));
  EXPECT_EQ(folders(), (std::set<std::string>{base, base + "-2"}));
  for (const auto& s : {*ra, *rb}) {
    std::string md = kit::testing::slurp(job.skills / s.slug / "SKILL.md");
    EXPECT_NE(md.find("name: " + s.slug + "\n"), std::string::npos) << md;
  }
}

TEST_F(SkillJobs, FailuresLeaveNoFolder) {
  // Three stages at which a job can fail: a finished answer without instructions, a stream that
  // breaks off partway, and a request the service rejects. The expected text is a prefix, because
  // the message for the cut stream goes on with a count.
  struct Case {
    const char* what;
    kit::Json script;
    std::string error;
  } cases[] = {
      {"no instructions", {{"turn", {{"text", "<meta_json>{}</meta_json>"}}}}, "模型没有按格式交回技能"},
      {"a cut stream", {{"turn", {{"distill", kit::Json::object()}, {"complete", false}, {"pieces", 2}}}, {"cut_after", 3}},
       "连接中途断了（已经写了 "},
      {"the service's error", {{"status", 401}, {"json", {{"error", {{"message", "invalid api key"}}}}}}, "HTTP 401 invalid api key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.scripts({{"/v1/responses", {c.script}}});
    auto r = distill();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_TRUE(folders().empty());
  }
  SkillJob blank = job;
  blank.ep.key = "";
  auto r = kit::testing::run_to_completion(rt, assistant_skill_distill(blank, "p", "m", "t", std::nullopt));
  EXPECT_EQ(r.error().message(), "还没有填写 API Key");
}

TEST_F(SkillJobs, UpdateKeepsThePersonAndTheOldSummaryWhenNoneCame) {
  put_skill("weekly", "");
  put_skill("recommended", "system");
  const std::string before_md = kit::testing::slurp(job.skills / "recommended" / "SKILL.md");
  // Sends what an update must not take over: another slug, name and look. The empty summary leaves
  // the old one in place, while title and instructions do replace theirs. No triggers are given,
  // so the four expected below come from the test service and replace the old single one.
  kit::Json update = {{"distill", {{"slug", "ignored"}, {"title", "新标题"}, {"summary", ""}, {"name", "新人"}, {"look", "新样子"},
                                   {"skill_md", "# 新标题\n新方法"}}}};
  script_answers({update, update, update});
  auto r = distill(std::string("weekly"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->slug, "weekly");
  EXPECT_EQ(r->title, "新标题");
  EXPECT_EQ(r->summary, "旧摘要");
  EXPECT_EQ(r->triggers, (std::vector<std::string>{"周报", "写周报", "周总结", "weekly"}));
  EXPECT_EQ(r->name, "老周");
  EXPECT_EQ(r->look, "旧样子");
  EXPECT_EQ(r->created, "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(r->updated.empty());
  std::string md = kit::testing::slurp(job.skills / "weekly" / "SKILL.md");
  EXPECT_NE(md.find("name: weekly\n"), std::string::npos) << md;
  EXPECT_NE(md.find("新方法"), std::string::npos);
  EXPECT_EQ(folders(), (std::set<std::string>{"weekly", "recommended"}));

  // Checked only after the model has answered: the target is read when the answer is in.
  EXPECT_EQ(distill(std::string("recommended")).error().message(), "推荐专家不能在本机改");
  EXPECT_EQ(kit::testing::slurp(job.skills / "recommended" / "SKILL.md"), before_md);
  EXPECT_EQ(distill(std::string("")).error().message(), "名字不对");
  // Three calls and three requests: the empty name also reached the model before it was refused.
  EXPECT_EQ(service.log().size(), 3u);
  script_answers({update});
  EXPECT_EQ(distill(std::string("gone")).error().message(), "要更新的专家不在了");
}

TEST_F(SkillJobs, ProgressEventsAtMostTwiceASecondWithGrowingCounts) {
  // The service's default distillation: 24 pieces, 80 ms apart.
  auto r = distill();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->slug, "weekly-report");
  std::lock_guard g(lock);
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "assistant-distill-progress");
    EXPECT_EQ(events[i].payload["thread_id"], "thread-1");
    if (i == 0) continue;
    EXPECT_GT(events[i].payload["chars"].get<std::uint64_t>(), events[i - 1].payload["chars"].get<std::uint64_t>());
    if (i >= 2) {
      // Twice a second means that an event and the one two before it lie a second apart. The 10 ms
      // below that allow for jitter between sending and stamping.
      EXPECT_GE(events[i].at - events[i - 2].at, milliseconds{990});
    }
  }
}

TEST_F(SkillJobs, RecastDrawsFirstAndThenChangesNameAndLook) {
  put_skill("weekly", "");
  put_skill("recommended", "system");
  service.scripts({{"/v1/responses", {{{"turn", {{"recast", {{"name", "小林"}, {"look", "扎马尾"}, {"prose", true}}}}}}}},
                   {"/v1/images/generations", {{{"image", {{"width", 64}, {"height", 64}}}}}}});
  auto r = kit::testing::run_to_completion(rt, assistant_skill_recast(job, "weekly", "换个人", ""));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->name, "小林");
  EXPECT_EQ(r->look, "扎马尾");
  EXPECT_EQ(r->title, "旧标题");
  EXPECT_EQ(r->avatar, (job.skills / "weekly" / "avatar.png").string());
  // A 64 by 64 picture keeps its size, whereas the 1024 by 512 one in the avatar test becomes 256
  // by 256.
  EXPECT_EQ(png_size(kit::testing::slurp(job.skills / "weekly" / "avatar.png")), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
  auto log = service.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(kit::Json::parse(log[0]["body"].get<std::string>())["reasoning"]["effort"], "low");
  std::string prompt = kit::Json::parse(log[1]["body"].get<std::string>())["prompt"];
  EXPECT_NE(prompt.find("名字叫小林。"), std::string::npos) << "the picture shows the new person";

  // A failed picture changes nothing.
  const std::string meta = kit::testing::slurp(job.skills / "weekly" / "virelo.json");
  const std::string png = kit::testing::slurp(job.skills / "weekly" / "avatar.png");
  // The new person arrives, but the picture fails. Had the name been written before drawing, the
  // record would now say 小王 beside the old picture.
  service.scripts({{"/v1/responses", {{{"turn", {{"recast", {{"name", "小王"}}}}}}}},
                   {"/v1/images/generations", {{{"status", 500}, {"text", "busy"}}}}});
  auto failed = kit::testing::run_to_completion(rt, assistant_skill_recast(job, "weekly", "换个人", ""));
  EXPECT_EQ(failed.error().message(), "生成头像失败：HTTP 500 busy");
  EXPECT_EQ(kit::testing::slurp(job.skills / "weekly" / "virelo.json"), meta);
  EXPECT_EQ(kit::testing::slurp(job.skills / "weekly" / "avatar.png"), png);

  service.reset();
  // A recommended expert and a missing folder are refused by what is on disk, the last two by
  // their name alone: "../weekly" would lead out of the skills folder.
  struct Case {
    std::string slug;
    std::string error;
  } refusals[] = {{"recommended", "推荐专家的形象由后台管理"}, {"missing", "没有这个技能"}, {"../weekly", "名字不对"}, {"", "名字不对"}};
  for (const auto& c : refusals) {
    EXPECT_EQ(kit::testing::run_to_completion(rt, assistant_skill_recast(job, c.slug, "p", "")).error().message(), c.error) << c.slug;
  }
  EXPECT_TRUE(service.log().empty()) << "refused before any request";

  service.scripts({{"/v1/responses", {{{"turn", {{"recast", {{"name", repeat("名", 13)}}}}}}}}});
  EXPECT_EQ(kit::testing::run_to_completion(rt, assistant_skill_recast(job, "weekly", "p", "")).error().message(),
            "模型没有按格式交回新形象，再试一次");
  EXPECT_EQ(kit::testing::slurp(job.skills / "weekly" / "virelo.json"), meta);
}

TEST_F(SkillJobs, AvatarIsNormalisedAndOversizedPicturesRefused) {
  put_skill("weekly", "");
  put_skill("recommended", "system");
  const std::string meta = kit::testing::slurp(job.skills / "weekly" / "virelo.json");
  kit::Json bands = kit::Json::parse(R"({"image": {"width": 1024, "height": 512, "bands": [[255,0,0],[0,255,0],[0,0,255]]}})");
  kit::Json oversized = kit::Json::parse(R"({"image": {"width": 60000, "height": 60000, "claim": true}})");
  service.scripts({{"/v1/images/generations", kit::Json::array({bands, oversized})}});
  auto path = kit::testing::run_to_completion(rt, assistant_skill_avatar(job, "weekly"));
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(*path, job.skills / "weekly" / "avatar.png");
  const std::string png = kit::testing::slurp(*path);
  EXPECT_EQ(png_size(png), (std::pair<std::uint32_t, std::uint32_t>{256, 256}));
  EXPECT_EQ(kit::testing::slurp(job.skills / "weekly" / "virelo.json"), meta) << "the metadata is not touched";

  auto refused = kit::testing::run_to_completion(rt, assistant_skill_avatar(job, "weekly"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "图片太大");
  EXPECT_EQ(kit::testing::slurp(*path), png) << "the old picture stays";

  // Empties the log, so the last check shows that both refusals came before any request.
  service.reset();
  EXPECT_EQ(kit::testing::run_to_completion(rt, assistant_skill_avatar(job, "recommended")).error().message(), "推荐专家的头像由后台管理");
  EXPECT_EQ(kit::testing::run_to_completion(rt, assistant_skill_avatar(job, "nobody")).error().message(), "没有这个技能");
  EXPECT_TRUE(service.log().empty());
}

// The three commands read the endpoint from the settings and the skills folder from the data folder.
TEST(SkillCommands, ThroughTheDispatcher) {
  ModelService service;
  testing::AssistantApp app;
  app.set_assistant([&](AssistantConfig& a) {
    a.base_url = service.base();
    a.api_key = "sk-cmd";
    a.model = "gpt-6-mini";
  });
  // The argument is threadId, while events carry thread_id and the record source_thread. A null
  // update counts as none and makes a new skill.
  auto made = app.call("assistant_skill_distill", {{"prompt", "<transcript>\n写周报\n</transcript>"}, {"model", ""},
                                                  {"threadId", "th-9"}, {"update", nullptr}});
  ASSERT_TRUE(made) << made.error();
  auto skill = kit::Json::parse(made->text);
  // No answer is scripted in this test, so this slug and the name below are the test service's
  // defaults.
  EXPECT_EQ(skill["slug"], "weekly-report");
  EXPECT_EQ(skill["source_thread"], "th-9");
  EXPECT_TRUE(fs::is_regular_file(skills_dir(app.data_dir()) / "weekly-report" / "SKILL.md"));
  auto progress = app.payloads("assistant-distill-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(kit::Json::parse(progress.back())["thread_id"], "th-9");
  EXPECT_EQ(kit::Json::parse(service.log()[0]["body"].get<std::string>())["model"], "gpt-6-mini");

  auto recast = app.call("assistant_skill_recast", {{"slug", "weekly-report"}, {"prompt", "只输出一行 JSON：{\"name\":\"\",\"look\":\"\"}"}, {"model", ""}});
  ASSERT_TRUE(recast) << recast.error();
  EXPECT_EQ(kit::Json::parse(recast->text)["name"], "小林");
  auto avatar = app.call("assistant_skill_avatar", {{"slug", "weekly-report"}});
  ASSERT_TRUE(avatar) << avatar.error();
  EXPECT_EQ(kit::Json::parse(avatar->text), (skills_dir(app.data_dir()) / "weekly-report" / "avatar.png").string());
  EXPECT_NE(app.call("assistant_skill_avatar").error().find("slug"), std::string::npos);
}

}  // namespace
}  // namespace assistant
