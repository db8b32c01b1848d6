#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::platform {

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; a lone surrogate is written as
// its three-byte form, which callers that must stay strict rule out first).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace orvik::platform
