// Content search over session logs: the Part's cases, and the cached search against a plain
// reading of the same trees as they grow, are rewritten and shrink.
#include "workspace/search.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <fstream>
#include <map>
#include <set>
#include <random>

#include <gtest/gtest.h>

#include "kit/text.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::Commands;
using testing::set_mtime;
using testing::write;

// Builds one log record and its newline, with a content part for each text. dump() escapes line
// breaks inside a text, so a record stays on one physical line whatever the texts hold. The
// defaults give a record that takes part in the search; changing item or type gives one that may
// not.
std::string line(const std::string& thread, const std::vector<std::string>& texts, const std::string& item = "AgentMessage",
                 const std::string& type = "item_completed") {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& t : texts) content.push_back({{"type", "Text"}, {"text", t}});
  nlohmann::json doc = {{"timestamp", "2026-01-01T00:00:00Z"},
                        {"type", "event_msg"},
                        {"payload", {{"type", type}, {"thread_id", thread}, {"item", {{"type", item}, {"id", "i"}, {"content", content}}}}}};
  return doc.dump() + "\n";
}

struct Search : ::testing::Test {
  kit::testing::TempDir dir{"virelo-search"};
  fs::path sessions = dir / "sessions";
  SearchCache cache;
  // In seconds. Each log() call takes the next value, so the newest-first order never depends on
  // how fast the test runs, and a rewrite of equal size still shows a new modification time.
  int next_time = 1'700'000'000;

  // Writes a log whose modification time is later than every one written before.
  fs::path log(const std::string& rel, const std::string& text) {
    fs::path p = sessions / rel;
    write(p, text);
    set_mtime(p, next_time++);
    return p;
  }
  // Goes through the fixture's one cache, so a second find in a test may be answered from what the
  // first one left there.
  std::vector<SearchHit> find(std::string_view q, std::size_t limit = 30) { return search_sessions(sessions, q, limit, cache); }
};

TEST_F(Search, NormalisingAndLowerCasing) {
  // The escapes are an ideographic space, a no-break space, a line separator and a next-line
  // control: white space outside ASCII has to collapse as well.
  EXPECT_EQ(normalize_search_text(" \t a\u3000\u00a0 b\n\u2028c \u0085"), "a b c");
  EXPECT_EQ(normalize_search_text("   "), "");
  EXPECT_EQ(lowercase_chars("ÄBC Straße İ Σ"), "äbc straße i σ");
  EXPECT_EQ(kit::utf8_length(lowercase_chars("İ")), 1u);  // a longer mapping keeps its first character
}

TEST_F(Search, QueriesFindTheSameMessagesHoweverSpelt) {
  log("2026/01/01/a.jsonl", line("t1", {"The Quick  brown fox"}) + line("t2", {"Äpfel und Birnen"}, "UserMessage"));
  // A query that normalises to nothing ends the search before a file is opened, which the empty
  // cache below confirms.
  EXPECT_EQ(find("   "), std::vector<SearchHit>{});
  EXPECT_EQ(cache.files(), 0u);  // nothing read
  auto plain = find("quick brown");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(find("  QUICK   Brown "), plain);
  EXPECT_EQ(plain[0].snippet, "The Quick brown fox");
  // Positions refer to the normalised text: "The " is 4 characters and "quick brown" is 11,
  // although the log has two spaces before "brown".
  EXPECT_EQ(plain[0].start, 4u);
  EXPECT_EQ(plain[0].len, 11u);
  auto umlaut = find("äpfel");
  ASSERT_EQ(umlaut.size(), 1u);
  EXPECT_EQ(umlaut[0].role, "user");
  EXPECT_EQ(find("ÄPFEL"), umlaut);
}

TEST_F(Search, SnippetsAroundTheMatch) {
  // Filler of n letters cycling from a to g, with the word written over it at `at`, so the length
  // stays n. No letter of XYZQW occurs in the filler, which leaves exactly one match.
  auto text = [](std::size_t n, std::size_t at, std::string_view word) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 7));
    s.replace(at, word.size(), word);
    return s;
  };
  // The window is 24 characters before the match and 64 after it. At 24 nothing is cut in front;
  // at 25 one character goes and an ellipsis takes its place, so start is 24 + 1 = 25. With n =
  // 1000 and a match at 100 the window runs from 76 to 169, which is 93 characters. With n = 120
  // it would pass the end, so no closing ellipsis follows.
  struct Case {
    std::size_t n, at;
    std::string snippet;
    std::size_t start;
  } cases[] = {
      {50, 10, text(50, 10, "XYZQW"), 10},
      {200, 24, text(200, 24, "XYZQW").substr(0, 24 + 5 + 64) + "…", 24},
      {200, 25, "…" + text(200, 25, "XYZQW").substr(1, 24 + 5 + 64) + "…", 25},
      {1000, 100, "…" + text(1000, 100, "XYZQW").substr(76, 93) + "…", 25},
      {120, 100, "…" + text(120, 100, "XYZQW").substr(76), 25},
  };
  for (const auto& c : cases) {
    fs::remove_all(sessions);
    log("a.jsonl", line("t", {text(c.n, c.at, "XYZQW")}));
    auto hits = find("xyzqw");
    ASSERT_EQ(hits.size(), 1u) << c.n << " " << c.at;
    EXPECT_EQ(hits[0].snippet, c.snippet) << c.n << " " << c.at;
    EXPECT_EQ(hits[0].start, c.start) << c.n << " " << c.at;
    EXPECT_EQ(hits[0].len, 5u);
  }
  // Positions count characters, not bytes.
  fs::remove_all(sessions);
  // The match is at character 40, so the window opens at 16 and start is 24 plus the ellipsis.
  // Each of these characters takes three bytes, so counting bytes would put the match at 120.
  log("a.jsonl", line("t", {"你好世界，这是一段很长的中文句子，用来检查字符位置是否按字符计算而不是字节，找到目标词在这里"}));
  auto hits = find("目标词");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].snippet, "…，用来检查字符位置是否按字符计算而不是字节，找到目标词在这里");
  EXPECT_EQ(hits[0].start, 25u);
}

TEST_F(Search, OneHitPerConversationNewestFirst) {
  // Written first and therefore read second: t1 gets its role and snippet from new.jsonl, and the
  // match here only raises its count to 3.
  log("old.jsonl", line("t1", {"needle in the old file"}) + line("t2", {"another needle"}));
  log("new.jsonl", line("t1", {"first needle"}, "UserMessage") + line("t1", {"second needle"}) + line("t3", {"no match"}));
  auto hits = find("needle");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (SearchHit{"t1", "user", "first needle", 6, 6, 3}));
  EXPECT_EQ(hits[1], (SearchHit{"t2", "assistant", "another needle", 8, 6, 1}));
  // With the list full, lines of the current file still count up existing hits.
  auto one = find("needle", 1);
  ASSERT_EQ(one.size(), 1u);
  // Both t1 lines of new.jsonl count, but old.jsonl is not read once the list is full, so the
  // total is 2 and not 3.
  EXPECT_EQ(one[0].hits, 2u);
}

TEST_F(Search, LinesThatTakeNoPart) {
  // Besides the wrong item and event types, the records cover a blank text, a thread id that is a
  // number, and content parts that are no object or have no string text. The last line contains
  // the expected marker words without being JSON, so finding those words is not enough to take
  // part.
  std::string text = line("t1", {"first part ends", "second begins"}) + line("t2", {"target"}, "Reasoning") +
                     line("t3", {"target"}, "AgentMessage", "item_started") + line("t4", {"   "}) +
                     R"({"payload":{"type":"item_completed","thread_id":5,"item":{"type":"AgentMessage","content":[{"text":"target"}]}}})" "\n" +
                     R"({"payload":{"type":"item_completed","thread_id":"t6","item":{"type":"AgentMessage","content":[7,{"text":8},{"text":"tar"},{"text":"get"}]}}})" "\r\n" +
                     "not json \"item_completed\" \"AgentMessage\" target\n";
  log("a.jsonl", text);
  auto across = find("ends second");
  ASSERT_EQ(across.size(), 1u);
  EXPECT_EQ(across[0].snippet, "first part ends second begins");
  auto hits = find("target");
  EXPECT_EQ(hits, std::vector<SearchHit>{});
  // Parts are joined with a space, so "tar" and "get" match this query and not "target" above.
  auto parts = find("tar get");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].thread_id, "t6");
}

TEST_F(Search, WhichFilesAreRead) {
  // Folder d is level 4 below sessions and is still listed; e would be level 5.
  log("a/b/c/d/deep.jsonl", line("level4", {"word"}));
  log("a/b/c/d/e/deeper.jsonl", line("level5", {"word"}));
  log("x.json", line("other", {"word"}));
  // Reading a file ends at its first line that is not UTF-8: the message before it counts, the one
  // after it does not.
  log("bad.jsonl", line("before", {"word"}) + "\xff\xfe not utf-8\n" + line("after", {"word"}));
  fs::create_directories(dir / "elsewhere");
  write(dir / "elsewhere" / "linked.jsonl", line("linked", {"word"}));
  fs::create_directory_symlink(dir / "elsewhere", sessions / "link");
  // The name passes the *.jsonl test, but a plain blocking open for reading would wait for a
  // writer and hang the test.
  ASSERT_EQ(::mkfifo((sessions / "pipe.jsonl").c_str(), 0600), 0);  // nobody ever writes it
  std::set<std::string> threads;
  for (const auto& h : find("word")) threads.insert(h.thread_id);
  EXPECT_EQ(threads, (std::set<std::string>{"level4", "before"}));
}

TEST_F(Search, TheCommandCutsTheQueryAndClampsTheLimit) {
  std::string text;
  for (int i = 0; i < 120; ++i) text += line("t" + std::to_string(i), {"common word"});
  // The query sent below is these 100 characters plus 50 more. Uncut it would match nothing, since
  // " y" follows the run in the text; cut to kQueryChars it matches with len 100.
  std::string hundred(100, 'q');
  text += line("long", {"x " + hundred + " y"});
  write(dir / "codex" / "sessions" / "2026" / "a.jsonl", text);
  // Declared before env and commands so that it is destroyed after them; env holds only a raw
  // pointer to it.
  kit::Runtime runtime(1, 2);
  auto env = make_workspace_env(dir.path());
  env->runtime = &runtime;
  Commands commands(env);
  EXPECT_EQ(commands.value("assistant_search_content", {{"query", "common"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(commands.value("assistant_search_content", {{"query", "common"}, {"limit", 500}}).size(), 100u);
  EXPECT_EQ(commands.value("assistant_search_content", {{"query", "common"}}).size(), 30u);
  EXPECT_EQ(commands.value("assistant_search_content", {{"query", "common"}, {"limit", nullptr}}).size(), 30u);
  auto answer = commands.call("assistant_search_content", {{"query", hundred + std::string(50, 'z')}});
  ASSERT_TRUE(answer);
  auto cut = nlohmann::ordered_json::parse(answer->text);  // keys in the answer's order
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["len"], 100);
  // Comparing the dumped text also checks the order of the keys and that there are no others.
  EXPECT_EQ(cut[0].dump(), nlohmann::ordered_json({{"thread_id", "long"},
                                                   {"role", "assistant"},
                                                   {"snippet", "x " + hundred + " y"},
                                                   {"start", 2},
                                                   {"len", 100},
                                                   {"hits", 1}})
                               .dump());
  // A negative limit is refused, whereas 0 is raised to 1. A missing query is refused too.
  EXPECT_FALSE(commands.call("assistant_search_content", {{"query", "x"}, {"limit", -1}}));
  EXPECT_FALSE(commands.call("assistant_search_content", {{"limit", 3}}));
}

// A log as the pinned agent wrote it for one turn with a tool call (testdata/agent-rollout.jsonl).
TEST_F(Search, FindsTheAgentsOwnLog) {
  fs::create_directories(sessions / "2026" / "12" / "27");
  fs::copy_file(fs::path(WORKSPACE_TESTDATA) / "agent-rollout.jsonl", sessions / "2026" / "12" / "27" / "rollout.jsonl");
  auto answer = find("AGENT-tool-ran");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].thread_id, "01a2b83c-3cf0-70e3-91d4-81bc613ae8c0");
  EXPECT_EQ(answer[0].role, "user");  // the user's message named it first
  EXPECT_EQ(answer[0].hits, 2u);
  auto output = find("original token count");
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].role, "assistant");
  EXPECT_EQ(output[0].snippet, "…cess exited with code 0 Original token count: 4 Output: agent-tool-ran");
}

// ---- the cache against a plain reading

// The search as the algorithm reads: every file from its start, line by line, matching
// character by character.
std::vector<SearchHit> plain_search(const fs::path& folder, std::string_view query, std::size_t limit) {
  // Decodes UTF-8 to code points. The mask keeps the payload bits of the lead byte: for two bytes
  // 0xFF >> 3 is 0x1F, so C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. A sequence length of 0 still
  // advances one byte, so the loop ends on malformed input.
  auto chars = [](std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t n = kit::utf8_sequence(s, i);
      std::uint32_t cp = static_cast<unsigned char>(s[i]);
      if (n > 1) cp &= 0xFF >> (n + 1);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      out.push_back(cp);
      i += n ? n : 1;
    }
    return out;
  };
  // Maps one code point to one code point, so an index found in the lowered text is valid in the
  // normalised text too.
  auto lower = [](std::u32string s) {
    for (auto& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    return s;
  };
  auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
      if (c < 0x80) out.push_back(static_cast<char>(c));
      else if (c < 0x800) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      else if (c < 0x10000)
        out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      else
        out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
  };
  // Normalising, listing files and parsing lines are shared with the search under test. The
  // comparison therefore checks matching, snippets, counting and caching; those helpers need their
  // own tests.
  std::u32string q = lower(chars(normalize_search_text(query)));
  std::vector<SearchHit> hits;
  if (q.empty()) return hits;
  std::vector<SessionFile> files;
  collect_session_files(folder, 0, files);
  std::stable_sort(files.begin(), files.end(), [](const SessionFile& a, const SessionFile& b) { return a.mtime_ns > b.mtime_ns; });
  std::map<std::string, std::size_t> seen;
  for (const auto& f : files) {
    if (hits.size() >= limit) break;
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(f.path, std::ios::binary);
    std::string l;
    // getline also yields a last line without a newline, so a record still being written reaches
    // the parser here, and the cached search has to agree with that.
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // Gives up the rest of the file, unlike a line that merely takes no part.
      if (!kit::valid_utf8(l)) break;
      auto m = parse_session_line(l);
      if (!m) continue;
      std::u32string n = chars(m->normal), low = lower(n);
      auto i = low.find(q);
      if (i == std::u32string::npos) continue;
      // `seen` maps a thread to its index in hits. It is looked up before the limit is tested, so
      // known threads keep counting when the list is full.
      if (auto s = seen.find(m->thread_id); s != seen.end()) {
        ++hits[s->second].hits;
        continue;
      }
      // Goes on to the next line instead of stopping, because later lines of this file may still
      // belong to threads already listed.
      if (hits.size() >= limit) continue;
      // c and e bound the window, clipped to the text. For i = 100, a query of 5 and 1000
      // characters they are 76 and 169, and start is 24 + 1 for the ellipsis.
      std::size_t c = i < 24 ? 0 : i - 24, e = std::min(n.size(), i + q.size() + 64);
      SearchHit h{m->thread_id, m->user ? "user" : "assistant", "", i - c + (i > 24 ? 1 : 0), q.size(), 1};
      h.snippet = (i > 24 ? "…" : "") + utf8(n.substr(c, e - c)) + (i + q.size() + 64 < n.size() ? "…" : "");
      seen.emplace(m->thread_id, hits.size());
      hits.push_back(std::move(h));
    }
  }
  return hits;
}

TEST_F(Search, TheCacheAnswersAsAPlainReadingDoes) {
  // The fixed seed lets the same build repeat a failure; the step and the query are in the
  // message.
  std::mt19937 rng(20261227);
  const std::vector<std::string> words = {"alpha", "Beta", "ГАММА", "delta", "Ärger", "网页", "报告", "epsilon", "zeta", "ÉTÉ"};
  auto sentence = [&] {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + (rng() % 5 == 0 ? "  \n" : " ");
    return s;
  };
  auto some_lines = [&](int n) {
    // Twelve thread ids over eight files make conversations span files, so counts have to add up
    // across them.
    std::string s;
    for (int i = 0; i < n; ++i) {
      std::string thread = "t" + std::to_string(rng() % 12);
      switch (rng() % 6) {
        case 0: s += R"({"type":"response_item","payload":{"type":"message","text":"alpha"}})" "\n"; break;
        case 1: s += line(thread, {sentence(), sentence()}, "UserMessage"); break;
        default: s += line(thread, {sentence()}); break;
      }
    }
    return s;
  };
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) files.push_back(log("2026/0" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".jsonl", some_lines(20)));
  const std::vector<std::string> queries = {"alpha", "beta delta", "гамма", "ärger", "网页 报告", "zeta alpha", "été", "a"};
  for (int step = 0; step < 60; ++step) {
    fs::path& f = files[rng() % files.size()];
    std::string now = kit::read_file(f).value_or("");
    // Appending after a cut or half-written line joins the new text to that fragment, so a reader
    // that resumes must go back to the start of the unfinished line. After the broken bytes the
    // rest of the file stays unread until a rewrite or a cut removes them.
    switch (rng() % 6) {
      case 0: now = some_lines(10); break;                                 // rewritten
      case 1: now = now.substr(0, now.size() / 2); break;                  // truncated, maybe mid-line
      case 2: now += "\xc3\x28 broken\n" + some_lines(3); break;           // a line that is not UTF-8
      case 3: now += line("t1", {"half"}).substr(0, 30); break;            // a line still being written
      default: now += some_lines(1 + static_cast<int>(rng() % 5)); break;  // appended
    }
    write(f, now);
    // Has to follow the write, which sets a modification time of its own. The changed file becomes
    // the newest, so the order of the files shifts as well.
    set_mtime(f, next_time++);
    // With at most twelve threads a limit of 30 never fills, so every file is brought up to date
    // in each step; 1 and 3 exercise the early stop.
    for (const auto& q : queries)
      for (std::size_t limit : {1u, 3u, 30u}) ASSERT_EQ(find(q, limit), plain_search(sessions, q, limit)) << "step " << step << " " << q;
  }
  EXPECT_GT(cache.files(), 0u);
}

TEST_F(Search, TheCacheKeepsToItsBudget) {
  SearchCache small(64 * 1024);
  std::string big;
  // Each text has 105 characters, so one file holds 31,500 characters of message text, far beyond
  // the tiny budget below. Its 300 threads alone fill a list of 100.
  for (int i = 0; i < 300; ++i) big += line("t" + std::to_string(i), {std::string(100, 'x') + " word"});
  for (int i = 0; i < 5; ++i) log("f" + std::to_string(i) + ".jsonl", big);
  EXPECT_EQ(search_sessions(sessions, "word", 100, small).size(), 100u);
  EXPECT_LE(small.bytes(), 64u * 1024);
  SearchCache tiny(1024);  // no file fits: every search reads them afresh
  EXPECT_EQ(search_sessions(sessions, "word", 100, tiny), search_sessions(sessions, "word", 100, small));
  EXPECT_EQ(tiny.files(), 0u);
}

}  // namespace
}  // namespace workspace
