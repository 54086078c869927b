// Pairing: the offer shown as a QR code, the phone's sealed "pair-hello", the confirmation
// code both screens show, and the user's decision.
#pragma once

#include <memory>
#include <string>

#include "kit/error.h"
#include "kit/json.h"
#include "remote/state.h"

namespace remote {

inline constexpr std::int64_t kOfferLifetime = 300;    // seconds
inline constexpr std::int64_t kRequestLifetime = 150;  // seconds; refused unanswered after 151

Bytes pairing_key(std::span<const std::uint8_t> secret);
std::string pair_code(std::span<const std::uint8_t> secret, const std::string& phone_id,
                      std::span<const std::uint8_t> phone_key);

// {"qr", "expires"}, or the rejection text.
kit::Result<nlohmann::ordered_json> remote_pair_begin(const std::shared_ptr<Remote>& remote);
void remote_pair_cancel(Remote& remote);
// The status, or "这台手机已经不在等了" / "等太久了，这次配对已经作废，请重新生成二维码".
kit::Status remote_pair_decide(Remote& remote, const std::string& phone, bool allow);
void deny_pairing(Remote& remote, const std::string& phone, const PairRequest& request, const std::string& reason);
void cancel_pair_requests(Remote& remote);
// The pair-hello rules for a message from `pid`.
void handle_pair_hello(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m);

}  // namespace remote
