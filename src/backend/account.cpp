/*
 * Moves the account record between `account.json`, JSON values and the in-memory cell. Reading
 * goes from file text through the JSON parser to a field-by-field type check, and the first
 * problem stops it with an error. Start-up loading turns such an error into a log line and no
 * account. Saving writes the file first and updates the cell second, so memory never holds a new
 * account that failed to reach the disk.
 */
#include "backend/account.h"

#include <system_error>

#include <fmt/format.h>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/json.h"
#include "kit/log.h"

namespace backend {

namespace {

constexpr const char* kTarget = "virelo::backend::account";

// Absent and null both give an empty optional, matching the nulls that account_to_json writes. An
// empty string stays a present value.
kit::Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return kit::fail(fmt::format("{} must be a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// A missing key gives "", but null is a wrong type here: these fields are always written as
// strings, so null is not a form of absence.
kit::Result<std::string> text_or_empty(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  if (!it->is_string()) return kit::fail(fmt::format("{} must be a string", key));
  return it->get<std::string>();
}

}  // namespace

std::string new_device_id() { return kit::random_hex(16); }

nlohmann::ordered_json account_to_json(const Account& a) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["endpoints"] = a.endpoints;
  j["token"] = a.token;
  j["public_key"] = opt(a.public_key);
  j["name"] = opt(a.name);
  j["etag"] = opt(a.etag);
  j["device_id"] = a.device_id;
  return j;
}

// Invalid UTF-8 in a field is written as the replacement character; the default handler would
// throw from dump instead.
std::string account_file_text(const Account& account) {
  return account_to_json(account).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

kit::Result<Account> account_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return kit::fail("account must be an object");
  Account a;
  if (auto it = v.find("endpoints"); it != v.end()) {
    if (!it->is_array()) return kit::fail("endpoints must be an array");
    for (const auto& e : *it) {
      if (!e.is_string()) return kit::fail("endpoints must hold strings");
      a.endpoints.push_back(e.get<std::string>());
    }
  }
  auto token = text_or_empty(v, "token");
  if (!token) return kit::fail(std::move(token.error()));
  a.token = std::move(*token);
  auto pk = optional_text(v, "public_key");
  if (!pk) return kit::fail(std::move(pk.error()));
  a.public_key = std::move(*pk);
  auto name = optional_text(v, "name");
  if (!name) return kit::fail(std::move(name.error()));
  a.name = std::move(*name);
  auto etag = optional_text(v, "etag");
  if (!etag) return kit::fail(std::move(etag.error()));
  a.etag = std::move(*etag);
  auto device = text_or_empty(v, "device_id");
  if (!device) return kit::fail(std::move(device.error()));
  a.device_id = std::move(*device);
  return a;
}

kit::Result<Account> parse_account(std::string_view text) {
  auto json = kit::parse_json(text);
  if (!json) return kit::fail(std::move(json.error()));
  return account_from_json(*json);
}

kit::Result<std::optional<Account>> read_account_file(const std::filesystem::path& data_dir) {
  auto path = data_dir / kAccountFile;
  auto text = kit::read_file(path);
  if (!text) {
    // Only a missing file means no account. Other read failures, such as denied permission, stay
    // errors so callers can tell the two apart.
    if (text.error().missing) return std::optional<Account>{};
    return kit::fail(std::move(text.error().error));
  }
  auto account = parse_account(*text);
  if (!account) return kit::fail(std::move(account.error()));
  return std::optional<Account>(std::move(*account));
}

std::optional<Account> load_account(const std::filesystem::path& data_dir) {
  auto r = read_account_file(data_dir);
  if (!r) {
    VLOG_WARN(kTarget, "ignoring corrupt {}: {}", (data_dir / kAccountFile).string(), r.error().chain());
    return std::nullopt;
  }
  // May still be empty: a missing file comes through as a successful read of no account, without a
  // warning.
  return std::move(*r);
}

std::optional<Account> account_snapshot(const AccountCell& cell) { return cell.snapshot(); }

kit::Status save_account(const std::filesystem::path& data_dir, AccountCell& cell, std::optional<Account> account) {
  auto path = data_dir / kAccountFile;
  if (!account) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a missing file is the wanted end state anyway
    cell.set(std::nullopt);
    return {};
  }
  // On failure this returns before the cell is touched, so the previous account stays in use.
  if (auto w = kit::write_atomic(path, account_file_text(*account), 0600); !w) return w;
  cell.set(std::move(account));
  return {};
}

}  // namespace backend
