#pragma once
// Typed records read by the rules every JSON format of the system shares.
//
// A record is a table of fields (name, presence, reader). One helper reads it from an object
// (keys in any order, unknown keys skipped with their values still checked as UnknownValues
// says, "duplicate field `x`", "missing field `x`" for the first missing required field in field
// order) or, where the record allows it, from an array of its values in field order ("invalid
// length N, expected NAME with K elements" when short; "trailing characters" when long). Any
// other value is refused with "invalid type: FOUND, expected NAME".
//
// Fields that are not present keep the value the output record already holds, so the record's
// own member initialisers are its defaults.
//
// Example:
//     struct Point { std::uint64_t x = 0; std::optional<std::string> label; };
//     inline constexpr json::Field<Point> POINT_FIELDS[] = {
//         json::field<&Point::x>("x"),
//         json::field<&Point::label>("label", json::Presence::Optional),
//     };
//     inline constexpr json::RecordSpec<Point> POINT{"struct Point", POINT_FIELDS};
//     Result<void> read_value(json::Reader& r, Point& p) { return json::read_record(r, POINT, p); }
//
// Field types read by read_value: bool ("a boolean"), std::string ("a string"), the unsigned
// and signed integers ("u64", "u16", "i64", ... with "invalid value" when out of range),
// double ("f64"), std::optional<T> (null or missing: absent), std::vector<T> ("a sequence"),
// nlohmann::json (any value). Other types supply `Result<void> read_value(Reader&, T&)` in their
// own namespace (found by argument-dependent lookup), typically by calling read_record or
// read_unit_variant.
//
// Two-stage readers (internally tagged unions) keep the entries of the first stage as byte ranges
// of the input (RawEntries) and build the chosen record from them with read_record_entries /
// read_record_elements. Errors of that second stage carry no position, and an array form that is
// too long is refused with "invalid length N, expected K elements in sequence".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <forward_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"

namespace orvik::json {

enum class Presence : std::uint8_t {
    Required,   // must be present in both forms
    Optional,   // a missing key leaves the field absent; in the array form it must be given
    Defaulted,  // missing in either form leaves the field's default
};

template <class R>
struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
    Result<void> (*read)(Reader&, R&) = nullptr;
};

// How the keys a record does not have, and their values, are checked on the way past.
enum class UnknownValues : std::uint8_t {
    // As every value the reader reads: the depth limit holds, \u escapes must pair and numbers
    // must fit a double (Reader::skip_value).
    Strict,
    // Only as well-formed JSON: lone surrogate escapes accepted, in the unknown key itself too,
    // and numbers of any magnitude (Reader::skip_well_formed_value); the depth limit holds. For a
    // file that must not be refused over content it has no use for. The record's own keys and
    // values keep their rules.
    WellFormed,
    // As WellFormed, at any depth.
    WellFormedAnyDepth,
};

template <class R>
struct RecordSpec {
    std::string_view expecting;  // the record's descriptive name, e.g. "struct UnattendedConfig"
    std::span<const Field<R>> fields;
    bool array_form = true;  // also read from an array of the values in field order
    UnknownValues unknown_values = UnknownValues::Strict;
};

// --- Field value readers ---------------------------------------------------------------------

Result<void> read_value(Reader& reader, bool& out);
Result<void> read_value(Reader& reader, std::string& out);
Result<void> read_value(Reader& reader, std::uint64_t& out);
Result<void> read_value(Reader& reader, std::uint32_t& out);
Result<void> read_value(Reader& reader, std::uint16_t& out);
Result<void> read_value(Reader& reader, std::uint8_t& out);
Result<void> read_value(Reader& reader, std::int64_t& out);
Result<void> read_value(Reader& reader, std::int32_t& out);
Result<void> read_value(Reader& reader, double& out);
// nlohmann::json: see value.hpp.

// null reads as absent; anything else is read as T.
template <class T>
Result<void> read_value(Reader& reader, std::optional<T>& out);

// A JSON array of T ("invalid type: ..., expected a sequence" otherwise); replaces `out`.
template <class T>
Result<void> read_value(Reader& reader, std::vector<T>& out);

// --- Unit-variant enumerations -----------------------------------------------------------------

// What may stand as the value of the single-key map form of a unit variant.
enum class UnitValue : std::uint8_t { NullOrEmptyObject, NullOnly };

// Reads a unit variant given as its name ("idle") or as a map with exactly one key that is its
// name ({"idle":null}); returns the index of the name in `names`. Refusals, in this order:
// neither string nor object: "invalid type: F, expected string or map"; an object without
// exactly one key: "invalid value: map, expected map with a single key"; an unknown name:
// "unknown variant `x`, expected ..."; a value other than null (or {}): "invalid type: F,
// expected unit". The position is the reader's after the value.
Result<std::size_t> read_unit_variant(Reader& reader, std::span<const std::string_view> names,
                                      UnitValue unit = UnitValue::NullOrEmptyObject);

// The index of `name` in `names`, or nothing.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name);

// --- Records -------------------------------------------------------------------------------

// Reads one record (object form, or array form where allowed) into `out`.
template <class R>
Result<void> read_record(Reader& reader, const RecordSpec<R>& spec, R& out);

// Parses a whole text as one record: the value, then only whitespace.
template <class R>
Result<R> parse_record(std::string_view text, const RecordSpec<R>& spec, R initial = R{});

// A field whose reader is read_value on the member.
template <auto Member>
constexpr auto field(std::string_view name, Presence presence = Presence::Required);

// --- Two-stage reading ---------------------------------------------------------------------------

// One entry of an object kept by a first stage: its key (unescaped) and its value's bytes.
struct RawEntry {
    std::string_view key;
    std::string_view value;
};

// The entries of one object, in the order received, repeated keys included. Keys are views into
// the reader's input; a key that held escapes is copied once. Movable, not copyable.
class RawEntries {
public:
    RawEntries() = default;
    RawEntries(RawEntries&&) noexcept = default;
    RawEntries& operator=(RawEntries&&) noexcept = default;
    RawEntries(const RawEntries&) = delete;
    RawEntries& operator=(const RawEntries&) = delete;

    // Keeps `key` (as returned by reader.next_key()) and the captured `raw_value`.
    void add(const Reader& reader, std::string_view key, std::string_view raw_value);
    std::span<const RawEntry> entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<RawEntry> entries_;
    std::forward_list<std::string> owned_keys_;
};

// Runs `read(reader)` on a reader over a value kept by a first stage (array tails refused as
// "invalid length ... in sequence"); the error, if any, without a position.
template <class F>
auto read_kept(std::string_view raw_value, F&& read) -> decltype(read(std::declval<Reader&>()));

// Builds a record from kept object entries: in order, a field key given twice fails with
// "duplicate field `x`" before its value is looked at, other keys are dropped; then the first
// missing required field fails. No positions.
template <class R>
Result<void> read_record_entries(std::span<const RawEntry> entries, const RecordSpec<R>& spec, R& out);

// Builds a record from kept array elements in field order: short fails with "invalid length N,
// expected NAME with K elements", long with "invalid length N, expected K elements in sequence".
// No positions.
template <class R>
Result<void> read_record_elements(std::span<const std::string_view> elements, const RecordSpec<R>& spec, R& out);

// ================================================================================================
// Implementation.

namespace detail {

template <auto Member>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
    using Class = C;
    using Type = T;
};

// Gives an error without a position the place where a record reader stops after it: whitespace
// skipped and, when `closer` is next, after it.
void locate_in_record(Reader& reader, Error& error, char closer);

inline Error without_position(Error e) {
    e.position.reset();
    return e;
}

template <class R>
const Field<R>* find_field(const RecordSpec<R>& spec, std::string_view key, std::size_t& index) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name == key) {
            index = i;
            return &spec.fields[i];
        }
    }
    return nullptr;
}

// The fields seen are kept as bits of one word.
template <class R>
void check_field_count(const RecordSpec<R>& spec) {
    if (spec.fields.size() > 64) std::abort();
}

template <class R>
Result<void> read_object_body(Reader& reader, const RecordSpec<R>& spec, R& out) {
    check_field_count(spec);
    const bool well_formed_only = spec.unknown_values != UnknownValues::Strict;
    const Nesting nesting = spec.unknown_values == UnknownValues::WellFormedAnyDepth ? Nesting::Unlimited : Nesting::Limited;
    // Every key is read so, as it is not yet known whether it is one of the record's: a surrogate
    // escape that does not pair reads as U+FFFD, which no field name holds, so such a key is
    // always skipped as unknown.
    const EscapeCheck key_escapes = well_formed_only ? EscapeCheck::SyntaxOnly : EscapeCheck::Full;
    std::uint64_t seen = 0;
    for (;;) {
        auto key = reader.next_key(key_escapes);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        std::size_t index = 0;
        const Field<R>* f = find_field(spec, **key, index);
        if (f != nullptr && (seen & (std::uint64_t{1} << index)) != 0)
            return std::unexpected(Error{duplicate_field_text(f->name), std::nullopt});
        if (auto c = reader.colon(); !c) return c;
        if (f == nullptr) {
            if (auto s = well_formed_only ? reader.skip_well_formed_value(nesting) : reader.skip_value(); !s) return s;
            continue;
        }
        seen |= std::uint64_t{1} << index;
        if (auto r = f->read(reader, out); !r) return r;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if ((seen & (std::uint64_t{1} << i)) == 0 && spec.fields[i].presence == Presence::Required)
            return std::unexpected(Error{missing_field_text(spec.fields[i].name), std::nullopt});
    }
    return {};
}

template <class R>
Result<void> read_array_body(Reader& reader, const RecordSpec<R>& spec, R& out) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
            if (spec.fields[i].presence == Presence::Defaulted) continue;
            return std::unexpected(
                Error{invalid_length_text(i, spec.expecting, spec.fields.size()), std::nullopt});
        }
        if (auto r = spec.fields[i].read(reader, out); !r) return r;
    }
    if (reader.options().sequence_tail == SequenceTail::InvalidLength) {
        std::size_t n = spec.fields.size();
        for (;;) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (auto s = reader.skip_value(); !s) return s;
            ++n;
        }
        if (n > spec.fields.size())
            return std::unexpected(Error{invalid_length_in_sequence_text(n, spec.fields.size()), std::nullopt});
    }
    return {};
}

}  // namespace detail

template <class T>
Result<void> read_value(Reader& reader, std::optional<T>& out) {
    auto kind = reader.peek_kind();
    if (kind && *kind == Kind::Null) {
        out.reset();
        return reader.read_null();
    }
    // A syntax error at the cursor is reported by T's reader.
    T value{};
    if (auto r = read_value(reader, value); !r) return r;
    out = std::move(value);
    return {};
}

template <class T>
Result<void> read_value(Reader& reader, std::vector<T>& out) {
    if (auto b = reader.begin_array("a sequence"); !b) return b;
    out.clear();
    for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        T value{};
        if (auto r = read_value(reader, value); !r) return r;
        out.push_back(std::move(value));
    }
    return reader.end_array();
}

template <class R>
Result<void> read_record(Reader& reader, const RecordSpec<R>& spec, R& out) {
    static_assert(std::is_class_v<R>);
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    char closer = '}';
    Result<void> body;
    if (*kind == Kind::Object) {
        if (auto b = reader.begin_object(spec.expecting); !b) return b;
        body = detail::read_object_body(reader, spec, out);
    } else if (*kind == Kind::Array && spec.array_form) {
        if (auto b = reader.begin_array(spec.expecting); !b) return b;
        closer = ']';
        body = detail::read_array_body(reader, spec, out);
    } else {
        return std::unexpected(reader.invalid_type(spec.expecting));
    }
    if (!body) {
        Error e = std::move(body.error());
        detail::locate_in_record(reader, e, closer);
        return std::unexpected(std::move(e));
    }
    return closer == '}' ? reader.end_object() : reader.end_array();
}

template <class R>
Result<R> parse_record(std::string_view text, const RecordSpec<R>& spec, R initial) {
    Reader reader(text);
    if (auto r = read_record(reader, spec, initial); !r) return std::unexpected(std::move(r.error()));
    if (auto f = reader.finish(); !f) return std::unexpected(std::move(f.error()));
    return initial;
}

template <auto Member>
constexpr auto field(std::string_view name, Presence presence) {
    using C = typename detail::MemberOf<Member>::Class;
    return Field<C>{name, presence, [](Reader& reader, C& record) -> Result<void> {
                        return read_value(reader, record.*Member);
                    }};
}

template <class F>
auto read_kept(std::string_view raw_value, F&& read) -> decltype(read(std::declval<Reader&>())) {
    Reader reader(raw_value, ReaderOptions{.depth = 0, .sequence_tail = SequenceTail::InvalidLength});
    auto result = read(reader);
    if (!result) result.error().position.reset();
    return result;
}

template <class R>
Result<void> read_record_entries(std::span<const RawEntry> entries, const RecordSpec<R>& spec, R& out) {
    detail::check_field_count(spec);
    std::uint64_t seen = 0;
    for (const RawEntry& entry : entries) {
        std::size_t index = 0;
        const Field<R>* f = detail::find_field(spec, entry.key, index);
        if (f == nullptr) continue;
        if ((seen & (std::uint64_t{1} << index)) != 0)
            return std::unexpected(Error{duplicate_field_text(f->name), std::nullopt});
        seen |= std::uint64_t{1} << index;
        if (auto r = read_kept(entry.value, [&](Reader& reader) { return f->read(reader, out); }); !r) return r;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if ((seen & (std::uint64_t{1} << i)) == 0 && spec.fields[i].presence == Presence::Required)
            return std::unexpected(Error{missing_field_text(spec.fields[i].name), std::nullopt});
    }
    return {};
}

template <class R>
Result<void> read_record_elements(std::span<const std::string_view> elements, const RecordSpec<R>& spec, R& out) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (i >= elements.size()) {
            if (spec.fields[i].presence == Presence::Defaulted) continue;
            return std::unexpected(Error{invalid_length_text(i, spec.expecting, spec.fields.size()), std::nullopt});
        }
        const Field<R>& f = spec.fields[i];
        if (auto r = read_kept(elements[i], [&](Reader& reader) { return f.read(reader, out); }); !r) return r;
    }
    if (elements.size() > spec.fields.size())
        return std::unexpected(Error{invalid_length_in_sequence_text(elements.size(), spec.fields.size()), std::nullopt});
    return {};
}

}  // namespace orvik::json
