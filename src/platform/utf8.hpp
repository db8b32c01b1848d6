#pragma once
#include <string_view>

namespace orvik::platform {

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace orvik::platform
