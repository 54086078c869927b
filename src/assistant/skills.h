// The skill store: folders of instructions in the agent home's "skills" folder, each with the
// desktop's own record of it ("virelo.json") and an optional picture ("avatar.png"). Every
// writer of skills (distillation, expert sync, imports) goes through these helpers; the store
// keeps nothing in memory, so every call reads the folders afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command.h"
#include "kit/error.h"
#include "kit/json.h"


namespace assistant {

struct AssistantEnv;

namespace fs = std::filesystem;

inline constexpr std::string_view kSkillMd = "SKILL.md";
inline constexpr std::string_view kSkillMeta = "virelo.json";
inline constexpr std::string_view kSkillAvatar = "avatar.png";

inline constexpr std::string_view kOriginSystem = "system";
inline constexpr std::string_view kOriginImported = "imported";

// The record of one skill, in the field order of the metadata file and the front end.
struct PersonalSkill {
  std::string slug;  // replaced by the folder name at every load
  std::string title;
  std::string name;
  std::string look;
  std::string summary;
  std::vector<std::string> triggers;
  std::string source_thread;
  std::string created;  // RFC 3339; the list's sort key
  std::string path;     // replaced at every load
  std::optional<std::string> avatar;  // replaced at every load
  std::string origin;  // "system", "imported", or anything else for an own skill
  std::string from_user;
  std::string remote_id;
  std::string skill_sha256;
  std::string avatar_sha256;
  std::string meta_sha256;
  std::uint64_t avatar_mtime = 0;  // ms since the epoch; replaced at every load
  std::string updated;
  std::string share_code;
  std::string share_expires;
  bool submitted = false;

  bool operator==(const PersonalSkill&) const = default;
};

// Where a skill came from, as its `origin` says; decides what may be done with it.
enum class SkillOrigin { Own, Imported, System };
SkillOrigin skill_origin(const PersonalSkill& skill);

enum class SkillAction { Delete, Rename, ShareCode, Submit, Resubmit };
// Whether a skill of this origin may undergo the action: a recommended expert ("system") may
// do none of them, an imported one everything but a submission to the expert library.
bool origin_allows(SkillOrigin origin, SkillAction action);

// "skills" inside the agent home ("codex" of the data directory). Never created here.
fs::path skills_dir(const fs::path& data_dir);

// The slug rule of every command that takes one: non-empty, no "/" or "\", not beginning
// with "." (so it is exactly one path component below the skills folder). Fails "名字不对".
kit::Status check_slug(std::string_view slug);

// The record as stored, when "SKILL.md" is a regular file (links followed) and "virelo.json"
// reads strictly (no repeated keys, right types; unknown keys ignored). Nothing replaced.
std::optional<PersonalSkill> parse_skill(const fs::path& dir);
// parse_skill with slug, path, avatar and avatar_mtime taken from the folder.
std::optional<PersonalSkill> load_skill(const fs::path& dir);
// Reads a record from metadata JSON text by the rules above (for tests and imports).
kit::Result<PersonalSkill> skill_from_json_text(std::string_view text);

// Walks a listing of the skills folder and yields each directory (links followed) that
// load_skill accepts; the others are skipped silently. A folder that cannot be listed yields
// nothing.
class SkillScan {
 public:
  explicit SkillScan(const fs::path& skills);
  std::optional<PersonalSkill> next();

 private:
  std::vector<fs::path> entries_;
  std::size_t at_ = 0;
};
inline SkillScan scan_skills(const fs::path& skills) { return SkillScan(skills); }

// Every loadable skill, newest `created` first (byte order, stable; empty `created` last).
std::vector<PersonalSkill> list_skills(const fs::path& skills);

// The front end's form: compact JSON, field order of the record.
nlohmann::ordered_json skill_json(const PersonalSkill& skill);
std::string serialize_skill(const PersonalSkill& skill);
// The metadata file's form: two-space pretty JSON, no final newline. Fails on text that is
// not UTF-8 (the JSON writer's own message).
kit::Result<std::string> skill_meta_json(const PersonalSkill& skill);

// The files of a skill folder, each written atomically (a temporary sibling renamed over it).
kit::Status write_skill_md(const fs::path& dir, std::string_view text);        // "写 SKILL.md"
kit::Status write_skill_meta(const fs::path& dir, const PersonalSkill& skill);  // "写 virelo.json"
kit::Status write_skill_avatar(const fs::path& dir, std::string_view png);     // "写 avatar.png"

// Creates a new folder in `skills` (created when missing) named `base`, or "base-2",
// "base-3", ... when that name is taken; each try is an exclusive mkdir, so two writers at
// the same moment never share a folder.
kit::Result<fs::path> create_skill_dir(const fs::path& skills, std::string_view base);

// Rewrites (or adds) the front matter's "name: " line of "SKILL.md" in `dir`.
kit::Status set_skill_md_name(const fs::path& dir, std::string_view name);

// Lower-cased ASCII letters and digits, runs of anything else as one "-", none at either end.
// May be empty (a title written only in Chinese).
std::string make_slug(std::string_view text);

// Every JSON string element of the array, trimmed, the empty ones dropped.
std::vector<std::string> trigger_strings(const kit::Json& array);

// Removes the folder and everything in it.
kit::Status remove_skill_dir(const fs::path& dir);

// Largest picture normalize_avatar decodes; larger ones are refused from their header alone,
// so an untrusted picture cannot make us allocate gigabytes.
inline constexpr std::uint32_t kAvatarMaxSide = 8192;
inline constexpr std::uint64_t kAvatarMaxPixels = 24'000'000;
inline constexpr int kAvatarSide = 256;
// The bytes to store as "avatar.png": unchanged when they are no picture or at most
// 256 × 256; otherwise scaled (Lanczos-3) to cover 256 × 256, cut from the middle and encoded
// as PNG. Fails "图片太大" for dimensions over the limits above, without decoding.
kit::Result<std::string> normalize_avatar(std::string_view bytes);

// The bodies of the commands (blocking; errors carry the user text outermost).
// "SKILL.md" of the folder, which need not be a loadable skill.
kit::Result<std::string> skill_read_md(const fs::path& skills, std::string_view slug);
// Removes a loadable skill that is not a recommended expert.
kit::Status skill_delete(const fs::path& skills, std::string_view slug);
// Stores the trimmed name (1 to 12 characters) in the record and answers the reloaded record;
// "SKILL.md" stays as it is.
inline constexpr std::size_t kSkillNameMax = 12;
kit::Result<PersonalSkill> skill_rename(const fs::path& skills, std::string_view slug, std::string_view name);

// assistant_skill_list, _read_md, _delete, _rename and _usage.
app::CommandRows skill_command_rows(std::shared_ptr<const AssistantEnv> env);

}  // namespace assistant
