#pragma once
// Ed25519 signing (pure Ed25519 as RFC 8032 defines it: no context, no prehash) from the device's
// 32-byte seed. The secret material lives only as long as the key: the seed copy is wiped by
// `wipe` or when the key goes away, and libgcrypt keeps its SHA-512 expansion of the seed in its
// secure memory, which it overwrites when it frees it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "signaling/secret.hpp"

namespace orvik::signaling {

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_BYTES>;

class SigningKey {
public:
    // The key pair of the seed: a copy of the 32 secret bytes and the public key derived from them.
    static std::expected<SigningKey, std::string> from_seed(std::span<const std::uint8_t, MachineSecret::SIZE> seed);

    SigningKey(SigningKey&&) noexcept = default;
    SigningKey& operator=(SigningKey&&) noexcept = default;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // R followed by S. Fails only when libgcrypt does (out of memory), with its error text.
    std::expected<Ed25519Signature, std::string> sign(std::span<const std::uint8_t> message) const;

    const std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES>& public_key() const { return public_key_; }

    // Overwrites the secret bytes with zeros; the key cannot sign afterwards.
    void wipe() { secret_.wipe(); }

private:
    SigningKey() = default;
    MachineSecret secret_;
    std::array<std::uint8_t, ED25519_PUBLIC_KEY_BYTES> public_key_{};
};

}  // namespace orvik::signaling
