/*
 * A pull-style JSON reader over one input buffer. Callers ask for the next value by kind, step
 * through objects and arrays with begin, next and end calls, or skip or capture a whole value. The
 * Reader keeps the cursor pos_, the nesting depth_, the innermost container's first_ flag and a
 * scratch_ buffer. ReaderAccess holds the scanning helpers that move that cursor, shared by the
 * public calls and by skip_any. A string comes back as a view into the input when it has no
 * escape, and otherwise as a view into scratch_, which lasts only until the next escaped string is
 * read.
 */
#include "common/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/json/reader_core.hpp"
#include "platform/utf8.hpp"

namespace orvik::json {

namespace {

// Error texts shared by several helpers, so the same failure reads the same wherever it is found.
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_NUMBER = "invalid number";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end the plain run of a string: '"', '\\', controls and every non-ASCII byte (which
// then gets its UTF-8 check).
constexpr std::array<bool, 256> make_string_stops() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}
constexpr std::array<bool, 256> STRING_STOPS = make_string_stops();

// The first byte at or after `p` that ends a plain run, eight bytes at a time where possible.
const char* scan_plain(const char* p, const char* end) {
    // SWAR test over eight bytes at once. XOR with the repeated quote or backslash turns a
    // matching byte into zero, and (v - ones) & ~v sets the high bit of each zero byte.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        const std::uint64_t quote = x ^ (ones * '"');
        const std::uint64_t slash = x ^ (ones * '\\');
        // Subtracting 0x20 from each byte sets the high bit of a byte below 0x20, and the trailing
        // "| x" catches bytes already at 0x80 or above. Borrows can set stray high bits, but only
        // when a real stop lies in the same word, so a stray bit just sends the scan to the exact
        // loop below.
        const std::uint64_t stop = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (x - ones * 0x20) | x;
        if ((stop & highs) != 0) break;
        p += 8;
    }
    while (p < end && !STRING_STOPS[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Length of the valid UTF-8 sequence starting with the non-ASCII byte at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    // A byte past the end counts as a bad continuation, so a sequence cut off by the end of input
    // gets length 0.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    // This follows the well-formed UTF-8 table: 0xC0, 0xC1 and 0xF5 and above never start a
    // sequence. The narrowed second-byte ranges refuse overlong forms (after 0xE0 and 0xF0),
    // UTF-16 surrogates (after 0xED) and code points past U+10FFFF (after 0xF4).
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at `p` (which has at least four bytes), without consuming them.
bool peek_hex4(const char* p, std::uint32_t& value) {
    // Builds the value most significant digit first, so "00e9" gives 0xE9. It moves no cursor and
    // sets no error, so the caller can fall back when it fails.
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Errors and positions.

std::string Error::to_text() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// The offset is clamped to the input size, so an offset past the end reports the end. Each newline
// before the offset adds one to line. The column is the count of bytes (not characters) after the
// last such newline: in "a\nbc" at offset 3, one newline is passed and the column is 1.
Position Reader::position_at(std::size_t offset) const {
    offset = std::min(offset, input_.size());
    const char* begin = input_.data();
    Position p;
    const char* line_start = begin;
    for (const char* q = begin; q < begin + offset;) {
        // memchr jumps from newline to newline instead of testing each byte in this loop.
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(begin + offset - q));
        if (nl == nullptr) break;
        ++p.line;
        q = static_cast<const char*>(nl) + 1;
        line_start = q;
    }
    p.column = static_cast<std::size_t>(begin + offset - line_start);
    return p;
}

Position Reader::position() const { return position_at(pos_); }

Error ReaderAccess::error_here(const Reader& r, std::string message) {
    return Error{std::move(message), r.position_at(r.pos_)};
}

// Points one byte past the cursor, clamped to the end. A byte not yet consumed is thus reported at
// the same column that error_here gives for a byte just consumed.
Error ReaderAccess::peek_error(const Reader& r, std::string message) {
    return Error{std::move(message), r.position_at(std::min(r.input_.size(), r.pos_ + 1))};
}

Error Reader::error_here(std::string message) const { return ReaderAccess::error_here(*this, std::move(message)); }

Error Reader::error_at_next(std::string message) {
    // Whitespace is skipped first so the error lands on the next meaningful byte, not on the
    // blanks before it.
    ReaderAccess::skip_ws(*this);
    return ReaderAccess::peek_error(*this, std::move(message));
}

// depth_ starts at the caller's options.depth, so nesting already counted there weighs against
// MAX_DEPTH.
Reader::Reader(std::string_view input, ReaderOptions options)
    : input_(input), depth_(options.depth), options_(options) {}

// ------------------------------------------------------------------------------------------------
// Scanning.

bool ReaderAccess::parse_literal(Reader& r, std::string_view word, Error& err) {
    // The first byte has been looked at, not consumed.
    ++r.pos_;
    // The rest must match byte by byte. "nul" at the end of input fails with the EOF text, and
    // "nulx" fails with "expected ident" at the bad byte, which has already been consumed.
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (at_end(r)) {
            err = error_here(r, std::string(EOF_VALUE));
            return false;
        }
        const char c = r.input_[r.pos_++];
        if (c != word[i]) {
            err = error_here(r, "expected ident");
            return false;
        }
    }
    return true;
}

// Checks the JSON number grammar, then classifies the result. An integer with no '.' or exponent
// that fits comes out as Unsigned or Signed; anything else becomes a Float through from_chars.
// With grammar_only set, only the cursor moves and out is left untouched.
bool ReaderAccess::parse_number(Reader& r, Number& out, Error& err, bool grammar_only) {
    const char* in = r.input_.data();
    const std::size_t n = r.input_.size();
    const std::size_t start = r.pos_;
    bool negative = false;
    // in[r.pos_] is read without a bounds check, so the cursor must be on a byte when this is
    // called.
    if (in[r.pos_] == '-') {
        negative = true;
        ++r.pos_;
    }
    if (r.pos_ >= n) {
        err = error_here(r, std::string(EOF_VALUE));
        return false;
    }
    const char first = in[r.pos_++];
    std::uint64_t significand = 0;
    bool overflow = false;     // the integer part does not fit 64 bits
    std::size_t int_digits = 0;  // significant digits of the integer part (0 for "0")
    // A leading zero may stand alone but may not lead more digits: "0" and "0.5" pass, while "01"
    // fails at the '1', which is not consumed.
    if (first == '0') {
        if (r.pos_ < n && is_digit(in[r.pos_])) {
            err = peek_error(r, std::string(INVALID_NUMBER));
            return false;
        }
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        int_digits = 1;
        while (r.pos_ < n && is_digit(in[r.pos_])) {
            const auto digit = static_cast<std::uint64_t>(in[r.pos_] - '0');
            // Overflow is tested before the multiply. For 18446744073709551615 the last step,
            // 1844674407370955161 * 10 + 5, still fits, and any further digit sets overflow. After
            // that, digits are only counted, and the number is read as a double.
            if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + digit;
            ++int_digits;
            ++r.pos_;
        }
    } else {
        err = error_here(r, std::string(INVALID_NUMBER));
        return false;
    }

    // An integer part that overflowed is read as a float: 18446744073709551616 becomes a double
    // near 1.8446744073709552e19.
    bool is_float = overflow;
    // frac_leading_zeros counts the zeros before the first non-zero fractional digit. Together
    // with int_digits, it places the first significant digit for the range check below.
    std::size_t frac_leading_zeros = 0;
    bool frac_nonzero = false;
    if (r.pos_ < n && in[r.pos_] == '.') {
        is_float = true;
        ++r.pos_;
        const std::size_t digits_start = r.pos_;
        while (r.pos_ < n && is_digit(in[r.pos_])) {
            if (!frac_nonzero) {
                if (in[r.pos_] == '0') {
                    ++frac_leading_zeros;
                } else {
                    frac_nonzero = true;
                }
            }
            ++r.pos_;
        }
        // A '.' must be followed by a digit. "1." at the end reports EOF and "1.x" reports an
        // invalid number, both at the byte after the dot.
        if (r.pos_ == digits_start) {
            err = peek_error(r, r.pos_ < n ? std::string(INVALID_NUMBER) : std::string(EOF_VALUE));
            return false;
        }
    }
    std::int64_t exponent = 0;
    if (r.pos_ < n && (in[r.pos_] == 'e' || in[r.pos_] == 'E')) {
        is_float = true;
        ++r.pos_;
        bool exp_negative = false;
        if (r.pos_ < n && (in[r.pos_] == '+' || in[r.pos_] == '-')) {
            exp_negative = in[r.pos_] == '-';
            ++r.pos_;
        }
        if (r.pos_ >= n) {
            err = error_here(r, std::string(EOF_VALUE));
            return false;
        }
        // The offending byte is consumed first so that error_here points at it.
        if (!is_digit(in[r.pos_])) {
            ++r.pos_;
            err = error_here(r, std::string(INVALID_NUMBER));
            return false;
        }
        while (r.pos_ < n && is_digit(in[r.pos_])) {
            // Accumulation stops once the exponent reaches 100000000, far beyond any exponent a
            // double uses. A huge exponent thus cannot overflow the int64, yet still decides
            // between overflow and underflow.
            if (exponent < 100000000) exponent = exponent * 10 + (in[r.pos_] - '0');
            ++r.pos_;
        }
        if (exp_negative) exponent = -exponent;
    }
    // The lenient skips stop here, so a number such as 1e400 passes their grammar check even
    // though reading it is refused.
    if (grammar_only) return true;

    if (!is_float) {
        if (!negative) {
            out.type = Number::Type::Unsigned;
            out.u = significand;
            return true;
        }
        // -0 and integers below the signed range are doubles.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.type = Number::Type::Signed;
            out.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(significand);
            return true;
        }
    }

    double value = 0.0;
    // Only the magnitude is parsed, and the sign is applied at the end, so an underflowing -1e-400
    // still gives -0.0.
    const auto res = std::from_chars(in + start + (negative ? 1 : 0), in + r.pos_, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: the decimal magnitude of the first significant
        // digit tells which. Underflow reads as zero; overflow is refused.
        const bool all_zero = int_digits == 0 && !frac_nonzero;
        // magnitude is the power of ten of the first significant digit. "123e400" gives 2 + 400 =
        // 402 and is refused. "0.00012e-400" gives -3 - 1 - 400 = -404 and is read as zero.
        const std::int64_t magnitude =
            (int_digits > 0 ? static_cast<std::int64_t>(int_digits) - 1
                            : -static_cast<std::int64_t>(frac_leading_zeros) - 1) + exponent;
        if (!all_zero && magnitude > 0) {
            err = error_here(r, "number out of range");
            return false;
        }
        value = 0.0;
    } else if (res.ec != std::errc{}) {
        err = error_here(r, std::string(INVALID_NUMBER));
        return false;
    }
    out.type = Number::Type::Float;
    out.f = negative ? -value : value;
    return true;
}

// Reads a string whose opening quote is at the cursor. Until an escape is met, the result is a
// view into the input. The first escape copies the text so far into scratch_, and from then on
// every plain run, UTF-8 sequence and decoded escape is appended there. With store false nothing
// is copied and out is untouched, but every check still runs.
bool ReaderAccess::parse_string(Reader& r, std::string_view& out, Error& err, bool store, EscapeCheck escapes) {
    const char* in = r.input_.data();
    const char* end = in + r.input_.size();
    const char* start = in + r.pos_ + 1;  // after the opening quote
    const char* p = start;
    bool copying = false;  // an escape was met: the text is built in the scratch buffer
    // Invalid UTF-8 does not stop the scan; it is reported only at the closing quote, with the
    // position after the string. An unterminated string reports EOF instead.
    bool bad_utf8 = false;
    for (;;) {
        const char* q = scan_plain(p, end);
        if (copying) r.scratch_.append(p, q);
        p = q;
        if (p == end) {
            r.pos_ = r.input_.size();
            err = error_here(r, std::string(EOF_STRING));
            return false;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            r.pos_ = static_cast<std::size_t>(p + 1 - in);
            if (bad_utf8) {
                err = error_here(r, "invalid unicode code point");
                return false;
            }
            if (store) out = copying ? std::string_view(r.scratch_) : std::string_view(start, static_cast<std::size_t>(p - start));
            return true;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
            if (len == 0) {
                bad_utf8 = true;
                if (copying) r.scratch_.push_back(*p);
                ++p;
            } else {
                if (copying) r.scratch_.append(p, len);
                p += len;
            }
            continue;
        }
        // Only a byte below 0x20 can reach this point, given where scan_plain stops, and JSON
        // allows no raw control in a string.
        if (c != '\\') {
            r.pos_ = static_cast<std::size_t>(p + 1 - in);
            err = error_here(r, "control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        // An escape.
        if (store && !copying) {
            copying = true;
            r.scratch_.assign(start, p);
        }
        ++p;
        if (p == end) {
            r.pos_ = r.input_.size();
            err = error_here(r, std::string(EOF_STRING));
            return false;
        }
        const char e = *p++;
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default:
                r.pos_ = static_cast<std::size_t>(p - in);
                err = error_here(r, "invalid escape");
                return false;
        }
        if (simple != 0) {
            if (copying) r.scratch_.push_back(simple);
            continue;
        }
        // Four hexadecimal digits; a leading surrogate must be followed by a trailing one.
        auto hex4 = [&](std::uint32_t& value) {
            if (end - p < 4) {
                r.pos_ = r.input_.size();
                err = error_here(r, std::string(EOF_STRING));
                return false;
            }
            value = 0;
            for (int i = 0; i < 4; ++i) {
                const int h = hex_value(*p++);
                if (h < 0) {
                    r.pos_ = static_cast<std::size_t>(p - in);
                    err = error_here(r, "invalid escape");
                    return false;
                }
                value = (value << 4) | static_cast<std::uint32_t>(h);
            }
            return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (escapes == EscapeCheck::SyntaxOnly && cp >= 0xD800 && cp <= 0xDFFF) {
            // A leading surrogate still pairs with a whole trailing-surrogate escape right after
            // it; any other surrogate stands alone. An escape after it that is not whole is left
            // to the next turn of the loop, which refuses it as the strict check would.
            std::uint32_t low = 0;
            if (cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && peek_hex4(p + 2, low) &&
                low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            } else {
                cp = 0xFFFD;
            }
        }
        // In Full mode, a trailing surrogate with no leading one before it is refused here.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            r.pos_ = static_cast<std::size_t>(p - in);
            err = error_here(r, "lone leading surrogate in hex escape");
            return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
                if (p == end) {
                    r.pos_ = r.input_.size();
                    err = error_here(r, std::string(EOF_STRING));
                    return false;
                }
                if (*p++ != expected) {
                    r.pos_ = static_cast<std::size_t>(p - in);
                    err = error_here(r, "unexpected end of hex escape");
                    return false;
                }
            }
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
                r.pos_ = static_cast<std::size_t>(p - in);
                err = error_here(r, "lone leading surrogate in hex escape");
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        // The code point is appended as UTF-8; when not copying, the escape has only been
        // validated.
        if (copying) platform::append_utf8(r.scratch_, cp);
    }
}

// The limit is checked before the bracket is consumed, so the error's column is the bracket's own.
bool ReaderAccess::open_container(Reader& r, Error& err) {
    if (r.depth_ + 1 >= MAX_DEPTH) {
        err = peek_error(r, "recursion limit exceeded");
        return false;
    }
    ++r.depth_;
    ++r.pos_;
    return true;
}

// Returns 1 when another element starts at the cursor, 0 at a ']' that it leaves for close_array,
// and -1 with err set. A ',' is needed between elements, and one right before ']' is a trailing
// comma. "[,1]" passes here, because first accepts any byte, and then fails as "expected value" at
// the comma.
int ReaderAccess::array_has_next(Reader& r, bool& first, Error& err) {
    skip_ws(r);
    if (at_end(r)) {
        err = peek_error(r, std::string(EOF_LIST));
        return -1;
    }
    char c = cur(r);
    if (c == ']') return 0;
    if (c == ',' && !first) {
        ++r.pos_;
        skip_ws(r);
        if (at_end(r)) {
            err = peek_error(r, std::string(EOF_VALUE));
            return -1;
        }
        c = cur(r);
    } else if (first) {
        first = false;
    } else {
        err = peek_error(r, "expected `,` or `]`");
        return -1;
    }
    if (c == ']') {
        err = peek_error(r, "trailing comma");
        return -1;
    }
    return 1;
}

// Follows the same protocol as array_has_next for objects, and also reads the key. With store
// false the key is checked and then dropped. "{,"a":1}" is refused with "key must be a string" at
// the comma, and "{"a":1,}" with "trailing comma".
int ReaderAccess::object_next_key(Reader& r, bool& first, std::string_view& key, Error& err, bool store,
                                  EscapeCheck escapes) {
    skip_ws(r);
    if (at_end(r)) {
        err = peek_error(r, std::string(EOF_OBJECT));
        return -1;
    }
    char c = cur(r);
    if (c == '}') return 0;
    if (c == ',' && !first) {
        ++r.pos_;
        skip_ws(r);
        if (at_end(r)) {
            err = peek_error(r, std::string(EOF_VALUE));
            return -1;
        }
        c = cur(r);
    } else if (first) {
        first = false;
    } else {
        err = peek_error(r, "expected `,` or `}`");
        return -1;
    }
    if (c == '"') return parse_string(r, key, err, store, escapes) ? 1 : -1;
    err = peek_error(r, c == '}' ? "trailing comma" : "key must be a string");
    return -1;
}

bool ReaderAccess::object_colon(Reader& r, Error& err) {
    skip_ws(r);
    if (at_end(r)) {
        err = peek_error(r, std::string(EOF_OBJECT));
        return false;
    }
    if (cur(r) != ':') {
        err = peek_error(r, "expected `:`");
        return false;
    }
    ++r.pos_;
    return true;
}

// Only on success is depth_ lowered. If the caller ends the array while elements remain, ",2]"
// fails with "trailing characters" and ",]" fails with "trailing comma".
bool ReaderAccess::close_array(Reader& r, Error& err) {
    skip_ws(r);
    if (at_end(r)) {
        err = peek_error(r, std::string(EOF_LIST));
        return false;
    }
    const char c = cur(r);
    if (c == ']') {
        ++r.pos_;
        --r.depth_;
        return true;
    }
    if (c == ',') {
        ++r.pos_;
        skip_ws(r);
        err = peek_error(r, !at_end(r) && cur(r) == ']' ? "trailing comma" : "trailing characters");
        return false;
    }
    err = peek_error(r, "trailing characters");
    return false;
}

bool ReaderAccess::close_object(Reader& r, Error& err) {
    skip_ws(r);
    if (at_end(r)) {
        err = peek_error(r, std::string(EOF_OBJECT));
        return false;
    }
    const char c = cur(r);
    if (c == '}') {
        ++r.pos_;
        --r.depth_;
        return true;
    }
    // Unlike close_array, any ',' here is called a trailing comma, whatever follows it.
    err = peek_error(r, c == ',' ? "trailing comma" : "trailing characters");
    return false;
}

bool ReaderAccess::skip_any(Reader& r, Error& err, SkipCheck check) {
    // Every check scans alike, so every syntax error has the same text and position; they differ
    // only in the depth limit, in how \u escapes are judged and in whether a number's magnitude
    // counts. The open containers' brackets (innermost last) are kept on the heap instead of in
    // recursion, so no input can exhaust the stack when there is no depth limit.
    const bool strict = check == SkipCheck::Strict;
    // Only WellFormedAnyDepth drops the limit; Strict and WellFormed both go through
    // open_container.
    const bool depth_limited = check != SkipCheck::WellFormedAnyDepth;
    const EscapeCheck escapes = strict ? EscapeCheck::Full : EscapeCheck::SyntaxOnly;
    // open holds one '[' or '{' per unclosed container. A single first flag is enough, because an
    // outer container has always produced its entry by the time an inner one opens.
    std::string open;
    bool first = false;  // the innermost open container has not yet produced an entry
    std::string_view ignored;
    for (;;) {
        // One value starts at the cursor.
        skip_ws(r);
        if (at_end(r)) {
            err = peek_error(r, std::string(EOF_VALUE));
            return false;
        }
        switch (cur(r)) {
            case 'n':
                if (!parse_literal(r, "null", err)) return false;
                break;
            case 't':
                if (!parse_literal(r, "true", err)) return false;
                break;
            case 'f':
                if (!parse_literal(r, "false", err)) return false;
                break;
            case '"':
                if (!parse_string(r, ignored, err, false, escapes)) return false;
                break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                Number n;
                // Only Strict reads numbers in full, so only Strict refuses an out-of-range number
                // such as 1e400.
                if (!parse_number(r, n, err, !strict)) return false;
                break;
            }
            case '[':
            case '{':
                open.push_back(cur(r));
                if (depth_limited) {
                    if (!open_container(r, err)) return false;
                } else {
                    // Counted like any other level, so that the closing helpers' count comes out even.
                    ++r.depth_;
                    ++r.pos_;
                }
                first = true;
                break;
            default:
                err = peek_error(r, std::string(EXPECTED_VALUE));
                return false;
        }
        // Up to the start of the next value: close every container that ends here; done when
        // none is left open.
        for (;;) {
            // Returns once the outermost container closes, or right after a scalar when none was
            // open, leaving the cursor just after the value.
            if (open.empty()) return true;
            const bool array = open.back() == '[';
            // For "[1,[2]]": after 2 the inner array gets 0 and closes, first is cleared, and the
            // outer array is asked again; its ']' closes it and open is empty.
            const int more = array ? array_has_next(r, first, err)
                                   : object_next_key(r, first, ignored, err, false, escapes);
            if (more < 0) return false;
            if (more > 0) {
                // An object entry needs its ':' before the value that the outer loop reads next.
                if (!array && !object_colon(r, err)) return false;
                break;
            }
            if (!(array ? close_array(r, err) : close_object(r, err))) return false;
            open.pop_back();
            first = false;  // the enclosing container has just produced the one that closed
        }
    }
}

// ------------------------------------------------------------------------------------------------
// The public calls.

std::optional<char> Reader::peek_byte() {
    // Skips whitespace, which does move the cursor, but does not consume the byte it returns.
    ReaderAccess::skip_ws(*this);
    if (ReaderAccess::at_end(*this)) return std::nullopt;
    return input_[pos_];
}

// Classifies by the first byte only; a bad value such as "nul" or "-x" is found later by the read
// that consumes it.
Result<Kind> Reader::peek_kind() {
    ReaderAccess::skip_ws(*this);
    if (ReaderAccess::at_end(*this)) return std::unexpected(ReaderAccess::peek_error(*this, std::string(EOF_VALUE)));
    switch (input_[pos_]) {
        case 'n': return Kind::Null;
        case 't': return Kind::True;
        case 'f': return Kind::False;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return Kind::Number;
        default:
            return std::unexpected(ReaderAccess::peek_error(*this, std::string(EXPECTED_VALUE)));
    }
}

// Consumes a scalar in full before naming it, so a syntax error inside it takes precedence. The
// position is then just after it: for the input "abc" in quotes, expected a number, the error is
// at column 5. An array or object is only named, and its position is at its bracket.
Error Reader::invalid_type(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::move(kind.error());
    Error err;
    std::string found;
    switch (*kind) {
        case Kind::Null:
            if (!ReaderAccess::parse_literal(*this, "null", err)) return err;
            found = describe_null();
            break;
        case Kind::True:
            if (!ReaderAccess::parse_literal(*this, "true", err)) return err;
            found = describe_bool(true);
            break;
        case Kind::False:
            if (!ReaderAccess::parse_literal(*this, "false", err)) return err;
            found = describe_bool(false);
            break;
        case Kind::Number: {
            Number n;
            if (!ReaderAccess::parse_number(*this, n, err)) return err;
            found = describe_number(n);
            break;
        }
        case Kind::String: {
            std::string_view s;
            if (!ReaderAccess::parse_string(*this, s, err, true)) return err;
            found = describe_string(s);
            break;
        }
        case Kind::Array: found = describe_sequence(); break;
        case Kind::Object: found = describe_map(); break;
    }
    return error_here(invalid_type_text(found, expected));
}

Result<void> Reader::read_null() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Null) return std::unexpected(invalid_type("unit"));
    Error err;
    if (!ReaderAccess::parse_literal(*this, "null", err)) return std::unexpected(std::move(err));
    return {};
}

Result<bool> Reader::read_bool() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    Error err;
    if (*kind == Kind::True) {
        if (!ReaderAccess::parse_literal(*this, "true", err)) return std::unexpected(std::move(err));
        return true;
    }
    if (*kind == Kind::False) {
        if (!ReaderAccess::parse_literal(*this, "false", err)) return std::unexpected(std::move(err));
        return false;
    }
    return std::unexpected(invalid_type("a boolean"));
}

Result<Number> Reader::read_number() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Number) return std::unexpected(invalid_type("a number"));
    Number n;
    Error err;
    if (!ReaderAccess::parse_number(*this, n, err)) return std::unexpected(std::move(err));
    return n;
}

// When the string had an escape, the view points into scratch_ and is valid only until the next
// escaped string is parsed.
Result<std::string_view> Reader::read_string() {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::String) return std::unexpected(invalid_type("a string"));
    std::string_view s;
    Error err;
    if (!ReaderAccess::parse_string(*this, s, err, true)) return std::unexpected(std::move(err));
    return s;
}

Result<void> Reader::begin_object(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Object) return std::unexpected(invalid_type(expected));
    Error err;
    if (!ReaderAccess::open_container(*this, err)) return std::unexpected(std::move(err));
    // The first next_key call then needs no ',' before the first key.
    first_ = true;
    return {};
}

Result<std::optional<std::string_view>> Reader::next_key(EscapeCheck escapes) {
    std::string_view key;
    Error err;
    const int more = ReaderAccess::object_next_key(*this, first_, key, err, true, escapes);
    if (more < 0) return std::unexpected(std::move(err));
    if (more == 0) return std::optional<std::string_view>{};
    return std::optional<std::string_view>{key};
}

Result<void> Reader::colon() {
    Error err;
    if (!ReaderAccess::object_colon(*this, err)) return std::unexpected(std::move(err));
    return {};
}

Result<void> Reader::end_object() {
    Error err;
    if (!ReaderAccess::close_object(*this, err)) return std::unexpected(std::move(err));
    // first_ describes only the innermost container. Clearing it here leaves the enclosing
    // container marked as having produced an entry, so its next entry needs a ','.
    first_ = false;
    return {};
}

Result<void> Reader::begin_array(std::string_view expected) {
    auto kind = peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Array) return std::unexpected(invalid_type(expected));
    Error err;
    if (!ReaderAccess::open_container(*this, err)) return std::unexpected(std::move(err));
    first_ = true;
    return {};
}

// True means an element follows and must be read next; false means ']' was reached, which
// end_array then consumes.
Result<bool> Reader::next_element() {
    Error err;
    const int more = ReaderAccess::array_has_next(*this, first_, err);
    if (more < 0) return std::unexpected(std::move(err));
    return more == 1;
}

Result<void> Reader::end_array() {
    Error err;
    if (!ReaderAccess::close_array(*this, err)) return std::unexpected(std::move(err));
    first_ = false;
    return {};
}

Result<void> Reader::skip_value() {
    Error err;
    // Uses skip_any's default check.
    if (!ReaderAccess::skip_any(*this, err)) return std::unexpected(std::move(err));
    return {};
}

// Limited keeps the depth limit; the other setting drops it, which skip_any's heap-held bracket
// stack allows without deep recursion.
Result<void> Reader::skip_well_formed_value(Nesting nesting) {
    Error err;
    const auto check = nesting == Nesting::Limited ? ReaderAccess::SkipCheck::WellFormed
                                                   : ReaderAccess::SkipCheck::WellFormedAnyDepth;
    if (!ReaderAccess::skip_any(*this, err, check)) return std::unexpected(std::move(err));
    return {};
}

// Gives the raw text of the next value from its first byte to just after its last, without
// surrounding whitespace: " [1, 2] ," yields "[1, 2]".
Result<std::string_view> Reader::capture_value() {
    ReaderAccess::skip_ws(*this);
    const std::size_t start = pos_;
    Error err;
    if (!ReaderAccess::skip_any(*this, err)) return std::unexpected(std::move(err));
    return input_.substr(start, pos_ - start);
}

// Call after the top-level value is read; only whitespace may remain.
Result<void> Reader::finish() {
    ReaderAccess::skip_ws(*this);
    if (!ReaderAccess::at_end(*this))
        return std::unexpected(ReaderAccess::peek_error(*this, "trailing characters"));
    return {};
}

// ------------------------------------------------------------------------------------------------
// Texts.

std::string describe_null() { return "null"; }

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }

std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

namespace {

// The shortest text that reads back as the same double: plain decimals with at least one
// fractional digit for magnitudes up to 1e16, exponent form outside ("1e100", "1.5e-7").
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific to_chars gives the shortest digits that read back as the same double, such as
    // "1.5e-07"; these digits and the exponent are rearranged below.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    // A '+' before the exponent is skipped for from_chars.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    // For 1234.5, the digits "12345" and exp10 3 give kk 4 and k -1, so the second branch writes
    // "1234.5".
    const int kk = exp10 + 1;  // position of the decimal point
    const int k = kk - length;
    // 1e15 gives digits "1", kk 16 and k 15, so "1000000000000000.0"; 1e16 has kk 17 and takes the
    // exponent form "1e16".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

}  // namespace

std::string describe_float(double v) { return fmt::format("floating point `{}`", format_float(v)); }

std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned: return describe_unsigned(n.u);
        case Number::Type::Signed: return describe_signed(n.i);
        case Number::Type::Float: return describe_float(n.f);
    }
    return {};
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        switch (c) {
            case '"': out += "\\\""; ++p; continue;
            case '\\': out += "\\\\"; ++p; continue;
            case '\n': out += "\\n"; ++p; continue;
            case '\r': out += "\\r"; ++p; continue;
            case '\t': out += "\\t"; ++p; continue;
            case '\0': out += "\\0"; ++p; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++p;
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        const std::size_t len = utf8_sequence(p, end);
        if (len == 0) {  // not produced by the reader, which checks UTF-8
            out += fmt::format("\\x{:02x}", c);
            ++p;
            continue;
        }
        // C1 controls are not printable.
        if (len == 2 && c == 0xC2 && p[1] < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", p[1]);
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
    }
    out.push_back('"');
    return out;
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field_text(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field_text(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// One name gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`".
std::string one_of_text(const std::string_view* names, std::size_t count) {
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string unknown_variant_text(std::string_view variant, const std::string_view* names, std::size_t count) {
    if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", variant);
    return fmt::format("unknown variant `{}`, expected {}", variant, one_of_text(names, count));
}

std::string unknown_variant_text(std::string_view variant, std::initializer_list<std::string_view> names) {
    return unknown_variant_text(variant, names.begin(), names.size());
}

// k of 1 gives "element"; any other count gives "elements".
std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t k) {
    return fmt::format("invalid length {}, expected {} with {} element{}", n, name, k, k == 1 ? "" : "s");
}

std::string invalid_length_in_sequence_text(std::size_t n, std::size_t k) {
    if (k == 1) return fmt::format("invalid length {}, expected 1 element in sequence", n);
    return fmt::format("invalid length {}, expected {} elements in sequence", n, k);
}

}  // namespace orvik::json
