#pragma once
// This device's identity for the signaling server: the ids it registers under, the public key
// text the server knows it by, and the Ed25519 seed that answers the server's challenges.
//
// Two files in the data folder hold it; something outside the service creates them and the
// service only reads them, afresh on every start of the signaling client, so a corrected file
// counts at the next attempt:
//   device_identity.json  {"device_id": "...", "display_id": "...", "public_key_b64": "..."}
//   device_secret.dpapi   the 32-byte seed, protected with the data protection API
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "service/trust_store.hpp"
#include "signaling/commands_events.hpp"

namespace orvik::service {

// The seed's exact length once unprotected.
inline constexpr std::size_t MACHINE_SECRET_LEN = 32;

// `<data folder>/device_identity.json` and `<data folder>/device_secret.dpapi`.
std::string device_identity_path();
std::string device_secret_path();

// The plaintext of a protected blob. Error: TrustError::Dpapi "CryptUnprotectData failed".
std::expected<std::vector<std::uint8_t>, TrustError> dpapi_unprotect(std::span<const std::uint8_t> bytes);

// Reads both files. `config` is the trust file just loaded: its `host_display_id` and
// `host_public_key_b64` stand in for a display id or key that the identity file lacks (a value
// that is not a string counts as lacking). The checks run in this order, the first failure
// giving the text:
//   the identity file's I/O error text; the JSON reader's text; "missing device_id";
//   "missing display_id"; "missing public_key"; the secret file's I/O error text;
//   "dpapi: CryptUnprotectData failed"; "invalid machine secret length".
// The secret file is not read when the identity file is unusable.
std::expected<signaling::SignalingIdentity, std::string> load_signaling_identity(const UnattendedConfig& config);

}  // namespace orvik::service
