/*
 * Moves skills between the local skills folder and the backend: sharing by code, importing,
 * submitting, and keeping a set of recommended experts up to date. A command builds an ExpertsEnv
 * and awaits one coroutine, which awaits its backend calls and its disk work on the blocking pool
 * one step after another. Pool jobs borrow from the coroutine's frame by reference, which holds
 * because the coroutine waits for each. Outgoing skills go through skill_share_payload; incoming
 * ones are written into a folder with the instructions first and the record last.
 */
#include "assistant/experts.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/log.h"
#include "kit/runtime.h"
#include "kit/text.h"

namespace assistant {

namespace {

namespace asio = boost::asio;
using Json = kit::Json;

constexpr const char* kTarget = "virelo_desktop_lib::assistant::experts";
constexpr std::size_t kImportTriggers = 12;

// A member "as text": its value when it is a string, otherwise "".
std::string text_of(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Trims before cutting, so leading blanks do not use up the n. A missing member or one that is no
// string gives "".
std::string trimmed_cut(const Json& obj, std::string_view key, std::size_t n) {
  std::string all = text_of(obj, key);
  return kit::utf8_prefix(kit::trim_unicode(all), n);
}

// Only the string elements, unchanged and in order (the sync keeps the backend's texts).
std::vector<std::string> string_elements(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The injected clock counts milliseconds, so its values end in six zeros here and print with at
// most three digits of fraction.
std::int64_t now_ns(const ExpertsEnv& env) {
  if (env.clock) return env.clock->unix_now_ms() * 1'000'000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::tm local_tm(std::int64_t ns) {
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// RFC 3339 in local time with its offset; the fraction with 3, 6 or 9 digits as needed.
std::string rfc3339_local(std::int64_t ns) {
  std::tm tm = local_tm(ns);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  // Takes the shortest of the three forms that loses nothing: 250'000'000 ns gives ".250",
  // 250'500'000 gives ".250500", and a whole second gives no fraction at all.
  auto frac = ns % 1'000'000'000;
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  // tm_gmtoff is in seconds east of UTC. For -12600 this is -210 minutes, and abs() before the
  // division and the remainder keeps the sign out of both, giving "-03:30".
  long off = tm.tm_gmtoff / 60;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return out;
}

std::string compact_time(std::int64_t ns) {
  std::tm tm = local_tm(ns);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The backend's request with every argument a named local: g++ 12 destroys temporaries inside
// a co_await expression twice.
asio::awaitable<kit::Result<Json>> call(const ExpertsEnv& env, std::string path, std::optional<std::string> body) {
  auto pending = env.backend_call(std::move(path), std::move(body));
  auto r = co_await std::move(pending);
  co_return r;
}

// Runs file work on the blocking pool.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(const ExpertsEnv& env, F job) {
  // The job lives in this frame, but what it captures by reference must stay valid until the
  // caller resumes, so callers await it before they leave. The result is held in r, so a job has
  // to return something; those with nothing to report return true.
  auto r = co_await env.runtime->blocking(std::move(job));
  co_return r;
}

// normalize_avatar of untrusted bytes, or none when it refuses them.
std::optional<std::string> avatar_from_b64(std::string_view b64) {
  auto bytes = kit::base64_decode(b64);
  if (!bytes) return std::nullopt;
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto png = normalize_avatar(raw);
  if (!png) return std::nullopt;
  return std::move(*png);
}

// Best effort: a change of a skill's own record after the backend took the request.
template <typename Change>
void update_record(const ExpertsEnv& env, const fs::path& dir, Change change) {
  // Reads the record again after the request, so a change made to it on disk in the meantime is
  // kept and only the given fields are altered. A skill that is gone by now is passed over, and a
  // failed write is only logged: the backend has already acted, and the caller still gets its
  // answer.
  auto skill = parse_skill(dir);
  if (!skill) return;
  change(*skill);
  if (auto written = env.write_meta(dir, *skill); !written)
    VLOG_WARN(kTarget, "experts: record of {} not updated: {}", dir.string(), written.error().chain());
}

// The payload on the pool, then one POST with it.
asio::awaitable<kit::Result<Json>> post_payload(const ExpertsEnv& env, std::string slug, bool allow_imported,
                                                std::string path) {
  // The job owns copies of all it needs. A skill that is missing or may not be shared ends the
  // call below before any request is sent.
  fs::path skills = env.skills;
  auto build = [skills, slug, allow_imported] { return skill_share_payload(skills, slug, allow_imported); };
  auto building = on_pool(env, std::move(build));
  auto payload = co_await std::move(building);
  if (!payload) co_return kit::fail(payload.error());
  std::optional<std::string> body = std::move(*payload);
  auto sending = call(env, std::move(path), std::move(body));
  auto answer = co_await std::move(sending);
  co_return answer;
}

// The id becomes both a folder name, "sys-" + id, and the end of a request path, and neither is
// escaped. The allowed characters leave out '/' and '.', so "../x" cannot name another folder.
bool id_ok(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Narrower than id_ok, with no capitals and no '_'. It guards a slug from the backend's list
// before that is joined to the skills path.
bool own_slug_ok(std::string_view slug) {
  return !slug.empty() && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The files of an import after its folder exists; on failure the caller removes the folder.
kit::Result<PersonalSkill> fill_import(const ExpertsEnv& env, const fs::path& dir, const Json& record,
                                       std::vector<std::string> triggers, std::int64_t ns) {
  // The order matters: set_skill_md_name edits the SKILL.md just written, and the record comes
  // last. The name is taken from the folder and not from the shared slug, so the two agree when
  // the folder was given another name than the sender's.
  const std::string skill_md = text_of(record, "skill_md");
  if (auto w = write_skill_md(dir, skill_md); !w) return kit::fail(w.error());
  const std::string name = dir.filename().string();
  if (auto n = set_skill_md_name(dir, name); !n) return kit::fail(n.error());
  // A picture that cannot be read or is refused leaves the skill without one.
  if (auto b64 = text_of(record, "avatar_b64"); !b64.empty())
    if (auto png = avatar_from_b64(b64)) (void)write_skill_avatar(dir, *png);
  Json meta = record.is_object() && record.contains("meta") ? record["meta"] : Json();
  PersonalSkill skill;
  skill.slug = name;
  skill.title = trimmed_cut(meta, "title", 40);
  skill.name = trimmed_cut(meta, "name", 12);
  skill.look = trimmed_cut(meta, "look", 200);
  skill.summary = trimmed_cut(meta, "summary", 200);
  skill.triggers = std::move(triggers);
  skill.created = rfc3339_local(ns);
  // Set here and not read from the shared data, so a sender cannot pass a skill off as the user's
  // own or as a recommended one.
  skill.origin = std::string(kOriginImported);
  skill.from_user = text_of(record, "from_user");
  if (auto w = env.write_meta(dir, skill); !w) return kit::fail(w.error());
  // Hands back what is on disk, which also shows that the new folder loads as a skill.
  auto loaded = load_skill(dir);
  if (!loaded) return kit::fail("写完读不回来");
  return std::move(*loaded);
}

kit::Result<PersonalSkill> import_record(const ExpertsEnv& env, const Json& record) {
  std::error_code ec;
  fs::create_directories(env.skills, ec);  // a failure shows at the folder's creation
  const std::string skill_md = text_of(record, "skill_md");
  // Checked before a folder is made: instructions have to open with front matter, apart from
  // leading blanks.
  if (!kit::trim_unicode(skill_md).starts_with("---")) return kit::fail("分享的内容不完整，导入不了");
  Json meta = record.is_object() && record.contains("meta") ? record["meta"] : Json();
  std::vector<std::string> triggers;
  if (meta.is_object() && meta.contains("triggers") && meta["triggers"].is_array()) triggers = trigger_strings(meta["triggers"]);
  if (triggers.size() > kImportTriggers) triggers.resize(kImportTriggers);
  // One reading of the clock serves both the fallback folder name and the created time, so they
  // agree.
  const std::int64_t ns = now_ns(env);
  // The slug is tried first, then the title, then a stamp. A reserved slug such as "sys-42" goes
  // straight to the stamp, for example "imported-20261227100000", even if the title would have
  // made a usable name.
  std::string slug = make_slug(text_of(meta, "slug"));
  if (slug.empty()) slug = make_slug(text_of(meta, "title"));
  // Names of recommended experts and of distillations in progress are never given away.
  if (slug.empty() || slug.starts_with("sys-") || slug.starts_with("personal-")) slug = "imported-" + compact_time(ns);
  auto dir = create_skill_dir(env.skills, slug);
  if (!dir) return kit::fail(kit::Error(dir.error()).context(fmt::format("无法创建 {}", (env.skills / slug).string())));
  auto filled = fill_import(env, *dir, record, std::move(triggers), ns);
  // Without this a half-filled folder would stay behind. A failed removal is only logged, and the
  // caller gets the import's own error.
  if (!filled) {
    if (auto removed = remove_skill_dir(*dir); !removed)
      VLOG_WARN(kTarget, "experts: failed import {} left behind: {}", dir->string(), removed.error().chain());
  }
  return filled;
}

// The expert's record from the list item (hashes) and the detail's meta.
PersonalSkill expert_record(const std::string& id, const Json& item, const Json& meta) {
  // The hashes are copied from the list and not computed from the files, so the next sync compares
  // like with like. They are stored even when the picture was refused, so that picture is not
  // fetched again until the list changes.
  PersonalSkill s;
  s.slug = "sys-" + id;
  s.title = text_of(meta, "title");
  s.name = text_of(meta, "name");
  s.look = text_of(meta, "look");
  s.summary = text_of(meta, "summary");
  s.created = text_of(meta, "created");
  s.from_user = text_of(meta, "from_user");
  s.triggers = string_elements(meta, "triggers");
  s.origin = std::string(kOriginSystem);
  s.remote_id = id;
  s.skill_sha256 = text_of(item, "skill_sha256");
  s.avatar_sha256 = text_of(item, "avatar_sha256");
  s.meta_sha256 = text_of(item, "meta_sha256");
  return s;
}

// Where the sync stands with one listed item before any download.
enum class ItemStep { Skip, Current, Fetch };

// Skip differs from Current in more than the download: a skipped item does not enter the keep
// list, so a "sys-" copy installed earlier is removed at the end of the sync.
ItemStep classify(const fs::path& skills, const Json& item, const std::string& me) {
  if (!item.is_object() || !id_ok(text_of(item, "id"))) return ItemStep::Skip;
  const std::string slug = text_of(item, "slug");
  if (!me.empty() && text_of(item, "from_user") == me && own_slug_ok(slug)) {
    // The user's own submission: while the user has the skill, it is not installed twice.
    auto own = parse_skill(skills / slug);
    if (own && own->origin != kOriginSystem) return ItemStep::Skip;
  }
  auto local = parse_skill(skills / ("sys-" + text_of(item, "id")));
  // All three hashes have to match; a change of the picture alone fetches the whole expert again.
  if (local && local->skill_sha256 == text_of(item, "skill_sha256") && local->avatar_sha256 == text_of(item, "avatar_sha256") &&
      local->meta_sha256 == text_of(item, "meta_sha256"))
    return ItemStep::Current;
  return ItemStep::Fetch;
}

// Writes one fetched expert; a failure ends the whole sync.
kit::Status install_expert(const ExpertsEnv& env, const std::string& id, const Json& item, const Json& detail) {
  const fs::path dir = env.skills / ("sys-" + id);
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the write below
  // Instructions, then picture, then record. The hashes are written only with the record, so a
  // failure before that leaves the old ones in place and the next sync still sees the expert as
  // changed.
  if (auto w = write_skill_md(dir, text_of(detail, "skill_md")); !w) return w;
  if (auto n = set_skill_md_name(dir, dir.filename().string()); !n) return n;
  const std::string b64 = text_of(detail, "avatar_b64");
  if (!b64.empty()) {
    // An undecodable picture keeps the old one; a refused one too.
    if (auto png = avatar_from_b64(b64)) (void)write_skill_avatar(dir, *png);
  } else {
    // No picture in the detail means that the expert has none now, unlike a bad one, which leaves
    // the old file.
    fs::remove(dir / kSkillAvatar, ec);
  }
  const Json& meta = detail.is_object() && detail.contains("meta") ? detail["meta"] : item;
  return env.write_meta(dir, expert_record(id, item, meta));
}

// Removes the recommended experts the list no longer holds; other "sys-" folders stay.
void clean_experts(const fs::path& skills, const std::vector<std::string>& keep) {
  std::error_code ec;
  // Collected first and removed afterwards, because deleting entries while a directory_iterator
  // runs leaves it unspecified whether it still sees them.
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(skills, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("sys-") || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    gone.push_back(it->path());
  }
  for (const auto& dir : gone) {
    auto skill = parse_skill(dir);
    if (!skill || skill->origin != kOriginSystem) continue;
    if (auto removed = remove_skill_dir(dir); !removed)
      VLOG_WARN(kTarget, "experts: {} not removed: {}", dir.string(), removed.error().chain());
  }
}

}  // namespace

std::optional<std::string> normalize_share_code(std::string_view text) {
  // Accepts a bare code or a link that ends in one. Text after the last '#' or '=' counts,
  // separators drop out and letters become capitals: "code=7k2-qmx" gives "7K2QMX". Length and
  // alphabet are checked after that, so a stray letter is refused and not dropped.
  if (auto cut = text.find_last_of("#="); cut != std::string_view::npos) text = text.substr(cut + 1);
  std::string code;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (c >= '0' && c <= '9')) code.push_back(kit::ascii_upper(c));
  }
  if (code.size() != kShareCodeLength) return std::nullopt;
  for (char c : code)
    if (kShareCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  return code;
}

asio::awaitable<kit::Result<Json>> lookup_share_code(ExpertsEnv env, std::string text) {
  auto code = normalize_share_code(text);
  if (!code) co_return kit::fail("分享码是 6 位，比如 7K2-QMX");
  // The normalised code holds nothing but characters of the share alphabet, so it goes into the
  // path as it is.
  std::string path = "/v1/experts/code/" + *code;
  std::optional<std::string> none;
  auto asking = call(env, std::move(path), std::move(none));
  auto answer = co_await std::move(asking);
  co_return answer;
}

kit::Result<std::string> skill_share_payload(const fs::path& skills, std::string_view slug, bool allow_imported) {
  // Comes before the slug is joined to the folder, so a bad one does not reach the disk.
  if (auto ok = check_slug(slug); !ok) return kit::fail(ok.error());
  const fs::path dir = skills / slug;
  auto skill = load_skill(dir);
  if (!skill) return kit::fail("没有这个技能");
  const SkillOrigin origin = skill_origin(*skill);
  // allow_imported picks the action asked for: ShareCode for codes and re-submission, Submit for
  // the expert library. That is why the second message points to the share code.
  if (!origin_allows(origin, allow_imported ? SkillAction::ShareCode : SkillAction::Submit)) {
    if (origin == SkillOrigin::System) return kit::fail("这本来就是推荐专家");
    return kit::fail("这位是从朋友那儿导入的，不能以你的名义投稿到专家库；可以用分享码转给别人");
  }
  auto md = kit::read_file(dir / kSkillMd);
  if (!md) return kit::fail(kit::Error(md.error().error).context("读 SKILL.md"));
  // The payload is JSON text, so instructions that are no UTF-8 cannot travel.
  if (!kit::valid_utf8(*md)) return kit::fail(kit::Error("not UTF-8").context("读 SKILL.md"));
  // Stays null when there is no picture or normalize_avatar refuses it; the skill still travels.
  nlohmann::ordered_json avatar = nullptr;
  if (auto bytes = kit::read_file(dir / kSkillAvatar))
    if (auto png = normalize_avatar(*bytes)) avatar = kit::base64_encode(*png);
  nlohmann::ordered_json payload = {
      {"slug", skill->slug},       {"title", skill->title},     {"name", skill->name},
      {"look", skill->look},       {"summary", skill->summary}, {"triggers", skill->triggers},
      {"skill_md", std::move(*md)}, {"avatar_b64", avatar},
  };
  // The instructions were checked above, but the other texts were not. With replace, bytes that
  // are no UTF-8 become U+FFFD, where the default handler would throw.
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<kit::Result<PersonalSkill>> import_shared_skill(ExpertsEnv env, std::string code) {
  auto looking = lookup_share_code(env, std::move(code));
  auto record = co_await std::move(looking);
  if (!record) co_return kit::fail(record.error());
  const ExpertsEnv* e = &env;  // the frame outlives the pool job
  Json shared = std::move(*record);
  auto job = [e, &shared] { return import_record(*e, shared); };
  auto importing = on_pool(env, std::move(job));
  auto imported = co_await std::move(importing);
  co_return imported;
}

asio::awaitable<kit::Result<Json>> issue_share_code(ExpertsEnv env, std::string slug) {
  std::string path = "/v1/experts/code";
  auto posting = post_payload(env, slug, true, std::move(path));
  auto answer = co_await std::move(posting);
  // A refusal by the backend leaves the local record untouched; the code and its expiry are stored
  // only after success.
  if (!answer) co_return answer;
  const ExpertsEnv* e = &env;
  std::string code = text_of(*answer, "code");
  std::string expires = text_of(*answer, "expires_at");
  auto job = [e, &slug, &code, &expires] {
    update_record(*e, e->skills / slug, [&](PersonalSkill& s) {
      s.share_code = code;
      s.share_expires = expires;
    });
    return true;
  };
  auto running1 = on_pool(env, std::move(job));
  co_await std::move(running1);
  co_return answer;
}

asio::awaitable<kit::Result<Json>> revoke_share_code(ExpertsEnv env, std::string code, std::optional<std::string> slug) {
  auto normal = normalize_share_code(code);
  if (!normal) co_return kit::fail("分享码不对");
  std::string path = "/v1/experts/code/" + *normal + "/revoke";
  std::optional<std::string> body = std::string("{}");
  auto posting = call(env, std::move(path), std::move(body));
  auto answer = co_await std::move(posting);
  if (!answer) co_return answer;
  // The record forgets its code whatever code was revoked: the user revoked from this skill.
  if (slug && check_slug(*slug)) {
    const ExpertsEnv* e = &env;
    auto job = [e, &slug] {
      update_record(*e, e->skills / *slug, [](PersonalSkill& s) {
        s.share_code.clear();
        s.share_expires.clear();
      });
      return true;
    };
    auto running2 = on_pool(env, std::move(job));
    co_await std::move(running2);
  }
  co_return answer;
}

asio::awaitable<kit::Result<Json>> submit_skill(ExpertsEnv env, std::string slug) {
  std::string path = "/v1/experts/share";
  auto posting = post_payload(env, slug, false, std::move(path));
  auto answer = co_await std::move(posting);
  if (!answer) co_return answer;
  const ExpertsEnv* e = &env;
  auto job = [e, &slug] {
    // Set only once the backend has accepted the submission.
    update_record(*e, e->skills / slug, [](PersonalSkill& s) { s.submitted = true; });
    return true;
  };
  auto running3 = on_pool(env, std::move(job));
  co_await std::move(running3);
  co_return answer;
}

asio::awaitable<kit::Result<Json>> refresh_shared_skill(ExpertsEnv env, std::string slug) {
  std::string path = "/v1/experts/update";
  // Imported skills pass here, as with a share code. Nothing is recorded afterwards, so slug can
  // be moved, whereas issue_share_code and submit_skill still need theirs.
  auto posting = post_payload(env, std::move(slug), true, std::move(path));
  auto answer = co_await std::move(posting);
  co_return answer;
}

asio::awaitable<kit::Result<std::size_t>> sync_experts(ExpertsEnv env) {
  std::string list_path = "/v1/experts";
  std::optional<std::string> none;
  auto listing = call(env, std::move(list_path), none);
  auto listed = co_await std::move(listing);
  if (!listed) co_return kit::fail(listed.error());
  // An answer without an "experts" array counts as an empty list.
  Json items = listed->is_object() && listed->contains("experts") && (*listed)["experts"].is_array() ? (*listed)["experts"] : Json::array();
  const std::string me = text_of(*listed, "me");
  const ExpertsEnv* e = &env;
  auto prepare = [e] {
    std::error_code ec;
    fs::create_directories(e->skills, ec);  // a failure shows at the first write
    return true;
  };
  auto running4 = on_pool(env, std::move(prepare));
  co_await std::move(running4);

  std::vector<std::string> keep;
  for (const Json& item : items) {
    auto look = [e, &item, &me] { return classify(e->skills, item, me); };
    auto looking = on_pool(env, std::move(look));
    ItemStep step = co_await std::move(looking);
    if (step == ItemStep::Skip) continue;
    const std::string id = text_of(item, "id");
    // Entered before the download, so an expert whose fetch fails or brings blank instructions
    // keeps the folder it has and is tried again at the next sync.
    keep.push_back("sys-" + id);
    if (step == ItemStep::Current) continue;
    std::string path = "/v1/experts/" + id;
    auto fetching = call(env, std::move(path), none);
    auto detail = co_await std::move(fetching);
    if (!detail) {
      VLOG_WARN(kTarget, "experts: fetch {} failed: {}", id, detail.error().chain());
      continue;
    }
    if (kit::trim_unicode(text_of(*detail, "skill_md")).empty()) continue;
    auto install = [e, &id, &item, &detail] { return install_expert(*e, id, item, *detail); };
    auto installing = on_pool(env, std::move(install));
    auto installed = co_await std::move(installing);
    // Returns before the cleanup, so after a failed write nothing is removed; experts installed so
    // far stay.
    if (!installed) co_return kit::fail(installed.error());
  }
  auto clean = [e, &keep] {
    clean_experts(e->skills, keep);
    return true;
  };
  auto running5 = on_pool(env, std::move(clean));
  co_await std::move(running5);
  // Counts the experts on the keep list, not the downloads: one current, one fetched and one whose
  // fetch failed make 3.
  co_return keep.size();
}

namespace {

using app::CommandArgs;
using app::CommandResult;
using Env = std::shared_ptr<const AssistantEnv>;

CommandResult answer_json(const kit::Result<Json>& r) {
  if (!r) return app::reject(r.error());
  return app::reply(*r);
}

asio::awaitable<CommandResult> cmd_sync(Env app, CommandArgs) {
  ExpertsEnv env = experts_env(*app);
  auto syncing = sync_experts(std::move(env));
  auto kept = co_await std::move(syncing);
  if (!kept) co_return app::reject(kept.error());
  co_return app::reply(Json(*kept));
}

asio::awaitable<CommandResult> cmd_lookup(Env app, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return app::reject(code.error());
  ExpertsEnv env = experts_env(*app);
  std::string text = std::move(*code);
  auto looking = lookup_share_code(std::move(env), std::move(text));
  auto record = co_await std::move(looking);
  co_return answer_json(record);
}

asio::awaitable<CommandResult> cmd_import(Env app, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return app::reject(code.error());
  ExpertsEnv env = experts_env(*app);
  std::string text = std::move(*code);
  auto importing = import_shared_skill(std::move(env), std::move(text));
  auto skill = co_await std::move(importing);
  if (!skill) co_return app::reject(skill.error());
  co_return app::reply(skill_json(*skill));
}

using SlugCall = asio::awaitable<kit::Result<Json>> (*)(ExpertsEnv, std::string);

// The share-code, submission and re-submission commands: one slug in, the backend's answer out.
asio::awaitable<CommandResult> cmd_slug(Env app, CommandArgs args, SlugCall body) {
  auto slug = args.text("slug");
  if (!slug) co_return app::reject(slug.error());
  ExpertsEnv env = experts_env(*app);
  std::string name = std::move(*slug);
  auto calling = body(std::move(env), std::move(name));
  auto answer = co_await std::move(calling);
  co_return answer_json(answer);
}

asio::awaitable<CommandResult> cmd_revoke(Env app, CommandArgs args) {
  auto code = args.text("code");
  if (!code) co_return app::reject(code.error());
  // Two layers: the result fails when the argument cannot be read, and the optional inside is
  // empty when none was given.
  auto slug = args.optional_text("slug");
  if (!slug) co_return app::reject(slug.error());
  ExpertsEnv env = experts_env(*app);
  std::string text = std::move(*code);
  std::optional<std::string> name = std::move(*slug);
  auto revoking = revoke_share_code(std::move(env), std::move(text), std::move(name));
  auto answer = co_await std::move(revoking);
  co_return answer_json(answer);
}

}  // namespace

ExpertsEnv experts_env(const AssistantEnv& app) {
  // write_meta is not set here and keeps what a fresh ExpertsEnv holds.
  ExpertsEnv env;
  env.runtime = app.runtime;
  env.clock = app.clock;
  env.backend_call = app.backend_call;
  env.skills = skills_dir(app.data_dir);
  return env;
}

app::CommandRows expert_command_rows(std::shared_ptr<const AssistantEnv> env) {
  // The rows copy this shared pointer, and each handler takes it by value into its coroutine
  // frame, so the environment outlives a suspended command even if the rows are gone.
  Env a = env;
  app::CommandRows rows;
  rows.push_back(app::async_row("assistant_experts_sync", [a](CommandArgs args) { return cmd_sync(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_skill_code_lookup", [a](CommandArgs args) { return cmd_lookup(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_skill_import", [a](CommandArgs args) { return cmd_import(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_skill_share_code",
                                [a](CommandArgs args) { return cmd_slug(a, std::move(args), issue_share_code); }));
  rows.push_back(app::async_row("assistant_skill_code_revoke", [a](CommandArgs args) { return cmd_revoke(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_skill_share",
                                [a](CommandArgs args) { return cmd_slug(a, std::move(args), submit_skill); }));
  rows.push_back(app::async_row("assistant_skill_refresh_shared",
                                [a](CommandArgs args) { return cmd_slug(a, std::move(args), refresh_shared_skill); }));
  return rows;
}

}  // namespace assistant
