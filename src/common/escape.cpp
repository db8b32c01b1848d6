#include "common/escape.hpp"

#include <iterator>

#include <fmt/format.h>

namespace orvik {

std::size_t append_control_escape(std::string& out, std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        return 1;
    }
    if (c == 0xC2 && at + 1 < text.size()) {
        // U+0080..U+009F are encoded as 0xC2 0x80..0x9F, and the second byte is the code point.
        const auto next = static_cast<unsigned char>(text[at + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
            return 2;
        }
    }
    return 0;
}

}  // namespace orvik
