#include "command/json_read.h"

#include <limits>

#include <fmt/format.h>

namespace app {

std::string describe_json(const kit::Json& v) {
  switch (v.type()) {
    case kit::Json::value_t::null: return "null";
    case kit::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case kit::Json::value_t::number_unsigned:
    case kit::Json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case kit::Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case kit::Json::value_t::string: return fmt::format("string {}", v.dump());
    case kit::Json::value_t::object: return "map";
    case kit::Json::value_t::array: return "sequence";
    default: return "value";
  }
}

kit::Error invalid_type(const kit::Json& v, std::string_view expected) {
  return kit::Error(fmt::format("invalid type: {}, expected {}", describe_json(v), expected));
}

kit::Error invalid_value(const kit::Json& v, std::string_view expected) {
  return kit::Error(fmt::format("invalid value: {}, expected {}", describe_json(v), expected));
}

kit::Error missing_field(std::string_view key) { return kit::Error(fmt::format("missing field `{}`", key)); }

kit::Error duplicate_field(std::string_view key) { return kit::Error(fmt::format("duplicate field `{}`", key)); }

namespace {

std::string duplicate_field_text(std::string_view key) { return duplicate_field(key).message(); }
std::string too_deep_text(std::size_t max_depth) {
  return fmt::format("recursion limit exceeded (deeper than {})", max_depth);
}

// Nesting deeper than 128 is refused rather than risking the stack.
const kit::JsonLimits kDocument{.max_depth = 128,
                                .reject_duplicate_keys = true,
                                .wording = {.duplicate_key = duplicate_field_text, .too_deep = too_deep_text}};

}  // namespace

kit::Result<kit::Json> parse_document(std::string_view text) { return kit::parse_json(text, kDocument); }

kit::Result<std::string> read_string(const kit::Json& v) {
  if (!v.is_string()) return kit::fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

kit::Result<bool> read_bool(const kit::Json& v) {
  if (!v.is_boolean()) return kit::fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

kit::Result<std::uint64_t> read_unsigned(const kit::Json& v, std::uint64_t max, std::string_view name) {
  // nlohmann counts unsigned values as integers too, so look at them first.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return kit::fail(invalid_value(v, name));
    return u;
  }
  if (v.is_number_integer()) {
    // Values built in code (not parsed) hold non-negative integers as signed.
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return kit::fail(invalid_value(v, name));
    return static_cast<std::uint64_t>(i);
  }
  return kit::fail(invalid_type(v, name));
}

kit::Result<std::int64_t> read_i64(const kit::Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return kit::fail(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return kit::fail(invalid_type(v, "i64"));
}

kit::Result<double> read_f64(const kit::Json& v) {
  if (!v.is_number()) return kit::fail(invalid_type(v, "f64"));
  return v.get<double>();
}

kit::Result<std::vector<std::string>> read_strings(const kit::Json& v) {
  if (!v.is_array()) return kit::fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_string(item);
    if (!s) return kit::fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

kit::Result<std::optional<std::string>> read_optional_string(const kit::Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return kit::fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

kit::Result<std::optional<std::uint64_t>> read_optional_u64(const kit::Json& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  auto u = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!u) return kit::fail(u.error());
  return std::optional<std::uint64_t>(*u);
}

}  // namespace app
