// The artifact version store, through its functions and through the five commands.
#include "workspace/versions.h"

#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kit/json.h"
#include "workspace/test_support.h"

namespace workspace {
namespace {

using testing::Commands;
using testing::ScopedEnv;
using testing::set_mtime;
using testing::slurp;
using testing::write;

// Stored copies in a folder (everything but the index).
std::set<std::string> copies(const fs::path& folder) {
  // A folder that does not exist gives an empty set, because the error code turns the iterator
  // into the end iterator. A leftover ".restore-" file would be listed too.
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename() != "index.json") out.insert(e.path().filename().string());
  return out;
}

std::string result_of(const SnapshotOutcome& o) { return outcome_text(o); }

// Gives each test a fresh store and one file path; neither exists on disk until a test writes the
// file and takes a snapshot. `dir` is declared first because the members after it build their
// paths from it.
struct Store : ::testing::Test {
  kit::testing::TempDir dir{"virelo-versions-test"};
  VersionStore store{dir / "versions"};
  fs::path file = dir / "work" / "a.txt";
  fs::path folder() { return store_folder(store.root(), file.string()); }
};

// Follows one file through a first save, a repeat without change, a touch, and then enough saves
// to push the oldest versions out.
TEST_F(Store, SnapshotsKeepFiveAndSkipUnchangedFiles) {
  write(file, "0123456789");
  // A fixed time makes the saved or unchanged decision independent of the clock.
  set_mtime(file, 1'700'000'000);
  auto first = record_version(store, file, "task", 1000);
  ASSERT_EQ(result_of(first), "saved");
  auto v = std::get<Saved>(first).version;
  EXPECT_EQ(v.at, 1000u);
  EXPECT_EQ(v.size, 10u);
  // 1,700,000,000 seconds times 1000, with no nanoseconds to add.
  EXPECT_EQ(v.mtime, 1'700'000'000'000u);
  EXPECT_TRUE(v.id.starts_with("1000-")) << v.id;
  // Four digits of time, a dash and six hex digits: 4 + 1 + 6 = 11.
  EXPECT_EQ(v.id.size(), 11u);
  EXPECT_EQ(copies(folder()), std::set<std::string>{v.id + ".txt"});
  EXPECT_EQ(slurp(folder() / (v.id + ".txt")), "0123456789");
  auto index = kit::parse_json(slurp(folder() / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)["path"], file.string());
  EXPECT_EQ((*index)["versions"].size(), 1u);
  EXPECT_FALSE(slurp(folder() / "index.json").ends_with("\n"));

  // Just the recording time differs, and that plays no part in the comparison.
  EXPECT_EQ(result_of(record_version(store, file, "task", 2000)), "unchanged");
  set_mtime(file, 1'700'000'001);  // touched: same size, new time
  EXPECT_EQ(result_of(record_version(store, file, "task", 3000)), "saved");

  // Five more saves at times 3002 to 3006. The texts are all nine bytes long, so it is the
  // modification time that tells them apart.
  for (int i = 2; i <= 6; ++i) {
    write(file, "version " + std::to_string(i));
    set_mtime(file, 1'700'000'000 + 10 * i);
    ASSERT_EQ(result_of(record_version(store, file, "task", 3000 + i)), "saved");
  }
  Index after = load_index(folder());
  // Seven saves in all, at 1000, 3000 and 3002 to 3006; the first two have been dropped.
  ASSERT_EQ(after.versions.size(), 5u);
  EXPECT_EQ(after.versions.front().at, 3006u);
  EXPECT_EQ(after.versions.back().at, 3002u);
  std::set<std::string> expected;
  for (const auto& kept : after.versions) expected.insert(kept.id + ".txt");
  EXPECT_EQ(copies(folder()), expected);  // the two oldest copies are gone
}

// Checks which paths record_version takes, on both sides of the size limit and through a link.
TEST_F(Store, WhatIsNotARegularFileOrTooBig) {
  fs::create_directories(dir / "a folder");
  write(dir / "target.md", "target text");
  fs::create_symlink(dir / "target.md", dir / "link.md");
  write(dir / "limit.bin", "");
  // Setting the length avoids writing 50 MiB from the test. This file sits exactly on the limit
  // and must be kept; the next one is a byte over.
  fs::resize_file(dir / "limit.bin", kMaxVersionedBytes);
  write(dir / "over.bin", "");
  fs::resize_file(dir / "over.bin", kMaxVersionedBytes + 1);
  struct Case {
    fs::path path;
    std::string result;
  } cases[] = {
      {dir / "a folder", "missing"},
      {dir / "nothing here", "missing"},
      {dir / "link.md", "saved"},
      {dir / "limit.bin", "saved"},
      {dir / "over.bin", "too_big"},
  };
  // The same time serves all cases, since each path has a folder of its own.
  for (const auto& c : cases) EXPECT_EQ(result_of(record_version(store, c.path, "", 1)), c.result) << c.path;
  // The folder comes from the link's own path, while the stored copy holds the text of the file it
  // points to.
  auto link_folder = store_folder(store.root(), (dir / "link.md").string());
  Index index = load_index(link_folder);
  ASSERT_EQ(index.versions.size(), 1u);
  EXPECT_EQ(slurp(version_file_path(link_folder, dir / "link.md", index.versions[0].id)), "target text");
}

// Runs each name through suffix, snapshot and extraction, so the stored name and the extracted
// name are checked against the same split.
TEST_F(Store, SuffixesAndExtractedNames) {
  // The expected names contain a local time, so the zone is fixed here and does not depend on the
  // machine.
  ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    std::string name, suffix, extracted;
  } cases[] = {
      {"report.docx", ".docx", "report（05-17 14.03 的版本）.docx"},
      {"Makefile", "", "Makefile（05-17 14.03 的版本）"},
      {"archive.tar.gz", ".gz", "archive.tar（05-17 14.03 的版本）.gz"},
      {"notes.", ".", "notes（05-17 14.03 的版本）."},
      {".bashrc", "", ".bashrc（05-17 14.03 的版本）"},
  };
  // 1,715,969,000 seconds is 18:03:20 UTC; summer time in this zone is four hours behind, which
  // gives 14.03 in the names.
  const std::uint64_t at = 1'715'969'000'000;  // 14:03 on 17 May 2024 in that zone
  for (const auto& c : cases) {
    fs::path p = dir / "x" / c.name;
    EXPECT_EQ(extension_suffix(p), c.suffix) << c.name;
    write(p, "content of " + c.name);
    auto saved = record_version(store, p, "", at);
    ASSERT_EQ(result_of(saved), "saved");
    auto out = extract_version(store, p, std::get<Saved>(saved).version.id, dir / "out");
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(*out, dir / "out" / c.extracted);
    EXPECT_EQ(slurp(*out), "content of " + c.name);
    // Extracting again replaces the copy (through a sibling: no stray file stays).
    write(*out, "changed by the user");
    ASSERT_TRUE(extract_version(store, p, std::get<Saved>(saved).version.id, dir / "out"));
    EXPECT_EQ(slurp(*out), "content of " + c.name);
  }
  // Five names were extracted twice each. A sixth entry would be a sibling left behind or a second
  // copy under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 5);
  // Makefile does have an index by now, so this message comes from the search for the id.
  EXPECT_EQ(extract_version(store, dir / "x" / "Makefile", "1-abcdef", dir / "out").error().message(), "这一版已经不在了");
}

// The hardest case for restoring: the index is full, so recording the current content pushes out
// the very version that was asked for.
TEST_F(Store, RestoringTheOldestOfFive) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) {
    write(file, "content " + std::to_string(i));
    set_mtime(file, 1'700'000'000 + i);
    ids.push_back(std::get<Saved>(record_version(store, file, "v" + std::to_string(i), 1000 + i)).version.id);
  }
  write(file, "changed since");
  // A new time and size make the current content count as changed; as "unchanged" it would get no
  // entry of its own.
  set_mtime(file, 1'700'000'100);
  ASSERT_TRUE(restore_version(store, file, ids.front()));
  EXPECT_EQ(slurp(file), "content 1");
  Index index = load_index(folder());
  ASSERT_EQ(index.versions.size(), 5u);
  EXPECT_EQ(index.versions[0].label, "恢复前");
  // The content that was overwritten can still be reached through the newest entry.
  EXPECT_EQ(slurp(version_file_path(folder(), file, index.versions[0].id)), "changed since");
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < 5; ++i) rest.push_back(index.versions[i].label);
  // Newest first, and v1 is gone: its content survived the trimming in the temporary copy and is
  // now in the file.
  EXPECT_EQ(rest, (std::vector<std::string>{"v5", "v4", "v3", "v2"}));
  // A successful restore removes its temporary copy.
  for (const auto& name : copies(folder())) EXPECT_FALSE(name.starts_with(".restore-")) << name;

  // An id no longer kept changes nothing.
  std::string before = slurp(folder() / "index.json");
  // The search for the id fails before a copy is made or a snapshot taken, so both the file and
  // the index stay as they were.
  EXPECT_EQ(restore_version(store, file, ids.front()).error().message(), "这一版已经不在了");
  EXPECT_EQ(slurp(file), "content 1");
  EXPECT_EQ(slurp(folder() / "index.json"), before);
}

// Makes the last step of a restore fail and checks that the error leads to the content that was
// kept.
TEST_F(Store, AFailedWriteBackKeepsTheRestoredCopy) {
  write(file, "the only copy");
  auto id = std::get<Saved>(record_version(store, file, "", 1)).version.id;
  fs::remove(file);
  // A folder counts as missing for record_version, which is not an error, so the restore goes on
  // as far as the write-back and fails there.
  fs::create_directories(file);  // the write-back cannot replace a folder
  auto restored = restore_version(store, file, id);
  ASSERT_FALSE(restored);
  const auto& chain = restored.error().messages();
  // Two added contexts and the system's own text, outermost first.
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "写回 " + file.string());
  ASSERT_TRUE(chain[1].starts_with("这一版的副本留在 ")) << chain[1];
  // The kept path is what follows the fixed words, so the test finds the file just as a reader of
  // the message would.
  fs::path kept = chain[1].substr(std::string("这一版的副本留在 ").size());
  EXPECT_EQ(kept.parent_path(), folder());
  EXPECT_TRUE(kept.filename().string().starts_with(".restore-"));
  // ".restore-" has 9 characters, followed by 16 hex digits from 8 random bytes.
  EXPECT_EQ(kept.filename().string().size(), 9u + 16u);
  EXPECT_EQ(slurp(kept), "the only copy");
}

// Each case is a whole index file and the number of versions load_index should give for it.
TEST_F(Store, IndexesThatBreakTheRulesReadAsEmpty) {
  fs::create_directories(folder());
  // The one valid entry, used both to show that an extra top-level key is accepted and that a
  // missing "path" empties the whole index.
  const std::string good_version = R"({"id": "1-abcdef", "at": 1, "size": 2, "mtime": 3, "label": "x"})";
  struct Case {
    std::string text;
    std::size_t versions;
  } cases[] = {
      {R"({"path": "p", "versions": [)" + good_version + "]}", 1},
      {R"({"path": "p", "versions": [)" + good_version + R"(], "extra": true})", 1},
      {R"({"path": "p", "versions": [{"id": "1-abcdef", "at": 1, "size": 2, "mtime": 3}]})", 0},
      {R"({"versions": [)" + good_version + "]}", 0},
      {R"({"path": "p", "path": "q", "versions": []})", 0},
      {R"({"path": "p", "versions": [{"id": "1-abcdef", "at": -1, "size": 2, "mtime": 3, "label": ""}]})", 0},
      {R"({"path": "p", "versions": [{"id": "1-abcdef", "at": 1.5, "size": 2, "mtime": 3, "label": ""}]})", 0},
      {"not json", 0},
  };
  for (const auto& c : cases) {
    write(folder() / "index.json", c.text);
    // Zero stands for a refused index, because load_index reports no error of its own.
    EXPECT_EQ(load_index(folder()).versions.size(), c.versions) << c.text;
  }
}

// Without the folder's lock the later of two snapshots would drop the other's entry and
// leave its copy behind.
TEST_F(Store, SnapshotsAtOnceLoseNoVersion) {
  // Equal path text gives the same folder and so the same lock, which is what makes the two
  // threads wait for each other.
  fs::path other = dir / "work" / "a.txt";  // the same file, reached by two callers
  for (int round = 0; round < 40; ++round) {
    write(file, "round " + std::to_string(round));
    // Each round gets a new time, so the first snapshot of a round has something to save.
    set_mtime(file, 1'700'000'000 + round);
    SnapshotOutcome a, b;
    // Each thread writes its own outcome, and both are joined before the outcomes are read.
    std::thread ta([&] { a = record_version(store, file, "a", 10'000 + round); });
    std::thread tb([&] { b = record_version(store, other, "b", 10'000 + round); });
    ta.join();
    tb.join();
    std::set<std::string> outcomes{result_of(a), result_of(b)};
    // Whichever thread comes second loads the index the first one wrote and finds its own size and
    // time there. Two saves would shrink the set to one element and fail.
    EXPECT_EQ(outcomes, (std::set<std::string>{"saved", "unchanged"})) << round;
  }
  Index index = load_index(folder());
  std::set<std::string> expected;
  for (const auto& v : index.versions) expected.insert(v.id + ".txt");
  // After 40 rounds of trimming, the files on disk are exactly those the index names; a lost entry
  // would show up as an extra file.
  EXPECT_EQ(copies(folder()), expected);
}

// Covers the runtime folder first, with a new, a loosened, a linked and a blocked name, and then
// the fallback under TMPDIR.
TEST(VersionsTempDir, APrivateFolderOrNone) {
  kit::testing::TempDir dir{"virelo-runtime"};
  {
    // The variable names an existing folder, so the fixed name without a uid is used.
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    auto made = versions_temp_dir();
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, dir / "virelo-versions");
    struct stat st {};
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::permissions(*made, fs::perms::all);  // loosened by someone: tightened again
    ASSERT_TRUE(versions_temp_dir());
    ASSERT_EQ(::lstat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove(*made);
    fs::create_directories(dir / "elsewhere");
    // The link leads to a real folder of the same user, so what gets it refused is being a link.
    fs::create_directory_symlink(dir / "elsewhere", *made);
    EXPECT_FALSE(versions_temp_dir());
    fs::remove(*made);
    // mkdir reports that the name exists, and the check for a folder then turns the plain file
    // down.
    write(*made, "a file");
    EXPECT_FALSE(versions_temp_dir());
  }
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmp("TMPDIR", dir.path().string());
  auto made = versions_temp_dir();
  ASSERT_TRUE(made);
  // Without a runtime folder, the name under TMPDIR carries the uid.
  EXPECT_EQ(*made, dir / ("virelo-versions-" + std::to_string(::getuid())));
}

// ---- the commands

struct VersionCommands : ::testing::Test {
  // The order of these members matters: `env` stores the address of `runtime` and its callback
  // writes to `opened`, so both are declared before it, and `commands` needs a finished `env`.
  kit::testing::TempDir dir{"virelo-versions-cmd"};
  kit::Runtime runtime{2, 2};
  std::vector<std::pair<std::string, bool>> opened;
  std::shared_ptr<WorkspaceEnv> env = [this] {
    auto e = make_workspace_env(dir / "data");
    e->runtime = &runtime;
    e->versions_temp = dir / "tmp" / "virelo-versions";
    // Stands in for the desktop: it notes what would be opened and reports success.
    e->open_path = [this](std::string_view p, bool reveal) -> kit::Status {
      opened.emplace_back(std::string(p), reveal);
      return {};
    };
    return e;
  }();
  Commands commands{env};
  ScopedEnv home{"HOME", (dir / "home").string()};
};

// Walks one document through all five commands, so each answer feeds the next: the id from the
// version list is extracted, opened and restored.
TEST_F(VersionCommands, SnapshotVersionsExtractOpenRestore) {
  write(dir / "home" / "doc.md", "first");
  fs::create_directories(dir / "home" / "sub");
  kit::Json answer = commands.value("artifact_snapshot", {{"paths", {"~/doc.md", "~/gone.md", "~/sub"}}, {"label", "定时任务「周报」运行前"}});
  EXPECT_EQ(answer, kit::Json::parse(R"([{"path": "~/doc.md", "result": "saved"}, {"path": "~/gone.md", "result": "missing"},
                                          {"path": "~/sub", "result": "missing"}])"));
  // The home spelled out shares the folder of "~/"; a relative spelling has its own.
  fs::path full = dir / "home" / "doc.md";
  // Size and time match the snapshot taken as "~/doc.md", so nothing new is stored.
  EXPECT_EQ(commands.value("artifact_snapshot", {{"paths", {full.string()}}, {"label", ""}}).at(0)["result"], "unchanged");
  ASSERT_EQ(::chdir((dir / "home").c_str()), 0);
  // "doc.md" reaches the same file from this directory, but its text hashes to another folder,
  // whose index is still empty.
  EXPECT_EQ(commands.value("artifact_snapshot", {{"paths", {"doc.md"}}, {"label", ""}}).at(0)["result"], "saved");

  kit::Json versions = commands.value("artifact_versions", {{"paths", {"~/doc.md", "~/doc.md", "~/never.md", full.string()}}});
  // Four paths were asked for. The repeated one shares a key and the one without versions is left
  // out, which leaves "~/doc.md" and the full path.
  ASSERT_EQ(versions.size(), 2u) << versions.dump();
  ASSERT_EQ(versions["~/doc.md"].size(), 1u);
  kit::Json v = versions["~/doc.md"][0];
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Compared as sets, so the order in which the parsed object lists its keys does not matter.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"id", "at", "size", "mtime", "label"}));
  EXPECT_EQ(v["label"], "定时任务「周报」运行前");
  // "first" is five bytes long.
  EXPECT_EQ(v["size"], 5);
  std::string id = v["id"];

  kit::Json copy = commands.value("artifact_version_path", {{"path", "~/doc.md"}, {"id", id}});
  ASSERT_TRUE(copy.is_string());
  EXPECT_EQ(fs::path(copy.get<std::string>()).parent_path(), dir / "tmp" / "virelo-versions");
  EXPECT_EQ(slurp(copy.get<std::string>()), "first");
  EXPECT_EQ(commands.value("artifact_open_version", {{"path", "~/doc.md"}, {"id", id}}), nullptr);
  ASSERT_EQ(opened.size(), 1u);
  // Opening extracts the version again under the same name, so it passes on the path the earlier
  // command returned.
  EXPECT_EQ(opened[0], std::make_pair(copy.get<std::string>(), false));

  write(full, "second text");
  set_mtime(full, 1'800'000'000);
  EXPECT_EQ(commands.value("artifact_restore", {{"path", "~/doc.md"}, {"id", id}}), nullptr);
  EXPECT_EQ(slurp(full), "first");
  // Entry 0 is the newest: the snapshot of "second text" taken just before the restore.
  EXPECT_EQ(commands.value("artifact_versions", {{"paths", {"~/doc.md"}}})["~/doc.md"][0]["label"], "恢复前");
  EXPECT_EQ(commands.error("artifact_restore", {{"path", "~/doc.md"}, {"id", "0-000000"}}), "这一版已经不在了");
  EXPECT_EQ(commands.error("artifact_version_path", {{"path", "~/doc.md"}}),
            "invalid args `id` for command `artifact_version_path`: command artifact_version_path missing required key id");
}

// One path fails inside the store and the other before it, and the command still answers for both.
TEST_F(VersionCommands, AFailedSnapshotIsAnErrorResultOfItsPath) {
  // A plain file at this place makes create_directories fail for anything below it.
  write(dir / "data" / "artifacts", "a file where the store's folder belongs");
  write(dir / "home" / "a.txt", "a");
  kit::Json answer = commands.value("artifact_snapshot", {{"paths", {"~/a.txt", "~/none.txt"}}, {"label", ""}});
  ASSERT_EQ(answer.size(), 2u);
  // The expected folder is hashed from the spelled-out home path, not from "~/a.txt".
  fs::path folder = store_folder(dir / "data" / "artifacts" / "versions", (dir / "home" / "a.txt").string());
  EXPECT_EQ(answer[0]["result"], "error: create " + folder.string() + ": Not a directory") << answer.dump();
  // The missing file is noticed by stat before the store is touched, so the blocked folder does
  // not matter for it.
  EXPECT_EQ(answer[1]["result"], "missing");
}

// Damages an index by hand and follows it through listing and the next snapshot.
TEST_F(VersionCommands, AnIndexLackingALabelHidesThePath) {
  write(dir / "home" / "a.txt", "a");
  commands.value("artifact_snapshot", {{"paths", {"~/a.txt"}}, {"label", "x"}});
  fs::path folder = store_folder(dir / "data" / "artifacts" / "versions", (dir / "home" / "a.txt").string());
  kit::Json index = kit::Json::parse(slurp(folder / "index.json"));
  index["versions"][0].erase("label");
  write(folder / "index.json", index.dump());
  // load_index gives an empty index for the damaged file, and a path without versions is left out
  // of the answer.
  EXPECT_EQ(commands.value("artifact_versions", {{"paths", {"~/a.txt"}}}), kit::Json::object());
  set_mtime(dir / "home" / "a.txt", 1'900'000'000);
  EXPECT_EQ(commands.value("artifact_snapshot", {{"paths", {"~/a.txt"}}, {"label", "y"}}).at(0)["result"], "saved");
  // The new snapshot started from an empty index, so the file now lists that one version.
  EXPECT_EQ(commands.value("artifact_versions", {{"paths", {"~/a.txt"}}})["~/a.txt"].size(), 1u);
}

}  // namespace
}  // namespace workspace
