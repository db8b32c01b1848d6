// Fuzz target for the strict JSON reader. Besides finding crashes and sanitizer reports it checks
// that the reader agrees with itself: skipping a value and building it succeed or fail alike with
// the same text, the skips for syntax alone take exactly what the strict skip takes once the faults
// they let pass (magnitude, surrogates, and depth where unlimited) are mended, a captured value
// reads back as the same value, and what is written reads back equal.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"

using namespace orvik::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_position(const Error& e, std::string_view text) {
    check(!e.message.empty());
    if (e.position) {
        check(e.position->line >= 1);
        check(e.position->column <= text.size());
    }
}

struct Sample {
    bool flag = false;
    std::optional<std::string> label;
    std::uint16_t version = 0;
    std::vector<std::string> names;
    nlohmann::json payload;
    std::size_t kind = 0;
};
constexpr std::string_view KINDS[] = {"interactive_app", "session_host", "third"};
constexpr Field<Sample> SAMPLE_FIELDS[] = {
    field<&Sample::flag>("flag"),
    field<&Sample::label>("label", Presence::Optional),
    field<&Sample::version>("version", Presence::Defaulted),
    field<&Sample::names>("names", Presence::Defaulted),
    field<&Sample::payload>("payload", Presence::Defaulted),
    {"kind", Presence::Defaulted,
     [](Reader& r, Sample& s) -> Result<void> {
         auto k = read_unit_variant(r, KINDS);
         if (!k) return std::unexpected(k.error());
         s.kind = *k;
         return {};
     }},
};
constexpr RecordSpec<Sample> SAMPLE{"struct Sample", SAMPLE_FIELDS};


Result<void> strict_skip(std::string_view text) {
    Reader r(text);
    auto skipped = r.skip_value();
    if (skipped) skipped = r.finish();
    return skipped;
}

// The byte offset of an error's position: its line's start plus its column.
std::size_t offset_of(std::string_view text, const Position& at) {
    std::size_t line_start = 0;
    for (std::size_t line = 1; line < at.line; ++line) {
        const std::size_t lf = text.find('\n', line_start);
        check(lf != std::string_view::npos);
        line_start = lf + 1;
    }
    check(line_start + at.column <= text.size());
    return line_start + at.column;
}

bool hex_escape_at(std::string_view text, std::size_t at, std::uint32_t& value) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        const int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (h < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
}

// Where the strict skip stopped for one of the faults that a skip for syntax alone lets pass, the
// fault is replaced by bytes of the same length that the strict skip takes, so that every later
// position stays where it was: a number out of range by "0" and blanks, a surrogate escape by
// "\u0041". False for any other refusal, and for one that lies past what can be replaced (depth).
bool mend_relaxed_fault(std::string& text, const Error& e) {
    if (!e.position) return false;
    const std::size_t end = offset_of(text, *e.position);
    if (e.message == "number out of range") {
        std::size_t start = end;
        while (start > 0 && std::string_view("0123456789+-.eE").find(text[start - 1]) != std::string_view::npos) --start;
        check(end - start >= 2);
        text.replace(start, end - start, "0" + std::string(end - start - 1, ' '));
        return true;
    }
    std::size_t escape = 0;
    std::uint32_t value = 0;
    if (e.message == "lone leading surrogate in hex escape") {
        // Either a trailing surrogate alone, which ends at the error, or a leading one whose next
        // escape, ending at the error, is no trailing one.
        check(end >= 6 && hex_escape_at(text, end - 6, value));
        escape = value >= 0xDC00 && value <= 0xDFFF ? end - 6 : end - 12;
    } else if (e.message == "unexpected end of hex escape") {
        // A leading surrogate followed by a byte other than a backslash, or by a backslash and
        // then a byte other than "u"; the error lies just after the odd byte, so the byte before
        // it is the escape's last digit or that backslash.
        check(end >= 8);
        escape = text[end - 2] == '\\' ? end - 8 : end - 7;
    } else {
        return false;
    }
    check(hex_escape_at(text, escape, value) && value >= 0xD800 && value <= 0xDFFF);
    text.replace(escape, 6, "\\u0041");
    return true;
}

// A skip for syntax alone must take exactly what the strict skip takes once the faults it lets
// pass are mended: accept where the strict skip then accepts, refuse with the same text and
// position where it refuses. Depth is one of those faults only when nesting is unlimited, and it
// cannot be mended in place; there the loose skip must accept, or refuse for another reason no
// earlier than the strict one stopped.
void check_loose_skip(std::string_view text, const Result<void>& strict, Nesting nesting) {
    Reader loose(text);
    auto loosely = loose.skip_well_formed_value(nesting);
    if (loosely) loosely = loose.finish();

    std::string mended(text);
    Result<void> expected = strict;
    for (std::size_t mends = 0; !expected && mend_relaxed_fault(mended, expected.error()); ++mends) {
        check(mends < text.size());  // each mend removes a fault for good
        expected = strict_skip(mended);
    }
    if (!expected && nesting == Nesting::Unlimited && expected.error().message == "recursion limit exceeded") {
        check(loosely || (loosely.error().message != "recursion limit exceeded" && loosely.error().position &&
                          expected.error().position &&
                          offset_of(text, *loosely.error().position) >= offset_of(text, *expected.error().position)));
        return;
    }
    check(loosely.has_value() == expected.has_value());
    if (!loosely) check(loosely.error().to_text() == expected.error().to_text());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = parse_value(text);
    if (!value) check_position(value.error(), text);

    Reader skipper(text);
    auto skipped = skipper.skip_value();
    if (skipped) skipped = skipper.finish();
    check(skipped.has_value() == value.has_value());
    if (!skipped) check(skipped.error().to_text() == value.error().to_text());

    // The skips for syntax alone against the strict one, for each nesting.
    for (const Nesting nesting : {Nesting::Limited, Nesting::Unlimited}) check_loose_skip(text, skipped, nesting);

    Reader capturer(text);
    auto raw = capturer.capture_value();
    if (raw && value) {
        auto again = parse_value(*raw);
        check(again.has_value() && *again == *value);
    }

    if (value) {
        const std::string compact = dump_compact(*value);
        auto reread = parse_value(compact);
        check(reread.has_value() && *reread == *value);
        check(dump_compact(*reread) == compact);
        (void)dump_pretty(*value);
    }

    // The typed helpers over the same bytes: any outcome, but a sound one.
    auto record = parse_record(text, SAMPLE);
    if (!record) check_position(record.error(), text);
    Reader variant_reader(text);
    auto variant = read_unit_variant(variant_reader, KINDS);
    if (variant) check(*variant < 3);

    // The second stage over kept entries of an object.
    Reader entries_reader(text);
    if (entries_reader.begin_object()) {
        RawEntries entries;
        for (;;) {
            auto key = entries_reader.next_key();
            if (!key || !*key) break;
            const std::string_view k = **key;
            if (!entries_reader.colon()) break;
            auto v = entries_reader.capture_value();
            if (!v) break;
            entries.add(entries_reader, k, *v);
        }
        Sample s;
        auto r = read_record_entries(entries.entries(), SAMPLE, s);
        if (!r) check(!r.error().position.has_value());
    }
    return 0;
}
