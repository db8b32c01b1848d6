/*
 * Validates and encodes UTF-8 by hand: is_valid_utf8 walks the bytes once, taking each sequence's
 * length and the allowed range of its second byte from the lead byte, while append_utf8 writes a
 * code point as one to four bytes chosen by its size.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace orvik::platform {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        // The second byte's range narrows by lead: after E0 it must be A0..BF (no overlong
        // three-byte forms), after ED 80..9F (no surrogates), after F0 90..BF (no overlong
        // four-byte forms), after F4 80..8F (nothing above U+10FFFF); leads C0, C1 and F5..FF
        // reach the else and fail.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // end - p counts the lead byte too, so a sequence of extra + 1 bytes needs end - p >
        // extra; a lone C3 as the last byte gives 1 <= 1 and fails.
        if (end - p <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= extra; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += extra + 1;
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    // Example: U+00E9 is below 0x800, so it becomes 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace orvik::platform
