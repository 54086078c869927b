// The account record: this installation's standing with the backend, kept in `account.json`
// (mode 0600: it holds the bearer token) and in memory under its own lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "kit/guarded.h"
#include "kit/error.h"

namespace backend {

inline constexpr const char* kAccountFile = "account.json";

// A new installation id: 32 lower-case hexadecimal digits.
std::string new_device_id();

// The record with its six keys in declared order (absent optional values as null).
nlohmann::ordered_json account_to_json(const Account& account);
// `account.json`'s text: pretty JSON with two-space indentation and a final line feed.
std::string account_file_text(const Account& account);
// Reads a record: missing keys take their defaults, null is absent for the optional keys,
// unknown keys are ignored; a wrong type (or, in the text form, a key given twice) is an error.
kit::Result<Account> account_from_json(const nlohmann::json& value);
// parse_account, the text form, is declared in backend.h.

// Reads `account.json` from the data directory: none when the file is missing; an error when
// it cannot be read or is invalid.
kit::Result<std::optional<Account>> read_account_file(const std::filesystem::path& data_dir);
// The start-up form: a missing file is no account; an invalid one is logged as
// "ignoring corrupt {}: {}" and is no account either.
std::optional<Account> load_account(const std::filesystem::path& data_dir);

// With an account: writes `account.json` atomically (0600), and only when that worked
// replaces the account in memory. Without one: removes the file (a failure, such as a missing
// file, is ignored) and clears the account; never fails.
kit::Status save_account(const std::filesystem::path& data_dir, AccountCell& cell, std::optional<Account> account);

}  // namespace backend
