// Typed records over the strict reader: object and array forms, presence, texts and positions,
// enumerations, and the two-stage reading of tagged unions.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "service/trust_store.hpp"

using namespace orvik::json;

namespace {

// A record with every presence kind and a nested record.
struct Inner {
    std::string a;
    std::uint64_t b = 0;
};
// Both fields are required, and their order here is their position in the array form, so `["x",1]`
// fills `a` then `b`.
constexpr Field<Inner> INNER_FIELDS[] = {field<&Inner::a>("a"), field<&Inner::b>("b")};
// The two-argument form leaves the array form allowed; the name given first is the one that error
// texts print after "expected", as in "expected struct Inner with 2 elements".
constexpr RecordSpec<Inner> INNER{"struct Inner", INNER_FIELDS};

// Found by argument-dependent lookup, like the readers of the system's records.
Result<void> read_value(Reader& reader, Inner& out) { return read_record(reader, INNER, out); }

// Member initializers are the defaults: a field that is left out of the input keeps them, so
// `tail` stays true and `extra` stays false.
struct Sample {
    bool flag = false;
    std::optional<std::string> label;
    std::uint64_t count = 0;
    bool extra = false;
    std::vector<Inner> items;
    bool tail = true;
};
// Field order decides two things: the array positions and which missing required field is reported
// first. Only `flag` and `count` are required. `label` may be absent or null in the object form,
// but it still takes a slot in the array form. The three Defaulted fields may be dropped from the
// end of an array, so at least three elements are needed there.
constexpr Field<Sample> SAMPLE_FIELDS[] = {
    field<&Sample::flag>("flag"),
    field<&Sample::label>("label", Presence::Optional),
    field<&Sample::count>("count"),
    field<&Sample::extra>("extra", Presence::Defaulted),
    field<&Sample::items>("items", Presence::Defaulted),
    field<&Sample::tail>("tail", Presence::Defaulted),
};
// With the default strictness, the values of unknown keys must pass every rule the record's own
// values pass, including escapes, surrogates, number range and depth.
constexpr RecordSpec<Sample> SAMPLE{"struct Sample", SAMPLE_FIELDS};

// The same record, for files that must not be refused over content they do not know.
constexpr RecordSpec<Sample> SAMPLE_WELL_FORMED{
    .expecting = "struct Sample",
    .fields = SAMPLE_FIELDS,
    .unknown_values = UnknownValues::WellFormed,
};
// This is like the well-formed spec, but the depth limit is also lifted for unknown values. The
// record's own fields and nested records keep the limit.
constexpr RecordSpec<Sample> SAMPLE_ANY_DEPTH{
    .expecting = "struct Sample",
    .fields = SAMPLE_FIELDS,
    .unknown_values = UnknownValues::WellFormedAnyDepth,
};

// Reduces a parse to one comparable string: "ok", or the full error text with its position. On
// success the whole freshly parsed record is assigned to `out`, replacing every member.
std::string outcome(std::string_view text, Sample* out = nullptr, const RecordSpec<Sample>& spec = SAMPLE) {
    auto r = parse_record(text, spec);
    if (!r) return r.error().to_text();
    if (out) *out = *r;
    return "ok";
}

// The tag of an internally tagged union: a string naming one of the variants.
constexpr std::string_view REQUEST_TAGS[] = {
    "hello",          "get_status",  "set_unattended",       "list_trusted",         "add_trusted",     "remove_trusted",
    "spawn_session_helper", "request_sas", "post_outbound_signal", "poll_inbound_signals", "take_relay_grant",
};

// Returns the index of the tag within `tags`. The kind is checked first so that a non-string value
// is reported as "expected variant identifier" rather than with a string reader's own text.
// Matching is exact, so "Hello" is refused. An unknown name is reported after its closing quote:
// `{"type":"Hello"}` gives column 15.
Result<std::size_t> read_tag(Reader& reader, std::span<const std::string_view> tags) {
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::String) return std::unexpected(reader.invalid_type("variant identifier"));
    auto s = reader.read_string();
    if (!s) return std::unexpected(s.error());
    // The result of `find_name` is the index stored as `Request::tag`, so the order of
    // REQUEST_TAGS fixes the numbering of the variants.
    if (auto i = find_name(tags, *s)) return *i;
    return std::unexpected(reader.error_here(unknown_variant_text(*s, tags.data(), tags.size())));
}

// `tag` indexes REQUEST_TAGS. `payload` holds whatever JSON came under that key; it is still
// subject to the depth limit, as the deep payload cases show.
struct Request {
    std::size_t tag = 0;
    std::optional<std::string> request_id;
    nlohmann::json payload;
};
// The "type" entry supplies its own reader lambda instead of `field<>`, so the tag is validated
// against the variant names during the one pass over the object. Key order does not matter: the
// tag may follow `request_id`.
constexpr Field<Request> REQUEST_FIELDS[] = {
    {"type", Presence::Required,
     [](Reader& r, Request& out) -> Result<void> {
         auto t = read_tag(r, REQUEST_TAGS);
         if (!t) return std::unexpected(t.error());
         out.tag = *t;
         return {};
     }},
    field<&Request::request_id>("request_id", Presence::Optional),
    field<&Request::payload>("payload", Presence::Defaulted),
};
// The third argument turns the array form off. An array is then refused as "invalid type:
// sequence" instead of being read positionally.
constexpr RecordSpec<Request> REQUEST{"internally tagged enum IpcRequest", REQUEST_FIELDS, false};

// Parses with REQUEST and returns "ok" or the positioned error text; the record itself is
// discarded.
std::string request_outcome(std::string_view text) {
    auto r = parse_record(text, REQUEST);
    return r ? std::string("ok") : r.error().to_text();
}

// An envelope with its version and the message's own fields side by side.
struct AuthChallenge {
    // A 16-bit unsigned field, so values above 65535 or below zero are refused as invalid values.
    std::uint16_t v = 0;
    std::string type;
    std::string challenge_id;
    std::string nonce;
};
// All four fields are required. `type` here is a plain string and is not checked against any list
// of names.
constexpr Field<AuthChallenge> AUTH_FIELDS[] = {
    field<&AuthChallenge::v>("v"),
    field<&AuthChallenge::type>("type"),
    field<&AuthChallenge::challenge_id>("challenge_id"),
    field<&AuthChallenge::nonce>("nonce"),
};
// There is no array form, so a positional envelope is refused by type.
constexpr RecordSpec<AuthChallenge> AUTH{"struct AuthChallenge", AUTH_FIELDS, false};

// Indices follow this order: "busy" reads as 2, the number the unit-variant cases expect.
constexpr std::string_view DENY_REASONS[] = {"declined", "timed_out", "busy", "cancelled"};
// With exactly two names, the unknown-variant text joins them with "or" instead of listing "one
// of".
constexpr std::string_view ROLES[] = {"caller", "callee"};

}  // namespace

// Positions are 1-based columns of the last character consumed. In `{"flag":true,"flag":true}` the
// duplicate's closing quote is column 19. A missing field is reported at the closing brace, so
// `{"count":1}` gives column 11.
TEST(JsonRecord, ObjectFormTakesKeysInAnyOrderAndSkipsUnknownOnes) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Repeated unknown keys such as "zzz" are not treated as duplicates; only the record's own
    // names are tracked. A trailing newline after the brace does not move the reported column.
    const std::vector<Case> cases = {
        {R"({"flag":true,"count":3})", "ok"},
        {R"({"count":3,"zzz":{"deep":[1,2,{"x":null}]},"flag":false})", "ok"},
        {R"( { "count" : 3 , "flag" : true , "label" : null } )", "ok"},
        // Unknown values are still checked as JSON.
        {R"({"flag":true,"count":3,"junk":[1,}})", "expected value at line 1 column 34"},
        {R"({"flag":true,"count":3,"junk":"\x"})", "invalid escape at line 1 column 33"},
        // A repeated field fails after its key, before its value is looked at.
        {R"({"flag":true,"flag":true})", "duplicate field `flag` at line 1 column 19"},
        {R"({"flag":true, "flag" :[})", "duplicate field `flag` at line 1 column 21"},
        {R"({"zzz":1,"zzz":2,"flag":true,"count":0})", "ok"},
        // The first missing required field in field order, after the closing brace.
        {"{}", "missing field `flag` at line 1 column 2"},
        {"{\"count\":1}", "missing field `flag` at line 1 column 11"},
        {"{\"flag\":true}\n", "missing field `count` at line 1 column 13"},
        {"{\n\"flag\":true\n}", "missing field `count` at line 3 column 1"},
        // Wrong types name what was found and what was expected, after the value.
        {R"({"flag":7,"count":1})", "invalid type: integer `7`, expected a boolean at line 1 column 9"},
        {R"({"flag":null,"count":1})", "invalid type: null, expected a boolean at line 1 column 12"},
        {R"({"flag":true,"count":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 23"},
        {R"({"flag":true,"count":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 24"},
        {R"({"flag":true,"count":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 24"},
        {R"({"flag":true,"count":1,"label":5})", "invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"({"flag":true,"count":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 31"},
        {R"({"flag":true,"count":1,"items":[{"a":"x"}]})", "missing field `b` at line 1 column 41"},
        {R"({"flag":true,"count":1,"items":[{"a":"x","b":1},7]})", "invalid type: integer `7`, expected struct Inner at line 1 column 49"},
        // Not an object or an array.
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"flag":true,"count":1} x)", "trailing characters at line 1 column 25"},
        // Syntax inside the object.
        {R"({"flag":true "count":1})", "expected `,` or `}` at line 1 column 14"},
        {R"({"flag" true})", "expected `:` at line 1 column 9"},
        {R"({"flag":true,})", "trailing comma at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

// Each input is run through all three specs. The expectations show exactly which failures
// disappear as the treatment of unknown values is relaxed.
TEST(JsonRecord, UnknownKeysAreCheckedStrictlyUnlessTheRecordAsksForWellFormedOnly) {
    struct Case {
        std::string input;
        std::string strict;       // SAMPLE
        std::string well_formed;  // SAMPLE_WELL_FORMED; empty: the same as strict
        std::string any_depth;    // SAMPLE_ANY_DEPTH; empty: the same as well_formed
    };
    // Two hundred nested arrays exceed the depth limit. After the 19-character prefix
    // `{"flag":true,"zzz":`, the 127th bracket, at column 146, is where the strict and well-formed
    // specs fail.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // In the any-depth column of the second deep case, the whole 400-bracket value is skipped. The
    // missing `count` is then reported at the closing brace, column 19 + 400 + 1 = 420.
    const std::vector<Case> cases = {
        // Only the unknown keys and their values are judged less closely ...
        {R"({"flag":true,"zzz":"\udc00","count":3})", "lone leading surrogate in hex escape at line 1 column 26", "ok", ""},
        {R"({"flag":true,"zzz":{"\ud800":1},"count":3})", "unexpected end of hex escape at line 1 column 28", "ok", ""},
        {R"({"flag":true,"\udc00":1,"count":3})", "lone leading surrogate in hex escape at line 1 column 20", "ok", ""},
        {R"({"flag":true,"zzz":1e400,"count":3})", "number out of range at line 1 column 24", "ok", ""},
        {R"({"flag":true,"zzz":{"y":[-0.5e309]},"count":3})", "number out of range at line 1 column 33", "ok", ""},
        {R"({"flag":true,"zzz":)" + deep + R"(,"count":3})", "recursion limit exceeded at line 1 column 146", "", "ok"},
        {R"({"flag":true,"zzz":)" + deep + R"(})", "recursion limit exceeded at line 1 column 146", "",
         "missing field `count` at line 1 column 420"},
        // ... the record's own keys and values keep every rule, the depth limit included ...
        {R"({"flag":true,"count":3,"label":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 38", "", ""},
        {R"({"flag":true,"count":1e400})", "number out of range at line 1 column 26", "", ""},
        // ... and so does a nested record, which judges its own unknown keys by its own spec.
        {R"({"flag":true,"count":3,"items":[{"a":"x","b":1,"zzz":[1e400]}]})", "number out of range at line 1 column 59",
         "", ""},
        {R"({"flag":true,"count":3,"items":[{"a":"x","b":1,"zzz":)" + deep + "}]}",
         "recursion limit exceeded at line 1 column 178", "", ""},
        {R"({"fl\u0061g":true,"count":3,"flag":false})", "duplicate field `flag` at line 1 column 34", "", ""},
        // ... and malformed JSON is refused with the same text at the same place.
        {R"({"flag":true,"zzz":[}],"count":3})", "expected value at line 1 column 21", "", ""},
        {R"({"flag":true,"zzz":["\x"],"count":3})", "invalid escape at line 1 column 23", "", ""},
        {R"({"flag":true,"zzz":{"a":1,},"count":3})", "trailing comma at line 1 column 27", "", ""},
        {R"({"flag":true,"zzz":1.e5,"count":3})", "invalid number at line 1 column 22", "", ""},
        {"{\"flag\":true,\"zzz\":\"\xff\",\"count\":3}", "invalid unicode code point at line 1 column 22", "", ""},
    };
    for (const auto& c : cases) {
        // An empty expectation means "same as the column to the left", so any-depth falls back to
        // well-formed, which falls back to strict.
        const std::string well_formed = c.well_formed.empty() ? c.strict : c.well_formed;
        const std::string any_depth = c.any_depth.empty() ? well_formed : c.any_depth;
        EXPECT_EQ(outcome(c.input), c.strict) << "input: " << c.input;
        EXPECT_EQ(outcome(c.input, nullptr, SAMPLE_WELL_FORMED), well_formed) << "input: " << c.input;
        EXPECT_EQ(outcome(c.input, nullptr, SAMPLE_ANY_DEPTH), any_depth) << "input: " << c.input;
    }
}

// Parsing into the same Sample twice shows that presence alone decides which members are set.
TEST(JsonRecord, AbsentFieldsKeepTheRecordsOwnDefaults) {
    Sample s;
    ASSERT_EQ(outcome(R"({"count":9,"flag":true,"label":"x","items":[{"b":2,"a":"q"}]})", &s), "ok");
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.count, 9u);
    EXPECT_EQ(s.label, "x");
    EXPECT_FALSE(s.extra);
    EXPECT_TRUE(s.tail);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].a, "q");
    EXPECT_EQ(s.items[0].b, 2u);

    // `items` is empty after this call because `outcome` assigns a newly built record, not because
    // the input cleared it. An explicit null for `label` yields an empty optional.
    ASSERT_EQ(outcome(R"({"count":0,"flag":false,"label":null})", &s), "ok");
    EXPECT_FALSE(s.label.has_value());
    EXPECT_TRUE(s.items.empty());
}

// For a short array, the reported length is the index of the first field that is missing and has
// no default; the expected count is always all six fields. `[true, null ]` stops at `count`, index
// 2, and reports at the closing bracket, column 13.
TEST(JsonRecord, ArrayFormFillsFieldsInOrder) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // An extra seventh element is reported as trailing characters at that element, column 28,
    // rather than as an invalid length.
    const std::vector<Case> cases = {
        {"[true,null,3]", "ok"},
        {"[true,\"l\",3,true,[],false]", "ok"},
        // Short: the number is the first field without a value that has no default. An optional
        // field has none in this form.
        {"[]", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
        {"[true]", "invalid length 1, expected struct Sample with 6 elements at line 1 column 6"},
        {"[true, null ]", "invalid length 2, expected struct Sample with 6 elements at line 1 column 13"},
        // Long: the first extra element is trailing.
        {"[true,null,3,true,[],false,1]", "trailing characters at line 1 column 28"},
        {"[true,null,3,true,[],false,]", "trailing comma at line 1 column 28"},
        {"[true,null,3", "EOF while parsing a list at line 1 column 12"},
        {"[true,null,\"3\"]", "invalid type: string \"3\", expected u64 at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;

    // A record without the array form refuses it as of the wrong type.
    EXPECT_EQ(request_outcome("[\"hello\"]"),
              "invalid type: sequence, expected internally tagged enum IpcRequest at line 1 column 0");
}

// Each width is checked against its own range. Integers written with a fraction or exponent, and
// even `-0`, are floating point and refused by type; booleans and strings are refused by type too.
TEST(JsonRecord, NumbersOfEveryWidthAreCheckedForRange) {
    struct Widths {
        std::uint8_t u8 = 0;
        std::uint16_t u16 = 0;
        std::uint32_t u32 = 0;
        std::int32_t i32 = 0;
        std::int64_t i64 = 0;
        double f64 = 0;
    };
    static constexpr Field<Widths> fields[] = {
        field<&Widths::u8>("u8", Presence::Defaulted),   field<&Widths::u16>("u16", Presence::Defaulted),
        field<&Widths::u32>("u32", Presence::Defaulted), field<&Widths::i32>("i32", Presence::Defaulted),
        field<&Widths::i64>("i64", Presence::Defaulted), field<&Widths::f64>("f64", Presence::Defaulted),
    };
    static constexpr RecordSpec<Widths> spec{"struct Widths", fields};
    struct Case {
        std::string input;
        std::string expected;
    };
    // The first case holds every boundary value. It is parsed again below to check that the
    // extremes come through unchanged, not merely accepted.
    const std::vector<Case> cases = {
        {R"({"u8":255,"u16":65535,"u32":4294967295,"i32":-2147483648,"i64":-9223372036854775808,"f64":-1})", "ok"},
        {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"u16":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
        {R"({"u16":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 9"},
        {R"({"u16":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 10"},
        {R"({"u16":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 9"},
        {R"({"u32":true})", "invalid type: boolean `true`, expected u32 at line 1 column 11"},
        {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"f64":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto r = parse_record(c.input, spec);
        EXPECT_EQ(r ? std::string("ok") : r.error().to_text(), c.expected) << c.input;
    }
    // This repeat parse confirms that INT64_MIN survives reading, which checking the sign and
    // magnitude separately could lose.
    auto ok = parse_record(cases[0].input, spec);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->i64, INT64_MIN);
    EXPECT_EQ(ok->f64, -1.0);
}

// The texts and positions that the pipe's request reader gives, built on these helpers.
TEST(JsonRecord, TaggedRequestTextsAndPositions) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The 41-character prefix plus 126 nested arrays, inside the outer object, stays within the
    // depth limit.
    std::string deep_ok = R"({"type":"post_outbound_signal","payload":)" + std::string(126, '[') + std::string(126, ']') + "}";
    // One more level fails at the 127th bracket: 41 + 127 = column 168, the same limit as in the
    // Sample cases.
    std::string deep_bad = R"({"type":"post_outbound_signal","payload":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // Whitespace and a newline after the closing brace are accepted, while any other character
    // after it is trailing. A missing `type` is reported at the closing brace, column 18, the
    // length of `{"request_id":"7"}`.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"request_id":"7"})", "missing field `type` at line 1 column 18"},
        {R"({"type":"abcd","request_id":"7"})",
         "unknown variant `abcd`, expected one of `hello`, `get_status`, `set_unattended`, `list_trusted`, "
         "`add_trusted`, `remove_trusted`, `spawn_session_helper`, `request_sas`, `post_outbound_signal`, "
         "`poll_inbound_signals`, `take_relay_grant` at line 1 column 14"},
        {R"({"type":"Hello"})", "unknown variant `Hello`, expected one of `hello`, `get_status`, `set_unattended`, "
                                "`list_trusted`, `add_trusted`, `remove_trusted`, `spawn_session_helper`, `request_sas`, "
                                "`post_outbound_signal`, `poll_inbound_signals`, `take_relay_grant` at line 1 column 15"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
        {R"({"request_id":"7","type":"list_trusted"})", "ok"},
        {"null", "invalid type: null, expected internally tagged enum IpcRequest at line 1 column 4"},
        {deep_ok, "ok"},
        {deep_bad, "recursion limit exceeded at line 1 column 168"},
        {R"({"type":"get_status","request_id":"7"}  )" "\n", "ok"},
        {R"({"type":"get_status","request_id":"7"} ;)", "trailing characters at line 1 column 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_outcome(c.input), c.expected) << "input: " << c.input;
}

// The signaling envelope reports its message's failures after its closing brace.
TEST(JsonRecord, EnvelopeTextsAndPositions) {
    // The message ends at its closing brace, so its length is the column where the missing `nonce`
    // is reported.
    const std::string message = R"({"v":1,"type":"auth_challenge","challenge_id":""})";
    // Asserting the length ties the expected column 49 to the text itself, so an edit to the
    // message cannot leave the column silently wrong.
    ASSERT_EQ(message.size(), 49u);
    auto r = parse_record(message, AUTH);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "missing field `nonce` at line 1 column 49");

    auto multi = parse_record(std::string("{\"v\":1,\n\"type\":\"auth_challenge\",\n\"challenge_id\":\"\"}"), AUTH);
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error().to_text(), "missing field `nonce` at line 3 column 18");

    auto keys_anywhere = parse_record(std::string(R"({"nonce":"n","challenge_id":"c","type":"auth_challenge","v":1})"), AUTH);
    ASSERT_TRUE(keys_anywhere);
    EXPECT_EQ(keys_anywhere->nonce, "n");
    EXPECT_EQ(keys_anywhere->v, 1);

    // The duplicate is caught at the second key's closing quote, column 10, before its value is
    // read.
    auto v_twice = parse_record(std::string(R"({"v":1,"v":1})"), AUTH);
    ASSERT_FALSE(v_twice);
    EXPECT_EQ(v_twice.error().to_text(), "duplicate field `v` at line 1 column 10");
}

// A unit variant may be a bare string or a one-entry map whose value is null or, by default, an
// empty map. The result is the index in the names list.
TEST(JsonRecord, UnitVariantsAsStringOrSingleKeyMap) {
    struct Case {
        std::string input;
        std::string expected;  // the index read, or the error text
    };
    // The map is read to its end and its entry count checked before the key is looked up. That is
    // why an unknown key in a two-entry map still gives the single-key error at the closing brace,
    // column 29.
    const std::vector<Case> cases = {
        {R"("busy")", "2"},
        {R"({"busy":null})", "2"},
        {R"({ "busy" : { } })", "2"},
        {R"({"busy":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({"busy":[]})", "invalid type: sequence, expected unit at line 1 column 11"},
        {R"({"busy":{"a":1}})", "invalid type: map, expected unit at line 1 column 16"},
        {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"busy":null,"declined":null})", "invalid value: map, expected map with a single key at line 1 column 29"},
        // The number of entries is judged before the key.
        {R"({"nope":null,"declined":null})", "invalid value: map, expected map with a single key at line 1 column 29"},
        {"2", "invalid type: integer `2`, expected string or map at line 1 column 1"},
        {"null", "invalid type: null, expected string or map at line 1 column 4"},
        {"[\"busy\"]", "invalid type: sequence, expected string or map at line 1 column 0"},
        {R"("BUSY")", "unknown variant `BUSY`, expected one of `declined`, `timed_out`, `busy`, `cancelled` at line 1 column 6"},
        {R"({"BUSY":null})", "unknown variant `BUSY`, expected one of `declined`, `timed_out`, `busy`, `cancelled` at line 1 column 13"},
        {R"({"busy":null)", "EOF while parsing an object at line 1 column 12"},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        auto r = read_unit_variant(reader, DENY_REASONS);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().to_text(), c.expected) << c.input;
    }

    Reader role(R"("host")");
    // `.message` is the text without the position suffix that `to_text()` appends.
    EXPECT_EQ(read_unit_variant(role, ROLES).error().message, "unknown variant `host`, expected `caller` or `callee`");
    constexpr std::string_view one[] = {"only"};
    Reader single(R"("x")");
    EXPECT_EQ(read_unit_variant(single, one).error().message, "unknown variant `x`, expected `only`");

    // Where only null may stand as the value.
    Reader empty_map(R"({"busy":{}})");
    // UnitValue::NullOnly narrows the accepted values to null, so the empty map that the default
    // accepts is refused.
    EXPECT_EQ(read_unit_variant(empty_map, DENY_REASONS, UnitValue::NullOnly).error().message,
              "invalid type: map, expected unit");
    Reader null_value(R"({"busy":null})");
    EXPECT_EQ(read_unit_variant(null_value, DENY_REASONS, UnitValue::NullOnly).value(), 2u);
}

// The first stage records each key and raw value slice without interpreting the value. The second
// stage, `read_record_entries`, builds the record from those slices.
TEST(JsonRecord, KeptEntriesBuildARecordWithoutPositions) {
    // First stage: keep every entry as a byte range; a key with escapes is copied once.
    const std::string input = R"({"\u0063ount":5,"flag":true,"zzz":[1],"label":"a\nb","zzz":2})";
    Reader reader(input);
    RawEntries entries;
    ASSERT_TRUE(reader.begin_object());
    for (;;) {
        auto key = reader.next_key();
        ASSERT_TRUE(key);
        if (!*key) break;
        const std::string_view k = **key;
        ASSERT_TRUE(reader.colon());
        auto raw = reader.capture_value();
        ASSERT_TRUE(raw);
        // The key view is passed with the reader so `add` can tell whether it points into the
        // input. A decoded key that does not is copied into the entries.
        entries.add(reader, k, *raw);
    }
    ASSERT_TRUE(reader.end_object());
    // Five entries, because the repeated unknown "zzz" is kept twice; duplicates are judged only
    // in the second stage, and only for known names.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries.entries()[0].key, "count");
    EXPECT_FALSE(reader.in_input(entries.entries()[0].key));
    EXPECT_TRUE(reader.in_input(entries.entries()[1].key));
    // Values stay as raw JSON text with escapes undecoded; the escape in "a\nb" is resolved only
    // when the field is read.
    EXPECT_EQ(entries.entries()[3].value, R"("a\nb")");

    // Moving the entries keeps the copied keys in place.
    RawEntries moved = std::move(entries);
    Sample s;
    // The count of 5 comes from the decoded key, which shows the copied key still reads correctly
    // after the move.
    ASSERT_TRUE(read_record_entries(moved.entries(), SAMPLE, s));
    EXPECT_EQ(s.count, 5u);
    EXPECT_EQ(s.label, "a\nb");

    struct Case {
        std::vector<RawEntry> entries;
        std::string expected;
    };
    // Here the entries are built by hand. A duplicate is refused before its malformed value "[" is
    // parsed. A short nested array reports the expected length by name, while a long one reports
    // "elements in sequence".
    const std::vector<Case> cases = {
        {{{"flag", "true"}, {"flag", "["}}, "duplicate field `flag`"},
        {{{"flag", "true"}}, "missing field `count`"},
        {{{"count", "1"}, {"flag", "1"}}, "invalid type: integer `1`, expected a boolean"},
        {{{"count", "-1"}, {"flag", "true"}}, "invalid value: integer `-1`, expected u64"},
        {{{"count", "1"}, {"flag", "true"}, {"items", "[[\"a\"]]"}}, "invalid length 1, expected struct Inner with 2 elements"},
        {{{"count", "1"}, {"flag", "true"}, {"items", "[[\"a\",1,2]]"}}, "invalid length 3, expected 2 elements in sequence"},
        {{{"count", "1"}, {"flag", "true"}, {"other", "{}"}}, "ok"},
    };
    for (const auto& c : cases) {
        Sample out;
        auto r = read_record_entries(std::span<const RawEntry>(c.entries), SAMPLE, out);
        EXPECT_EQ(r ? std::string("ok") : r.error().to_text(), c.expected);
        if (!r) {
            // Entries carry no positions, so none of these errors can have one, and `to_text()`
            // gives the bare message.
            EXPECT_FALSE(r.error().position.has_value());
        }
    }
}

// This is the same as the entries form but for kept array elements. The length texts match the
// positioned array form except that they have no line and column.
TEST(JsonRecord, KeptElementsBuildARecordWithoutPositions) {
    struct GetStatus {
        std::string request_id;
    };
    static constexpr Field<GetStatus> fields[] = {field<&GetStatus::request_id>("request_id")};
    static constexpr RecordSpec<GetStatus> spec{"struct variant IpcRequest::GetStatus", fields};
    struct Case {
        std::vector<std::string_view> elements;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "invalid length 0, expected struct variant IpcRequest::GetStatus with 1 element"},
        {{"\"7\""}, "ok"},
        {{"\"7\"", "\"8\""}, "invalid length 2, expected 1 element in sequence"},
        {{"7", "\"8\""}, "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        GetStatus out;
        auto r = read_record_elements(std::span<const std::string_view>(c.elements), spec, out);
        EXPECT_EQ(r ? std::string("ok") : r.error().to_text(), c.expected);
    }

    // Defaulted fields may be left out only with everything after them; the number counts
    // fields, so a device short of its last value names position 9 however many are missing.
    auto device_array = [](int n) {
        std::string s = R"(["k","d","p",null,true,false,true)";
        const char* rest[] = {"false", "false", "1", "2"};
        for (int i = 7; i < n; ++i) s += std::string(",") + rest[i - 7];
        return s + "]";
    };
    // Whether the array has 7, 8 or 9 elements, the error names length 9, the index of the tenth
    // field. That index, not the number of elements actually present, is what the text reports.
    for (int n : {7, 8, 9}) {
        const std::string text = device_array(n);
        // `read_kept` runs the given reader over the text. Its errors print without a position, as
        // the expected texts here show.
        auto r = read_kept(text, [](Reader& reader) {
            orvik::service::TrustedDevice d;
            return orvik::service::read_value(reader, d);
        });
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().to_text(), "invalid length 9, expected struct TrustedDevice with 10 elements") << n;
    }
    const std::string ten = device_array(10);
    EXPECT_TRUE(read_kept(ten, [](Reader& reader) {
        orvik::service::TrustedDevice d;
        return orvik::service::read_value(reader, d);
    }));
    // Eleven elements overflow the ten fields, and this is reported as a sequence length, not as
    // trailing characters.
    const std::string eleven = device_array(11);
    auto long_device = read_kept(eleven, [](Reader& reader) {
        orvik::service::TrustedDevice d;
        return orvik::service::read_value(reader, d);
    });
    ASSERT_FALSE(long_device);
    EXPECT_EQ(long_device.error().to_text(), "invalid length 11, expected 10 elements in sequence");
}
