// Fuzz target for the strict JSON reader. Besides finding crashes and sanitizer reports it checks
// that the reader agrees with itself: skipping a value and building it succeed or fail alike with
// the same text, the skips for syntax alone take all that the strict skip takes and refuse malformed
// input as it does, a captured value reads back as the same value, and what is written reads back
// equal.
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

    // The skips for syntax alone take whatever the strict one takes. Where the strict one refuses
    // for a reason other than what they let pass (depth, surrogates, magnitude), so do they, alike.
    for (const Nesting nesting : {Nesting::Limited, Nesting::Unlimited}) {
        Reader loose(text);
        auto loosely = loose.skip_well_formed_value(nesting);
        if (loosely) loosely = loose.finish();
        if (skipped) check(loosely.has_value());
        if (skipped || loosely) continue;
        const std::string& why = skipped.error().message;
        const bool relaxed = why == "recursion limit exceeded" || why == "number out of range" ||
                             why == "lone leading surrogate in hex escape" || why == "unexpected end of hex escape";
        if (!relaxed) check(loosely.error().to_text() == skipped.error().to_text());
    }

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
