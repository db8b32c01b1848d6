/*
 * Checks SigningKey against fixed Ed25519 vectors: each key is built from a 32-byte seed given as
 * hex, and its public key and the signature of each message are hex-encoded and compared as
 * strings. The zero-prefix vectors pass only if a signature keeps all 64 bytes, each written as
 * two digits. A second test checks that wipe changes which seed the key signs with.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/ed25519.hpp"

using orvik::signaling::SigningKey;

namespace {

// Reads two hex digits per byte with stoi in base 16; the loop bound drops a lone trailing digit.
std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

template <typename Bytes>
std::string hex(const Bytes& bytes) {
    // High nibble then low, in lowercase like the vectors; a zero byte becomes "00", so a
    // signature whose R starts with two zero bytes still gives 128 digits.
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

SigningKey key_of(std::string_view seed_hex) {
    auto seed = unhex(seed_hex);
    // The span has a fixed extent of 32, so every seed string here is 64 hex digits.
    auto key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    if (!key) ADD_FAILURE() << key.error();
    return std::move(*key);
}

struct Vector {
    const char* name;
    const char* seed;
    const char* public_key;
    std::string message;  // bytes as text
    const char* signature;
};

}  // namespace

// RFC 8032 section 7.1, tests 1 to 3, and two messages whose signatures start R and S with zero
// bytes, which libgcrypt hands back shortened.
TEST(Ed25519, SignsLikeRfc8032) {
    const Vector vectors[] = {
        {"rfc 8032 test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"rfc 8032 test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"rfc 8032 test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "\xaf\x82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"R starts with two zero bytes", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "nonce-6839",
         "00005333f3ac1c80c5df53ba657b60131bfe4305755e4ea8e776337cede59d6d6c57b3287d6a70f646998d6ff46905cd7a755c84a1c2944994b6eab1765aa305"},
        {"S starts with a zero byte", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "nonce-178",
         "984cfc307f3cd346c85323f9d63de545cb29b6066ec2d4ce8d1d6ae27eb2887200b97f6556638e1200adf4d7b7ae91983bcf4dfde2f87989d0e39d4fa2934f05"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        const SigningKey key = key_of(v.seed);
        EXPECT_EQ(hex(key.public_key()), v.public_key);
        std::vector<std::uint8_t> message(v.message.begin(), v.message.end());
        auto sig = key.sign(message);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(hex(*sig), v.signature);
    }
}

TEST(Ed25519, AWipedKeyNoLongerSignsWithTheSeed) {
    SigningKey key = key_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // Ed25519 signing is deterministic, so with the same empty message any difference between
    // before and after comes from the key alone.
    auto before = key.sign({});
    key.wipe();
    auto after = key.sign({});
    ASSERT_TRUE(before && after);
    // The key now holds the all-zero seed.
    EXPECT_NE(hex(*before), hex(*after));
    // 64 '0' digits unhex to 32 zero bytes; a key from that seed must sign the empty message
    // exactly as the wiped key did.
    const SigningKey zero = key_of(std::string(64, '0'));
    EXPECT_EQ(hex(*after), hex(*zero.sign({})));
}
