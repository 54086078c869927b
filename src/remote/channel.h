// The secure channel: the phone's inner messages, the signed X25519 handshake, sealed frames
// with their counters, chunked messages, and the pairing rules applied to a "pair-hello".
#pragma once

#include <memory>
#include <string>

#include "kit/json.h"
#include "remote/state.h"

namespace remote {

// One inner message from a phone whose id the relay link has already found valid. Runs on the
// relay task, one message at a time.
void handle_phone_message(const std::shared_ptr<Remote>& remote, const std::string& pid, const kit::Json& m);

// "virelo-hs-v1|did|pid|b64(phone e)|b64(desktop e)|b64(phone n)|b64(desktop n)"
std::string handshake_transcript(const std::string& desktop_id, const std::string& pid,
                                 std::span<const std::uint8_t> phone_e, std::span<const std::uint8_t> desktop_e,
                                 std::span<const std::uint8_t> phone_n, std::span<const std::uint8_t> desktop_n);
// The 64 bytes of a handshake: receive key (0-31), send key (32-63).
Bytes session_keys(std::span<const std::uint8_t> shared, std::span<const std::uint8_t> phone_n,
                   std::span<const std::uint8_t> desktop_n, const std::string& desktop_id, const std::string& pid);

}  // namespace remote
