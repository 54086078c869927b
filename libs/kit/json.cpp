#include "kit/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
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

namespace {

// A single pass over a JSON text that accepts only what nlohmann's parser accepts too: the
// RFC 8259 grammar, strict UTF-8, paired surrogate escapes, numbers that read as finite
// doubles. It gives up (false) on anything else, including what it is merely unsure of, and
// the caller then asks nlohmann, so the answer stays nlohmann's while the common case costs a
// few nanoseconds a byte instead of the lexer's token building (every command answer and
// every event payload is checked).
class FastJsonCheck {
 public:
  explicit FastJsonCheck(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool document() {
    std::string open;  // the containers around the current point, '{' or '['
    ws();
    for (;;) {
      // A value is expected here.
      if (p_ == end_) return false;
      if (*p_ == '{' || *p_ == '[') {
        const unsigned char c = *p_++;
        ws();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
        } else {
          open.push_back(static_cast<char>(c));
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: commas and closing brackets until the next value or the end.
      for (;;) {
        ws();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          ws();
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (*p_ != (open.back() == '{' ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
      }
    }
  }

 private:
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A key, its colon and the white space before the value.
  bool member_key() {
    if (!string()) return false;
    ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    ws();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int escape_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(*p_++);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool string() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    while (p_ != end_) {
      // Plain printable ASCII, most of any text, in a tight loop.
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        const unsigned char e = *p_++;
        if (e == 'u') {
          int unit = escape_unit();
          if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = escape_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8_sequence() {
    const unsigned char c = *p_;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= more; ++i)
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    p_ += more + 1;
    return true;
  }

  bool digits() {
    const unsigned char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != from;
  }

  bool number() {
    const unsigned char* from = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    // An integer too large for 64 bits is read as a double; up to 300 digits it is finite.
    if (integer) return p_ - from <= 300;
    double value = 0;
    auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(p_), value);
    return ec == std::errc() && ptr == reinterpret_cast<const char*>(p_) && std::isfinite(value);
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool is_json_document(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  return FastJsonCheck(text).document() || Json::accept(text.begin(), text.end());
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
