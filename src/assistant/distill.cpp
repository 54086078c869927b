/*
 * Turns model answers into skill folders on disk and answers the three skill commands. A command
 * handler checks its arguments, builds a SkillJob from the current configuration and awaits the
 * matching run. The run calls the model, parses the answer strictly enough to refuse unusable
 * text, and hands the file work to the runtime's blocking() as a function that owns copies of what
 * it needs. A new skill is built in a temporary "personal-" folder and renamed when complete,
 * while an update or recast rewrites an existing folder after checking that its origin is not
 * System. Each writer of a record reads the skill back at the end, so the caller gets what the
 * disk holds.
 */
#include "assistant/distill.h"

#include "assistant/assistant.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>

#include <fcntl.h>

#include <fmt/format.h>

#include "kit/log.h"
#include "kit/text.h"

namespace assistant {

namespace {

constexpr const char* kTarget = "virelo_desktop_lib::assistant";
// Marks a skill folder still being built. clean_up deletes nothing without this prefix, and
// store_new refuses it in names that come from the model.
constexpr std::string_view kTempPrefix = "personal-";
constexpr std::size_t kTitleChars = 40;
// A longer name is cut in a distillation but refused in a recast, where the name is the thing
// asked for.
constexpr std::size_t kNameChars = 12;
constexpr std::size_t kLookChars = 200;
constexpr std::size_t kSummaryChars = 200;
constexpr std::size_t kTriggers = 12;

const kit::JsonLimits kLenient{64, false};  // the model's JSON: a repeated key takes the last value

std::string trimmed(std::string_view text) { return std::string(kit::trim_unicode(text)); }

// A missing key, a value that is not a string and metadata that is not an object all read as
// empty, so callers have one case to test for.
std::string text_member(const kit::Json& meta, const char* key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? trimmed(it->get<std::string>()) : "";
}

// A text is split at full-width and ASCII commas, the enumeration comma and spaces.
std::vector<std::string> split_triggers(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  // Empty pieces are dropped, so "a, b" gives "a" and "b" although the comma and the space both
  // split.
  auto flush = [&] {
    std::string t = trimmed(piece);
    if (!t.empty()) out.push_back(std::move(t));
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("，") || rest.starts_with("、")) {
      flush();
      // Each of these two marks is three bytes long in UTF-8, so the step must be 3 to land on the
      // next character.
      i += 3;
    } else if (rest.front() == ',' || rest.front() == ' ') {
      flush();
      i += 1;
    } else {
      // Copying byte by byte keeps longer characters whole, because no byte inside a multi-byte
      // UTF-8 character equals an ASCII comma or space.
      piece += rest.front();
      i += 1;
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  flush();
  return out;
}

// The model may give the triggers as one string or as an array; any other shape gives an empty
// list. The cap keeps the first ones in their order.
std::vector<std::string> read_triggers(const kit::Json& meta) {
  std::vector<std::string> out;
  if (meta.is_object()) {
    auto it = meta.find("triggers");
    if (it != meta.end() && it->is_string()) out = split_triggers(it->get<std::string>());
    else if (it != meta.end() && it->is_array()) out = trigger_strings(*it);
  }
  if (out.size() > kTriggers) out.resize(kTriggers);
  return out;
}

// The metadata section, with or without a Markdown code fence around it; anything that is not
// JSON reads as no metadata.
kit::Json read_meta(std::string_view answer) {
  std::string text = trimmed(extract_tagged(answer, "meta_json").value_or(""));
  std::string_view view = text;
  // The longer mark must be tested first: removing the bare fence from "```json" would leave
  // "json" in front of the object and the parse would fail.
  if (view.starts_with("```json")) view.remove_prefix(7);
  if (view.starts_with("```")) view.remove_prefix(3);
  // After the opening fence is gone, the next one is the closing fence; it and any text behind it
  // are dropped.
  if (auto fence = view.find("```"); fence != std::string_view::npos) view = view.substr(0, fence);
  auto json = kit::parse_json(kit::trim_unicode(view), kLenient);
  // Valid JSON that is not an object is passed on as it is; text_member and read_triggers check
  // for that themselves.
  return json ? std::move(*json) : kit::Json::object();
}

// Finds the first line that starts with "# ". A line such as "## Steps" does not match, since its
// second character is not a space. Gives an empty text when there is no such line.
std::string heading_title(std::string_view md) {
  std::size_t start = 0;
  // Equality is allowed because a text ending in a newline leaves start at the size; substr then
  // gives an empty line and the loop ends at the missing newline.
  while (start <= md.size()) {
    auto lf = md.find('\n', start);
    std::string_view line = md.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.starts_with("# ")) return trimmed(line.substr(2));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return "";
}

// The values are passed by position, so their order must stay in step with AvatarFacts.
AvatarFacts avatar_facts(const PersonalSkill& s) { return AvatarFacts{s.title, s.summary, s.triggers, s.name, s.look}; }

std::string model_id(const SkillJob& job, std::string_view model) {
  std::string own = trimmed(model);
  return own.empty() ? job.default_model : own;
}

std::string chain_of(const kit::Error& e) { return e.chain(); }

// Replaces whatever check_slug reports with one short message. Callers run it before joining the
// slug to the skills folder, so a refused slug never becomes a path.
kit::Status checked_slug(std::string_view slug) {
  if (auto ok = check_slug(slug); !ok) return kit::fail("名字不对");
  return {};
}

// Moves `from` to `to` unless `to` exists (a folder another writer just made included).
// Answers false when the name is taken.
kit::Result<bool> move_if_free(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the test and the move one step. A separate existence check would leave
  // a gap for another writer, and a plain rename can replace an empty folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  // These two errors mean that the name is taken, which the caller answers with the next number;
  // any other error ends the save.
  if (err == EEXIST || err == ENOTEMPTY) return false;
  return kit::fail(kit::errno_error(fmt::format("rename {} to {}", from.string(), to.string()), err).context("改名"));
}

// Removes a temporary folder left by a failed new skill; never anything else.
void clean_up(const fs::path& temp) {
  std::error_code ec;
  // The prefix is checked on the folder's own name, not on the whole path. A failed removal is
  // ignored, because the caller already has an error to report.
  if (!temp.empty() && fs::exists(temp, ec) && temp.filename().string().starts_with(kTempPrefix))
    (void)remove_skill_dir(temp);
}

// Writes the skill into a fresh temporary folder, parses it there, then moves it to its final name
// and writes that name into both files. The order matters: a folder under a final name has already
// been written and parsed once.
kit::Result<PersonalSkill> store_new(const fs::path& skills, const Distilled& d, std::string base, std::string now) {
  auto made = create_skill_dir(skills, base);
  if (!made) return kit::fail(std::move(made.error()).context(fmt::format("无法创建 {}", (skills / base).string())));
  const fs::path temp = *made;
  fs::path moved;
  // The steps sit in one function so that every early return passes the clean-up below.
  auto work = [&]() -> kit::Result<PersonalSkill> {
    if (auto w = write_skill_md(temp, d.skill_md); !w) return kit::fail(std::move(w.error()));
    if (auto w = write_skill_meta(temp, d.record); !w) return kit::fail(std::move(w.error()));
    auto parsed = parse_skill(temp);
    if (!parsed) return kit::fail("没有提炼出技能（缺 SKILL.md 或 virelo.json）");
    // As on import: names of recommended experts and of distillations in progress are never
    // taken from the model (an own "sys-" skill would be overwritten by the expert sync).
    auto own_name = [](std::string s) { return s.starts_with("sys-") || s.starts_with("personal-") ? std::string() : s; };
    // The slug is chosen in three steps: the model's slug, then one made from the title, then the
    // temporary folder's own name. A slug "sys-report" becomes empty here and so falls through to
    // the title.
    std::string slug = own_name(make_slug(d.record.slug));
    if (slug.empty()) slug = own_name(make_slug(d.record.title));
    if (slug.empty()) slug = temp.filename().string();
    fs::path target;
    // The first free name wins: with "notes" and "notes-2" taken, the folder becomes "notes-3".
    for (int n = 1;; ++n) {
      fs::path candidate = skills / (n == 1 ? slug : fmt::format("{}-{}", slug, n));
      // Happens when the slug fell back to the temporary name. Renaming the folder onto itself
      // would count as taken and push the name to "-2", so it stays where it is.
      if (candidate == temp) {
        target = temp;
        break;
      }
      auto free = move_if_free(temp, candidate);
      if (!free) return kit::fail(std::move(free.error()));
      if (*free) {
        target = candidate;
        // From here on the temporary path no longer exists, and a later failure leaves the moved
        // folder in place.
        moved = candidate;
        break;
      }
    }
    // Taken from the folder and not from slug, since it may carry a number; SKILL.md, the record
    // and the folder must agree on it.
    const std::string name = target.filename().string();
    if (auto named = set_skill_md_name(target, name); !named) return kit::fail(std::move(named.error()));
    parsed->slug = name;
    parsed->path = target.string();
    if (parsed->created.empty()) parsed->created = now;
    if (auto w = write_skill_meta(target, *parsed); !w) return kit::fail(std::move(w.error()));
    auto loaded = load_skill(target);
    if (!loaded) return kit::fail("写完读不回来");
    return std::move(*loaded);
  };
  auto result = work();
  // When the folder kept its temporary name, moved is still empty, so a failure in the last steps
  // removes it as well.
  if (!result && moved.empty()) clean_up(temp);
  return result;
}

// Replaces the instructions of an existing skill and merges the new record into the old one. All
// refusals come before the first write, so a refused update changes nothing.
kit::Result<PersonalSkill> store_update(const fs::path& skills, const Distilled& d, const std::string& slug, std::string now) {
  if (auto ok = checked_slug(slug); !ok) return kit::fail(std::move(ok.error()));
  const fs::path dir = skills / slug;
  auto parsed = parse_skill(dir);
  if (!parsed) return kit::fail("要更新的专家不在了");
  if (skill_origin(*parsed) == SkillOrigin::System) return kit::fail("推荐专家不能在本机改");
  if (auto w = write_skill_md(dir, d.skill_md); !w) return kit::fail(std::move(w.error()));
  // The new text carries whatever name the model or the default header gave it; the folder's slug
  // is put back.
  if (auto named = set_skill_md_name(dir, slug); !named) return kit::fail(std::move(named.error()));
  // The person keeps the same face: name, look, origin and sharing stay as they were.
  parsed->title = d.record.title;
  // A blank summary or an empty trigger list means that the model gave none, so the old value
  // stays. The title needs no such test because read_distillation always fills it.
  if (!d.record.summary.empty()) parsed->summary = d.record.summary;
  if (!d.record.triggers.empty()) parsed->triggers = d.record.triggers;
  parsed->slug = slug;
  parsed->updated = std::move(now);
  if (auto w = write_skill_meta(dir, *parsed); !w) return kit::fail(std::move(w.error()));
  auto loaded = load_skill(dir);
  if (!loaded) return kit::fail("写完读不回来");
  return std::move(*loaded);
}

// The skill a recast or avatar run may change, or its refusal.
kit::Result<PersonalSkill> changeable(const fs::path& skills, const std::string& slug, const char* system_refusal, bool load) {
  // The slug is checked before it is used in a path.
  if (auto ok = checked_slug(slug); !ok) return kit::fail(std::move(ok.error()));
  // Both runs start with load_skill; the recast's second look uses parse_skill, and that record is
  // the one it changes and writes back.
  auto skill = load ? load_skill(skills / slug) : parse_skill(skills / slug);
  if (!skill) return kit::fail("没有这个技能");
  if (skill_origin(*skill) == SkillOrigin::System) return kit::fail(system_refusal);
  return std::move(*skill);
}

kit::Status write_avatar(const fs::path& dir, const std::string& png) {
  if (auto w = write_skill_avatar(dir, png); !w) return kit::fail(std::move(w.error()).context("写头像文件"));
  return {};
}

}  // namespace

std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  auto begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  // The search for the closing tag starts behind the opening one, so a stray closing tag earlier
  // in the text is ignored.
  begin += open.size();
  auto end = text.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(begin, end - begin));
}

kit::Result<Distilled> read_distillation(std::string_view answer, std::string thread_id, std::string created) {
  auto md = extract_tagged(answer, "skill_md");
  // An empty section fails just like a missing one. This is the one hard requirement; every
  // metadata field may be missing.
  if (!md || md->empty()) return kit::fail("模型没有按格式交回技能");
  kit::Json meta = read_meta(answer);
  Distilled d;
  PersonalSkill& r = d.record;
  r.title = text_member(meta, "title");
  // The title falls back to the first heading of the instructions, then to a fixed text, so it is
  // never empty when it is cut to length.
  if (r.title.empty()) r.title = heading_title(*md);
  if (r.title.empty()) r.title = "我的方法";
  r.title = kit::utf8_prefix(r.title, kTitleChars);
  r.slug = text_member(meta, "slug");
  r.name = kit::utf8_prefix(text_member(meta, "name"), kNameChars);
  r.look = kit::utf8_prefix(text_member(meta, "look"), kLookChars);
  r.summary = kit::utf8_prefix(text_member(meta, "summary"), kSummaryChars);
  r.triggers = read_triggers(meta);
  r.source_thread = std::move(thread_id);
  r.created = std::move(created);
  // Text that already starts with a front matter block is kept as it is. Otherwise one is put in
  // front, with the summary, or the title when there is none, as the activation line; store_new
  // and store_update later replace the placeholder name "personal".
  if (kit::trim_unicode(*md).starts_with("---")) {
    d.skill_md = *md;
  } else {
    d.skill_md = fmt::format("---\nname: personal\ndescription: |\n  何时激活：{}\n---\n{}", r.summary.empty() ? r.title : r.summary, *md);
  }
  return d;
}

kit::Result<NewLook> read_recast(std::string_view answer) {
  NewLook look;
  // Takes the span from the first "{" to the last "}", so an answer like "Sure: {...} Enjoy" still
  // parses. Braces in the surrounding text widen the span and make the parse fail.
  auto open = answer.find('{');
  auto close = answer.rfind('}');
  // With "} {" the last closing brace lies before the first opening one, and the length below
  // would wrap around.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    auto json = kit::parse_json(answer.substr(open, close - open + 1), kLenient);
    if (json) {
      look.name = text_member(*json, "name");
      look.look = text_member(*json, "look");
    }
  }
  // Unreadable JSON leaves both fields empty and ends here too. A name of 13 characters is
  // refused, while a long look is merely cut.
  if (look.name.empty() || look.look.empty() || kit::utf8_length(look.name) > kNameChars)
    return kit::fail("模型没有按格式交回新形象，再试一次");
  look.look = kit::utf8_prefix(look.look, kLookChars);
  return look;
}

std::string compact_local_time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

std::string rfc3339_local_time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC. The sign is taken off before hours and minutes are split:
  // -12600 gives -210 minutes, then "-", 210 / 60 = 3 and 210 % 60 = 30, so "-03:30".
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, offset / 60, offset % 60);
}

// One model call, then one piece of file work. With update set, the result goes into that skill;
// without it, a new folder is made. Nothing is written before the answer has been read
// successfully.
boost::asio::awaitable<kit::Result<PersonalSkill>> assistant_skill_distill(SkillJob job, std::string prompt, std::string model,
                                                                           std::string thread_id,
                                                                           std::optional<std::string> update) {
  const auto started = std::chrono::steady_clock::now();
  auto failed = [&](kit::Error e) {
    VLOG_WARN(kTarget, "distill: {} failed: {}", thread_id, chain_of(e));
    return kit::fail(std::move(e));
  };
  if (job.ep.key.empty()) co_return failed(kit::Error("还没有填写 API Key"));
  StreamedCall call;
  call.model = model_id(job, model);
  call.prompt = std::move(prompt);
  call.effort = "medium";
  call.idle = job.limits.distill_idle;
  call.total = job.limits.distill_total;
  call.pace = job.limits.progress_pace;
  // Progress is sent only when there is somewhere to send it. The sink holds its own copies of the
  // emitter and the id, so it does not depend on this function's variables.
  if (job.emit) {
    EmitFn emit = job.emit;
    std::string id = thread_id;
    call.sink = [emit, id](std::uint64_t chars) {
      emit("assistant-distill-progress", kit::Json{{"thread_id", id}, {"chars", chars}}.dump());
    };
  }
  // Copies, because job.env is still needed for the blocking work after the call has consumed
  // these.
  ModelEnv env = job.env;
  ModelEndpoint ep = job.ep;
  auto answer = co_await run_streamed_response(std::move(env), std::move(ep), std::move(call));
  if (!answer) co_return failed(std::move(answer.error()));
  // Read once, so that the creation time, the update stamp and the temporary folder's name all
  // show the same moment.
  const auto now = job.now();
  auto distilled = read_distillation(*answer, thread_id, rfc3339_local_time(now));
  if (!distilled) co_return failed(std::move(distilled.error()));
  // Copies of the store function share this one object instead of each carrying the whole text.
  auto shared = std::make_shared<Distilled>(std::move(*distilled));
  const fs::path skills = job.skills;
  const std::string stamp = rfc3339_local_time(now);
  const std::string base = std::string(kTempPrefix) + compact_local_time(now);
  auto store = [shared, skills, stamp, base, update]() -> kit::Result<PersonalSkill> {
    std::error_code ec;
    fs::create_directories(skills, ec);  // a failure shows in the steps that follow
    if (update) return store_update(skills, *shared, *update, stamp);
    return store_new(skills, *shared, base, stamp);
  };
  auto stored = co_await job.env.runtime->blocking(std::move(store));
  if (!stored) co_return failed(std::move(stored.error()));
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  VLOG_INFO(kTarget, "distill: {} saved as {} in {}s ({} chars from the model)", thread_id, stored->slug, seconds,
            kit::utf8_length(*answer));
  co_return std::move(*stored);
}

// Two model calls, one for the name and look and one for the picture, between a first check of the
// skill and a second one just before writing.
boost::asio::awaitable<kit::Result<PersonalSkill>> assistant_skill_recast(SkillJob job, std::string slug, std::string prompt,
                                                                          std::string model) {
  auto failed = [&](kit::Error e) {
    VLOG_WARN(kTarget, "recast: {} failed: {}", slug, chain_of(e));
    return kit::fail(std::move(e));
  };
  const fs::path skills = job.skills;
  // Checking first means that a missing or recommended skill is refused before any model call is
  // made.
  auto load = [skills, slug] { return changeable(skills, slug, "推荐专家的形象由后台管理", true); };
  auto skill = co_await job.env.runtime->blocking(std::move(load));
  if (!skill) co_return failed(std::move(skill.error()));
  if (job.ep.key.empty()) co_return failed(kit::Error("还没有填写 API Key"));
  StreamedCall call;
  call.model = model_id(job, model);
  call.prompt = std::move(prompt);
  call.effort = "low";
  call.idle = job.limits.recast_idle;
  call.total = job.limits.recast_total;
  ModelEnv env = job.env;
  ModelEndpoint ep = job.ep;
  auto answer = co_await run_streamed_response(std::move(env), std::move(ep), std::move(call));
  if (!answer) co_return failed(std::move(answer.error()));
  auto look = read_recast(*answer);
  if (!look) co_return failed(std::move(look.error()));
  // The picture first: when it fails, nothing of the skill has changed.
  AvatarFacts facts = avatar_facts(*skill);
  // The picture is drawn from the new name and look together with the skill's existing title,
  // summary and triggers.
  facts.name = look->name;
  facts.look = look->look;
  ModelEnv picture_env = job.env;
  ModelEndpoint picture_ep = job.ep;
  auto png = co_await generate_avatar(std::move(picture_env), std::move(picture_ep), std::move(facts));
  if (!png) co_return failed(std::move(png.error()));
  // Kept for the log line, since the stored record will carry the new name.
  const std::string before = skill->name;
  auto bytes = std::make_shared<std::string>(std::move(*png));
  NewLook chosen = *look;
  auto store = [skills, slug, bytes, chosen]() -> kit::Result<PersonalSkill> {
    // The model calls take time, and the skill may have been edited or deleted meanwhile. Reading
    // it again keeps other changes to the record and stops when the folder is gone.
    auto parsed = changeable(skills, slug, "推荐专家的形象由后台管理", false);
    if (!parsed) return parsed;
    parsed->name = chosen.name;
    parsed->look = chosen.look;
    const fs::path dir = skills / slug;
    // The picture is written before the record, so a failed picture write leaves the old name and
    // look in place.
    if (auto w = write_avatar(dir, *bytes); !w) return kit::fail(std::move(w.error()));
    if (auto w = write_skill_meta(dir, *parsed); !w) return kit::fail(std::move(w.error()));
    auto loaded = load_skill(dir);
    if (!loaded) return kit::fail("写完读不回来");
    return std::move(*loaded);
  };
  auto stored = co_await job.env.runtime->blocking(std::move(store));
  if (!stored) co_return failed(std::move(stored.error()));
  VLOG_INFO(kTarget, "recast: {} is now {} (was {})", slug, stored->name, before);
  co_return std::move(*stored);
}

// Draws from the facts the skill already has and replaces the picture file alone; the record is
// not written.
boost::asio::awaitable<kit::Result<fs::path>> assistant_skill_avatar(SkillJob job, std::string slug) {
  const fs::path skills = job.skills;
  auto load = [skills, slug] { return changeable(skills, slug, "推荐专家的头像由后台管理", true); };
  auto skill = co_await job.env.runtime->blocking(std::move(load));
  if (!skill) co_return kit::fail(std::move(skill.error()));
  ModelEnv env = job.env;
  ModelEndpoint ep = job.ep;
  AvatarFacts facts = avatar_facts(*skill);
  auto png = co_await generate_avatar(std::move(env), std::move(ep), std::move(facts));
  if (!png) co_return kit::fail(std::move(png.error()));
  auto bytes = std::make_shared<std::string>(std::move(*png));
  const fs::path dir = skills / slug;
  auto store = [dir, bytes]() -> kit::Result<fs::path> {
    if (auto w = write_avatar(dir, *bytes); !w) return kit::fail(std::move(w.error()));
    return dir / kSkillAvatar;
  };
  co_return co_await job.env.runtime->blocking(std::move(store));
}

namespace {

using app::CommandArgs;
using app::CommandResult;

// Copies the configuration into the job, so a change of settings during a run does not affect it.
// The time limits and the clock used for names keep their defaults.
SkillJob skill_job(const AssistantEnv& env) {
  AssistantConfig a = env.assistant_config();
  SkillJob job;
  job.env.runtime = env.runtime;
  job.env.clock = env.clock;
  job.env.app_version = env.app_version;
  job.ep = ModelEndpoint::from(a);
  job.default_model = a.model;
  job.skills = skills_dir(env.data_dir);
  job.emit = env.emit;
  return job;
}

// The arguments are checked in turn and the first bad one is reported, before a job is built. A
// missing "update" is no error; it means a new skill.
boost::asio::awaitable<CommandResult> cmd_distill(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto prompt = args.text("prompt");
  if (!prompt) co_return app::reject(prompt.error());
  auto model = args.text("model");
  if (!model) co_return app::reject(model.error());
  auto thread = args.text("threadId");
  if (!thread) co_return app::reject(thread.error());
  auto update = args.optional_text("update");
  if (!update) co_return app::reject(update.error());
  SkillJob job = skill_job(*env);
  std::string p = std::move(*prompt), m = std::move(*model), t = std::move(*thread);
  std::optional<std::string> u = std::move(*update);
  auto skill = co_await assistant_skill_distill(std::move(job), std::move(p), std::move(m), std::move(t), std::move(u));
  if (!skill) co_return app::reject(skill.error());
  co_return app::reply(skill_json(*skill));
}

boost::asio::awaitable<CommandResult> cmd_recast(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto slug = args.text("slug");
  if (!slug) co_return app::reject(slug.error());
  auto prompt = args.text("prompt");
  if (!prompt) co_return app::reject(prompt.error());
  auto model = args.text("model");
  if (!model) co_return app::reject(model.error());
  SkillJob job = skill_job(*env);
  std::string s = std::move(*slug), p = std::move(*prompt), m = std::move(*model);
  auto skill = co_await assistant_skill_recast(std::move(job), std::move(s), std::move(p), std::move(m));
  if (!skill) co_return app::reject(skill.error());
  co_return app::reply(skill_json(*skill));
}

boost::asio::awaitable<CommandResult> cmd_avatar(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto slug = args.text("slug");
  if (!slug) co_return app::reject(slug.error());
  SkillJob job = skill_job(*env);
  std::string s = std::move(*slug);
  auto path = co_await assistant_skill_avatar(std::move(job), std::move(s));
  if (!path) co_return app::reject(path.error());
  // The path goes back as a plain JSON string, whereas the other two commands return the whole
  // skill.
  co_return app::reply(kit::Json(path->string()));
}

}  // namespace

app::CommandRows distill_command_rows(std::shared_ptr<const AssistantEnv> a) {
  app::CommandRows rows;
  // Each row holds its own share of the environment, which therefore lives as long as the rows do.
  rows.push_back(app::async_row("assistant_skill_distill", [a](CommandArgs args) { return cmd_distill(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_skill_recast", [a](CommandArgs args) { return cmd_recast(a, std::move(args)); }));
  rows.push_back(app::async_row("assistant_skill_avatar", [a](CommandArgs args) { return cmd_avatar(a, std::move(args)); }));
  return rows;
}

}  // namespace assistant
