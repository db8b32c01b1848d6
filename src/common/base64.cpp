/*
 * Encodes bytes as standard padded base64 and decodes it back, refusing any text that is not the
 * one canonical spelling. Both directions work in groups of three bytes to four characters through
 * a 24-bit accumulator. The encoder indexes ALPHABET directly, while the decoder looks characters
 * up in DECODE, a 256-entry reverse table built at compile time from the same alphabet, so the two
 * directions always agree.
 */
#include "common/base64.hpp"

#include <array>

namespace orvik {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The marker for bytes outside the alphabet; it can never be a real index, since the 64 characters
// map to 0..63.
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto DECODE = make_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back(ALPHABET[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte fills the top 8 of the 24 bits, enough for two characters: byte 0x4D gives
    // indices 19 and 16, so "TQ==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(ALPHABET[(n >> 18) & 63]);
        out.push_back(ALPHABET[(n >> 12) & 63]);
        out.push_back(ALPHABET[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        // Padding only at the end of the last group: "xx==" or "xxx=".
        std::size_t data = 4;
        if (last) {
            // A data fourth character after "=" in the third place leaves data at 4, and that "="
            // is then refused by the table lookup.
            if (text[g + 3] == '=') data = text[g + 2] == '=' ? 2 : 3;
        }
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < data; ++k) {
            const std::uint8_t v = DECODE[static_cast<unsigned char>(text[g + k])];
            if (v == INVALID) return std::nullopt;  // includes a stray "=" among the data characters
            n |= std::uint32_t{v} << (18 - 6 * k);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (data >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (data == 4) out.push_back(static_cast<std::uint8_t>(n));
        // The bits of the last data character that hold no byte must be zero, so that each byte
        // string has exactly one spelling.
        if (data == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        // With three data characters, 18 bits arrive and only 16 are kept, so the low byte of n
        // must be zero.
        if (data == 3 && (n & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace orvik
