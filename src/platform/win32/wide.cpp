/*
 * Converts between UTF-8 strings and the UTF-16 wide strings that Win32 takes, without rejecting
 * unpaired surrogates. widen decodes byte by byte and puts U+FFFD in place of a bad sequence.
 * narrow rejoins surrogate pairs and passes each code point to append_utf8. is_valid_utf16 only
 * checks that surrogates are paired.
 */
#include "platform/win32/wide.hpp"

#include "platform/utf8.hpp"

#include <cstdint>

namespace orvik::platform::win32 {

std::wstring widen(std::string_view s) {
    std::wstring out;
    // Each UTF-8 byte yields at most one UTF-16 unit, since a four-byte sequence becomes two
    // units, so this reservation is always enough.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<std::uint8_t>(s[i]);
        std::uint32_t cp;
        int extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= s.size() || (static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
        }
        // Only the lead byte is skipped, so the bytes after it are decoded afresh; for example, E2
        // 41 gives U+FFFD and then 'A'.
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        i += extra + 1;
        // For U+1F600: 0x1F600 minus 0x10000 is 0xF600, which gives 0xD800+0x3D = 0xD83D and
        // 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));  // includes WTF-8 lone surrogates
        }
    }
    return out;
}

std::string narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t cp = static_cast<std::uint16_t>(w[i]);
        // A high surrogate joins the next unit only when that unit is a low surrogate: D83D DE00
        // gives 0x10000+(0x3D<<10)+0x200 = 0x1F600. A lone surrogate goes to append_utf8 as it is.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size()) {
            std::uint32_t lo = static_cast<std::uint16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        append_utf8(out, cp);
    }
    return out;
}

bool is_valid_utf16(std::wstring_view w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
        auto c = static_cast<std::uint16_t>(w[i]);
        // Fails on a high surrogate that is last or is followed by a non-low unit, and on any low
        // surrogate not consumed as part of a pair.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= w.size()) return false;
            auto lo = static_cast<std::uint16_t>(w[i + 1]);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace orvik::platform::win32
