#pragma once
// The one place that decides what a control character is when a text is shown on one line, and
// how it is written: C0 controls, DEL and the C1 controls (U+0080..U+009F) as \u{hex}, lower-case
// hex without leading zeros. Each caller escapes its own few characters first (\n, a quote, ...)
// and hands the rest here, so their outputs only differ where they mean to.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik {

// If a control character starts at text[at], appends its \u{hex} form and returns the number of
// bytes it spans (1, or 2 for a C1 control in UTF-8). Otherwise appends nothing and returns 0; a
// 0xC2 that is not followed by 0x80..0x9F (a lone one at the end included) is not a control.
std::size_t append_control_escape(std::string& out, std::string_view text, std::size_t at);

}  // namespace orvik
