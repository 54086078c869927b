/*
 * Loads, repairs, saves and reports the state of remote control. load_remote reads the stored
 * record and the identity key, replaces what is missing or damaged, and falls back to a disabled
 * in-memory state when no lasting key can be had. Later changes to the record reach disk through
 * save_remote_config, which copies under the lock and writes after it. The status functions
 * combine the record with the live runtime into one snapshot, which is turned into JSON and
 * emitted as an event. Functions that take a snapshot or emit must be called with neither lock
 * held, since the snapshot takes both in turn.
 */
#include "remote/state.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kit/codec.h"
#include "kit/fs.h"
#include "kit/log.h"
#include "kit/paths.h"
#include "kit/text.h"
#include "remote/relay.h"
#include "remote/send.h"

namespace remote {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Closing the queue wakes the send thread from pop() so that the join can end. If the last owner
// lets go on the send thread itself, a join would wait for itself, so the thread is detached
// instead.
Remote::~Remote() {
  if (runtime.send_queue) runtime.send_queue->close();
  if (send_thread.joinable()) {
    if (send_thread.get_id() == std::this_thread::get_id())
      send_thread.detach();
    else
      send_thread.join();
  }
}

Bytes Remote::seal_with(std::span<const std::uint8_t> key, std::uint64_t counter, std::string_view plaintext) const {
  if (env.on_seal) env.on_seal(key, counter);
  return seal(key, counter, plaintext);
}

// --- remote.json -------------------------------------------------------------------------------

namespace {

// The key must be present, since at() throws otherwise; callers check with contains first. A
// parsed 5 is accepted, while -5 and 5.0 are refused.
kit::Result<std::uint64_t> read_unsigned(const kit::Json& obj, const char* key) {
  const auto& v = obj.at(key);
  if (!v.is_number_unsigned()) return kit::fail(fmt::format("{} must be an unsigned integer", key));
  return v.get<std::uint64_t>();
}

// Four fields are required. last_seen may be absent and then stays 0, but if present it must be an
// unsigned integer too.
kit::Result<Phone> phone_from_json(const kit::Json& v) {
  if (!v.is_object()) return kit::fail("a phone must be an object");
  Phone p;
  for (const char* key : {"id", "name", "key", "paired_at"})
    if (!v.contains(key)) return kit::fail(fmt::format("missing field `{}`", key));
  auto id = kit::get_string(v, "id");
  auto name = kit::get_string(v, "name");
  auto key = kit::get_string(v, "key");
  if (!id) return kit::fail(id.error());
  if (!name) return kit::fail(name.error());
  if (!key) return kit::fail(key.error());
  p.id = *id;
  p.name = *name;
  p.key = *key;
  auto at = read_unsigned(v, "paired_at");
  if (!at) return kit::fail(at.error());
  p.paired_at = *at;
  if (v.contains("last_seen")) {
    auto seen = read_unsigned(v, "last_seen");
    if (!seen) return kit::fail(seen.error());
    p.last_seen = *seen;
  }
  return p;
}

// A file that cannot be read, with the system's own words for why.
struct FileRead {
  std::optional<std::string> bytes;
  int error = 0;  // errno when bytes is empty
};

// An empty file is a success with an empty string, so callers must test whether bytes is set and
// not whether it has content.
FileRead read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), 0};
}

}  // namespace

// An absent key keeps its default and an unknown key is ignored, but a present key of the wrong
// type rejects the whole text. The same holds for the phones: one bad entry fails the record
// instead of being skipped.
kit::Result<Stored> stored_from_text(std::string_view text) {
  auto parsed = kit::parse_json(text);
  if (!parsed) return kit::fail(std::move(parsed.error()));
  const kit::Json& v = *parsed;
  if (!v.is_object()) return kit::fail("remote.json must hold an object");
  Stored s;
  if (v.contains("enabled")) {
    auto b = kit::get_bool(v, "enabled");
    if (!b) return kit::fail(b.error());
    s.enabled = *b;
  }
  if (v.contains("desktop_id")) {
    auto t = kit::get_string(v, "desktop_id");
    if (!t) return kit::fail(t.error());
    s.desktop_id = *t;
  }
  if (v.contains("name")) {
    auto t = kit::get_string(v, "name");
    if (!t) return kit::fail(t.error());
    s.name = *t;
  }
  if (v.contains("keep_awake")) {
    auto b = kit::get_bool(v, "keep_awake");
    if (!b) return kit::fail(b.error());
    s.keep_awake = *b;
  }
  if (v.contains("phones")) {
    const auto& list = v.at("phones");
    if (!list.is_array()) return kit::fail("phones must be an array");
    for (const auto& item : list) {
      auto p = phone_from_json(item);
      if (!p) return kit::fail(std::move(p.error()).context("phones"));
      s.phones.push_back(std::move(*p));
    }
  }
  return s;
}

// The ordered JSON type writes keys in the order they are assigned here. Invalid UTF-8 in a string
// is written as the replacement character, where the default handler would throw.
std::string stored_to_text(const Stored& s) {
  OJson phones = OJson::array();
  for (const auto& p : s.phones) {
    OJson o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["key"] = p.key;
    o["paired_at"] = p.paired_at;
    o["last_seen"] = p.last_seen;
    phones.push_back(std::move(o));
  }
  OJson o;
  o["enabled"] = s.enabled;
  o["desktop_id"] = s.desktop_id;
  o["name"] = s.name;
  o["keep_awake"] = s.keep_awake;
  o["phones"] = std::move(phones);
  return o.dump(2, ' ', false, OJson::error_handler_t::replace) + "\n";
}

void save_remote_config(const Remote& remote) {
  Stored copy;
  {
    // The lock covers only the copy, so readers of the config don't wait for the disk.
    std::lock_guard lock(remote.config_mu);
    copy = remote.config;
  }
  // Its own temporary sibling, as the file's format has always had; a failure is silent and
  // memory stays authoritative for the run.
  (void)kit::write_atomic_with_temp(remote.data_dir / "remote.json", remote.data_dir / "remote.json.tmp",
                                    stored_to_text(copy), 0600);
}

kit::Result<Ed25519Key> generate_identity_key(const fs::path& path) {
  auto key = ed25519_generate();
  if (!key) return kit::fail("生成身份钥匙失败");
  const Bytes der = pkcs8_v2_der(*key);
  // The secret key: mode 0600 from creation, synced before the rename.
  if (auto w = kit::write_atomic(path, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()), 0600); !w)
    return kit::fail(std::move(w.error()).context("写身份钥匙"));
  // The key returned is the one parsed back from disk, not the one in memory, so success proves
  // that the file can be read again at the next start.
  auto back = read_whole(path);
  if (!back.bytes) return kit::fail("生成身份钥匙失败");
  auto parsed = parse_pkcs8_v2({reinterpret_cast<const std::uint8_t*>(back.bytes->data()), back.bytes->size()});
  if (!parsed) return kit::fail("生成身份钥匙失败");
  return *parsed;
}

// The output is trimmed because the command ends its line with a newline. An error from
// run_process, which gets a limit of ten seconds, or a blank result gives the default name.
std::string computer_name() {
  kit::ProcessOptions o;
  o.program = platform::system_path("/usr/sbin/scutil").string();
  o.args = {"--get", "ComputerName"};
  o.capture_stderr = false;
  auto r = kit::run_process(o, std::chrono::seconds{10});
  if (!r) return "我的电脑";
  std::string text(kit::trim_unicode(kit::utf8_lossy(r->out)));
  return text.empty() ? "我的电脑" : text;
}

// The record is read before the key, because a replaced key must also clear the phones in that
// record. `changed` collects every repair, so the file is written at most once, at the end.
std::shared_ptr<Remote> load_remote(const fs::path& data_dir) {
  auto remote = std::make_shared<Remote>();
  remote->data_dir = data_dir;
  Stored stored;
  bool changed = false;
  // A file we could not read is left as it is: the next start may read it again.
  bool keep_file = false;

  const fs::path json_path = data_dir / "remote.json";
  auto json = read_whole(json_path);
  if (json.bytes) {
    if (auto s = stored_from_text(*json.bytes)) {
      stored = std::move(*s);
    } else {
      // The pairings and the desktop id of a damaged file stay recoverable beside it.
      std::error_code ec;
      // The rename error is ignored and loading goes on with defaults. Their empty desktop_id
      // fails the check further down, which sets `changed` and leads to a new remote.json.
      fs::rename(json_path, data_dir / "remote.json.bad", ec);
      VLOG_WARN(kLogTarget, "ignoring corrupt {}: {}; kept as remote.json.bad", json_path.string(), s.error().chain());
    }
  } else if (json.error != ENOENT) {
    // A missing file is a normal first start; any other read error blocks the save at the end, so
    // defaults don't replace a file that may still be good.
    keep_file = true;
  }

  std::optional<kit::Error> start_error;
  const fs::path key_path = data_dir / "remote-identity.pk8";
  auto key_read = read_whole(key_path);
  if (!key_read.bytes && key_read.error == ENOENT) {
    auto k = generate_identity_key(key_path);
    if (k)
      remote->identity = *k;
    else
      start_error = k.error();
  } else if (!key_read.bytes) {
    // An unreadable key file is not replaced, since the key in it may be intact. Remote control is
    // off for this run and the next start tries again.
    start_error = kit::Error(fmt::format("读不了身份钥匙（{}）：{}", key_path.string(), std::strerror(key_read.error)));
  } else if (auto parsed = parse_pkcs8_v2({reinterpret_cast<const std::uint8_t*>(key_read.bytes->data()),
                                           key_read.bytes->size()})) {
    remote->identity = *parsed;
  } else {
    VLOG_WARN(kLogTarget, "remote: 身份钥匙文件坏了，重新生成");
    std::error_code ec;
    // Only a file that was read but does not parse is moved aside and replaced.
    fs::rename(key_path, data_dir / "remote-identity.pk8.bad", ec);
    auto k = generate_identity_key(key_path);
    if (!k) {
      start_error = k.error();
    } else {
      remote->identity = *k;
      // These phones were paired with the old identity, so they are dropped with it. This happens
      // only once the new key exists; if generating it fails, the list stays as it was.
      if (!stored.phones.empty()) {
        VLOG_WARN(kLogTarget, "remote: 身份钥匙重新生成了，清掉 {} 台配过的手机", stored.phones.size());
        stored.phones.clear();
        changed = true;
      }
    }
  }
  if (start_error) {
    VLOG_WARN(kLogTarget, "remote: {}；手机远程停用", start_error->chain());
    remote->init_error = start_error->chain();
    // Keeps `identity` filled for the rest of the run. This key is never written to disk here.
    auto temporary = ed25519_generate();
    if (!temporary) std::abort();  // no key at all: nothing of remote control could work
    remote->identity = *temporary;
  }

  if (!valid_desktop_id(stored.desktop_id)) {
    stored.desktop_id = kit::random_hex(16);
    changed = true;
  }
  // A name of nothing but white space counts as missing.
  if (kit::trim_unicode(stored.name).empty()) {
    stored.name = computer_name();
    changed = true;
  }
  // Switched off in memory only: the next check skips the save whenever init_error is set, so the
  // user's own setting stays on disk for a start where the key works.
  if (remote->init_error) stored.enabled = false;
  remote->config = std::move(stored);
  if (changed && !remote->init_error && !keep_file) save_remote_config(*remote);
  return remote;
}

// --- helpers -----------------------------------------------------------------------------------

namespace {

// True for control characters and for code points that are invisible or change text direction,
// such as zero-width spaces and bidirectional marks. Both ends of each range are included. Tab and
// newline fall under the first test.
bool dropped_code_point(std::uint32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD: case 0x034F: case 0x061C: case 0x115F: case 0x1160: case 0x17B4: case 0x17B5:
    case 0x3164: case 0xFEFF: case 0xFFA0:
      return true;
    default:
      break;
  }
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {{0x180B, 0x180F}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
                                      {0xFE00, 0xFE0F}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}};
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

// Does no checking of its own: n must be the length of a sequence that lies fully inside s. For E4
// BD A0 with n = 3 it gives 0x4000 | 0xF40 | 0x20 = 0x4F60.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

// Repairs the UTF-8, removes unwanted code points, joins the remaining words with single spaces
// and then shortens the result. Removal comes first, so a tab does not separate words: "a", tab,
// "b" becomes "ab", while "a", three spaces, "b" becomes "a b". A name with nothing left gets the
// default.
std::string clean_display_name(std::string_view input) {
  const std::string text = kit::utf8_lossy(input);
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = kit::utf8_sequence(text, i);
    // A zero length would stop the loop from advancing, so one byte is taken.
    if (n == 0) n = 1;
    if (!dropped_code_point(decode_at(text, i, n))) kept.append(text, i, n);
    i += n;
  }
  std::string joined;
  for (auto piece : kit::split_unicode_white_space(kept)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  joined = kit::utf8_prefix(joined, 40);
  return joined.empty() ? "手机" : joined;
}

namespace {
// Both bounds are inclusive, and uppercase digits are refused, so one id can't appear in two
// spellings.
bool lower_hex_of_length(std::string_view id, std::size_t lo, std::size_t hi) {
  if (id.size() < lo || id.size() > hi) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

bool valid_phone_id(std::string_view id) { return lower_hex_of_length(id, 16, 64); }
bool valid_desktop_id(std::string_view id) { return lower_hex_of_length(id, 16, 64); }

// The pointer goes into the caller's vector and is valid only until that vector changes. For the
// shared config, config_mu must stay held while it is used.
const Phone* find_phone(const std::vector<Phone>& phones, std::string_view id) {
  for (const auto& p : phones)
    if (p.id == id) return &p;
  return nullptr;
}

// Removes every entry with this id; an unknown id changes nothing.
void remove_phone(std::vector<Phone>& phones, std::string_view id) {
  std::erase_if(phones, [&](const Phone& p) { return p.id == id; });
}

// Lenient by design of its checks: a non-object, a missing key or a non-array gives an empty list,
// and entries that are not strings are skipped. ["a", 1, "b"] gives two items, so positions may
// not match the input.
std::vector<std::string> json_string_array(const kit::Json& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// --- status ------------------------------------------------------------------------------------

RemoteStatus remote_status_snapshot(const Remote& remote) {
  RemoteStatus s;
  std::vector<Phone> phones;
  {
    // The two locks are taken one after the other, never together, so the phone list may be
    // slightly older than the runtime data it is matched with below.
    std::lock_guard lock(remote.config_mu);
    s.enabled = remote.config.enabled;
    s.name = remote.config.name;
    s.keep_awake = remote.config.keep_awake;
    phones = remote.config.phones;
  }
  const std::int64_t now = remote.env.clock->unix_now();
  {
    std::lock_guard lock(remote.runtime_mu);
    const auto& rt = remote.runtime;
    switch (rt.relay_status.state) {
      case RelayStatus::State::off: s.state = "off"; break;
      case RelayStatus::State::connecting: s.state = "connecting"; break;
      case RelayStatus::State::online: s.state = "online"; break;
      case RelayStatus::State::error:
        s.state = "error";
        s.error = rt.relay_status.error;
        break;
    }
    for (const auto& p : phones) {
      RemoteStatus::PhoneLine line{p.id, p.name, p.paired_at, p.last_seen, false, false};
      // Online and connected come from separate records, the online list and the session map, so
      // one can be true without the other.
      line.online = std::find(rt.online.begin(), rt.online.end(), p.id) != rt.online.end();
      line.connected = rt.sessions.contains(p.id);
      s.phones.push_back(std::move(line));
    }
    // An offer counts as expired from the very second in `expires`. It is only left out of the
    // snapshot here, not removed from the runtime.
    if (rt.offer && now < rt.offer->expires) s.pairing = std::pair{rt.offer->qr, rt.offer->expires};
    for (const auto& [id, req] : rt.pair_requests) s.asking.push_back({id, req.name, req.code, req.expires});
  }
  // Comes last so that the start-up failure replaces a relay error. `state` keeps the relay's
  // value.
  if (remote.init_error) s.error = fmt::format("手机远程用不了：{}", *remote.init_error);
  return s;
}

OJson pair_offer_json(const std::string& qr, std::int64_t expires) {
  OJson o;
  o["qr"] = qr;
  o["expires"] = expires;
  return o;
}

// Every key is written each time: an absent error or pairing becomes null, and empty lists stay as
// empty arrays.
OJson write_status_json(const RemoteStatus& s) {
  OJson o;
  o["enabled"] = s.enabled;
  o["state"] = s.state;
  o["error"] = s.error ? OJson(*s.error) : OJson(nullptr);
  o["name"] = s.name;
  o["keep_awake"] = s.keep_awake;
  OJson phones = OJson::array();
  for (const auto& p : s.phones) {
    OJson line;
    line["id"] = p.id;
    line["name"] = p.name;
    line["paired_at"] = p.paired_at;
    line["last_seen"] = p.last_seen;
    line["online"] = p.online;
    line["connected"] = p.connected;
    phones.push_back(std::move(line));
  }
  o["phones"] = std::move(phones);
  o["pairing"] = s.pairing ? pair_offer_json(s.pairing->first, s.pairing->second) : OJson(nullptr);
  OJson asking = OJson::array();
  for (const auto& a : s.asking) {
    OJson line;
    line["id"] = a.id;
    line["name"] = a.name;
    line["code"] = a.code;
    line["expires"] = a.expires;
    asking.push_back(std::move(line));
  }
  o["asking"] = std::move(asking);
  return o;
}

void emit_remote_status(const Remote& remote) {
  // Returning early also spares the snapshot and its locks when nobody listens.
  if (!remote.env.emit) return;
  remote.env.emit("remote://status",
                  write_status_json(remote_status_snapshot(remote)).dump(-1, ' ', false, OJson::error_handler_t::replace));
}

void emit(const Remote& remote, const std::string& event, const kit::Json& payload) {
  if (remote.env.emit) remote.env.emit(event, kit::compact_json(payload));
}

void emit_session(const Remote& remote, const std::string& phone, bool up) {
  emit(remote, "remote://session", kit::Json{{"phone", phone}, {"up", up}});
}

// Safe to repeat: a second call finds no session and emits nothing, and so does a call for a phone
// that had only a handshake. The pairing in the config is not touched.
void session_down(Remote& remote, const std::string& phone) {
  bool had_session = false;
  {
    std::lock_guard lock(remote.runtime_mu);
    remote.runtime.handshakes.erase(phone);
    had_session = remote.runtime.sessions.erase(phone) > 0;
  }
  // Emitting waits until the lock is released, because emit_remote_status locks runtime_mu again
  // and would deadlock inside the block above.
  if (had_session) {
    emit_session(remote, phone, false);
    emit_remote_status(remote);
  }
}

}  // namespace remote
