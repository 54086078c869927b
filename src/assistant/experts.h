// Recommended experts and share codes: the backend's expert library mirrored into the skill
// store as "sys-" folders, skills passed between users as six-symbol codes, and the user's
// submissions to the library. Every backend request goes through api_call; every folder is
// read and written through the skill store's helpers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assistant/assistant.h"
#include "assistant/skills.h"
#include "command/command.h"
#include "kit/error.h"
#include "kit/json.h"

namespace assistant {

// The 30 symbols of a share code: the digits 2 to 9 and the capitals without I, L, O and U,
// so no two look alike when read aloud or typed from a poster.
inline constexpr std::string_view kShareCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kShareCodeLength = 6;

// What the calls need: the runtime for file work, the clock, the backend's request and the
// skills folder. The metadata writer is the store's; tests put a failing one in its place to
// follow a broken write.
struct ExpertsEnv {
  kit::Runtime* runtime = nullptr;
  kit::Clock* clock = nullptr;
  BackendCall backend_call;
  fs::path skills;
  std::function<kit::Status(const fs::path&, const PersonalSkill&)> write_meta = write_skill_meta;
};

ExpertsEnv experts_env(const AssistantEnv& env);

// The six symbols of a code typed in lower case, with dashes or spaces, or pasted as a link
// ending in "#CODE" or "=CODE"; none when that does not give six symbols of the alphabet.
std::optional<std::string> normalize_share_code(std::string_view text);

// GET "/v1/experts/code/{code}": the share record as the backend sent it. A text that is no
// code fails "分享码是 6 位，比如 7K2-QMX" before anything is sent.
boost::asio::awaitable<kit::Result<kit::Json>> lookup_share_code(ExpertsEnv env, std::string text);

// The JSON text sent to share, submit or re-submit the skill `slug`. Recommended experts are
// refused; imported skills only when `allow_imported` is false.
kit::Result<std::string> skill_share_payload(const fs::path& skills, std::string_view slug, bool allow_imported);

// Imports the shared skill as a folder of its own (origin "imported"), named by the share's
// slug, else "imported-<local time>", with "-2", "-3" on a collision. A failure after the
// folder was made leaves no folder behind.
boost::asio::awaitable<kit::Result<PersonalSkill>> import_shared_skill(ExpertsEnv env, std::string code);

// The backend's answers of issuing a code, revoking one, submitting to the library and
// re-submitting; the local record changes that follow are best effort.
boost::asio::awaitable<kit::Result<kit::Json>> issue_share_code(ExpertsEnv env, std::string slug);
boost::asio::awaitable<kit::Result<kit::Json>> revoke_share_code(ExpertsEnv env, std::string code,
                                                                 std::optional<std::string> slug);
boost::asio::awaitable<kit::Result<kit::Json>> submit_skill(ExpertsEnv env, std::string slug);
boost::asio::awaitable<kit::Result<kit::Json>> refresh_shared_skill(ExpertsEnv env, std::string slug);

// Brings the "sys-" folders in line with the backend's list: fetches the experts whose hashes
// changed, skips the user's own submissions while the user still has them, removes the
// recommended experts no longer listed. The number of experts kept.
boost::asio::awaitable<kit::Result<std::size_t>> sync_experts(ExpertsEnv env);

// assistant_experts_sync, _skill_code_lookup, _skill_import, _skill_share_code,
// _skill_code_revoke, _skill_share and _skill_refresh_shared.
app::CommandRows expert_command_rows(std::shared_ptr<const AssistantEnv> env);

}  // namespace assistant
