/*
 * Builds an nlohmann::json tree straight from the reader's bytes through the ReaderAccess scanning
 * functions, recursing once per nested array or object. Each value is dispatched on its first
 * byte. Containers pass through open_container, so nesting is subject to the reader's depth check.
 * parse_value additionally requires the reader's finish check after the value. The dump functions
 * serialise with invalid UTF-8 replaced instead of thrown.
 */
#include "common/json/value.hpp"

#include "common/json/reader_core.hpp"

namespace orvik::json {

struct ValueBuilder {
    // Reads one value at the cursor into `out` (whatever `out` held before is replaced).
    static bool build(Reader& r, nlohmann::json& out, Error& err) {
        // Leading whitespace is skipped here; at end of input the error is placed at the end.
        ReaderAccess::skip_ws(r);
        if (ReaderAccess::at_end(r)) {
            err = ReaderAccess::peek_error(r, "EOF while parsing a value");
            return false;
        }
        switch (ReaderAccess::cur(r)) {
            case 'n':
                // `out` is set before the rest of the literal is checked, so a failed read still
                // leaves it changed.
                out = nullptr;
                return ReaderAccess::parse_literal(r, "null", err);
            case 't':
                out = true;
                return ReaderAccess::parse_literal(r, "true", err);
            case 'f':
                out = false;
                return ReaderAccess::parse_literal(r, "false", err);
            case '"': {
                std::string_view s;
                // With store set, the view holds the unescaped text, which may live in scratch; it
                // is copied into the tree at once.
                if (!ReaderAccess::parse_string(r, s, err, true)) return false;
                out = nlohmann::json::string_t(s);
                return true;
            }
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                Number n;
                // Full conversion, so a number too large for a double fails here.
                if (!ReaderAccess::parse_number(r, n, err)) return false;
                switch (n.type) {
                    // Each Number type maps to nlohmann's matching kind, so a value held as
                    // Unsigned stays an exact unsigned integer rather than becoming a double.
                    case Number::Type::Unsigned: out = static_cast<nlohmann::json::number_unsigned_t>(n.u); break;
                    case Number::Type::Signed: out = static_cast<nlohmann::json::number_integer_t>(n.i); break;
                    case Number::Type::Float: out = static_cast<nlohmann::json::number_float_t>(n.f); break;
                }
                return true;
            }
            case '[': {
                // The depth check and the bracket come before `out` becomes an array, so a refused
                // container leaves `out` unchanged.
                if (!ReaderAccess::open_container(r, err)) return false;
                out = nlohmann::json::array();
                // Each element is appended empty and then built in place, so subtrees are not
                // copied.
                auto& items = out.get_ref<nlohmann::json::array_t&>();
                bool first = true;
                for (;;) {
                    // The `first` flag decides whether a comma is expected; 0 means ']' is next
                    // but not yet consumed, and close_array consumes it.
                    const int more = ReaderAccess::array_has_next(r, first, err);
                    if (more < 0) return false;
                    if (more == 0) break;
                    items.emplace_back();
                    if (!build(r, items.back(), err)) return false;
                }
                return ReaderAccess::close_array(r, err);
            }
            case '{': {
                if (!ReaderAccess::open_container(r, err)) return false;
                out = nlohmann::json::object();
                auto& members = out.get_ref<nlohmann::json::object_t&>();
                bool first = true;
                for (;;) {
                    std::string_view key;
                    const int more = ReaderAccess::object_next_key(r, first, key, err, true);
                    if (more < 0) return false;
                    if (more == 0) break;
                    // A repeated key keeps the last value: the slot is simply read again.
                    auto slot = members.try_emplace(nlohmann::json::string_t(key)).first;
                    if (!ReaderAccess::object_colon(r, err)) return false;
                    // build replaces whatever the slot held, so {"a":[1],"a":2} gives {"a":2}.
                    if (!build(r, slot->second, err)) return false;
                }
                return ReaderAccess::close_object(r, err);
            }
            default:
                // Any other first byte is refused, with the position after that byte.
                err = ReaderAccess::peek_error(r, "expected value");
                return false;
        }
    }
};

// On failure, `out` may hold a partly built tree.
Result<void> read_value(Reader& reader, nlohmann::json& out) {
    Error err;
    if (!ValueBuilder::build(reader, out, err)) return std::unexpected(std::move(err));
    return {};
}

Result<nlohmann::json> parse_value(std::string_view text) {
    Reader reader(text);
    nlohmann::json value;
    if (auto r = read_value(reader, value); !r) return std::unexpected(std::move(r.error()));
    if (auto f = reader.finish(); !f) return std::unexpected(std::move(f.error()));
    return value;
}

namespace {

template <class J>
std::string dump_with(const J& value, int indent) {
    // Strings read by the reader are valid UTF-8; replacing keeps the writer free of exceptions
    // for any other text that might reach it.
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

// An indent of -1 writes one line and 2 writes pretty output; with ensure_ascii off, non-ASCII
// text is written as UTF-8.
std::string dump_compact(const nlohmann::json& value) { return dump_with(value, -1); }
std::string dump_compact(const nlohmann::ordered_json& value) { return dump_with(value, -1); }
std::string dump_pretty(const nlohmann::json& value) { return dump_with(value, 2); }
std::string dump_pretty(const nlohmann::ordered_json& value) { return dump_with(value, 2); }

}  // namespace orvik::json
