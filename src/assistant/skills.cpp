/*
 * Reads, checks, writes and removes skill folders on disk. Reading goes in layers: parse_skill
 * takes the stored record, load_skill overlays what the folder itself shows, and SkillScan and
 * list_skills apply that to a whole directory. Commands that take a slug run check_slug before
 * joining it to a path; deleting and renaming then need a readable record and an origin that
 * allows the action before anything changes. Writers replace whole files through
 * kit::write_atomic, and failures come back as values with user text added as context.
 */
#include "assistant/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kit/fs.h"
#include "kit/text.h"

namespace assistant {

namespace {

// The agent reads these files as the same user; nothing in them is secret.
constexpr mode_t kSkillFileMode = 0644;
// Enough for a burst of distillations or imports in one second; beyond it something is wrong.
constexpr int kMaxFolderTries = 1000;

// File names may hold bytes that are not UTF-8. They are converted before entering a record,
// because skill_meta_json fails on such text.
std::string path_text(const fs::path& p) { return kit::utf8_lossy(p.native()); }

bool is_regular(const fs::path& p) {
  // With an error code the check doesn't throw; a missing or unreachable file simply gives false.
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// The member by the reading rules: missing keeps the default, a wrong type fails the record.
bool read_text(const kit::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  // A null is a wrong type here too; only "avatar" may be null.
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Lines split at "\n" with one trailing "\r" dropped; a final newline makes no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  // For example "a\r\n\nb\n" gives "a", "" and "b", and empty text gives no lines.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

std::string_view trim_start_unicode(std::string_view line) {
  std::string_view t = kit::trim_unicode(line);
  // A blank line returns here, because the subtraction below needs a view that points into `line`.
  // Trailing blanks are kept: "  name: x " becomes "name: x ".
  if (t.empty()) return t;
  return line.substr(static_cast<std::size_t>(t.data() - line.data()));
}

}  // namespace

// The comparison is exact, so a record without an origin counts as the user's own.
SkillOrigin skill_origin(const PersonalSkill& skill) {
  if (skill.origin == kOriginSystem) return SkillOrigin::System;
  if (skill.origin == kOriginImported) return SkillOrigin::Imported;
  return SkillOrigin::Own;
}

bool origin_allows(SkillOrigin origin, SkillAction action) {
  switch (origin) {
    case SkillOrigin::System: return false;
    case SkillOrigin::Imported: return action != SkillAction::Submit;
    case SkillOrigin::Own: return true;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

fs::path skills_dir(const fs::path& data_dir) { return data_dir / "codex" / "skills"; }

kit::Status check_slug(std::string_view slug) {
  // The leading-dot rule also covers "." and "..". The separator rule matters because joining an
  // absolute path with fs::path's "/" discards the folder on the left.
  if (slug.empty() || slug.find('/') != std::string_view::npos || slug.find('\\') != std::string_view::npos ||
      slug.starts_with('.'))
    return kit::fail("名字不对");
  return {};
}

kit::Result<PersonalSkill> skill_from_json_text(std::string_view text) {
  if (!kit::valid_utf8(text)) return kit::fail("virelo.json is not UTF-8");
  auto parsed = kit::parse_json(text);  // refuses a repeated key
  if (!parsed) return kit::fail(parsed.error());
  const kit::Json& j = *parsed;
  if (!j.is_object()) return kit::fail("virelo.json is not an object");
  PersonalSkill s;
  auto wrong = [](const char* key) { return kit::fail(fmt::format("{} has the wrong type", key)); };
  struct TextField {
    const char* key;
    std::string PersonalSkill::*member;
  };
  // Each row ties a JSON key to the member it fills. A new text field needs a row here and a line
  // in skill_json; with only one of them its value is lost when skill_rename reads the record and
  // writes it back.
  static constexpr TextField texts[] = {
      {"slug", &PersonalSkill::slug},
      {"title", &PersonalSkill::title},
      {"name", &PersonalSkill::name},
      {"look", &PersonalSkill::look},
      {"summary", &PersonalSkill::summary},
      {"source_thread", &PersonalSkill::source_thread},
      {"created", &PersonalSkill::created},
      {"path", &PersonalSkill::path},
      {"origin", &PersonalSkill::origin},
      {"from_user", &PersonalSkill::from_user},
      {"remote_id", &PersonalSkill::remote_id},
      {"skill_sha256", &PersonalSkill::skill_sha256},
      {"avatar_sha256", &PersonalSkill::avatar_sha256},
      {"meta_sha256", &PersonalSkill::meta_sha256},
      {"updated", &PersonalSkill::updated},
      {"share_code", &PersonalSkill::share_code},
      {"share_expires", &PersonalSkill::share_expires},
  };
  for (const auto& f : texts)
    if (!read_text(j, f.key, s.*f.member)) return wrong(f.key);
  if (auto it = j.find("triggers"); it != j.end()) {
    if (!it->is_array()) return wrong("triggers");
    for (const auto& t : *it) {
      // One element of another type fails the whole record, whereas trigger_strings skips such
      // elements.
      if (!t.is_string()) return wrong("triggers");
      s.triggers.push_back(t.get<std::string>());
    }
  }
  // skill_json writes null for a skill without a picture, so null has to be accepted when the file
  // is read back.
  if (auto it = j.find("avatar"); it != j.end()) {
    if (it->is_string()) s.avatar = it->get<std::string>();
    else if (!it->is_null()) return wrong("avatar");
  }
  // 12 is accepted, while -1 and 1.5 fail the record.
  if (auto it = j.find("avatar_mtime"); it != j.end()) {
    if (it->is_number_unsigned()) s.avatar_mtime = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) s.avatar_mtime = it->get<std::uint64_t>();
    else return wrong("avatar_mtime");
  }
  if (auto it = j.find("submitted"); it != j.end()) {
    if (!it->is_boolean()) return wrong("submitted");
    s.submitted = it->get<bool>();
  }
  return s;
}

// Every failure gives the same empty result, so callers can't tell a missing folder from a
// malformed record.
std::optional<PersonalSkill> parse_skill(const fs::path& dir) {
  if (!is_regular(dir / kSkillMd)) return std::nullopt;
  auto text = kit::read_file(dir / kSkillMeta);
  if (!text) return std::nullopt;
  auto skill = skill_from_json_text(*text);
  if (!skill) return std::nullopt;
  return std::move(*skill);
}

std::optional<PersonalSkill> load_skill(const fs::path& dir) {
  auto skill = parse_skill(dir);
  if (!skill) return std::nullopt;
  // A path ending in a slash has an empty filename: for "skills/weekly/" the name comes from the
  // parent path, "skills/weekly".
  fs::path name = dir.filename().empty() ? dir.parent_path().filename() : dir.filename();
  skill->slug = path_text(name);
  skill->path = path_text(dir);
  const fs::path avatar = dir / kSkillAvatar;
  struct stat st {};
  if (::stat(avatar.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    skill->avatar = path_text(avatar);
    // Whole seconds and nanoseconds are joined into milliseconds: 12 s and 345,678,901 ns give
    // 12,345. A time before the epoch becomes 0, since casting a negative count to unsigned would
    // give a huge number.
    skill->avatar_mtime = st.st_mtim.tv_sec < 0 ? 0
                                                : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  } else {
    // The stored record may still name a picture that is gone, so both fields are cleared.
    skill->avatar.reset();
    skill->avatar_mtime = 0;
  }
  return skill;
}

// The listing is taken whole, before any skill is loaded. An error partway ends it and keeps the
// entries found so far; a folder deleted afterwards is passed over by next().
SkillScan::SkillScan(const fs::path& skills) {
  std::error_code ec;
  for (fs::directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec)) entries_.push_back(it->path());
}

std::optional<PersonalSkill> SkillScan::next() {
  while (at_ < entries_.size()) {
    // The position moves on before the entry is examined, so a rejected one is never tried again.
    const fs::path& p = entries_[at_++];
    std::error_code ec;
    if (!fs::is_directory(p, ec)) continue;  // follows links
    if (auto skill = load_skill(p)) return skill;
  }
  return std::nullopt;
}

std::vector<PersonalSkill> list_skills(const fs::path& skills) {
  std::vector<PersonalSkill> out;
  SkillScan scan = scan_skills(skills);
  while (auto s = scan.next()) out.push_back(std::move(*s));
  // Byte order, newest first; std::string compares its chars as unsigned bytes.
  std::stable_sort(out.begin(), out.end(), [](const PersonalSkill& a, const PersonalSkill& b) { return a.created > b.created; });
  return out;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of both
// the file and the front end's form.
nlohmann::ordered_json skill_json(const PersonalSkill& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["slug"] = s.slug;
  j["title"] = s.title;
  j["name"] = s.name;
  j["look"] = s.look;
  j["summary"] = s.summary;
  j["triggers"] = s.triggers;
  j["source_thread"] = s.source_thread;
  j["created"] = s.created;
  j["path"] = s.path;
  j["avatar"] = s.avatar ? nlohmann::ordered_json(*s.avatar) : nlohmann::ordered_json(nullptr);
  j["origin"] = s.origin;
  j["from_user"] = s.from_user;
  j["remote_id"] = s.remote_id;
  j["skill_sha256"] = s.skill_sha256;
  j["avatar_sha256"] = s.avatar_sha256;
  j["meta_sha256"] = s.meta_sha256;
  j["avatar_mtime"] = s.avatar_mtime;
  j["updated"] = s.updated;
  j["share_code"] = s.share_code;
  j["share_expires"] = s.share_expires;
  j["submitted"] = s.submitted;
  return j;
}

std::string serialize_skill(const PersonalSkill& skill) {
  // Invalid UTF-8 is replaced instead of throwing, so one bad record can still be shown; the
  // file's form below is strict.
  return skill_json(skill).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

kit::Result<std::string> skill_meta_json(const PersonalSkill& skill) {
  try {
    return skill_json(skill).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return kit::fail(e.what());
  }
}

kit::Status write_skill_md(const fs::path& dir, std::string_view text) {
  if (auto w = kit::write_atomic(dir / kSkillMd, text, kSkillFileMode); !w) return kit::fail(w.error().context("写 SKILL.md"));
  return {};
}

kit::Status write_skill_meta(const fs::path& dir, const PersonalSkill& skill) {
  // The text is built before the file is touched, so a record that can't be serialized leaves the
  // old "virelo.json" in place.
  auto text = skill_meta_json(skill);
  if (!text) return kit::fail(text.error());
  if (auto w = kit::write_atomic(dir / kSkillMeta, *text, kSkillFileMode); !w)
    return kit::fail(w.error().context("写 virelo.json"));
  return {};
}

kit::Status write_skill_avatar(const fs::path& dir, std::string_view png) {
  if (auto w = kit::write_atomic(dir / kSkillAvatar, png, kSkillFileMode); !w)
    return kit::fail(w.error().context("写 avatar.png"));
  return {};
}

kit::Result<fs::path> create_skill_dir(const fs::path& skills, std::string_view base) {
  if (auto ok = check_slug(base); !ok) return kit::fail(ok.error());
  std::error_code ec;
  fs::create_directories(skills, ec);
  if (ec) return kit::fail(kit::Error(ec.message()).context("创建技能目录"));
  // For "weekly" the tries are "weekly", "weekly-2" and so on up to "weekly-1000".
  for (int n = 1; n <= kMaxFolderTries; ++n) {
    fs::path dir = skills / (n == 1 ? std::string(base) : fmt::format("{}-{}", base, n));
    // mkdir checks and claims the name in one step; testing for existence first would leave a gap
    // for another writer.
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    // Only a taken name is worth another try. Other errors, such as a missing permission, end the
    // loop at once.
    if (errno != EEXIST) return kit::fail(kit::errno_error("mkdir " + dir.string(), errno).context("创建技能目录"));
  }
  return kit::fail(kit::Error(fmt::format("{} and {} more names are taken", base, kMaxFolderTries)).context("创建技能目录"));
}

kit::Status set_skill_md_name(const fs::path& dir, std::string_view name) {
  auto text = kit::read_file(dir / kSkillMd);
  if (!text) return kit::fail(text.error().error.context("读 SKILL.md"));
  if (!kit::valid_utf8(*text)) return kit::fail(kit::Error("SKILL.md is not UTF-8").context("读 SKILL.md"));
  std::vector<std::string> lines = split_lines(*text);
  const std::string name_line = "name: " + std::string(name);
  // Front matter counts only when its marker is the very first line.
  if (!lines.empty() && kit::trim_unicode(lines[0]) == "---") {
    bool replaced = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // The search stops at the closing marker, so a "name:" line in the body stays as it is.
      if (kit::trim_unicode(lines[i]) == "---") break;
      if (trim_start_unicode(lines[i]).starts_with("name:")) {
        lines[i] = name_line;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + 1, name_line);
  } else {
    // Without front matter a complete block is put on top and the old text follows unchanged.
    lines.insert(lines.begin(), {"---", name_line, "---"});
  }
  std::string out;
  // Joining this way turns "\r\n" endings into "\n" and ends the file with a newline even if it
  // had none.
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return write_skill_md(dir, out);
}

// "Weekly Report: Q2!" first becomes "weekly-report-q2-", and the final loop drops the last dash.
// Separators before the first kept character add nothing, so "周报 v2" gives "v2". A non-empty
// result passes check_slug.
std::string make_slug(std::string_view text) {
  std::string out;
  bool after_separator = false;
  for (char c : kit::trim_unicode(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      after_separator = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += kit::ascii_lower(c);
      after_separator = false;
    } else if (!out.empty() && !after_separator) {
      // Every byte of a non-ASCII character lands here, so one character gives one "-" too.
      out += '-';
      after_separator = true;
    }
  }
  while (out.ends_with('-')) out.pop_back();
  return out;
}

std::vector<std::string> trigger_strings(const kit::Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (!v.is_string()) continue;
    // The view points into the JSON value's own string; a copy made by get<std::string>() would be
    // destroyed before `t` is used.
    std::string_view t = kit::trim_unicode(v.get_ref<const std::string&>());
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

kit::Status remove_skill_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that is already gone is no error. If `dir` is a link, the link goes and its target
  // stays.
  fs::remove_all(dir, ec);
  if (ec) return kit::fail(kit::Error(fmt::format("{}: {}", dir.string(), ec.message())));
  return {};
}

kit::Result<std::string> skill_read_md(const fs::path& skills, std::string_view slug) {
  if (auto ok = check_slug(slug); !ok) return kit::fail(ok.error());
  auto text = kit::read_file(skills / slug / kSkillMd);
  if (!text) return kit::fail(text.error().error.context("读 SKILL.md"));
  if (!kit::valid_utf8(*text)) return kit::fail(kit::Error("SKILL.md is not UTF-8").context("读 SKILL.md"));
  return std::move(*text);
}

kit::Status skill_delete(const fs::path& skills, std::string_view slug) {
  if (auto ok = check_slug(slug); !ok) return kit::fail(ok.error());
  const fs::path dir = skills / slug;
  // A folder without a readable record is refused, so a skill placed there by other means isn't
  // deleted.
  auto skill = parse_skill(dir);
  if (!skill) return kit::fail("只能删除自己提炼的技能");
  if (!origin_allows(skill_origin(*skill), SkillAction::Delete)) return kit::fail("推荐专家由后台管理，这里删不掉");
  if (auto removed = remove_skill_dir(dir); !removed) return kit::fail(removed.error().context("删除"));
  return {};
}

kit::Result<PersonalSkill> skill_rename(const fs::path& skills, std::string_view slug, std::string_view name) {
  if (auto ok = check_slug(slug); !ok) return kit::fail(ok.error());
  std::string_view trimmed = kit::trim_unicode(name);
  // Counted in characters after trimming, not in bytes: "周报助手" is 4, though it takes 12 bytes.
  const std::size_t length = kit::utf8_length(trimmed);
  if (length == 0 || length > kSkillNameMax) return kit::fail("名字要 1～12 个字");
  const fs::path dir = skills / slug;
  // parse_skill rather than load_skill, so that the values derived from the folder aren't written
  // into the file.
  auto skill = parse_skill(dir);
  if (!skill) return kit::fail("没有这个技能");
  if (!origin_allows(skill_origin(*skill), SkillAction::Rename)) return kit::fail("推荐专家的名字由后台管理");
  skill->name = std::string(trimmed);
  // Only the record changes: the front matter's name line keeps the folder name the agent
  // knows the skill by.
  if (auto written = write_skill_meta(dir, *skill); !written) return kit::fail(written.error());
  // The reload fills in slug, path and picture for the caller. If it fails, the new name is
  // already on disk.
  auto loaded = load_skill(dir);
  if (!loaded) return kit::fail("写完读不回来");
  return std::move(*loaded);
}

}  // namespace assistant
