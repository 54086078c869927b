// Reading typed records from JSON with the error texts the front end and the logs show:
// "invalid type: integer `1`, expected a boolean", "missing field `id`",
// "duplicate field `tun`", "unknown variant `Rule`, expected `rule` or `global`".
// Settings, the account and profile metadata files, and command arguments all read this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json.h"

namespace app {

// How an error names a value: "integer `1`", "string \"x\"", "floating point `1.5`",
// "boolean `true`", "null", "map", "sequence".
std::string describe_json(const kit::Json& value);
kit::Error invalid_type(const kit::Json& value, std::string_view expected);
kit::Error invalid_value(const kit::Json& value, std::string_view expected);
kit::Error missing_field(std::string_view key);
kit::Error duplicate_field(std::string_view key);

// Parses one JSON document; only whitespace may follow it. A key given twice in one object is
// refused with "duplicate field `{}`"; syntax errors carry their line and column.
kit::Result<kit::Json> parse_document(std::string_view text);

// Value readers. Null is a wrong type for every one of them.
kit::Result<std::string> read_string(const kit::Json& v);
kit::Result<bool> read_bool(const kit::Json& v);
// An integer from 0 to `max`; `name` is how errors call the type ("u16", "u64").
kit::Result<std::uint64_t> read_unsigned(const kit::Json& v, std::uint64_t max, std::string_view name);
kit::Result<std::int64_t> read_i64(const kit::Json& v);
// Any number; integers become the equal double.
kit::Result<double> read_f64(const kit::Json& v);
kit::Result<std::vector<std::string>> read_strings(const kit::Json& v);
// A string or null (null and absence both mean none).
kit::Result<std::optional<std::string>> read_optional_string(const kit::Json& v);
kit::Result<std::optional<std::uint64_t>> read_optional_u64(const kit::Json& v);

// Walks an object's members, each key and value handed to `field`, which skips keys it does
// not know. The first error stops the walk; a value that is not an object is `type_name`'s
// type error.
template <typename Field>
kit::Status each_member(const kit::Json& v, std::string_view type_name, Field field) {
  if (!v.is_object()) return kit::fail(invalid_type(v, type_name));
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto r = field(it.key(), it.value());
    if (!r) return r;
  }
  return {};
}

// Stores a read value, or passes its error on.
template <typename T>
kit::Status assign(kit::Result<T> r, T& out) {
  if (!r) return kit::fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace app
