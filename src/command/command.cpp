#include "command/command.h"

#include <limits>

#include <fmt/format.h>

#include "command/json_read.h"

namespace app {

CommandResult reply(const kit::Json& value) {
  return JsonText{value.dump(-1, ' ', false, kit::Json::error_handler_t::replace)};
}
CommandResult reply(const nlohmann::ordered_json& value) {
  return JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}
CommandResult reply_null() { return JsonText{"null"}; }
CommandResult reject(std::string message) { return std::unexpected(std::move(message)); }
CommandResult reject(const kit::Error& error) { return std::unexpected(error.message()); }

// ---- arguments

CommandArgs::CommandArgs(std::string command, CommandPayload payload, std::string window_label)
    : command_(std::move(command)), payload_(std::move(payload)), window_label_(std::move(window_label)) {}

kit::Error CommandArgs::wrap(std::string_view key, std::string_view cause) const {
  return kit::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
}

std::string CommandArgs::sequence_expected(const kit::Json& v) { return invalid_type(v, "a sequence").message(); }

kit::Result<const kit::Json*> CommandArgs::required(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_))
    return kit::fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key)));
  const auto& obj = std::get<kit::Json>(payload_);
  // Arguments that are JSON but not an object count as an object without keys.
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
  }
  return kit::fail(wrap(key, fmt::format("command {} missing required key {}", command_, key)));
}

kit::Result<const kit::Json*> CommandArgs::optional(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_))
    return kit::fail(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key)));
  const auto& obj = std::get<kit::Json>(payload_);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// Each reader: locate the member, read it, and wrap a reader error in the argument error.
#define VIRELO_ARG_REQUIRED(READ)                       \
  auto m = required(key);                               \
  if (!m) return kit::fail(m.error());                  \
  auto r = READ;                                        \
  if (!r) return kit::fail(wrap(key, r.error().message())); \
  return std::move(*r)

#define VIRELO_ARG_OPTIONAL(T, READ)                        \
  auto m = optional(key);                                   \
  if (!m) return kit::fail(m.error());                      \
  if (!*m) return std::optional<T>{};                       \
  auto r = READ;                                            \
  if (!r) return kit::fail(wrap(key, r.error().message())); \
  return std::optional<T>(std::move(*r))

kit::Result<std::string> CommandArgs::text(std::string_view key) const { VIRELO_ARG_REQUIRED(read_string(**m)); }
kit::Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::string, read_string(**m));
}
kit::Result<bool> CommandArgs::boolean(std::string_view key) const { VIRELO_ARG_REQUIRED(read_bool(**m)); }
kit::Result<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(bool, read_bool(**m));
}
kit::Result<std::uint64_t> CommandArgs::unsigned_int(std::string_view key) const {
  VIRELO_ARG_REQUIRED(read_unsigned(**m, kU64Max, "u64"));
}
kit::Result<std::optional<std::uint64_t>> CommandArgs::optional_unsigned_int(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::uint64_t, read_unsigned(**m, kU64Max, "u64"));
}
kit::Result<std::optional<std::int64_t>> CommandArgs::optional_signed_int(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::int64_t, read_i64(**m));
}
kit::Result<std::optional<double>> CommandArgs::optional_number(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(double, read_f64(**m));
}
kit::Result<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  VIRELO_ARG_REQUIRED(read_strings(**m));
}
kit::Result<std::optional<std::vector<std::string>>> CommandArgs::optional_texts(std::string_view key) const {
  VIRELO_ARG_OPTIONAL(std::vector<std::string>, read_strings(**m));
}

#undef VIRELO_ARG_REQUIRED
#undef VIRELO_ARG_OPTIONAL

kit::Result<kit::Json> CommandArgs::value(std::string_view key) const {
  auto m = required(key);
  if (!m) return kit::fail(m.error());
  return **m;
}

CommandRow sync_row(std::string name, SyncBody body) { return {std::move(name), Runs::sync, std::move(body), {}}; }
CommandRow async_row(std::string name, AsyncBody body) { return {std::move(name), Runs::async, {}, std::move(body)}; }

}  // namespace app
