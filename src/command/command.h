// One front-end command as its subsystem sees it: the arguments it reads by key, the answer
// it gives (JSON text, or an error string), and the row that names it for the dispatcher.
// Every subsystem that contributes commands includes this header and nothing else of the
// application core; it depends on the kit alone (library virelo-command).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "kit/json.h"
#include "kit/runtime.h"

namespace app {

// A command's JSON answer, as compact JSON text (member order as the body built it).
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};

// The answer of one call: a JSON value (the page's promise resolves with it) or an error
// string (it rejects with it): the outermost message of the body's error, or a machine code
// such as "not_installed".
using CommandResult = std::expected<JsonText, std::string>;

CommandResult reply(const kit::Json& value);
CommandResult reply(const nlohmann::ordered_json& value);
CommandResult reply_null();
CommandResult reject(std::string message);
CommandResult reject(const kit::Error& error);  // its outermost message

// The arguments of one call: a JSON object from the page, or a raw byte payload.
using CommandPayload = std::variant<kit::Json, std::vector<std::uint8_t>>;

// Reads arguments by key. Every failure is already the full argument error,
// "invalid args `{key}` for command `{command}`: {cause}".
class CommandArgs {
 public:
  CommandArgs(std::string command, CommandPayload payload, std::string window_label);

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }

  kit::Result<std::string> text(std::string_view key) const;
  kit::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  kit::Result<bool> boolean(std::string_view key) const;
  kit::Result<std::optional<bool>> optional_bool(std::string_view key) const;
  kit::Result<std::uint64_t> unsigned_int(std::string_view key) const;
  kit::Result<std::optional<std::uint64_t>> optional_unsigned_int(std::string_view key) const;
  kit::Result<std::optional<std::int64_t>> optional_signed_int(std::string_view key) const;
  kit::Result<std::optional<double>> optional_number(std::string_view key) const;
  kit::Result<std::vector<std::string>> texts(std::string_view key) const;
  kit::Result<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;
  // Any JSON value; null is taken as the value null.
  kit::Result<kit::Json> value(std::string_view key) const;
  // A record read by `read` (settings_from_value, proxy_mode_from_value, ...).
  template <typename T>
  kit::Result<T> record(std::string_view key, kit::Result<T> (*read)(const kit::Json&)) const {
    auto v = required(key);
    if (!v) return kit::fail(v.error());
    auto r = read(**v);
    if (!r) return kit::fail(wrap(key, r.error().message()));
    return r;
  }
  template <typename T>
  kit::Result<std::optional<std::vector<T>>> optional_records(std::string_view key,
                                                              kit::Result<T> (*read)(const kit::Json&)) const {
    auto v = optional(key);
    if (!v) return kit::fail(v.error());
    if (!*v) return std::optional<std::vector<T>>{};
    if (!(*v)->is_array()) return kit::fail(wrap(key, sequence_expected(**v)));
    std::vector<T> out;
    for (const auto& item : **v) {
      auto r = read(item);
      if (!r) return kit::fail(wrap(key, r.error().message()));
      out.push_back(std::move(*r));
    }
    return std::optional<std::vector<T>>(std::move(out));
  }

 private:
  // The member for a required kind: missing is an error; null is returned for the reader to
  // refuse (or, for `value`, to take).
  kit::Result<const kit::Json*> required(std::string_view key) const;
  // The member for an optional kind: nullptr when missing or null.
  kit::Result<const kit::Json*> optional(std::string_view key) const;
  kit::Error wrap(std::string_view key, std::string_view cause) const;
  static std::string sequence_expected(const kit::Json& v);

  std::string command_;
  CommandPayload payload_;
  std::string window_label_;
};

// sync: a plain function the dispatcher runs on the runtime's blocking pool, so it may block;
// async: a coroutine on the runtime's workers, which must not block.
enum class Runs { sync, async };

// A row's body is bound to its subsystem's environment when the rows are made, so a
// subsystem's rows need nothing of the application core but this header.
using SyncBody = std::function<CommandResult(const CommandArgs& args)>;
// Arguments are passed by value so they live in the coroutine frame. The body must not be a
// coroutine lambda itself (its captures would not live in the frame): let it call a
// coroutine function that takes what it needs by value.
using AsyncBody = std::function<kit::asio::awaitable<CommandResult>(CommandArgs args)>;

struct CommandRow {
  std::string name;
  Runs runs;
  SyncBody sync;
  AsyncBody async;
};
using CommandRows = std::vector<CommandRow>;

CommandRow sync_row(std::string name, SyncBody body);
CommandRow async_row(std::string name, AsyncBody body);

}  // namespace app
