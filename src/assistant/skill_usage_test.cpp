/*
 * These tests drive the usage scan through real files: they write rollout logs into temporary
 * folders, then compare the counts or the per-conversation answer. The first two tables exercise
 * the line rules and the id rule on their own, without a scan. The UsageScan tests share one
 * fixture whose cache lives across the scans of a test, so UsageScanStats::counted shows which
 * answers came from memory. The last test takes the same route through the assistant_skill_usage
 * command.
 */
#include "assistant/skill_usage.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/test_env.h"
#include "kit/testing/testing.h"

namespace assistant {
namespace {

// The two ids differ in letter case and also in their last digit, b against C, so they remain two
// conversations even where case is ignored.
constexpr const char* kId1 = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kId2 = "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C";

// Missing parent folders are made and an existing file is overwritten. The temporary stream closes
// at the end of its statement, so the text is in the file before the caller scans it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The time stamp has dashes of its own, so an id can't be found by splitting at the first dash; it
// is the last 36 characters before ".jsonl".
std::string rollout_name(const std::string& id) { return "rollout-2024-05-01T10-00-00-" + id + ".jsonl"; }

SkillCounts counts_of(std::string_view line) {
  kit::testing::TempDir dir;
  write(dir / "f.jsonl", std::string(line) + "\n");
  return count_rollout_file(dir / "f.jsonl");
}

TEST(SkillUsage, PathTable) {
  const std::string exec = R"({"type":"event_msg","payload":{"type":"exec_command_begin","command":["cat","/h/codex/skills/weekly/SKILL.md"]}})";
  // This is JSON inside a JSON string, so the raw line holds four backslashes for each separator.
  // The path matcher sees the line undecoded and has to take the whole run as one separator.
  const std::string escaped =
      R"({"type":"response_item","payload":{"type":"function_call","arguments":"{\"cmd\":\"type C:\\\\codex\\\\skills\\\\weekly\\\\SKILL.md\"}"}})";
  struct Case {
    const char* what;
    std::string line;
    SkillCounts counts;
  } cases[] = {
      {"an exec_command event", exec, {{"weekly", 1}}},
      {"a user message",
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"read /h/skills/weekly/SKILL.md"}]}})",
       {}},
      {"an assistant message",
       R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"/h/skills/weekly/SKILL.md"}]}})",
       {{"weekly", 1}}},
      {"reasoning", R"({"type":"response_item","payload":{"type":"reasoning","text":"/h/skills/weekly/SKILL.md"}})", {}},
      {"a tool call, doubled backslashes", escaped, {{"weekly", 1}}},
      {"an exec_command event, escaped backslashes",
       R"({"type":"event_msg","payload":{"type":"exec_command_end","out":"type C:\\codex\\skills\\weekly\\SKILL.md"}})",
       {{"weekly", 1}}},
      {"a slug beginning with a dot",
       R"({"type":"event_msg","payload":{"type":"exec_command_end","out":"/h/skills/.hidden/SKILL.md"}})", {}},
      {"no skills folder before the slug",
       R"({"type":"event_msg","payload":{"type":"exec_command_end","out":"/h/tools/weekly/SKILL.md"}})", {}},
      {"two paths in one line",
       R"({"type":"event_msg","payload":{"type":"item_completed","out":"skills/a_b/SKILL.md skills/c.d/SKILL.md skills/a_b/SKILL.md"}})",
       {{"a_b", 2}, {"c.d", 1}}},
      {"an event of another kind", R"({"type":"event_msg","payload":{"type":"token_count","x":"skills/w/SKILL.md"}})", {}},
      {"a line of another type", R"({"type":"turn_context","payload":{"x":"skills/w/SKILL.md"}})", {}},
      {"a line that does not parse", R"({"type":"event_msg","payload":{"type":"exec_command_begin","x":"skills/w/SKILL.md")", {}},
      {"a structured mention, deep inside",
       R"({"type":"response_item","payload":{"content":[{"a":[{"type":"skill","name":"周报 "}]},{"type":"skill","name":"周报 "},{"type":"skill","name":3}]}})",
       {{"周报 ", 2}}},
      {"a mention with spaces is not looked at", R"({"type": "skill", "name": "x"})", {}},
  };
  // The row's description is printed on a mismatch, since the loop's line number is the same for
  // every row.
  for (const auto& c : cases) EXPECT_EQ(counts_of(c.line), c.counts) << c.what;
}

TEST(SkillUsage, UuidRule) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
  } cases[] = {
      {"rollout-2024-05-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"rollout-0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C.jsonl", "0199A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C"},
      {"rollout-2024-05-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g.jsonl", std::nullopt},  // not hex
      {"rollout-2024-05-01T10-00-00-0199a1b2c-3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", std::nullopt},  // dash moved
      {"rollout-0199a1b2-c3d4-7e5f-8a9b.jsonl", std::nullopt},                                   // too short
      {"rollout-plain.jsonl", std::nullopt},
  };
  // No such files exist here: the id must come from the text of the path alone.
  for (const auto& c : cases) EXPECT_EQ(rollout_thread_id(c.name), c.id) << c.name;
}

// googletest builds a new fixture for each test, so every test starts with an empty cache. `home`
// must stay declared before `sessions`, which is initialised from it.
class UsageScan : public ::testing::Test {
 protected:
  kit::testing::TempDir home;
  fs::path sessions = home / "sessions";
  UsageCache cache;
  // The same folder and id give the same path, so a second call replaces the first file; use
  // another folder to give one conversation two files.
  fs::path put(const fs::path& folder, const std::string& id, const std::string& body) {
    fs::path p = sessions / folder / rollout_name(id);
    write(p, body);
    return p;
  }
  // Each result ends in a newline, so several can be joined into one log body with a line per use.
  static std::string uses(const std::string& slug) {
    return R"({"type":"event_msg","payload":{"type":"exec_command_begin","command":"cat /h/skills/)" + slug +
           R"(/SKILL.md"}})" "\n";
  }
};

// Nothing was put, so the folder is absent; that gives an empty answer, not an error.
TEST_F(UsageScan, NoSessionsFolder) { EXPECT_TRUE(scan_skill_usage(cache, sessions, {"weekly"}).empty()); }

TEST_F(UsageScan, AnswerPerConversation) {
  put("2024/05/01", kId1, uses("weekly") + uses("alpha") + uses("unlisted"));
  // The same conversation again in a second file: its slugs must merge with those above, and
  // "weekly", used in both, may appear once.
  put("2024/05/02", kId1, uses("beta") + uses("weekly"));
  put("2024/05/02", kId2, R"({"type":"response_item","payload":{"type":"skill","name":"weekly"}})" "\n");
  write(sessions / "2024" / "notes.jsonl", uses("weekly"));                      // not a rollout name
  write(sessions / "2024" / "rollout-no-uuid.jsonl", uses("weekly"));            // no id
  put("a/b/c/d/e", kId2, uses("deep5"));                                          // five levels: walked
  put("a/b/c/d/e/f", kId2, uses("deep6"));                                        // six: not walked
  fs::create_symlink(sessions / "2024", sessions / "linked");                     // links are not followed
  // "deep6" is requested on purpose, so its absence below comes from the depth limit and not from
  // the filter. "unlisted" is the reverse case: used but not requested.
  SkillUsage got = scan_skill_usage(cache, sessions, {"weekly", "alpha", "beta", "deep5", "deep6", "never"});
  ASSERT_EQ(got.size(), 2u);
  // Either file order may come first; each list has no repeats and holds exactly these.
  std::vector<std::string> one = got[kId1];
  std::sort(one.begin(), one.end());
  EXPECT_EQ(one, (std::vector<std::string>{"alpha", "beta", "weekly"}));
  std::vector<std::string> two = got[kId2];
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{"deep5", "weekly"}));
  // A conversation that used none of the requested slugs gets no key at all, not an empty list.
  EXPECT_TRUE(scan_skill_usage(cache, sessions, {"never"}).empty());
  EXPECT_EQ(skill_usage_json(scan_skill_usage(cache, sessions, {"deep5"})), kit::Json({{kId2, {"deep5"}}}));
}

TEST_F(UsageScan, RepeatScanRereadsOnlyChangedFiles) {
  fs::path changed = put("2024/05/01", kId1, uses("alpha"));
  put("2024/05/02", kId2, uses("beta"));
  UsageScanStats stats;
  // The answer is empty for this slug, yet both files are read and their counts cached.
  scan_skill_usage(cache, sessions, {"never"}, &stats);
  EXPECT_EQ(stats.files, 2u);
  EXPECT_EQ(stats.counted, 2u);
  // Asking for other slugs is served from the cache: the counts cover every name.
  SkillUsage again = scan_skill_usage(cache, sessions, {"alpha", "beta"}, &stats);
  // The same stats object held 2 before, so this also requires the scan to start its numbers
  // afresh.
  EXPECT_EQ(stats.counted, 0u);
  EXPECT_EQ(again, (SkillUsage{{kId1, {"alpha"}}, {kId2, {"beta"}}}));
  {
    // Appending changes the size, so the file counts as changed even if the clock hasn't visibly
    // moved.
    std::ofstream(changed, std::ios::app) << uses("gamma");
  }
  SkillUsage after = scan_skill_usage(cache, sessions, {"alpha", "beta", "gamma"}, &stats);
  EXPECT_EQ(stats.counted, 1u);
  EXPECT_EQ(after[kId1], (std::vector<std::string>{"alpha", "gamma"}));
}

TEST_F(UsageScan, DeletedFileLeavesTheCache) {
  fs::path gone = put("2024/05/01", kId1, uses("alpha"));
  put("2024/05/02", kId2, uses("alpha"));
  UsageScanStats stats;
  EXPECT_EQ(scan_skill_usage(cache, sessions, {"alpha"}, &stats).size(), 2u);
  fs::remove(gone);
  EXPECT_EQ(scan_skill_usage(cache, sessions, {"alpha"}, &stats), (SkillUsage{{kId2, {"alpha"}}}));
  EXPECT_EQ(stats.counted, 0u);
  // Put back with the same size and time: had its entry stayed, it would count as current.
  write(gone, uses("alpha"));
  scan_skill_usage(cache, sessions, {"alpha"}, &stats);
  EXPECT_EQ(stats.counted, 1u);
}

TEST_F(UsageScan, ScansAtTheSameTimeReadEachFileOnce) {
  for (int i = 0; i < 20; ++i) {
    // Ten zeros and a number from 10 to 29 fill the last group's twelve digits, giving twenty
    // distinct valid ids.
    const std::string id = "0199a1b2-c3d4-7e5f-8a9b-" + std::string(10, '0') + std::to_string(10 + i);
    put("2024", id, uses("alpha") + uses("beta"));
  }
  std::vector<std::thread> threads;
  // Both vectors get their full size before the threads start, so each thread writes only its own
  // element and nothing is reallocated under it.
  std::vector<SkillUsage> answers(4);
  std::vector<UsageScanStats> stats(4);
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { answers[t] = scan_skill_usage(cache, sessions, {"alpha"}, &stats[t]); });
  for (auto& t : threads) t.join();
  std::size_t counted = 0;
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(answers[t].size(), 20u);
    EXPECT_EQ(answers[t], answers[0]);
    counted += stats[t].counted;
  }
  // The whole scan holds the cache: whichever ran first read all twenty, the others none.
  EXPECT_EQ(counted, 20u);
}

TEST_F(UsageScan, LongLinesAcrossTheReadBuffer) {
  // A line of 100 KB spans many reads; the path sits at its end.
  std::string line = R"({"type":"event_msg","payload":{"type":"exec_command_end","out":")" + std::string(100'000, 'x') +
                     R"( /h/skills/weekly/SKILL.md"}})";
  // The first line checks that unparsable text doesn't end the count, the second that a last line
  // without a newline is still counted.
  put("x", kId1, "not json\n" + line);  // no final newline
  EXPECT_EQ(scan_skill_usage(cache, sessions, {"weekly"}), (SkillUsage{{kId1, {"weekly"}}}));
}

TEST(SkillUsageCommand, ScansTheAgentHome) {
  testing::TestEnv app;
  write(app.data_dir() / "codex" / "sessions" / "2024" / rollout_name(kId1),
        R"({"type":"event_msg","payload":{"type":"exec_command_begin","command":"cat skills/weekly/SKILL.md"}})" "\n");
  auto r = app.call("assistant_skill_usage", {{"slugs", {"weekly", "other"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kit::Json::parse(r->text), kit::Json({{kId1, {"weekly"}}}));
  // A bare string in place of the array must fail the command.
  auto bad = app.call("assistant_skill_usage", {{"slugs", "weekly"}});
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace assistant
