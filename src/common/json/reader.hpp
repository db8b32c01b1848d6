#pragma once
// The strict JSON pull reader every typed record of the system is read with.
//
// It works over the bytes of one JSON text (RFC 8259) without copying them: strings without
// escapes come back as views into the input, strings with escapes as views into a scratch buffer
// that the next read call reuses. Every error is one text plus, where the reader knows it, the
// position " at line L column C": line = 1 + line feeds before the position, column = bytes since
// the last line feed, the position lying just after the last byte consumed (or, for a byte that
// was only looked at, just after that byte). Objects and arrays nest at most 127 levels: the
// opening bracket of the 128th level fails with "recursion limit exceeded".
//
// Numbers: a plain integer is unsigned 64-bit when it has no sign, signed 64-bit when it has one;
// "-0", a fraction, an exponent, or an integer outside both 64-bit ranges is a double.
//
// The container calls mirror one another: begin_object / next_key / colon / ... / end_object and
// begin_array / next_element / ... / end_array. next_key and next_element stop, without consuming
// it, at the closing bracket; end_object / end_array then consume it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::json {

// Objects and arrays may nest up to MAX_DEPTH - 1 levels; the MAX_DEPTH-th level fails.
inline constexpr std::size_t MAX_DEPTH = 128;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// One reader error: the fixed text and, where it applies, the position.
struct Error {
    std::string message;
    std::optional<Position> position;

    // "MESSAGE at line L column C", or just "MESSAGE" when there is no position.
    std::string to_text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// The kind of the value that starts at the reader's cursor.
enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

// A number as the reader classifies it.
struct Number {
    enum class Type : std::uint8_t { Unsigned, Signed, Float };
    Type type = Type::Unsigned;
    std::uint64_t u = 0;  // Type::Unsigned
    std::int64_t i = 0;   // Type::Signed (always negative)
    double f = 0.0;       // Type::Float
};

// How far the \u escapes of a string are judged. Full: four hexadecimal digits, and a surrogate
// only as a leading one directly followed by the escape of a trailing one. SyntaxOnly: the four
// digits alone; a lone or mismatched surrogate is accepted and, where the text is kept, reads as
// U+FFFD.
enum class EscapeCheck : std::uint8_t { Full, SyntaxOnly };

// How deep a value skipped for its syntax alone may nest: within the reader's limit, or without one.
enum class Nesting : std::uint8_t { Limited, Unlimited };

// How an array form with more elements than its record has fields is refused: as the text
// reader does ("trailing characters" at the first extra element), or as a reader of values kept
// from an earlier stage does ("invalid length N, expected K elements in sequence").
enum class SequenceTail : std::uint8_t { TrailingCharacters, InvalidLength };

struct ReaderOptions {
    std::size_t depth = 0;  // levels already open around this input (for re-read slices)
    SequenceTail sequence_tail = SequenceTail::TrailingCharacters;
};

class Reader {
public:
    explicit Reader(std::string_view input, ReaderOptions options = {});
    explicit Reader(const char* input, ReaderOptions options = {}) : Reader(std::string_view(input), options) {}
    // The reader keeps a view of its input: a temporary string would leave it dangling.
    Reader(std::string&&, ReaderOptions = {}) = delete;

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // --- Looking ahead -------------------------------------------------------------------
    // Skips whitespace; the kind of the next value. End of input: "EOF while parsing a value";
    // a byte that starts no value: "expected value".
    Result<Kind> peek_kind();
    // Skips whitespace; the next byte, or nothing at the end of the input.
    std::optional<char> peek_byte();

    // --- Scalars (each skips leading whitespace) -----------------------------------------
    Result<void> read_null();
    Result<bool> read_bool();
    Result<Number> read_number();
    // The unescaped, UTF-8-checked string; valid until the next call on this reader.
    Result<std::string_view> read_string();

    // --- Containers ------------------------------------------------------------------------
    // Consumes "{" (depth counted). Refuses any other value with invalid_type(expected).
    Result<void> begin_object(std::string_view expected = "a map");
    // The next key (valid until the next call), or nothing when "}" is next (not consumed).
    // EscapeCheck::SyntaxOnly suits a reader that only matches the key against names it knows.
    Result<std::optional<std::string_view>> next_key(EscapeCheck escapes = EscapeCheck::Full);
    // Consumes the ":" between a key and its value.
    Result<void> colon();
    // Consumes "}" (after next_key returned nothing).
    Result<void> end_object();

    // Consumes "[" (depth counted). Refuses any other value with invalid_type(expected).
    Result<void> begin_array(std::string_view expected = "a sequence");
    // True when another element follows (its separator consumed); false at "]" (not consumed).
    Result<bool> next_element();
    // Consumes "]" (after next_element returned false): "trailing characters" /
    // "trailing comma" when elements remain.
    Result<void> end_array();

    // --- Whole values ------------------------------------------------------------------------
    // Neither call touches the scratch buffer, so a key from next_key stays valid across them.
    // Reads and checks one value of any kind, keeping nothing.
    Result<void> skip_value();
    // Reads one value of any kind, keeping nothing, and checks only that it is well-formed JSON:
    // the syntax errors (with their texts and positions) are skip_value's, but the \u escapes in
    // its strings, keys included, are judged by EscapeCheck::SyntaxOnly and its numbers by their
    // grammar alone, whatever their magnitude. Nesting is limited as for every value, or not at
    // all. For values a reader has no use for and must not refuse a file over. It works without
    // recursion, so no depth of input can exhaust the stack; depth() is the same afterwards.
    Result<void> skip_well_formed_value(Nesting nesting);
    // Reads and checks one value; its bytes in the input (no leading whitespace).
    Result<std::string_view> capture_value();
    // After the top-level value: only whitespace may follow ("trailing characters").
    Result<void> finish();

    // --- Errors ---------------------------------------------------------------------------
    // "invalid type: FOUND, expected EXPECTED" for the value at the cursor: a scalar is read
    // whole and the position lies after it; "[" and "{" are not consumed. A syntax error met
    // while reading the scalar is returned instead.
    Error invalid_type(std::string_view expected);
    // An error with the position just after the last byte consumed.
    Error error_here(std::string message) const;
    // An error with the position just after the next byte (whitespace skipped first).
    Error error_at_next(std::string message);

    // --- Where the reader stands -------------------------------------------------------------
    Position position() const;            // just after the last byte consumed
    Position position_at(std::size_t offset) const;
    std::size_t offset() const { return pos_; }
    std::string_view input() const { return input_; }
    const ReaderOptions& options() const { return options_; }
    std::size_t depth() const { return depth_; }
    // True when `text` points into the input (not into the scratch buffer).
    bool in_input(std::string_view text) const {
        return text.data() >= input_.data() && text.data() + text.size() <= input_.data() + input_.size();
    }

private:
    friend struct ReaderAccess;

    std::string_view input_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool first_ = false;  // the open container has not yet produced an element
    ReaderOptions options_;
    std::string scratch_;
};

// --- Texts shared by every typed reader ------------------------------------------------------

// How a value found is named in "invalid type" / "invalid value" texts.
std::string describe_null();                      // "null"
std::string describe_bool(bool value);            // "boolean `true`"
std::string describe_unsigned(std::uint64_t v);   // "integer `7`"
std::string describe_signed(std::int64_t v);      // "integer `-5`"
std::string describe_float(double v);             // "floating point `1.0`"
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);  // "string \"abc\""
inline std::string describe_sequence() { return "sequence"; }
inline std::string describe_map() { return "map"; }

std::string invalid_type_text(std::string_view found, std::string_view expected);   // "invalid type: F, expected E"
std::string invalid_value_text(std::string_view found, std::string_view expected);  // "invalid value: F, expected E"
std::string missing_field_text(std::string_view field);                             // "missing field `x`"
std::string duplicate_field_text(std::string_view field);                           // "duplicate field `x`"
// "unknown variant `x`, expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
std::string unknown_variant_text(std::string_view variant, std::initializer_list<std::string_view> names);
std::string unknown_variant_text(std::string_view variant, const std::string_view* names, std::size_t count);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of_text(const std::string_view* names, std::size_t count);
// "invalid length N, expected NAME with K elements" ("element" when K is 1)
std::string invalid_length_text(std::size_t n, std::string_view name, std::size_t k);
// "invalid length N, expected K elements in sequence" ("1 element in sequence")
std::string invalid_length_in_sequence_text(std::size_t n, std::size_t k);

}  // namespace orvik::json
