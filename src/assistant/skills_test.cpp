/*
 * Checks the skill functions and the commands built on them against real files in temporary
 * folders, then checks how avatar pictures are normalized. Each skill is a folder whose name is
 * its slug, holding SKILL.md and a virelo.json record. The helpers write such folders, and
 * `answer` turns a command's reply or refusal into one JSON value to compare. Table loops often
 * reuse one folder name, so each round depends on its files being overwritten or removed. The
 * picture tests build their input in memory: full images for scaling, bare headers where the
 * dimensions or the format alone must decide.
 */
#include "assistant/skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image.h>
#include <stb_image_write.h>

#include "assistant/test_env.h"
#include "kit/fs.h"
#include "kit/testing/testing.h"
#include "picture/crafted_pictures.h"

namespace assistant {
namespace {

using testing::TestEnv;

// Parent folders are made first, so a test can name a deep path directly. Binary mode keeps "\r\n"
// as given. The stream is a temporary that closes at the end of the statement, so the next line of
// a test already sees the whole file.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A failed read gives a marker text instead of an exception, so the comparison in the test fails
// and prints it.
std::string read(const fs::path& p) {
  auto text = kit::read_file(p);
  return text ? *text : std::string("<unreadable>");
}

// A skill folder with the given metadata text and an instructions file.
fs::path make_skill(const fs::path& skills, const std::string& slug, const std::string& meta,
                    const std::string& md = "---\nname: x\n---\nbody\n") {
  // Writing to an existing slug replaces both files, which lets table loops call this repeatedly
  // with the same name.
  write(skills / slug / "SKILL.md", md);
  write(skills / slug / "virelo.json", meta);
  return skills / slug;
}

// Folds both outcomes into one value: a refusal becomes {"error": text}, a success the parsed
// reply. A command that replies with nothing therefore compares equal to Json(nullptr).
kit::Json answer(const app::CommandResult& r) {
  if (!r) return kit::Json{{"error", r.error()}};
  return kit::Json::parse(r->text);
}

// ---- slugs, names, triggers ----

TEST(MakeSlug, Table) {
  // A run of characters outside ASCII letters and digits becomes one dash, and dashes at either
  // end are dropped. "A中B" gives "a-b" although 中 is three bytes in UTF-8, and a title with no
  // usable character gives the empty slug.
  struct Case {
    const char* title;
    const char* slug;
  } cases[] = {
      {"Weekly Report, Done Right! 2024 Edition", "weekly-report-done-right-2024-edition"},
      {"写周报", ""},
      {"Weekly Report!!!", "weekly-report"},
      {"  ...Lead Writer  ", "lead-writer"},
      {"周报 Writer", "writer"},
      {"A中B", "a-b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(make_slug(c.title), c.slug) << c.title;
}

TEST(SetSkillMdName, Table) {
  // The new name goes directly below the opening "---", and an old name line is dropped even when
  // indented. A line after the closing "---" is body text and stays. Output has plain "\n" endings
  // and a final newline, so "# Hi\ntext" gains one.
  struct Case {
    const char* what;
    const char* before;
    const char* after;
  } cases[] = {
      {"no name line", "---\ntitle: t\n---\nbody\n", "---\nname: 周报\ntitle: t\n---\nbody\n"},
      {"indented name line", "---\n  name: old\ntitle: t\n---\n", "---\nname: 周报\ntitle: t\n---\n"},
      {"no front matter", "# Hi\ntext", "---\nname: 周报\n---\n# Hi\ntext\n"},
      {"empty file", "", "---\nname: 周报\n---\n"},
      {"name after the closing line", "---\ntitle: t\n---\nname: keep\n", "---\nname: 周报\ntitle: t\n---\nname: keep\n"},
      {"carriage returns", "---\r\nname: a\r\n---\r\nbody\r\n", "---\nname: 周报\n---\nbody\n"},
  };
  kit::testing::TempDir dir;
  for (const auto& c : cases) {
    write(dir / "SKILL.md", c.before);
    ASSERT_TRUE(set_skill_md_name(dir.path(), "周报")) << c.what;
    EXPECT_EQ(read(dir / "SKILL.md"), c.after) << c.what;
  }
  // Without a SKILL.md to read, the call fails and does not create one from nothing.
  auto missing = set_skill_md_name(dir / "nowhere", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读 SKILL.md");
}

TEST(TriggerStrings, TrimsAndSkips) {
  // Elements that are not texts (3, null, the nested array) are skipped, not converted. Texts are
  // trimmed first, so "   " counts as empty and is dropped while "总结\n" survives as "总结".
  auto triggers = trigger_strings(kit::Json::parse(R"([" 写周报 ", 3, "", "   ", null, "总结\n", ["nested"]])"));
  EXPECT_EQ(triggers, (std::vector<std::string>{"写周报", "总结"}));
  // A bare text is not treated as a list of one. This function then gives an empty list, whereas
  // loading a record with such triggers fails.
  EXPECT_TRUE(trigger_strings(kit::Json("写周报")).empty());
}

// ---- records ----

TEST(SkillRecord, ReadingTable) {
  // Missing and unknown keys are tolerated, but a known key with the wrong type refuses the whole
  // record, as does a repeated key. One bad trigger among good ones is enough, unlike in
  // trigger_strings, which skips it.
  struct Case {
    const char* what;
    const char* meta;
    bool loads;
  } cases[] = {
      {"only a title", R"({"title":"周报"})", true},
      {"unknown keys", R"({"name":"n","colour":"blue"})", true},
      {"avatar null", R"({"avatar":null})", true},
      {"a repeated key", R"({"title":"a","title":"b"})", false},
      {"triggers as a text", R"({"triggers":"写周报"})", false},
      {"a trigger that is no text", R"({"triggers":["a",1]})", false},
      {"avatar a number", R"({"avatar":3})", false},
      {"submitted a text", R"({"submitted":"yes"})", false},
      {"negative avatar_mtime", R"({"avatar_mtime":-1})", false},
      {"an array", R"([])", false},
      {"not JSON", "title: x", false},
  };
  kit::testing::TempDir dir;
  for (const auto& c : cases) {
    fs::path skill = make_skill(dir.path(), "s", c.meta);
    EXPECT_EQ(load_skill(skill).has_value(), c.loads) << c.what;
  }
  // The record disagrees with the disk on purpose. load_skill takes slug and path from the folder,
  // and since there is no avatar.png it resets avatar and avatar_mtime to their defaults.
  // parse_skill below makes none of these replacements.
  fs::path skill = make_skill(dir.path(), "weekly", R"({"title":"周报","slug":"old","path":"/elsewhere","avatar":"/x.png","avatar_mtime":5})");
  auto loaded = load_skill(skill);
  ASSERT_TRUE(loaded);
  PersonalSkill expected;
  expected.title = "周报";
  expected.slug = "weekly";
  expected.path = skill.string();
  EXPECT_EQ(*loaded, expected);
  // The stored record keeps what the last writer held.
  auto stored = parse_skill(skill);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->slug, "old");
  EXPECT_EQ(stored->avatar, std::optional<std::string>("/x.png"));
}

TEST(SkillRecord, MetaFileRoundTripsInFieldOrder) {
  kit::testing::TempDir dir;
  PersonalSkill s;
  s.slug = "weekly";
  s.title = "写周报";
  s.triggers = {"周报", "总结"};
  s.origin = "imported";
  s.avatar_mtime = 42;
  s.submitted = true;
  // write_skill_meta does not create the skill folder; the write into "missing" at the end of this
  // test fails for that reason.
  fs::create_directories(dir / "weekly");
  ASSERT_TRUE(write_skill_meta(dir / "weekly", s));
  std::string text = read(dir / "weekly" / "virelo.json");
  // The start, the end and one inner pair pin the field order and the two-space indent. They also
  // show that empty values are written out, as "" or null, and not left out.
  EXPECT_TRUE(text.starts_with("{\n  \"slug\": \"weekly\",\n  \"title\": \"写周报\",\n  \"name\": \"\",")) << text;
  EXPECT_TRUE(text.ends_with("\"submitted\": true\n}")) << text;
  EXPECT_NE(text.find("\"avatar\": null,\n  \"origin\""), std::string::npos) << text;
  // The temporary file must be gone after a successful write.
  EXPECT_FALSE(fs::exists(dir / "weekly" / "virelo.tmp"));
  auto back = skill_from_json_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // serialize_skill gives the same fields in the same order, but compact, without line breaks or
  // spaces.
  EXPECT_TRUE(serialize_skill(s).starts_with(R"({"slug":"weekly","title":"写周报","name":"","look")")) << serialize_skill(s);

  // The byte 0xFF occurs in no valid UTF-8 text, so this title cannot be stored as JSON. The
  // refusal must come back as an error value, not as an exception.
  PersonalSkill bad;
  bad.title = "\xff";
  auto refused = write_skill_meta(dir / "weekly", bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("UTF-8"), std::string::npos) << refused.error().message();
  auto nowhere = write_skill_meta(dir / "missing", s);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "写 virelo.json");
}

TEST(SkillRecord, AvatarFromTheFolder) {
  kit::testing::TempDir dir;
  fs::path with = make_skill(dir.path(), "with", "{}");
  write(with / "avatar.png", "png");
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time. 1,700,000,000 s and 123,456,789 ns must come back as 1,700,000,000,123 ms, with the rest
  // of the nanoseconds cut off.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (with / "avatar.png").c_str(), times, 0), 0);
  // A folder named avatar.png is not a picture. It must not count as one, and the stale values in
  // the record must not show through either.
  fs::path as_dir = make_skill(dir.path(), "as-dir", R"({"avatar":"/stale.png","avatar_mtime":9})");
  fs::create_directories(as_dir / "avatar.png");
  auto a = load_skill(with);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->avatar, std::optional<std::string>((with / "avatar.png").string()));
  EXPECT_EQ(a->avatar_mtime, 1'700'000'000'123u);
  auto b = load_skill(as_dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->avatar, std::nullopt);
  EXPECT_EQ(b->avatar_mtime, 0u);
}

TEST(SkillFolders, NewFoldersNeverShareAName) {
  kit::testing::TempDir dir;
  // Neither "codex" nor "skills" exists yet, so the first create_skill_dir call also has to make
  // the parents.
  const fs::path skills = dir / "codex" / "skills";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto made = create_skill_dir(skills, "personal-20240501101010");
    ASSERT_TRUE(made) << made.error().chain();
    names.push_back(made->filename().string());
  }
  // The first folder gets the plain name and later ones a counter starting at 2, so asking again
  // for a taken name succeeds with a new folder.
  EXPECT_EQ(names, (std::vector<std::string>{"personal-20240501101010", "personal-20240501101010-2",
                                             "personal-20240501101010-3"}));
  // A name that would lead out of the skills folder is refused, not cleaned up into a usable one.
  EXPECT_FALSE(create_skill_dir(skills, "../escape"));
  ASSERT_TRUE(remove_skill_dir(skills / names[0]));
  EXPECT_FALSE(fs::exists(skills / names[0]));
}

// ---- commands ----

class SkillCommands : public ::testing::Test {
 protected:
  // `app` must be declared before `skills`, whose initializer reads the data directory from it.
  // Each test gets its own fixture object and so starts without a skills folder.
  TestEnv app;
  fs::path skills = skills_dir(app.data_dir());
};

TEST_F(SkillCommands, ListWithoutFolderIsEmpty) {
  EXPECT_EQ(answer(app.call("assistant_skill_list")), kit::Json::array());
  // Listing must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(skills));
}

TEST_F(SkillCommands, ListOrderNewestFirstEmptyLast) {
  // The folder names are in a different order from the dates, so listing order alone cannot pass.
  // A missing `created` and an empty one are treated alike. "e-may1-later" is one second after
  // "b-may1" and must come before it.
  make_skill(skills, "a-empty", R"({"title":"a"})");
  make_skill(skills, "b-may1", R"({"created":"2024-05-01T10:00:00+08:00"})");
  make_skill(skills, "c-may2", R"({"created":"2024-05-02T09:00:00+08:00"})");
  make_skill(skills, "d-empty", R"({"created":""})");
  make_skill(skills, "e-may1-later", R"({"created":"2024-05-01T10:00:01+08:00"})");
  // Not skills: no instructions, instructions that are a folder, a plain file, a bad record.
  write(skills / "no-md" / "virelo.json", "{}");
  fs::create_directories(skills / "md-dir" / "SKILL.md");
  write(skills / "md-dir" / "virelo.json", "{}");
  write(skills / "loose.txt", "x");
  make_skill(skills, "bad", R"({"triggers":"x"})");
  kit::Json list = answer(app.call("assistant_skill_list"));
  ASSERT_TRUE(list.is_array()) << list;
  std::vector<std::string> slugs;
  for (const auto& s : list) slugs.push_back(s["slug"]);
  ASSERT_EQ(slugs.size(), 5u) << list;
  EXPECT_EQ(std::vector<std::string>(slugs.begin(), slugs.begin() + 3),
            (std::vector<std::string>{"c-may2", "e-may1-later", "b-may1"}));
  // The two empty ones come last, in listing order (either way round).
  EXPECT_TRUE((slugs[3] == "a-empty" && slugs[4] == "d-empty") || (slugs[3] == "d-empty" && slugs[4] == "a-empty"));
  EXPECT_EQ(list[0]["path"], (skills / "c-may2").string());
  std::vector<std::string> keys;
  // ordered_json keeps members in the order of the text, so this checks the order in the reply
  // itself. The record of c-may2 holds just `created`, which shows that fields absent on disk are
  // still sent.
  const auto ordered = nlohmann::ordered_json::parse(app.call("assistant_skill_list")->text);
  for (const auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "title", "name", "look", "summary", "triggers", "source_thread",
                                            "created", "path", "avatar", "origin", "from_user", "remote_id",
                                            "skill_sha256", "avatar_sha256", "meta_sha256", "avatar_mtime", "updated",
                                            "share_code", "share_expires", "submitted"}));
}

TEST_F(SkillCommands, BadSlugsRefusedBeforeAnyRead) {
  // Joined to the skills path, "" would mean the skills folder itself, and "/etc" would replace
  // the path altogether. No skill exists here, so a slug that got past the check would produce a
  // different error from the one expected below.
  const char* bad[] = {"", ".hidden", "..", "a/b", "a\\b", "/etc"};
  for (const char* slug : bad) {
    EXPECT_EQ(answer(app.call("assistant_skill_read_md", {{"slug", slug}})), kit::Json({{"error", "名字不对"}})) << slug;
    EXPECT_EQ(answer(app.call("assistant_skill_delete", {{"slug", slug}})), kit::Json({{"error", "名字不对"}})) << slug;
    EXPECT_EQ(answer(app.call("assistant_skill_rename", {{"slug", slug}, {"name", "x"}})),
              kit::Json({{"error", "名字不对"}}))
        << slug;
  }
}

TEST_F(SkillCommands, ReadMd) {
  // Reading needs just SKILL.md: this folder has no virelo.json, yet its instructions come back as
  // they are.
  write(skills / "loose" / "SKILL.md", "---\nname: loose\n---\n周报\n");
  EXPECT_EQ(answer(app.call("assistant_skill_read_md", {{"slug", "loose"}})), kit::Json("---\nname: loose\n---\n周报\n"));
  EXPECT_EQ(answer(app.call("assistant_skill_read_md", {{"slug", "missing"}})), kit::Json({{"error", "读 SKILL.md"}}));
}

// Permission checks pass for root, so the denied read runs in a child dropped to nobody.
TEST_F(SkillCommands, ReadMdDenied) {
  make_skill(skills, "shut", "{}");
  // Opens each folder from the skill up to and including the test's temporary directory. With 0711
  // others can pass through but not list, so the refusal must come from SKILL.md and not from a
  // folder above it.
  for (fs::path p = skills / "shut"; p != app.dir.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms(0711));
  // 0600 is enough to shut out nobody when root owns the file. Without root the reading user may
  // be the owner, so then every permission bit goes.
  fs::permissions(skills / "shut" / "SKILL.md", fs::perms(0600));
  if (::geteuid() != 0) fs::permissions(skills / "shut" / "SKILL.md", fs::perms::none);
  // The child hands back its result as text, either "read" or the error message, because values
  // set in it would not reach this process.
  auto child = kit::testing::output_as_nobody([&] {
    auto text = skill_read_md(skills, "shut");
    return text ? std::string("read") : text.error().message();
  });
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.output, "读 SKILL.md");
}

TEST_F(SkillCommands, OriginGuardsOfDeleteAndRename) {
  struct Case {
    const char* origin;
    const char* delete_error;  // null: allowed
    const char* rename_error;
  } cases[] = {
      {"system", "推荐专家由后台管理，这里删不掉", "推荐专家的名字由后台管理"},
      {"imported", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"something-else", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string meta = kit::Json({{"origin", c.origin}, {"name", "旧名"}}).dump();
    // The folder is written anew each round. Rename is tried before delete, since an allowed
    // delete leaves nothing to rename.
    make_skill(skills, "s", meta);
    kit::Json renamed = answer(app.call("assistant_skill_rename", {{"slug", "s"}, {"name", "新名"}}));
    if (c.rename_error) {
      EXPECT_EQ(renamed, kit::Json({{"error", c.rename_error}})) << c.origin;
      // A refused rename must also leave the stored name as it was.
      EXPECT_EQ(parse_skill(skills / "s")->name, "旧名") << c.origin;
    } else {
      EXPECT_EQ(renamed["name"], "新名") << c.origin << renamed;
    }
    kit::Json deleted = answer(app.call("assistant_skill_delete", {{"slug", "s"}}));
    if (c.delete_error) {
      EXPECT_EQ(deleted, kit::Json({{"error", c.delete_error}})) << c.origin;
      EXPECT_TRUE(fs::exists(skills / "s")) << c.origin;
    } else {
      EXPECT_EQ(deleted, kit::Json(nullptr)) << c.origin;
      EXPECT_FALSE(fs::exists(skills / "s")) << c.origin;
    }
    // The system skill survives its refused delete and is removed here for the next round. For the
    // other cases the folder is already gone, which remove_all accepts.
    fs::remove_all(skills / "s");
  }
}

TEST(SkillOrigins, WhatEachOriginAllows) {
  // Submit and resubmit are separate rights: an imported skill may not be submitted but may be
  // resubmitted.
  struct Case {
    SkillOrigin origin;
    bool del, rename, share, submit, resubmit;
  } cases[] = {
      {SkillOrigin::System, false, false, false, false, false},
      {SkillOrigin::Imported, true, true, true, false, true},
      {SkillOrigin::Own, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allows(c.origin, SkillAction::Delete), c.del);
    EXPECT_EQ(origin_allows(c.origin, SkillAction::Rename), c.rename);
    EXPECT_EQ(origin_allows(c.origin, SkillAction::ShareCode), c.share);
    EXPECT_EQ(origin_allows(c.origin, SkillAction::Submit), c.submit);
    EXPECT_EQ(origin_allows(c.origin, SkillAction::Resubmit), c.resubmit);
  }
  // Text that matches no known origin counts as the user's own, so a different capital letter
  // moves a skill from the most restricted group to the least restricted one.
  PersonalSkill s;
  s.origin = "imported";
  EXPECT_EQ(skill_origin(s), SkillOrigin::Imported);
  s.origin = "System";  // exact text only
  EXPECT_EQ(skill_origin(s), SkillOrigin::Own);
}

TEST_F(SkillCommands, DeleteNeedsALoadableSkill) {
  write(skills / "no-md" / "virelo.json", "{}");
  fs::create_directories(skills / "md-dir" / "SKILL.md");
  write(skills / "md-dir" / "virelo.json", "{}");
  // A missing record is not the issue here: two of these have a valid virelo.json but no SKILL.md
  // file, and the third has no folder. They share one message, and the refused folder stays.
  for (const char* slug : {"no-md", "md-dir", "missing"}) {
    EXPECT_EQ(answer(app.call("assistant_skill_delete", {{"slug", slug}})), kit::Json({{"error", "只能删除自己提炼的技能"}}))
        << slug;
  }
  EXPECT_TRUE(fs::exists(skills / "no-md"));
}

TEST_F(SkillCommands, RenameNames) {
  const std::string md = "---\nname: weekly\n---\n写周报\n";
  make_skill(skills, "weekly", R"({"title":"周报","name":"旧"})", md);
  // The limit is counted in characters after trimming, not in bytes: the twelve-character name
  // takes 36 bytes and passes, the thirteenth character refuses it. U+3000, the ideographic space,
  // is trimmed like a blank, so that name ends up empty and is refused.
  struct Case {
    std::string name;
    const char* stored;  // null: refused
  } cases[] = {
      {"  周报助手  ", "周报助手"},
      {"一二三四五六七八九十一二", "一二三四五六七八九十一二"},
      {"一二三四五六七八九十一二三", nullptr},
      {" \u3000\t ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    kit::Json got = answer(app.call("assistant_skill_rename", {{"slug", "weekly"}, {"name", c.name}}));
    if (c.stored) {
      EXPECT_EQ(got["name"], c.stored) << got;
      // Rename touches the display name alone; slug and title come back unchanged.
      EXPECT_EQ(got["slug"], "weekly");
      EXPECT_EQ(got["title"], "周报");
      EXPECT_EQ(parse_skill(skills / "weekly")->name, c.stored);
    } else {
      EXPECT_EQ(got, kit::Json({{"error", "名字要 1～12 个字"}})) << c.name;
    }
  }
  // The instructions keep the folder name the agent knows the skill by.
  EXPECT_EQ(read(skills / "weekly" / "SKILL.md"), md);
  EXPECT_FALSE(fs::exists(skills / "weekly" / "virelo.tmp"));
  EXPECT_EQ(answer(app.call("assistant_skill_rename", {{"slug", "missing"}, {"name", "x"}})),
            kit::Json({{"error", "没有这个技能"}}));
}

// ---- pictures ----

struct Rgb {
  // One byte per channel, in the order the pixel buffers below use.
  unsigned char r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// A picture in four equal bands, across (vertical stripes) or down (horizontal stripes).
std::vector<unsigned char> bands(int w, int h, bool across) {
  const Rgb colours[] = {kRed, kGreen, kBlue, kWhite};
  // The cast comes first so that the whole product is computed in std::size_t, not in int.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer division picks the band. With w = 1024, x = 255 gives 1020 / 1024 = 0 and x = 256
      // gives 1; since x < w the index never exceeds 3.
      const Rgb c = colours[across ? x * 4 / w : y * 4 / h];
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  return px;
}

// The writer may deliver its output in several pieces, so each is added to the string passed as
// `ctx`. The size is given because the data can contain zero bytes.
void append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// `px` must hold w * h * 3 bytes in tightly packed rows. PNG keeps the colours exactly, while JPEG
// at quality 90 may shift them.
std::string encode(int w, int h, const std::vector<unsigned char>& px, bool jpeg) {
  std::string out;
  if (jpeg) stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 90);
  else stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

// Only the header of a PNG: the signature and an IHDR chunk with the given size (CRC not
// checked by the header reader).
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // Writes the most significant byte first: 30000 is 0x7530 and becomes 00 00 75 30.
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  // The announced length covers width, height and the five bytes below: 4 + 4 + 5 = 13. Those five
  // are given with an explicit length because a plain literal would end at its first zero byte.
  // The last be32 fills the place of the CRC.
  be32(13);
  out += "IHDR";
  be32(w);
  be32(h);
  out += std::string("\x08\x02\x00\x00\x00", 5);
  be32(0);
  return out;
}

TEST(NormalizeAvatar, SmallPicturesAndNonPicturesUnchanged) {
  // Equal bytes show that nothing was encoded again. The JPEG is not square and still stays as it
  // is, 256 x 256 is already the size larger pictures are reduced to, and the plain text is passed
  // through without an error.
  const std::string jpeg = encode(200, 100, bands(200, 100, true), true);
  const std::string square = encode(256, 256, bands(256, 256, true), false);
  const std::string text = "no picture at all";
  for (const std::string* in : {&jpeg, &square, &text}) {
    auto out = normalize_avatar(*in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *in);
  }
}

TEST(NormalizeAvatar, LargePictureCutFromTheMiddle) {
  // In the second case 512 x 1024 becomes 256 x 512, and rows 128 to 383 remain: green, then blue.
  // In the third, 1000 x 700 loses columns at both sides but no rows, so red is still at the top
  // and white at the bottom.
  struct Case {
    int w, h;
    bool across;
    Rgb first_half, second_half;  // left/right for stripes across, top/bottom for stripes down
  } cases[] = {
      // 1024 × 512 halves to 512 × 256; the middle 256 columns are the green and blue bands.
      {1024, 512, true, kGreen, kBlue},
      {512, 1024, false, kGreen, kBlue},
      {1000, 700, false, kRed, kWhite},  // wide, stripes down: every band stays, from top to bottom
  };
  for (const auto& c : cases) {
    const std::string in = encode(c.w, c.h, bands(c.w, c.h, c.across), false);
    auto out = normalize_avatar(in);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->starts_with("\x89PNG")) << c.w << "x" << c.h;
    int w = 0, h = 0, n = 0;
    // The final 3 asks for RGB whatever the file holds, so the index arithmetic below can count on
    // three bytes per pixel. The buffer belongs to the caller until stbi_image_free.
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(out->data()),
                                              static_cast<int>(out->size()), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    // Samples across the bands on the middle line of the other axis. Positions 10 and 245 lie well
    // inside the outer bands, away from the edges where scaling mixes colours.
    auto at = [&](int along) {
      const int x = c.across ? along : 128, y = c.across ? 128 : along;
      const unsigned char* p = px + (y * 256 + x) * 3;
      return Rgb{p[0], p[1], p[2]};
    };
    // Allows for rounding in the scaling. The bytes are promoted to int before subtraction, so a
    // difference can be negative and std::abs sees it correctly.
    auto near = [](Rgb a, Rgb b) { return std::abs(a.r - b.r) < 8 && std::abs(a.g - b.g) < 8 && std::abs(a.b - b.b) < 8; };
    EXPECT_TRUE(near(at(10), c.first_half)) << c.w << "x" << c.h;
    EXPECT_TRUE(near(at(245), c.second_half)) << c.w << "x" << c.h;
    stbi_image_free(px);
  }
}

// The start of a JPEG: start of image, one APP0 segment, then a frame header with the size.
std::string jpeg_header(std::uint16_t w, std::uint16_t h) {
  // The explicit length keeps the zero bytes. The frame header announces 0x11 = 17 bytes: two for
  // the length itself, one for \x08, four for the size and the ten appended last.
  std::string out("\xFF\xD8\xFF\xE0\x00\x04JF\xFF\xC0\x00\x11\x08", 13);
  // JPEG stores the height before the width, each with the high byte first.
  out += static_cast<char>(h >> 8), out += static_cast<char>(h & 0xFF);
  out += static_cast<char>(w >> 8), out += static_cast<char>(w & 0xFF);
  out += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return out;
}

std::string gif_header(std::uint16_t w, std::uint16_t h) {
  std::string out = "GIF89a";
  // GIF is the other way round: width first, low byte first. A width of 300 is 0x012C and becomes
  // 2C 01.
  out += static_cast<char>(w & 0xFF), out += static_cast<char>(w >> 8);
  out += static_cast<char>(h & 0xFF), out += static_cast<char>(h >> 8);
  out += std::string("\x00\x00\x00", 3);
  return out;
}

TEST(NormalizeAvatar, OversizedRefusedFromTheHeader) {
  // Header-only files: nothing to decode, so a refusal (not the bytes back) shows that the
  // dimensions alone decided.
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  } cases[] = {
      {"PNG 30000 x 30000", png_header(30000, 30000), true},
      {"PNG one side too long", png_header(kAvatarMaxSide + 1, 300), true},
      {"PNG 6000 x 6000: sides fit, pixel count does not", png_header(6000, 6000), true},
      {"JPEG 60000 x 60000", jpeg_header(60000, 60000), true},
      {"GIF 65535 x 2", gif_header(65535, 2), true},
      {"PNG 100 x 100: kept as it came", png_header(100, 100), false},
      {"JPEG 200 x 100: kept as it came", jpeg_header(200, 100), false},
  };
  // The wide GIF is refused for its size, not for its format, so the size check has to run before
  // the GIF check.
  for (const auto& c : cases) {
    auto out = normalize_avatar(c.bytes);
    if (c.refused) {
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().message(), "图片太大");
    } else {
      ASSERT_TRUE(out) << c.what;
      EXPECT_EQ(*out, c.bytes);
    }
  }
}

// Pictures from share codes, the backend and the model are untrusted: crafted ones come back
// as they came (they cannot be decoded) without the decoder reading or writing out of bounds,
// and GIF is not taken at all.
TEST(NormalizeAvatar, CraftedPicturesAndGif) {
  using picture::testing::PngFault;
  struct Case {
    const char* what;
    std::string bytes;
  } crafted[] = {
      {"JPEG: a Huffman table with 4080 codes", picture::testing::jpeg_with_bad_huffman_counts()},
      {"PNG: image data that ends early", picture::testing::crafted_png(PngFault::short_image_data)},
      {"PNG: a header with a wrong CRC", picture::testing::crafted_png(PngFault::bad_header_crc)},
      {"PNG: a palette picture without a palette", picture::testing::crafted_png(PngFault::palette_without_plte)},
      {"PNG: rows with unknown filters", picture::testing::crafted_png(PngFault::rows_with_bad_filters)},
  };
  // Success with unchanged bytes is the expected outcome here: a picture that cannot be decoded is
  // no error for normalize_avatar.
  for (const auto& c : crafted) {
    auto out = normalize_avatar(c.bytes);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(*out, c.bytes) << c.what;
  }
  // The two sizes lie on either side of 256, so GIF is refused both where another format would be
  // kept as it came and where it would be scaled down.
  for (auto [w, h] : {std::pair{100, 100}, std::pair{300, 300}}) {
    auto out = normalize_avatar(gif_header(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)));
    ASSERT_FALSE(out) << w;
    EXPECT_EQ(out.error().message(), "不支持 GIF 图片");
  }
}

}  // namespace
}  // namespace assistant
