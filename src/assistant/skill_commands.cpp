// The skill store's front-end commands and the usage scan over the agent's logs.
#include "assistant/assistant.h"
#include "assistant/process.h"
#include "assistant/settings_status.h"
#include "assistant/skill_usage.h"
#include "assistant/skills.h"

namespace assistant {

namespace {

using app::CommandArgs;
using app::CommandResult;

// Both parameters are taken by value: the coroutine is suspended during the scan and must own what
// it uses after the caller's frame is gone.
boost::asio::awaitable<CommandResult> cmd_usage(std::shared_ptr<const AssistantEnv> env, CommandArgs args) {
  auto slugs = args.texts("slugs");
  if (!slugs) co_return app::reject(slugs.error());
  const fs::path sessions = codex_home(env->data_dir) / "sessions";
  // The job captures copies, and its `env` pointer keeps the usage cache alive while it runs on
  // another thread.
  auto job = [env, sessions, wanted = std::move(*slugs)] {
    return skill_usage_json(scan_skill_usage(env->agent->usage, sessions, wanted));
  };
  // The scan reads log files and may wait for the cache's mutex, so it goes to the blocking
  // threads instead of holding up this one.
  kit::Json usage = co_await env->runtime->blocking(std::move(job));
  co_return app::reply(usage);
}

}  // namespace

// Each handler checks its arguments before it touches the store and passes the first error on as
// the rejection.
app::CommandRows skill_command_rows(std::shared_ptr<const AssistantEnv> a) {
  // Captured by value in the rows, so they share ownership of the environment; the directory is
  // worked out at each call.
  auto skills = [a] { return skills_dir(a->data_dir); };
  app::CommandRows rows;
  rows.push_back(app::sync_row("assistant_skill_list", [skills](const CommandArgs&) -> CommandResult {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : list_skills(skills())) list.push_back(skill_json(s));
    return app::reply(list);
  }));
  rows.push_back(app::sync_row("assistant_skill_read_md", [skills](const CommandArgs& args) -> CommandResult {
    // A missing or unusable argument is reported with its own error, before the disk is read.
    auto slug = args.text("slug");
    if (!slug) return app::reject(slug.error());
    auto text = skill_read_md(skills(), *slug);
    if (!text) return app::reject(text.error());
    return app::reply(kit::Json(*text));
  }));
  rows.push_back(app::sync_row("assistant_skill_delete", [skills](const CommandArgs& args) -> CommandResult {
    auto slug = args.text("slug");
    if (!slug) return app::reject(slug.error());
    if (auto removed = skill_delete(skills(), *slug); !removed) return app::reject(removed.error());
    return app::reply_null();
  }));
  rows.push_back(app::sync_row("assistant_skill_rename", [skills](const CommandArgs& args) -> CommandResult {
    auto slug = args.text("slug");
    // The slug is checked before the name, so when both are missing the error is about the slug.
    if (!slug) return app::reject(slug.error());
    auto name = args.text("name");
    if (!name) return app::reject(name.error());
    auto renamed = skill_rename(skills(), *slug, *name);
    if (!renamed) return app::reject(renamed.error());
    // Answers the renamed skill's own record, so the front end needn't list again.
    return app::reply(skill_json(*renamed));
  }));
  rows.push_back(app::async_row("assistant_skill_usage", [a](CommandArgs args) { return cmd_usage(a, std::move(args)); }));
  return rows;
}

}  // namespace assistant
