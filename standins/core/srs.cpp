#include "srs.h"

#include <zlib.h>

#include <algorithm>
#include <deque>

namespace core {
namespace {

constexpr std::size_t kMaxInflated = 64u << 20;  // a rule set larger than this is refused
// Bounds of one domain tree: its labels (the nodes), and the bytes of all names it holds.
constexpr std::size_t kMaxTrieLabels = 4u << 20;
constexpr std::uint64_t kMaxTrieNameBytes = 64u << 20;

enum Item : std::uint8_t {
  kQueryType = 0, kNetwork = 1, kDomain = 2, kKeyword = 3, kRegex = 4, kSourceCidr = 5, kCidr = 6,
  kSourcePort = 7, kSourcePortRange = 8, kPort = 9, kPortRange = 10, kProcessName = 11, kProcessPath = 12,
  kPackageName = 13, kWifiSsid = 14, kWifiBssid = 15, kProcessPathRegex = 17, kFinal = 0xFF
};

struct DecodeError {
  std::string message;
};

struct Reader {
  const std::string& s;
  std::size_t pos = 0;
  std::uint8_t u8() {
    if (pos >= s.size()) throw DecodeError{"unexpected end of data"};
    return static_cast<std::uint8_t>(s[pos++]);
  }
  std::uint64_t uvarint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = u8();
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    throw DecodeError{"bad varint"};
  }
  std::uint64_t fixed(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | u8();
    return v;
  }
  std::string bytes(std::uint64_t n) {
    if (n > s.size() - pos) throw DecodeError{"length beyond the data"};
    std::string out = s.substr(pos, n);
    pos += n;
    return out;
  }
  // A count of elements of at least `unit` bytes each, checked against what is left.
  std::uint64_t count(std::size_t unit) {
    auto n = uvarint();
    if (unit && n > (s.size() - pos) / unit) throw DecodeError{"count beyond the data"};
    return n;
  }
  std::vector<std::string> strings() {
    std::vector<std::string> out;
    for (auto n = count(1); n > 0; --n) out.push_back(bytes(uvarint()));
    return out;
  }
};

struct Writer {
  std::string out;
  void u8(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
  void uvarint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }
  void fixed(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::string& b) {
    uvarint(b.size());
    out += b;
  }
  void strings(const std::vector<std::string>& v) {
    uvarint(v.size());
    for (const auto& s : v) bytes(s);
  }
};

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

std::string inflate_all(const std::string& in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw DecodeError{"zlib init failed"};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw DecodeError{"bad zlib data"};
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxInflated) {
      inflateEnd(&zs);
      throw DecodeError{"rule set too large"};
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw DecodeError{"truncated zlib data"};
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string deflate_all(const std::string& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                static_cast<uLong>(in.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw DecodeError{"zlib compression failed"};
  out.resize(size);
  return out;
}

Address address_from(const std::string& b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    return boost::asio::ip::address_v4(a);
  }
  if (b.size() == 16) {
    boost::asio::ip::address_v6::bytes_type a;
    std::copy(b.begin(), b.end(), a.begin());
    return boost::asio::ip::address_v6(a);
  }
  throw DecodeError{"bad address length"};
}

std::string address_bytes(const Address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

void read_ip_set(Reader& r, std::vector<IpRange>& ranges, std::vector<std::string>& texts) {
  if (r.u8() != 1) throw DecodeError{"unknown ip set version"};
  auto n = r.fixed(8);
  if (n > (r.s.size() - r.pos) / 4) throw DecodeError{"count beyond the data"};
  for (; n > 0; --n) {
    auto from = address_from(r.bytes(r.uvarint()));
    auto to = address_from(r.bytes(r.uvarint()));
    if (from.is_v4() != to.is_v4()) throw DecodeError{"mixed address families in a range"};
    ranges.push_back(IpRange{from, to});
    texts.push_back(from == to ? from.to_string() : from.to_string() + "-" + to.to_string());
  }
}

std::vector<std::uint16_t> read_ports(Reader& r) {
  std::vector<std::uint16_t> out;
  for (auto n = r.count(2); n > 0; --n) out.push_back(static_cast<std::uint16_t>(r.fixed(2)));
  return out;
}

std::vector<PortRange> port_ranges(const std::vector<std::string>& texts) {
  std::vector<PortRange> out;
  for (const auto& t : texts) {
    nlohmann::json j = {{"port_range", t}};
    auto rule = parse_rule(j, false);
    if (!rule) throw DecodeError{rule.error()};
    out.push_back(rule->port_range[0]);
  }
  return out;
}

Rule read_rule(Reader& r, int depth) {
  if (depth > 32) throw DecodeError{"rules nested too deep"};
  Rule rule;
  auto kind = r.u8();
  if (kind == 1) {
    rule.logical = true;
    auto mode = r.u8();
    if (mode > 1) throw DecodeError{"unknown logical mode"};
    rule.mode_or = mode == 1;
    for (auto n = r.count(2); n > 0; --n) rule.rules.push_back(read_rule(r, depth + 1));
    rule.invert = r.u8() != 0;
    return rule;
  }
  if (kind != 0) throw DecodeError{"unknown rule type " + std::to_string(kind)};
  for (;;) {
    auto item = r.u8();
    switch (item) {
      case kFinal: rule.invert = r.u8() != 0; return rule;
      case kNetwork: rule.network = r.strings(); break;
      case kDomain: {
        auto version = r.u8();
        if (version > 1) throw DecodeError{"unknown domain trie version"};
        std::size_t start = r.pos - 1;
        for (int i = 0; i < 2; ++i) r.pos += 8 * r.count(8);
        r.bytes(r.count(1));
        auto keys = decode_domain_trie(r.s.substr(start, r.pos - start));
        if (!keys) throw DecodeError{keys.error()};
        rule.domain_item = true;  // an empty tree names nothing, so it matches nothing
        for (auto& k : *keys) {
          if (!k.empty() && k.back() == '\r') rule.domain_suffix.push_back(reversed(k.substr(0, k.size() - 1)));
          else rule.domain.push_back(reversed(k));
        }
        break;
      }
      case kKeyword: rule.domain_keyword = r.strings(); break;
      case kRegex:
        for (auto& s : r.strings()) {
          auto re = compile_domain_regex(s);
          if (!re) throw DecodeError{re.error()};
          rule.regex.push_back(std::move(*re));
          rule.domain_regex.push_back(s);
        }
        break;
      case kSourceCidr: read_ip_set(r, rule.source_ip_cidr, rule.source_ip_cidr_text); break;
      case kCidr: read_ip_set(r, rule.ip_cidr, rule.ip_cidr_text); break;
      case kSourcePort: rule.source_port = read_ports(r); break;
      case kPort: rule.port = read_ports(r); break;
      case kSourcePortRange:
        rule.source_port_range_text = r.strings();
        rule.source_port_range = port_ranges(rule.source_port_range_text);
        break;
      case kPortRange:
        rule.port_range_text = r.strings();
        rule.port_range = port_ranges(rule.port_range_text);
        break;
      case kQueryType: read_ports(r); rule.unevaluated.push_back("query_type"); break;
      case kProcessName: case kProcessPath: case kPackageName: case kWifiSsid: case kWifiBssid: case kProcessPathRegex:
        r.strings();
        rule.unevaluated.push_back("item " + std::to_string(item));
        break;
      default: throw DecodeError{"unknown rule item type " + std::to_string(item)};
    }
  }
}

void write_ip_set(Writer& w, const std::vector<IpRange>& ranges) {
  w.u8(1);
  w.fixed(ranges.size(), 8);
  for (const auto& r : ranges) {
    w.bytes(address_bytes(r.from));
    w.bytes(address_bytes(r.to));
  }
}

void write_ports(Writer& w, const std::vector<std::uint16_t>& ports) {
  w.uvarint(ports.size());
  for (auto p : ports) w.fixed(p, 2);
}

void write_rule(Writer& w, const Rule& rule) {
  if (rule.logical) {
    w.u8(1);
    w.u8(rule.mode_or ? 1 : 0);
    w.uvarint(rule.rules.size());
    for (const auto& sub : rule.rules) write_rule(w, sub);
    w.u8(rule.invert ? 1 : 0);
    return;
  }
  if (!rule.unevaluated.empty()) throw DecodeError{"cannot compile the item " + rule.unevaluated[0]};
  w.u8(0);
  if (!rule.network.empty()) { w.u8(kNetwork); w.strings(rule.network); }
  // Written even when it holds no name: the item must still match nothing after a read-back,
  // not vanish and leave a rule that matches every connection.
  if (rule.domain_item || !rule.domain.empty() || !rule.domain_suffix.empty()) {
    std::vector<std::string> keys;
    for (const auto& d : rule.domain) keys.push_back(reversed(d));
    for (const auto& s : rule.domain_suffix) {
      if (s.empty()) continue;
      if (s[0] != '.') keys.push_back(reversed(s));
      keys.push_back(reversed(s[0] == '.' ? s : "." + s) + '\r');
    }
    w.u8(kDomain);
    w.out += encode_domain_trie(std::move(keys));
  }
  if (!rule.domain_keyword.empty()) { w.u8(kKeyword); w.strings(rule.domain_keyword); }
  if (!rule.domain_regex.empty()) { w.u8(kRegex); w.strings(rule.domain_regex); }
  if (!rule.source_ip_cidr.empty()) { w.u8(kSourceCidr); write_ip_set(w, rule.source_ip_cidr); }
  if (!rule.ip_cidr.empty()) { w.u8(kCidr); write_ip_set(w, rule.ip_cidr); }
  if (!rule.source_port.empty()) { w.u8(kSourcePort); write_ports(w, rule.source_port); }
  if (!rule.source_port_range_text.empty()) { w.u8(kSourcePortRange); w.strings(rule.source_port_range_text); }
  if (!rule.port.empty()) { w.u8(kPort); write_ports(w, rule.port); }
  if (!rule.port_range_text.empty()) { w.u8(kPortRange); w.strings(rule.port_range_text); }
  if (rule.ip_is_private) throw DecodeError{"cannot compile the item ip_is_private"};
  w.u8(kFinal);
  w.u8(rule.invert ? 1 : 0);
}

void set_bit(std::vector<std::uint64_t>& words, std::size_t i) {
  if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
  words[i / 64] |= std::uint64_t{1} << (i % 64);
}

bool get_bit(const std::vector<std::uint64_t>& words, std::size_t i) {
  return i / 64 < words.size() && (words[i / 64] >> (i % 64)) & 1;
}

}  // namespace

std::string encode_domain_trie(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::uint64_t> leaves, label_bits;
  std::string labels;
  struct Span { std::size_t begin, end, column; };
  std::deque<Span> queue{{0, keys.size(), 0}};
  std::size_t node = 0, bit = 0;
  while (!queue.empty()) {
    Span span = queue.front();
    queue.pop_front();
    if (span.begin < span.end && keys[span.begin].size() == span.column) {
      set_bit(leaves, node);
      ++span.begin;  // sorted: the key that ends here comes first
    }
    for (std::size_t j = span.begin; j < span.end;) {
      std::size_t from = j;
      char label = keys[from][span.column];
      while (j < span.end && keys[j][span.column] == label) ++j;
      queue.push_back({from, j, span.column + 1});
      labels.push_back(label);
      ++bit;  // a 0 bit per child
    }
    set_bit(label_bits, bit++);
    ++node;
  }
  label_bits.resize((bit + 63) / 64, 0);
  Writer w;
  w.u8(1);
  w.uvarint(leaves.size());
  for (auto v : leaves) w.fixed(v, 8);
  w.uvarint(label_bits.size());
  for (auto v : label_bits) w.fixed(v, 8);
  w.bytes(labels);
  return w.out;
}

std::expected<std::vector<std::string>, std::string> decode_domain_trie(const std::string& bytes) {
  try {
    Reader r{bytes};
    if (r.u8() > 1) throw DecodeError{"unknown domain trie version"};
    std::vector<std::uint64_t> leaves(r.count(8)), label_bits;
    for (auto& v : leaves) v = r.fixed(8);
    label_bits.resize(r.count(8));
    for (auto& v : label_bits) v = r.fixed(8);
    std::string labels = r.bytes(r.count(1));
    if (labels.size() > kMaxTrieLabels) throw DecodeError{"domain trie: more than " + std::to_string(kMaxTrieLabels) + " labels"};
    // Breadth first: the k-th 0 bit is node k+1, a child of the node whose run of bits holds
    // it, with label k. Each node keeps its parent and depth, nothing more, so reading is one
    // pass over the bits.
    std::vector<std::uint32_t> parent(labels.size() + 1, 0), depth(labels.size() + 1, 0);
    std::size_t node = 0, zeros = 0;
    for (std::size_t i = 0; i < label_bits.size() * 64 && node <= zeros; ++i) {
      if (get_bit(label_bits, i)) {
        ++node;
        continue;
      }
      if (zeros >= labels.size()) throw DecodeError{"domain trie: more children than labels"};
      parent[zeros + 1] = static_cast<std::uint32_t>(node);
      depth[zeros + 1] = depth[node] + 1;
      ++zeros;
    }
    // The names' total size is known before any is built: a deep chain of leaves would
    // otherwise cost the square of its length.
    std::uint64_t total = 0;
    for (std::size_t n = 0; n <= zeros; ++n)
      if (get_bit(leaves, n)) {
        total += depth[n];
        if (total > kMaxTrieNameBytes)
          throw DecodeError{"domain trie: names longer than " + std::to_string(kMaxTrieNameBytes) + " bytes in all"};
      }
    std::vector<std::string> keys;
    for (std::size_t n = 0; n <= zeros; ++n) {
      if (!get_bit(leaves, n)) continue;
      std::string key(depth[n], '\0');
      for (std::size_t m = n; m != 0; m = parent[m]) key[depth[m] - 1] = labels[m - 1];
      keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  } catch (const DecodeError& e) {
    return std::unexpected(e.message);
  }
}

std::expected<std::vector<Rule>, std::string> decode_srs(const std::string& bytes) {
  try {
    if (bytes.size() < 4 || bytes.compare(0, 3, "SRS") != 0) throw DecodeError{"not a binary rule set (no SRS magic)"};
    auto version = static_cast<std::uint8_t>(bytes[3]);
    if (version < 1 || version > 3) throw DecodeError{"unknown binary rule-set version " + std::to_string(version)};
    std::string body = inflate_all(bytes.substr(4));
    Reader r{body};
    std::vector<Rule> rules;
    for (auto n = r.count(2); n > 0; --n) rules.push_back(read_rule(r, 0));
    return rules;
  } catch (const DecodeError& e) {
    return std::unexpected("binary rule set: " + e.message);
  }
}

std::expected<std::string, std::string> encode_srs(const std::vector<Rule>& rules, std::uint8_t version) {
  try {
    Writer w;
    w.uvarint(rules.size());
    for (const auto& r : rules) write_rule(w, r);
    std::string out = "SRS";
    out.push_back(static_cast<char>(version));
    return out + deflate_all(w.out);
  } catch (const DecodeError& e) {
    return std::unexpected(e.message);
  }
}

}  // namespace core
