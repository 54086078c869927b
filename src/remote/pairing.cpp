/*
 * Pairs a phone with this desktop in three steps: an offer with a fresh secret goes into a QR
 * link, a phone that read it answers with a hello sealed under that secret, and the user allows or
 * refuses the resulting request. The offer and the waiting requests live in runtime under
 * runtime_mu, the paired phones in config under config_mu. The functions here take one of these
 * locks at a time, copy or move out what they need, and send after releasing it. Whoever removes a
 * request from the map is the one who answers it, be it the user's decision, a cancel or the
 * timeout.
 */
#include "remote/pairing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "kit/codec.h"
#include "kit/log.h"
#include "remote/relay.h"

namespace remote {

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Pairing messages are sealed once per key: counter 1, one desktop message per request.
kit::Json sealed_pair_message(const Remote& r, const Bytes& secret, const char* kind, const kit::Json& body) {
  // The phone's hello uses counter 0 under this same key, so the two directions do not share a key
  // and counter pair.
  const Bytes key = pairing_key(secret);
  return kit::Json{{"c", b64url(r.seal_with(key, 1, kit::compact_json(body)))}, {"k", kind}};
}

// The arguments are taken by value because the coroutine is detached and outlives its caller; the
// shared_ptr keeps the Remote alive through the sleep.
asio::awaitable<void> pair_request_timeout(std::shared_ptr<Remote> remote, std::string pid, Bytes secret) {
  Remote& r = *remote;
  co_await r.env.clock->sleep_for(r.env.pair_timeout);
  if (r.stopping) co_return;
  std::optional<PairRequest> expired;
  {
    std::lock_guard lock(r.runtime_mu);
    auto it = r.runtime.pair_requests.find(pid);
    // By now the request may have been decided, or replaced by a newer one from the same phone.
    // The secret tells them apart, so an old timer cannot expire a later request.
    if (it != r.runtime.pair_requests.end() && r.env.clock->unix_now() >= it->second.expires && it->second.secret == secret) {
      expired = std::move(it->second);
      r.runtime.pair_requests.erase(it);
    }
  }
  if (!expired) co_return;
  deny_pairing(r, pid, *expired, "电脑上没有人确认，这次配对作废了");
  emit_remote_status(r);
}
}  // namespace

Bytes pairing_key(std::span<const std::uint8_t> secret) { return hkdf_sha256(secret, {}, "virelo-pair-v1", 32); }

std::string pair_code(std::span<const std::uint8_t> secret, const std::string& phone_id,
                      std::span<const std::uint8_t> phone_key) {
  // The phone must hash the same bytes in the same order, separators included, or the two screens
  // show different codes.
  Bytes input;
  auto add = [&](std::span<const std::uint8_t> b) { input.insert(input.end(), b.begin(), b.end()); };
  add(bytes_of("virelo-pair-code-v1|"));
  add(secret);
  add(bytes_of("|"));
  add(bytes_of(phone_id));
  add(bytes_of("|"));
  add(phone_key);
  auto d = sha256(input);
  // The first four digest bytes form a big-endian number, cut to six digits. For example, 00 0F 42
  // 6A is 1000042, which leaves 42 and prints as "000 042".
  const std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  const std::uint32_t code = v % 1000000;
  return fmt::format("{:03} {:03}", code / 1000, code % 1000);
}

void deny_pairing(Remote& r, const std::string& phone, const PairRequest& request, const std::string& reason) {
  // Sealed with the request's own secret, since the offer it came from has already been used up.
  send_to_phone(r, phone, sealed_pair_message(r, request.secret, "pair-deny", kit::Json{{"ok", false}, {"reason", reason}}));
  bool paired = false;
  {
    std::lock_guard lock(r.config_mu);
    paired = find_phone(r.config.phones, phone) != nullptr;
  }
  // A phone that was already paired and is refused while pairing again keeps its access.
  if (!paired) relay_send(r, kit::Json{{"phone", phone}, {"t", "revoke"}});
}

void cancel_pair_requests(Remote& r) {
  std::map<std::string, PairRequest> taken;
  {
    std::lock_guard lock(r.runtime_mu);
    // Swapping empties the map in one step, so a decision arriving during the sends below finds no
    // request to answer twice.
    taken.swap(r.runtime.pair_requests);
  }
  for (const auto& [id, req] : taken) deny_pairing(r, id, req, "电脑上取消了这次配对");
}

kit::Result<nlohmann::ordered_json> remote_pair_begin(const std::shared_ptr<Remote>& remote) {
  Remote& r = *remote;
  // Both checks come before any state changes, so failing here leaves an earlier offer and its
  // waiting phones untouched.
  auto base = relay_url(r);
  if (!base) return kit::fail(base.error().message());
  std::optional<std::string> room;
  {
    std::lock_guard lock(r.runtime_mu);
    room = r.runtime.room;
  }
  if (!room) return kit::fail("还没连上中继，稍等几秒再试");
  std::string did, dn;
  {
    std::lock_guard lock(r.config_mu);
    did = r.config.desktop_id;
    dn = r.config.name;
  }
  PairOffer offer;
  offer.token = b64url(random_bytes(32));
  // The relay is given only this hash; the token itself travels in the QR link. The hash covers
  // the base64url text, not the raw bytes.
  offer.ticket = kit::hex_encode(sha256(offer.token));
  offer.secret = random_bytes(32);
  offer.expires = r.env.clock->unix_now() + kOfferLifetime;
  kit::Json payload{{"did", did},         {"dk", b64url(r.identity.public_key)}, {"dn", dn},
                    {"r", *base},         {"room", *room},                       {"s", b64url(offer.secret)},
                    {"t", offer.token},   {"v", 1},                              {"x", offer.expires}};
  offer.qr = "virelo://pair?d=" + b64url(kit::compact_json(payload));
  cancel_pair_requests(r);
  std::optional<PairOffer> old;
  {
    std::lock_guard lock(r.runtime_mu);
    old = std::exchange(r.runtime.offer, std::nullopt);
  }
  if (old) relay_send(r, kit::Json{{"t", "unpair"}, {"ticket", old->ticket}});
  // The offer is stored only once this send succeeds. On failure no offer is active, as the old
  // one is already withdrawn.
  if (!relay_send(r, kit::Json{{"t", "pair"}, {"ticket", offer.ticket}, {"ttl", kOfferLifetime}}))
    return kit::fail("还没连上中继，稍等几秒再试");
  // Built before offer is moved from below.
  auto answer = pair_offer_json(offer.qr, offer.expires);
  {
    std::lock_guard lock(r.runtime_mu);
    r.runtime.offer = std::move(offer);
  }
  emit_remote_status(r);
  return answer;
}

void remote_pair_cancel(Remote& r) {
  std::optional<PairOffer> old;
  {
    std::lock_guard lock(r.runtime_mu);
    old = std::exchange(r.runtime.offer, std::nullopt);
  }
  if (old) relay_send(r, kit::Json{{"t", "unpair"}, {"ticket", old->ticket}});
  cancel_pair_requests(r);
  emit_remote_status(r);
}

kit::Status remote_pair_decide(Remote& r, const std::string& phone, bool allow) {
  std::optional<PairRequest> req;
  {
    std::lock_guard lock(r.runtime_mu);
    auto it = r.runtime.pair_requests.find(phone);
    if (it != r.runtime.pair_requests.end()) {
      // Taking the request out before judging it means a second click, or the timeout, finds
      // nothing left to answer.
      req = std::move(it->second);
      r.runtime.pair_requests.erase(it);
    }
  }
  if (!req) {
    emit_remote_status(r);
    return kit::fail("这台手机已经不在等了");
  }
  // Refusal is handled before the deadline check, so a late refusal still succeeds.
  if (!allow) {
    deny_pairing(r, phone, *req, "电脑上点了拒绝");
    emit_remote_status(r);
    return {};
  }
  const std::int64_t now = r.env.clock->unix_now();
  // The deadline itself is too late: a request made at 1000 expires at 1150, so 1149 is accepted
  // and 1150 is not.
  if (now >= req->expires) {
    deny_pairing(r, phone, *req, "等太久了，这次配对作废了");
    emit_remote_status(r);
    return kit::fail("等太久了，这次配对已经作废，请重新生成二维码");
  }
  std::string did, dn;
  {
    std::lock_guard lock(r.config_mu);
    // Removing any earlier entry first keeps one entry per phone and takes over its new name and
    // key.
    remove_phone(r.config.phones, phone);
    const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now));
    r.config.phones.push_back(Phone{phone, req->name, req->key, at, at});
  }
  save_remote_config(r);
  {
    std::lock_guard lock(r.config_mu);
    did = r.config.desktop_id;
    dn = r.config.name;
  }
  send_to_phone(r, phone, sealed_pair_message(r, req->secret, "pair-ok", kit::Json{{"did", did}, {"dn", dn}, {"ok", true}}));
  emit_remote_status(r);
  return {};
}

void handle_pair_hello(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m) {
  Remote& r = *remote;
  Bytes secret;
  {
    std::lock_guard lock(r.runtime_mu);
    const auto& offer = r.runtime.offer;
    if (!offer || r.env.clock->unix_now() >= offer->expires) return;
    // Copied so that decoding and opening run without the lock; the offer is checked again before
    // it is used up.
    secret = offer->secret;
  }
  auto c_it = m.find("c");
  if (c_it == m.end() || !c_it->is_string()) return;
  auto sealed = b64url_decode(std::string_view(c_it->get_ref<const std::string&>()));
  if (!sealed) return;
  auto plain = open_sealed(pairing_key(secret), 0, *sealed);
  if (!plain) {
    VLOG_WARN(kLogTarget, "remote: pair-hello 解不开（不是扫的这张码）");
    return;
  }
  auto body = kit::parse_json(as_text(*plain));
  if (!body || !body->is_object()) return;
  auto pid_it = body->find("pid");
  auto pk_it = body->find("pk");
  // The sealed id must equal the sender's id, so a hello cannot ask for pairing in another phone's
  // name.
  if (pid_it == body->end() || !pid_it->is_string() || pid_it->get<std::string>() != pid) return;
  if (pk_it == body->end() || !pk_it->is_string()) return;
  const std::string pk_text = pk_it->get<std::string>();
  auto pk = b64url_decode(std::string_view(pk_text));
  if (!pk || pk->size() != 32) return;
  auto name_it = body->find("name");
  const std::string name = clean_display_name(name_it != body->end() && name_it->is_string() ? name_it->get<std::string>() : "");
  {
    // An offer admits one phone: a second or replayed hello for it finds nothing.
    std::lock_guard lock(r.runtime_mu);
    // The offer may have been cancelled or replaced since the first look. Malformed hellos return
    // before this point and leave it usable.
    if (!r.runtime.offer || r.runtime.offer->secret != secret) return;
    r.runtime.offer.reset();
  }
  std::optional<std::string> stored_key;
  {
    std::lock_guard lock(r.config_mu);
    if (const Phone* p = find_phone(r.config.phones, pid)) stored_key = p->key;
  }
  // A known id with a different key is refused without asking the user, and the stored entry stays
  // as it was.
  if (stored_key && *stored_key != pk_text) {
    VLOG_WARN(kLogTarget, "remote: 手机 {} 的钥匙跟名单里的不一样，拒绝配对", pid);
    send_to_phone(r, pid,
                  sealed_pair_message(r, secret, "pair-deny",
                                      kit::Json{{"ok", false}, {"reason", "这台手机的身份跟电脑上记着的对不上"}}));
    emit_remote_status(r);
    return;
  }
  PairRequest req;
  req.name = name;
  req.key = pk_text;
  req.code = pair_code(secret, pid, *pk);
  req.secret = secret;
  req.expires = r.env.clock->unix_now() + kRequestLifetime;
  const std::string code = req.code;
  {
    std::lock_guard lock(r.runtime_mu);
    // A newer request from the same phone overwrites the one still waiting.
    r.runtime.pair_requests[pid] = std::move(req);
  }
  emit(r, "remote://pair-request", kit::Json{{"code", code}, {"name", name}, {"phone", pid}});
  emit_remote_status(r);
  asio::co_spawn(r.env.runtime->executor(), pair_request_timeout(remote, pid, secret), asio::detached);
}

}  // namespace remote
