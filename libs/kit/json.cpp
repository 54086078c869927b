#include "kit/json.h"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "kit/fs.h"

namespace kit {

namespace {

std::string duplicate_key_text(std::string_view key) { return "duplicate key \"" + std::string(key) + "\""; }
std::string too_deep_text(std::size_t max_depth) { return "nesting deeper than " + std::to_string(max_depth); }

// nlohmann's lexer takes a NUL byte for the end of the input, so a document followed by a NUL
// and more bytes reads as that document alone. Called on the text of a successful parse: the
// parser refuses a NUL inside a string itself, so any NUL left is outside one. Gives the problem
// ("unexpected NUL byte at line 1, column 3") or none.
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

}  // namespace

Result<Json> parse_json(std::string_view text, JsonLimits limits) {
  const JsonWording& words = limits.wording;
  // nlohmann calls back on every structural event: the key sets of the open objects refuse a
  // repeated member instead of silently keeping the last one, and the depth check bounds
  // nesting before anything deep is built.
  std::vector<std::set<std::string>> keys;
  std::string problem;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if (!problem.empty()) return false;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= limits.max_depth) {
          problem = (words.too_deep ? words.too_deep : too_deep_text)(limits.max_depth);
          return false;
        }
        keys.emplace_back();  // arrays too: keeps the stack aligned with nesting
        return true;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!keys.empty()) keys.pop_back();
        return true;
      case Json::parse_event_t::key:
        if (limits.reject_duplicate_keys && !keys.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!keys.back().insert(key).second) {
            problem = (words.duplicate_key ? words.duplicate_key : duplicate_key_text)(key);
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
    if (!problem.empty()) return fail(problem);
    if (j.is_discarded()) return fail("invalid JSON");
    if (auto nul = stray_nul(text)) return fail(std::move(*nul));
    return j;
  } catch (const Json::exception& e) {
    if (!problem.empty()) return fail(problem);
    // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return fail(words.syntax ? words.syntax(std::move(what)) : what);
  } catch (const std::exception& e) {
    if (!problem.empty()) return fail(problem);
    return fail(e.what());
  }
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
