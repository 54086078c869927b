#include "kit/json.h"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "kit/fs.h"

namespace kit {

namespace {

// Tracks depth and the keys of each open object while nlohmann parses, so duplicates and deep
// nesting are refused instead of silently taking the last value or exhausting the stack.
struct StrictState {
  JsonLimits limits;
  std::vector<std::set<std::string>> keys;
  std::string problem;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonLimits limits) {
  StrictState st{limits, {}, {}};
  Json::parser_callback_t cb = [&st](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if (!st.problem.empty()) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= st.limits.max_depth) {
          st.problem = "nesting deeper than " + std::to_string(st.limits.max_depth);
          return false;
        }
        if (event == Json::parse_event_t::object_start) st.keys.emplace_back();
        else st.keys.emplace_back();  // keep the stack aligned with nesting
        return true;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!st.keys.empty()) st.keys.pop_back();
        return true;
      case Json::parse_event_t::key:
        if (st.limits.reject_duplicate_keys && !st.keys.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!st.keys.back().insert(key).second) {
            st.problem = "duplicate key \"" + key + "\"";
            return false;
          }
        }
        return true;
      case Json::parse_event_t::value:
        return true;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!st.problem.empty()) return fail(st.problem);
    if (j.is_discarded()) return fail("invalid JSON");
    if (auto nul = stray_nul(text)) return fail(std::move(*nul));
    return j;
  } catch (const Json::parse_error& e) {
    if (!st.problem.empty()) return fail(st.problem);
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    auto pos = what.find("] ");
    return fail(pos == std::string::npos ? what : what.substr(pos + 2));
  } catch (const std::exception& e) {
    if (!st.problem.empty()) return fail(st.problem);
    return fail(e.what());
  }
}

std::optional<std::string> stray_nul(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "unexpected NUL byte at line " + std::to_string(line) + ", column " + std::to_string(column);
}

Result<Json> read_json_file(const std::filesystem::path& path, JsonLimits limits) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text.error().error));
  auto j = parse_json(*text, limits);
  if (!j) return fail(std::move(j.error()).context(path.string()));
  return j;
}

std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_json_document(std::string_view text) {
  return text.find('\0') == std::string_view::npos && Json::accept(text.begin(), text.end());
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

namespace {

Result<const Json*> member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return fail("expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) return fail(std::string(key) + " is missing");
  return &*it;
}

Error wrong_type(std::string_view key, std::string_view type) {
  return Error(std::string(key) + " must be a " + std::string(type));
}

bool as_int(const Json& v, std::int64_t& out) {
  // nlohmann counts unsigned values as integers too, so look at them first.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

Result<std::string> get_string(const Json& obj, std::string_view key) {
  auto m = member(obj, key);
  if (!m) return fail(m.error());
  if (!(*m)->is_string()) return fail(wrong_type(key, "string"));
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>> get_optional_string(const Json& obj, std::string_view key) {
  if (!obj.is_object() || !obj.contains(key)) return std::optional<std::string>{};
  auto s = get_string(obj, key);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool> get_bool(const Json& obj, std::string_view key) {
  auto m = member(obj, key);
  if (!m) return fail(m.error());
  if (!(*m)->is_boolean()) return fail(wrong_type(key, "boolean"));
  return (*m)->get<bool>();
}

Result<std::int64_t> get_int(const Json& obj, std::string_view key) {
  auto m = member(obj, key);
  if (!m) return fail(m.error());
  std::int64_t v = 0;
  if (!as_int(**m, v)) return fail(wrong_type(key, "integer"));
  return v;
}

Result<std::optional<std::int64_t>> get_optional_int(const Json& obj, std::string_view key) {
  if (!obj.is_object() || !obj.contains(key)) return std::optional<std::int64_t>{};
  auto v = get_int(obj, key);
  if (!v) return fail(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<const Json*> get_object(const Json& obj, std::string_view key) {
  auto m = member(obj, key);
  if (!m) return fail(m.error());
  if (!(*m)->is_object()) return fail(wrong_type(key, "object"));
  return *m;
}

Result<const Json*> get_array(const Json& obj, std::string_view key) {
  auto m = member(obj, key);
  if (!m) return fail(m.error());
  if (!(*m)->is_array()) return fail(wrong_type(key, "array"));
  return *m;
}

}  // namespace kit
