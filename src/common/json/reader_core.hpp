#pragma once
// Internal to the JSON reader: the byte-level scanning shared by reader.cpp and value.cpp.
// Every function returns false on failure and leaves the error in `err`; the Reader's public
// calls wrap them into Result values. Not for use outside src/common/json/.
#include <cstddef>
#include <string_view>

#include "common/json/reader.hpp"

namespace orvik::json {

struct ReaderAccess {
    static bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

    static void skip_ws(Reader& r) {
        const std::size_t n = r.input_.size();
        const char* in = r.input_.data();
        std::size_t p = r.pos_;
        while (p < n && is_ws(static_cast<unsigned char>(in[p]))) ++p;
        r.pos_ = p;
    }
    static bool at_end(const Reader& r) { return r.pos_ >= r.input_.size(); }
    static char cur(const Reader& r) { return r.input_[r.pos_]; }

    // An error positioned after the last byte consumed.
    static Error error_here(const Reader& r, std::string message);
    // An error positioned after the byte at the cursor (the end of input when there is none).
    static Error peek_error(const Reader& r, std::string message);

    // Reads the rest of a literal whose first byte is at the cursor ("null", "true", "false").
    static bool parse_literal(Reader& r, std::string_view word, Error& err);
    // Reads a number starting at the cursor ('-' or a digit). With `grammar_only` the number is
    // checked against the JSON grammar alone: it is not converted, so no magnitude is refused, and
    // `out` is left as it was.
    static bool parse_number(Reader& r, Number& out, Error& err, bool grammar_only = false);
    // Reads a string whose opening quote is at the cursor. With `store`, `out` is the unescaped
    // text (a view into the input or into the scratch buffer); without, the string is only checked.
    static bool parse_string(Reader& r, std::string_view& out, Error& err, bool store,
                             EscapeCheck escapes = EscapeCheck::Full);
    // Opens a container whose bracket is at the cursor: the depth check, then the bracket consumed.
    static bool open_container(Reader& r, Error& err);
    // Skips one whole value of any kind, checking it, without recursion. Strict: the depth limit
    // holds, \u escapes are judged fully and numbers must fit a double. WellFormed: the depth limit
    // holds, escapes by SyntaxOnly and numbers by their grammar alone. WellFormedAnyDepth: the
    // same, at any depth.
    enum class SkipCheck : unsigned char { Strict, WellFormed, WellFormedAnyDepth };
    static bool skip_any(Reader& r, Error& err, SkipCheck check = SkipCheck::Strict);

    // Scanning of a container's entries, for readers that keep their own `first` flag.
    // Returns 1 when an element follows, 0 at the closing bracket (not consumed), -1 on error.
    static int array_has_next(Reader& r, bool& first, Error& err);
    // Returns 1 with the key read (its colon not yet), 0 at "}" (not consumed), -1 on error.
    static int object_next_key(Reader& r, bool& first, std::string_view& key, Error& err, bool store,
                               EscapeCheck escapes = EscapeCheck::Full);
    static bool object_colon(Reader& r, Error& err);
    static bool close_array(Reader& r, Error& err);
    static bool close_object(Reader& r, Error& err);
};

}  // namespace orvik::json
