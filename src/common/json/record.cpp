/*
 * Reads typed field values, unit variants and first-stage object entries for the record layer.
 * Each scalar reader peeks the kind first, so a wrong kind is refused with the field's expected
 * name before any bytes are consumed, and only then reads and range-checks the value.
 * read_unit_variant accepts a bare name or a single-key map, and consumes the whole map before
 * judging it. RawEntries keeps keys as views and copies only those that are not inside the
 * reader's input. locate_in_record gives errors raised without a position inside a record body the
 * place the record's reader would stop.
 */
#include "common/json/record.hpp"


namespace orvik::json {

namespace {

// Shared by the integer overloads of read_value. A non-number is refused as "invalid type" for
// `name`; a number is read and then compared with T's limits, for example 3000000000 as i32
// exceeds 2147483647 and is refused as "invalid value".
template <class T>
Result<void> read_integer(Reader& reader, T& out, std::string_view name) {
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Number) return std::unexpected(reader.invalid_type(name));
    auto n = reader.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    using Limits = std::numeric_limits<T>;
    switch (n->type) {
        case Number::Type::Unsigned:
            // For u8, the value 256 is greater than 255 and gives "invalid value" naming 256 and
            // "u8".
            if (n->u > static_cast<std::uint64_t>(Limits::max()))
                return std::unexpected(reader.error_here(invalid_value_text(describe_unsigned(n->u), name)));
            out = static_cast<T>(n->u);
            return {};
        case Number::Type::Signed:
            // For an unsigned T this test is compiled out, so every Signed number falls through to
            // the invalid-value return below.
            if constexpr (Limits::is_signed) {
                if (n->i >= static_cast<std::int64_t>(Limits::min())) {
                    out = static_cast<T>(n->i);
                    return {};
                }
            }
            return std::unexpected(reader.error_here(invalid_value_text(describe_signed(n->i), name)));
        // A Float number is refused as a wrong type rather than as out of range, because no
        // integer conversion is tried.
        case Number::Type::Float:
            break;
    }
    return std::unexpected(reader.error_here(invalid_type_text(describe_float(n->f), name)));
}

}  // namespace

Result<void> read_value(Reader& reader, bool& out) {
    auto b = reader.read_bool();
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
}

Result<void> read_value(Reader& reader, std::string& out) {
    auto s = reader.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    // The text is copied because the view may point into the reader's scratch buffer, which later
    // reads reuse.
    out.assign(s->data(), s->size());
    return {};
}

Result<void> read_value(Reader& reader, std::uint64_t& out) { return read_integer(reader, out, "u64"); }
Result<void> read_value(Reader& reader, std::uint32_t& out) { return read_integer(reader, out, "u32"); }
Result<void> read_value(Reader& reader, std::uint16_t& out) { return read_integer(reader, out, "u16"); }
Result<void> read_value(Reader& reader, std::uint8_t& out) { return read_integer(reader, out, "u8"); }
Result<void> read_value(Reader& reader, std::int64_t& out) { return read_integer(reader, out, "i64"); }
Result<void> read_value(Reader& reader, std::int32_t& out) { return read_integer(reader, out, "i32"); }

// Every number type is accepted; an integer is converted to the nearest double, so integers beyond
// 2^53 may lose precision.
Result<void> read_value(Reader& reader, double& out) {
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != Kind::Number) return std::unexpected(reader.invalid_type("f64"));
    auto n = reader.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    switch (n->type) {
        case Number::Type::Unsigned: out = static_cast<double>(n->u); break;
        case Number::Type::Signed: out = static_cast<double>(n->i); break;
        case Number::Type::Float: out = n->f; break;
    }
    return {};
}

// Linear search; if a name appears twice, the first match wins.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

Result<std::size_t> read_unit_variant(Reader& reader, std::span<const std::string_view> names, UnitValue unit) {
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == Kind::String) {
        auto s = reader.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        if (auto index = find_name(names, *s)) return *index;
        return std::unexpected(reader.error_here(unknown_variant_text(*s, names.data(), names.size())));
    }
    if (*kind != Kind::Object) return std::unexpected(reader.invalid_type("string or map"));

    // The single-key map form. The number of entries is judged before the key, and the key
    // before its value.
    if (auto b = reader.begin_object(); !b) return std::unexpected(std::move(b.error()));
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // Built once with no position; only its message is used, and error_here supplies the position
    // after the map.
    const Error not_single{invalid_value_text(describe_map(), "map with a single key"), std::nullopt};
    // For an empty map, the closing brace is consumed before refusing, so the error sits after the
    // whole map.
    if (!*key) {
        if (auto e = reader.end_object(); !e) return std::unexpected(std::move(e.error()));
        return std::unexpected(reader.error_here(not_single.message));
    }
    // The key is copied because later next_key calls may reuse the buffer its view points into.
    std::string name(**key);
    if (auto c = reader.colon(); !c) return std::unexpected(std::move(c.error()));
    // The value's bytes are kept so that it can be judged only after the entry count and the name,
    // in the documented order of refusals.
    auto value = reader.capture_value();
    if (!value) return std::unexpected(std::move(value.error()));
    bool single = true;
    // Extra entries are still read and checked to the closing brace; any second key makes the map
    // not single.
    for (;;) {
        auto more = reader.next_key();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        single = false;
        if (auto c = reader.colon(); !c) return std::unexpected(std::move(c.error()));
        if (auto s = reader.skip_value(); !s) return std::unexpected(std::move(s.error()));
    }
    if (auto e = reader.end_object(); !e) return std::unexpected(std::move(e.error()));
    if (!single) return std::unexpected(reader.error_here(not_single.message));

    auto index = find_name(names, name);
    if (!index) return std::unexpected(reader.error_here(unknown_variant_text(name, names.data(), names.size())));

    // A separate reader over the kept bytes; its errors are re-reported through the outer reader,
    // so they sit after the map.
    Reader inner(*value);
    auto inner_kind = inner.peek_kind();
    if (!inner_kind) return std::unexpected(reader.error_here(inner_kind.error().message));
    if (*inner_kind == Kind::Null) return *index;
    // An empty object counts as unit only under NullOrEmptyObject: {"idle":{}} gives the index of
    // "idle", while {"idle":{"a":1}} is refused as a map where a unit was expected.
    if (*inner_kind == Kind::Object && unit == UnitValue::NullOrEmptyObject) {
        (void)inner.begin_object();
        auto inner_key = inner.next_key();
        if (inner_key && !*inner_key) return *index;
        return std::unexpected(reader.error_here(invalid_type_text(describe_map(), "unit")));
    }
    // Any other kind, for example {"idle":1}, is refused as an invalid type for "unit".
    return std::unexpected(reader.error_here(inner.invalid_type("unit").message));
}

// A key that lies outside the input, such as one unescaped into scratch, is copied into
// owned_keys_. Forward-list nodes never move, so the views already stored in entries_ stay valid
// as more keys are added.
void RawEntries::add(const Reader& reader, std::string_view key, std::string_view raw_value) {
    if (!reader.in_input(key)) {
        owned_keys_.emplace_front(key);
        key = owned_keys_.front();
    }
    entries_.push_back(RawEntry{key, raw_value});
}

namespace detail {

// An error that already has a position is kept as it is. For example, a missing-field error from
// {"a":1} gets the position after the closing brace.
void locate_in_record(Reader& reader, Error& error, char closer) {
    if (error.position) return;
    // As the record's own reader would stop: whitespace skipped, its closing bracket consumed
    // when it is next.
    auto next = reader.peek_byte();
    if (next && *next == closer) {
        if (closer == '}') {
            (void)reader.end_object();
        } else {
            (void)reader.end_array();
        }
    }
    error.position = reader.position();
}

}  // namespace detail

}  // namespace orvik::json
