// Skills made from conversations: a distillation turns a finished conversation into a skill
// folder with one streamed model call; a recast gives a skill a new name, look and picture; an
// avatar run draws a new picture. The prompts are the front end's; this side sends them as
// they are and reads the answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/command.h"
#include "assistant/model.h"
#include "assistant/model_stream.h"
#include "assistant/process.h"
#include "assistant/skills.h"
#include "kit/error.h"


namespace assistant {

struct AssistantEnv;

struct SkillJobLimits {
  std::chrono::milliseconds distill_idle{120000};
  std::chrono::milliseconds distill_total{900000};
  std::chrono::milliseconds recast_idle{60000};
  std::chrono::milliseconds recast_total{120000};
  std::chrono::milliseconds progress_pace{500};
};

// What one skill command works with, read once at its start.
struct SkillJob {
  ModelEnv env;
  ModelEndpoint ep;
  std::string default_model;  // the configured model, when the command's own is blank
  fs::path skills;            // the skills folder
  EmitFn emit;                // to all windows
  SkillJobLimits limits;
  // Local time for folder names and records; tests pin it to make names collide.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// The text between the first "<tag>" and the first "</tag>" after it, trimmed; none when
// either mark is missing.
std::optional<std::string> extract_tagged(std::string_view text, std::string_view tag);

// A distillation answer read into the record of a new skill and its "SKILL.md" text.
struct Distilled {
  PersonalSkill record;
  std::string skill_md;
};
// Fails "模型没有按格式交回技能" without an instructions section. `created` is the record's time.
kit::Result<Distilled> read_distillation(std::string_view answer, std::string thread_id, std::string created);

struct NewLook {
  std::string name;
  std::string look;
};
// The name and look of a recast answer (a JSON object, possibly inside other text); fails
// "模型没有按格式交回新形象，再试一次".
kit::Result<NewLook> read_recast(std::string_view answer);

// "%Y%m%d%H%M%S" and RFC 3339 with the zone's offset, both in local time.
std::string compact_local_time(std::chrono::system_clock::time_point t);
std::string rfc3339_local_time(std::chrono::system_clock::time_point t);

boost::asio::awaitable<kit::Result<PersonalSkill>> assistant_skill_distill(SkillJob job, std::string prompt, std::string model,
                                                                           std::string thread_id,
                                                                           std::optional<std::string> update);
boost::asio::awaitable<kit::Result<PersonalSkill>> assistant_skill_recast(SkillJob job, std::string slug, std::string prompt,
                                                                          std::string model);
// The path of the new "avatar.png".
boost::asio::awaitable<kit::Result<fs::path>> assistant_skill_avatar(SkillJob job, std::string slug);

// assistant_skill_distill, _recast and _avatar.
app::CommandRows distill_command_rows(std::shared_ptr<const AssistantEnv> env);

}  // namespace assistant
