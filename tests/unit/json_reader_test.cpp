// The strict JSON reader: syntax texts and positions, number classes, strings, depth, generic
// values and writing.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"

using namespace orvik::json;

namespace {

// "ok" when the text parses as one generic value, else the error's full text.
std::string outcome(std::string_view text) {
    // parse_value yields either a value or an error; to_text renders the error as its message
    // followed by " at line L column C", and every expected string in the tables below is in that
    // form.
    auto v = parse_value(text);
    return v ? std::string("ok") : v.error().to_text();
}

// Builds levels opening brackets followed by as many closing ones, so nested_arrays(3) is "[[[]]]"
// and the n-th '[' sits at column n, which is where a depth error for that level is reported.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// Each case pairs an input with either "ok" or the exact error text, so a change to a message's
// wording or to where the reader stops fails the test.
TEST(JsonReader, SyntaxErrorsNameTheirPosition) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // End of input where a value must begin.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {" \n\t\r\n", "EOF while parsing a value at line 3 column 0"},
        // Only whitespace may follow the value; the offending byte names its own column.
        {"{}x", "trailing characters at line 1 column 3"},
        {"[1] \n  2", "trailing characters at line 2 column 3"},
        {"{\"a\":1}\n\n", "ok"},
        {"1 2", "trailing characters at line 1 column 3"},
        // Literals.
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"]", "expected value at line 1 column 1"},
        // Containers.
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        // Strings.
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
        {"\"\\u12x\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud83d\\ude00\"", "ok"},
        // UTF-8 is checked in every string, keys included; the position follows the string.
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 5"},
        {"\"\xe2\x82\xac \xf0\x9f\x98\x80\"", "ok"},
        // Numbers.
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"[1, 1" + std::string(400, '0') + "]", "number out of range at line 1 column 405"},
        {"1e-400", "ok"},
        {"1e99999999999999999999", "number out of range at line 1 column 22"},
        {"0e99999999999999999999", "ok"},
    };
    // The input is streamed into the failure message so a broken row can be told apart from the
    // many others.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

// The limit counts open containers: 127 nested levels parse, and the 128th opening byte fails at
// its own column, whether it is a bracket or a brace.
TEST(JsonReader, DepthIsLimitedTo127Levels) {
    EXPECT_EQ(outcome(nested_arrays(127)), "ok");
    EXPECT_EQ(outcome(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(outcome(std::string(127, '[') + "{" + std::string(127, ']')), "recursion limit exceeded at line 1 column 128");
    // Objects count as levels, and skipped values are held to the same limit.
    std::string objects;
    // Each iteration adds a five-byte opener whose value is the next level; a single 1 and 127
    // closing braces complete it, so objects reach exactly the allowed 127 levels.
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(outcome(objects), "ok");

    const std::string deep = nested_arrays(128);
    // skip_value must refuse the same 128-level text with the same message and position as
    // parse_value.
    Reader reader(deep);
    auto skipped = reader.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().to_text(), "recursion limit exceeded at line 1 column 128");

    // A slice re-read below levels that are already open keeps counting from there.
    const std::string two = nested_arrays(2);
    // ReaderOptions::depth seeds the count of levels already open around the slice; 126 plus the
    // two brackets here makes 128, one past the limit, so the skip fails although the text alone
    // is shallow.
    Reader inner(two, ReaderOptions{.depth = 126});
    auto inner_result = inner.skip_value();
    ASSERT_FALSE(inner_result);
    // Only the message is compared here, so the position reported under a seeded depth is left
    // unchecked.
    EXPECT_EQ(inner_result.error().message, "recursion limit exceeded");
}

// Integers without a sign that fit in 64 unsigned bits become number_unsigned, negative ones that
// fit in 64 signed bits become number_integer, and every other number, including one past either
// bound, any fraction or exponent, and "-0", becomes number_float.
TEST(JsonReader, NumbersAreClassifiedAsUnsignedSignedOrFloat) {
    using T = nlohmann::json::value_t;
    struct Case {
        std::string text;
        T type;
    };
    const std::vector<Case> cases = {
        {"0", T::number_unsigned},
        {"7", T::number_unsigned},
        {"18446744073709551615", T::number_unsigned},
        {"18446744073709551616", T::number_float},
        {"-1", T::number_integer},
        {"-9223372036854775808", T::number_integer},
        {"-9223372036854775809", T::number_float},
        {"-0", T::number_float},
        {"0.0", T::number_float},
        {"1.0", T::number_float},
        {"1e2", T::number_float},
        {"1E+2", T::number_float},
        {"-2.5e-3", T::number_float},
    };
    for (const auto& c : cases) {
        auto v = parse_value(c.text);
        // The parse must succeed before its type is compared; on failure the error text is shown
        // next to the input.
        ASSERT_TRUE(v) << c.text << ": " << v.error().to_text();
        EXPECT_EQ(v->type(), c.type) << c.text;
    }
    // The extreme value of each integer class must come back exactly, with no rounding through a
    // double.
    EXPECT_EQ(parse_value("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(parse_value("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
    // Classing "-0" as a float is what lets its sign bit survive; as an integer it would read back
    // as plain zero.
    EXPECT_TRUE(std::signbit(parse_value("-0")->get<double>()));
    EXPECT_EQ(parse_value("1e2")->get<double>(), 100.0);
    EXPECT_EQ(parse_value("0.1")->get<double>(), 0.1);
    // Underflow is not an error: "1e-400" reads as zero, unlike "1e400", which the syntax table
    // reports as out of range.
    EXPECT_EQ(parse_value("1e-400")->get<double>(), 0.0);
    // One past the unsigned maximum is exactly 2 to the 64th, which a double holds without
    // rounding, so equality holds.
    EXPECT_EQ(parse_value("18446744073709551616")->get<double>(), 18446744073709551616.0);

    // read_number exposes the class as a tag and the value in the matching member, here i for a
    // signed number.
    Reader reader("-5");
    auto n = reader.read_number();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->type, Number::Type::Signed);
    EXPECT_EQ(n->i, -5);
}

TEST(JsonReader, StringsAreUnescapedAndBorrowedWhenPlain) {
    struct Case {
        std::string json;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("caf\u00e9 \u00E9")", "caf\xc3\xa9 \xc3\xa9"},
        {R"("\u20ac")", "\xe2\x82\xac"},
        {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
        {R"("nul\u0000")", std::string("nul\0", 4)},
        {"\"raw \xc3\xa9 \xf0\x9f\x98\x80\"", "raw \xc3\xa9 \xf0\x9f\x98\x80"},
        {"\"" + std::string(100, 'x') + "\\n" + std::string(100, 'y') + "\"", std::string(100, 'x') + "\n" + std::string(100, 'y')},
    };
    // The last row puts an escape after 100 plain bytes, so decoding must keep the prefix already
    // scanned rather than start its result at the escape.
    for (const auto& c : cases) {
        Reader reader(c.json);
        auto s = reader.read_string();
        ASSERT_TRUE(s) << c.json << ": " << s.error().to_text();
        EXPECT_EQ(*s, c.text) << c.json;
    }
    // A string without escapes is a view into the input, not a copy.
    const std::string input = R"(  "abc"  )";
    Reader reader(input);
    auto s = reader.read_string();
    ASSERT_TRUE(s);
    // in_input reports whether a view lies inside the input buffer, which tells a borrowed result
    // from one decoded into separate storage.
    EXPECT_TRUE(reader.in_input(*s));
    EXPECT_EQ(s->data(), input.data() + 3);
}

TEST(JsonReader, PositionsCountLineFeedsAndBytesSinceTheLast) {
    // Three lines that end without closing the array; the last holds four spaces, "true" and two
    // non-ASCII bytes, ten bytes in all.
    const std::string input = "{\n  \"a\": [1,\n    true\xc3\xa9";
    Reader reader(input);
    EXPECT_EQ(reader.position_at(0), (Position{1, 0}));
    EXPECT_EQ(reader.position_at(1), (Position{1, 1}));
    EXPECT_EQ(reader.position_at(2), (Position{2, 0}));
    EXPECT_EQ(reader.position_at(input.size()), (Position{3, 10}));  // bytes, not characters
    EXPECT_EQ(outcome(input), "expected `,` or `]` at line 3 column 9");
}

// invalid_type reads the next value only to describe it: a scalar is consumed and quoted, with the
// position just past it, while an array or object is named as sequence or map at the column where
// it begins, before its opening byte. Malformed input yields the syntax error instead of a type
// error.
TEST(JsonReader, InvalidTypeReadsAScalarWholeButNotAContainer) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // " true " reports column 5 because the trailing space is not consumed, "-0" is described as
    // "-0.0" since it is a float, and 2 to the 64th is written in exponent form because it reaches
    // 1e16.
    const std::vector<Case> cases = {
        {"null", "invalid type: null, expected X at line 1 column 4"},
        {" true ", "invalid type: boolean `true`, expected X at line 1 column 5"},
        {"false", "invalid type: boolean `false`, expected X at line 1 column 5"},
        {"7", "invalid type: integer `7`, expected X at line 1 column 1"},
        {"-12", "invalid type: integer `-12`, expected X at line 1 column 3"},
        {"1.0", "invalid type: floating point `1.0`, expected X at line 1 column 3"},
        {"-0", "invalid type: floating point `-0.0`, expected X at line 1 column 2"},
        {"1e3", "invalid type: floating point `1000.0`, expected X at line 1 column 3"},
        {"1e100", "invalid type: floating point `1e100`, expected X at line 1 column 5"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected X at line 1 column 20"},
        {R"("a\"b\\c\n")", R"(invalid type: string "a\"b\\c\n", expected X at line 1 column 11)"},
        {"  [1]", "invalid type: sequence, expected X at line 1 column 2"},
        {"{\"a\":1}", "invalid type: map, expected X at line 1 column 0"},
        {"nulx", "expected ident at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"?", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        // The argument is placed after "expected" in the text, so every case ends in the same
        // wording.
        EXPECT_EQ(reader.invalid_type("X").to_text(), c.expected) << c.input;
    }
}

// describe_float writes the shortest digits that read back to the same double, adds ".0" to whole
// numbers, and uses plain notation from 1e-5 up to below 1e16 and exponent notation outside that
// range, so 0.00001 and 1e15 stay plain while 1e-6 and 1e16 do not; the sign of zero is kept.
TEST(JsonReader, FloatsAreDescribedInTheirShortestForm) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1.0, "1.0"},       {-0.0, "-0.0"},         {0.0, "0.0"},          {1500.0, "1500.0"},
        {0.5, "0.5"},       {123456.789, "123456.789"}, {0.001234, "0.001234"}, {0.00001, "0.00001"},
        {1e-6, "1e-6"},     {1.5e-7, "1.5e-7"},     {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1.25e20, "1.25e20"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.5, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_float(c.value), "floating point `" + c.text + "`") << c.text;
}

TEST(JsonReader, StringsAreDescribedWithEscapes) {
    EXPECT_EQ(describe_string("abc"), "string \"abc\"");
    EXPECT_EQ(describe_string("a\"b\\c"), "string \"a\\\"b\\\\c\"");
    EXPECT_EQ(describe_string(std::string("\n\r\t\0\x01\x7f", 6)), "string \"\\n\\r\\t\\0\\u{1}\\u{7f}\"");
    EXPECT_EQ(describe_string("\xc3\xa9\xc2\x85"), "string \"\xc3\xa9\\u{85}\"");
}

// The pull calls walk a document by hand: begin_object or begin_array opens a level, next_key or
// next_element report whether another entry follows, the caller reads each value, and end_object
// or end_array closes the level; finish then checks that only whitespace remains.
TEST(JsonReader, ContainersArePulledEntryByEntry) {
    const std::string input = R"( {"a\u0062" : [1, "x"], "\u0063": {"d": "x\ny"}} )";
    Reader reader(input);
    ASSERT_TRUE(reader.begin_object());
    auto key = reader.next_key();
    // next_key succeeds with an optional key, so both the outer result and the inner optional must
    // hold before the key is dereferenced.
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "ab");
    ASSERT_TRUE(reader.colon());
    ASSERT_TRUE(reader.begin_array());
    ASSERT_EQ(reader.next_element().value(), true);
    EXPECT_EQ(reader.read_number()->u, 1u);
    ASSERT_EQ(reader.next_element().value(), true);
    EXPECT_EQ(reader.read_string().value(), "x");
    // next_element answers false once the closing bracket is next, and end_array then consumes it.
    ASSERT_EQ(reader.next_element().value(), false);
    ASSERT_TRUE(reader.end_array());
    key = reader.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "c");
    ASSERT_TRUE(reader.colon());
    // A captured value is its exact bytes, and capturing leaves the last key (here unescaped
    // into the scratch buffer) intact.
    auto raw = reader.capture_value();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, R"({"d": "x\ny"})");
    EXPECT_TRUE(reader.in_input(*raw));
    EXPECT_EQ(**key, "c");
    key = reader.next_key();
    ASSERT_TRUE(key);
    // At the closing brace next_key succeeds but yields no key, which is how the end of an object
    // is signalled.
    EXPECT_FALSE(*key);
    ASSERT_TRUE(reader.end_object());
    EXPECT_TRUE(reader.finish());
    // Every opened level was closed, so the depth count is back to zero.
    EXPECT_EQ(reader.depth(), 0u);

    // An array closed early reports what follows.
    Reader early("[1, 2]");
    ASSERT_TRUE(early.begin_array());
    ASSERT_TRUE(early.next_element().value());
    ASSERT_TRUE(early.skip_value());
    // end_array called while ", 2" remains looks past the comma: a value there is reported as
    // trailing characters at its column, 5 here.
    EXPECT_EQ(early.end_array().error().to_text(), "trailing characters at line 1 column 5");
    Reader comma("[1 ,]");
    ASSERT_TRUE(comma.begin_array());
    ASSERT_TRUE(comma.next_element().value());
    ASSERT_TRUE(comma.skip_value());
    // When the comma is followed by the closing bracket instead, the same call reports a trailing
    // comma at the bracket's column.
    EXPECT_EQ(comma.end_array().error().to_text(), "trailing comma at line 1 column 5");
}

// skip_value still validates what it discards, so bad escapes, invalid UTF-8, stray commas,
// missing colons, leading zeros and broken literals inside skipped text fail with the same
// messages and columns that parse_value gives.
TEST(JsonReader, SkippedValuesAreStillChecked) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"a":[1,{"b":"\u00e9"}],"c":-0.5e3})", "ok"},
        {R"({"a":[1,{"b":"\ud800"}]})", "unexpected end of hex escape at line 1 column 21"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[tru]", "expected ident at line 1 column 5"},
    };
    for (const auto& c : cases) {
        Reader reader(c.input);
        auto r = reader.skip_value();
        EXPECT_EQ(r ? std::string("ok") : r.error().to_text(), c.expected) << c.input;
    }
}

// Parsed objects keep only the last value of a repeated key, and the writer lists keys in sorted
// order, so "a" comes before "b" whatever the input order; the array shows each number keeps its
// own class.
TEST(JsonValue, ObjectsKeepTheLastOfARepeatedKeyInKeyOrder) {
    auto v = parse_value(R"({"b":1,"a":{"y":true,"x":null},"b":[1,-2,2.5,"s"]})");
    ASSERT_TRUE(v) << v.error().to_text();
    EXPECT_EQ(dump_compact(*v), R"({"a":{"x":null,"y":true},"b":[1,-2,2.5,"s"]})");
    EXPECT_EQ((*v)["b"][0].type(), nlohmann::json::value_t::number_unsigned);
    EXPECT_EQ((*v)["b"][1].type(), nlohmann::json::value_t::number_integer);
    EXPECT_EQ((*v)["b"][2].type(), nlohmann::json::value_t::number_float);
    // A float comes back in its shortest form with a fraction.
    EXPECT_EQ(dump_compact(parse_value("[1e2,-0,0.1]").value()), "[100.0,-0.0,0.1]");
}

TEST(JsonValue, WritingEscapesOnlyWhatJsonRequires) {
    const nlohmann::json s = std::string("\x01\b\t\n\f\r\"\\/\xc3\xa9\x7f\x1f");
    EXPECT_EQ(dump_compact(s), "\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/\xc3\xa9\x7f\\u001f\"");

    // ordered_json keeps insertion order, so the written keys stay z, a, m rather than being
    // sorted.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["z"] = nlohmann::ordered_json::array();
    o["a"] = {1, 2};
    o["m"] = nullptr;
    EXPECT_EQ(dump_compact(o), R"({"z":[],"a":[1,2],"m":null})");
    // dump_pretty indents by two spaces per level and writes an empty array as "[]" on one line.
    EXPECT_EQ(dump_pretty(o), "{\n  \"z\": [],\n  \"a\": [\n    1,\n    2\n  ],\n  \"m\": null\n}");

    // Text that is not UTF-8 never makes the writer fail.
    const nlohmann::json bad = std::string("a\xff");
    // The result is discarded; only the absence of an exception is checked.
    EXPECT_NO_THROW((void)dump_compact(bad));
}

TEST(JsonValue, ReadingAndWritingRoundTrips) {
    const std::string text = R"({"a":[true,false,null,{"k":"v\n\u0001"}],"n":-9223372036854775808,"u":18446744073709551615,"x":"\u00e9"})";
    auto v = parse_value(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(dump_compact(*v), "{\"a\":[true,false,null,{\"k\":\"v\\n\\u0001\"}],\"n\":-9223372036854775808,"
                                "\"u\":18446744073709551615,\"x\":\"\xc3\xa9\"}");
}

// Three skips are compared on each input: the strict skip_value, and skip_well_formed_value with a
// nesting limit or without one. The well-formed skips check only the grammar, so they accept
// unpaired surrogate escapes and numbers too large for a double, while all three report malformed
// text identically.
TEST(JsonReader, WellFormedSkipsDifferFromTheStrictOneOnlyInDepthSurrogatesAndMagnitudes) {
    struct Case {
        std::string input;
        std::string strict;     // skip_value
        std::string limited;    // skip_well_formed_value(Nesting::Limited); empty: as strict
        std::string any_depth;  // skip_well_formed_value(Nesting::Unlimited); empty: as limited
    };
    // mixed alternates arrays and five-byte object openers over 200 levels; the 128th level is the
    // object opened at i = 127, preceded by 64 one-byte and 63 five-byte openers, 379 bytes, so
    // its brace is at column 380.
    std::string mixed;
    for (int i = 0; i < 200; ++i) mixed += i % 2 == 0 ? "[" : "{\"k\":";
    mixed += "0";
    // Closers run in reverse so each one matches the opener of the same parity.
    for (int i = 199; i >= 0; --i) mixed += i % 2 == 0 ? "]" : "}";
    // The last row is the only malformed input on which the unlimited skip differs: it passes all
    // 1000 brackets and meets the brace at column 1001, while the limited skips stop at column
    // 128.
    const std::vector<Case> cases = {
        // What only the skip at any depth takes.
        {nested_arrays(128), "recursion limit exceeded at line 1 column 128", "", "ok"},
        {mixed, "recursion limit exceeded at line 1 column 380", "", "ok"},
        // What only the strict skip refuses: surrogates that do not pair ...
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", "ok", ""},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8", "ok", ""},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", "ok", ""},
        {R"(["\ud800\n"])", "unexpected end of hex escape at line 1 column 10", "ok", ""},
        {R"({"a":{"\udc00":1,"\ud800\ud800":[]}})", "lone leading surrogate in hex escape at line 1 column 13", "ok", ""},
        // ... and numbers beyond a double, which are still numbers by the grammar.
        {"[1e400]", "number out of range at line 1 column 6", "ok", ""},
        {"-1e999", "number out of range at line 1 column 6", "ok", ""},
        {R"({"y":[0.5e309]})", "number out of range at line 1 column 13", "ok", ""},
        {"123456789012345678901234567890e300", "number out of range at line 1 column 34", "ok", ""},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401", "ok", ""},
        // What all of them accept.
        {nested_arrays(127), "ok", "", ""},
        {R"({"a":[true,false,null,-1.5e3,{},[],"\ud83d\ude00\u00e9\n"]})", "ok", "", ""},
        {"[1e-400,-0,18446744073709551616,-9223372036854775809,1.7976931348623157e308]", "ok", "", ""},
        // Malformed JSON: the same text at the same position from all of them.
        {"", "EOF while parsing a value at line 1 column 0", "", ""},
        {"]", "expected value at line 1 column 1", "", ""},
        {"[}", "expected value at line 1 column 2", "", ""},
        {"{]", "key must be a string at line 1 column 2", "", ""},
        {"[1,]", "trailing comma at line 1 column 4", "", ""},
        {"{\"a\":1,}", "trailing comma at line 1 column 8", "", ""},
        {"[1 2]", "expected `,` or `]` at line 1 column 4", "", ""},
        {"[[] 2]", "expected `,` or `]` at line 1 column 5", "", ""},
        {"{\"a\":{} \"b\":2}", "expected `,` or `}` at line 1 column 9", "", ""},
        {"{\"a\" 1}", "expected `:` at line 1 column 6", "", ""},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", "", ""},
        {"[[1]", "EOF while parsing a list at line 1 column 4", "", ""},
        {"{\"a\":{}", "EOF while parsing an object at line 1 column 7", "", ""},
        {"[01]", "invalid number at line 1 column 3", "", ""},
        {"[-]", "invalid number at line 1 column 3", "", ""},
        {"[1.]", "invalid number at line 1 column 4", "", ""},
        {"[1e]", "invalid number at line 1 column 4", "", ""},
        {"[1e+]", "invalid number at line 1 column 5", "", ""},
        {"[.5]", "expected value at line 1 column 2", "", ""},
        {"[+1]", "expected value at line 1 column 2", "", ""},
        {"1e", "EOF while parsing a value at line 1 column 2", "", ""},
        {"[tru]", "expected ident at line 1 column 5", "", ""},
        {"[nul", "EOF while parsing a value at line 1 column 4", "", ""},
        {R"(["\x"])", "invalid escape at line 1 column 4", "", ""},
        {R"(["\u12"])", "invalid escape at line 1 column 7", "", ""},
        {R"("\u12)", "EOF while parsing a string at line 1 column 5", "", ""},
        {R"(["\ud800\u12x"])", "invalid escape at line 1 column 13", "", ""},
        {R"(["\ud800\)", "EOF while parsing a string at line 1 column 9", "", ""},
        {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4", "", ""},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4", "", ""},
        {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 6", "", ""},
        {"{\"k\xfe\":1}", "invalid unicode code point at line 1 column 5", "", ""},
        {"\"abc", "EOF while parsing a string at line 1 column 4", "", ""},
        {std::string(1000, '[') + "}", "recursion limit exceeded at line 1 column 128", "",
         "expected value at line 1 column 1001"},
    };
    enum class Skip { Strict, Limited, AnyDepth };
    // run returns the error text, or checks that a successful skip left the depth at zero and the
    // offset at the end of input; each input ends with its value, so any smaller offset means the
    // skip stopped early.
    auto run = [](const std::string& input, Skip skip) {
        Reader reader(input);
        auto r = skip == Skip::Strict    ? reader.skip_value()
                 : skip == Skip::Limited ? reader.skip_well_formed_value(Nesting::Limited)
                                         : reader.skip_well_formed_value(Nesting::Unlimited);
        if (!r) return r.error().to_text();
        // A skip that succeeds stops just after the value, with no level left open.
        if (reader.depth() != 0) return std::string("levels left open");
        if (reader.offset() != input.size()) return "stopped at " + std::to_string(reader.offset());
        return std::string("ok");
    };
    for (const auto& c : cases) {
        // An empty expectation inherits from the column to its left, so a row spells out only
        // where a skip differs.
        const std::string limited = c.limited.empty() ? c.strict : c.limited;
        const std::string any_depth = c.any_depth.empty() ? limited : c.any_depth;
        EXPECT_EQ(run(c.input, Skip::Strict), c.strict) << "input: " << c.input;
        EXPECT_EQ(run(c.input, Skip::Limited), limited) << "input: " << c.input;
        EXPECT_EQ(run(c.input, Skip::AnyDepth), any_depth) << "input: " << c.input;
    }
}

// skip_well_formed_value with Nesting::Unlimited passes a million levels without a depth error,
// and the count seeded through ReaderOptions and raised by begin_array is the same after the skip
// as before it.
TEST(JsonReader, WellFormedSkipHasNoDepthLimitAndKeepsTheLevelCount) {
    // Far deeper than any call stack would allow a recursive skip to go.
    constexpr std::size_t levels = 1'000'000;
    std::string deep;
    // Per three levels the openers take 12 bytes and the closers 3, about 5 per level, so six
    // bytes per level covers the text without reallocation.
    deep.reserve(levels * 6);
    // Every third level is an object whose key is an unpaired surrogate escape, and the innermost
    // value is another, which only the well-formed skips accept.
    for (std::size_t i = 0; i < levels; ++i) deep += i % 3 == 0 ? "{\"\\udc00\":" : "[";
    deep += "\"\\ud800\"";
    // Counting down reproduces the opener choice for each level in reverse, so every brace closes
    // an object and every bracket an array.
    for (std::size_t i = levels; i-- > 0;) deep += i % 3 == 0 ? "}" : "]";
    const std::string input = "[1, " + deep + " , 2]";

    // Inside a container read by the ordinary calls, with levels already open around the input.
    Reader reader(input, ReaderOptions{.depth = 5});
    // begin_array raises the seeded depth of 5 to 6 before the deep element is reached.
    ASSERT_TRUE(reader.begin_array());
    ASSERT_TRUE(reader.next_element().value());
    // The first element, 1, is passed over with the strict skip.
    ASSERT_TRUE(reader.skip_value());
    ASSERT_TRUE(reader.next_element().value());
    auto skipped = reader.skip_well_formed_value(Nesting::Unlimited);
    ASSERT_TRUE(skipped) << skipped.error().to_text();
    // The deep value opened and closed a million levels, and the reader is back at the depth of
    // the enclosing array.
    EXPECT_EQ(reader.depth(), 6u);
    ASSERT_TRUE(reader.next_element().value());
    EXPECT_EQ(reader.read_number()->u, 2u);
    ASSERT_FALSE(reader.next_element().value());
    ASSERT_TRUE(reader.end_array());
    // end_array returns the count to the seeded 5, not zero, and finish still succeeds.
    EXPECT_EQ(reader.depth(), 5u);
    EXPECT_TRUE(reader.finish());

    // A fault at the bottom is still found, at its position.
    const std::string unclosed = std::string(levels, '[') + "tru";
    Reader bad(unclosed);
    auto r = bad.skip_well_formed_value(Nesting::Unlimited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "EOF while parsing a value at line 1 column " + std::to_string(levels + 3));
}

// next_key with EscapeCheck::SyntaxOnly still requires well-formed escapes but decodes a surrogate
// that does not pair as U+FFFD, while the default next_key rejects it with the message the strict
// reader gives for any string.
TEST(JsonReader, KeysReadForMatchingOnlyTakeAnySurrogateEscape) {
    struct Case {
        std::string input;
        std::string key;     // as read with EscapeCheck::SyntaxOnly
        std::string strict;  // next_key() with the full check: "ok" or its error
    };
    const std::vector<Case> cases = {
        {R"({"plain":1})", "plain", "ok"},
        {R"({"a\u0062":1})", "ab", "ok"},
        {R"({"\ud83d\ude00":1})", "\xf0\x9f\x98\x80", "ok"},
        // A surrogate that does not pair reads as U+FFFD, so it never equals a valid name.
        {R"({"a\udc00b":1})", "a\xef\xbf\xbd" "b", "lone leading surrogate in hex escape at line 1 column 9"},
        {R"({"\ud800":1})", "\xef\xbf\xbd", "unexpected end of hex escape at line 1 column 9"},
        {R"({"\ud800\u0041":1})", "\xef\xbf\xbd" "A", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"\ud800\ud83d\ude00":1})", "\xef\xbf\xbd\xf0\x9f\x98\x80", "lone leading surrogate in hex escape at line 1 column 14"},
    };
    for (const auto& c : cases) {
        // The lenient reader must then finish the object normally: colon, value, the closing
        // next_key and end_object.
        Reader lenient(c.input);
        ASSERT_TRUE(lenient.begin_object());
        auto key = lenient.next_key(EscapeCheck::SyntaxOnly);
        ASSERT_TRUE(key && *key) << c.input;
        EXPECT_EQ(**key, c.key) << c.input;
        // Each call returns a result tested for success, and && stops at the first failure.
        EXPECT_TRUE(lenient.colon() && lenient.skip_value() && lenient.next_key() && lenient.end_object()) << c.input;

        // A second reader over the same text reads the key with the default check to record the
        // strict outcome.
        Reader strict(c.input);
        ASSERT_TRUE(strict.begin_object());
        auto strict_key = strict.next_key();
        EXPECT_EQ(strict_key ? std::string("ok") : strict_key.error().to_text(), c.strict) << c.input;
    }
    // The four hexadecimal digits are still required.
    Reader short_escape(R"({"\ud800\u12":1})");
    ASSERT_TRUE(short_escape.begin_object());
    auto key = short_escape.next_key(EscapeCheck::SyntaxOnly);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().to_text(), "invalid escape at line 1 column 13");
}
