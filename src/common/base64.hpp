#pragma once
// Base64 with the standard alphabet and padding. The decoder accepts only the one canonical
// spelling of each byte string: a nonce spelt any other way is refused rather than guessed at.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// "A"-"Z", "a"-"z", "0"-"9", "+", "/", padded with "=" to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The bytes the text holds, or nothing when the text is not canonical base64: a length that is not
// a multiple of four, a character outside the alphabet (whitespace, "-" and "_" included), "=" anywhere
// but at the end of the last group, a missing "=", or non-zero unused bits in the last data character.
// The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orvik
