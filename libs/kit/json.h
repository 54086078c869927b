// JSON through nlohmann-json: a strict reader for files and wire data, readers for members
// with exact error texts, and the 2-space pretty writer used for every state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/error.h"

namespace kit {

using Json = nlohmann::json;

// How the strict reader words its refusals. The callers read by people and by peers keep the
// texts those have always seen (the front end's "duplicate field `x`", the service's shortened
// syntax errors); a wording left empty takes the reader's own.
struct JsonWording {
  std::string (*duplicate_key)(std::string_view key) = nullptr;  // "duplicate key \"{key}\""
  std::string (*too_deep)(std::size_t max_depth) = nullptr;      // "nesting deeper than {max_depth}"
  // Receives the parser's syntax error without its "[json.exception...]" tag ("parse error at
  // line 1, column 2: ..."); none: the text as it stands.
  std::string (*syntax)(std::string text) = nullptr;
};

struct JsonLimits {
  std::size_t max_depth = 64;
  bool reject_duplicate_keys = true;
  JsonWording wording = {};
};

// The one strict JSON reader: refuses trailing garbage, a NUL byte outside a string, duplicate
// keys (when asked) and nesting deeper than max_depth. The error says what is wrong and where,
// in the limits' wording.
Result<Json> parse_json(std::string_view text, JsonLimits limits = {});
// Reads and parses a file; the error names the file.
Result<Json> read_json_file(const std::filesystem::path& path, JsonLimits limits = {});

// Pretty text with 2-space indentation and a final line feed, as state files are written.
std::string pretty_json(const Json& value);
// Compact one-line text (wire lines).
std::string compact_json(const Json& value);
// Whether text is one whole JSON document, checked without building a value. A NUL byte
// anywhere refuses it: no JSON text holds one raw, and the parser takes it for the end.
bool is_json_document(std::string_view text);

// Member readers. Missing members give std::nullopt for the optional forms; a member of the
// wrong type is an error "{key} must be a {type}".
Result<std::string> get_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> get_optional_string(const Json& obj, std::string_view key);
Result<bool> get_bool(const Json& obj, std::string_view key);
// Integers only: 1.5 and 1.0 are refused, as is a value outside int64.
Result<std::int64_t> get_int(const Json& obj, std::string_view key);
Result<std::optional<std::int64_t>> get_optional_int(const Json& obj, std::string_view key);
Result<const Json*> get_object(const Json& obj, std::string_view key);
Result<const Json*> get_array(const Json& obj, std::string_view key);

// The name of a JSON value's type as errors print it ("string", "number", "object", ...).
std::string_view json_type_name(const Json& value);

}  // namespace kit
