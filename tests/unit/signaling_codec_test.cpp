// The signaling envelope: size limit both ways, the version key, the order of the checks,
// trailing characters, nesting, and the wire error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/codec.hpp"

using namespace orvik::signaling;

namespace {

// The body of a valid peer_disconnected message with no braces and no "v", 43 bytes long, so cases
// can put the version before, after or between its keys. Wrapped as {"v":1, + PEER_GONE + } it is
// 51 bytes. That is why a first trailing character is reported at column 52 and the unclosed form
// at column 50.
const std::string PEER_GONE = R"("type":"peer_disconnected","session_id":"s")";

// A peer_signal whose text is exactly `size` bytes, padded inside its string payload.
std::string peer_signal_of_size(std::size_t size) {
    // The filler count is size minus the fixed head and tail, so size must be at least their
    // combined length. The padding sits inside a JSON string, so the whole text stays a valid
    // message of exactly size bytes.
    const std::string head = R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Arrays nested `levels` deep as the payload of a peer_signal.
std::string nested_payload(std::size_t levels) {
    // Every '[' is matched by a ']', so the text is well formed and only its depth varies.
    // Counting the envelope's own object, the innermost array sits levels + 1 deep.
    return R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
}

// One table row for run: a label for failure traces, the raw text to decode, and the exact error
// text expected.
struct Case {
    const char* name;
    std::string input;
    std::string expected;  // "" for success
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // SCOPED_TRACE tags every failure raised in this iteration with the row's name, so a
        // failing row can be told apart from its neighbours.
        SCOPED_TRACE(c.name);
        auto result = decode_server_message(c.input);
        if (c.expected.empty()) {
            // The streamed error() is evaluated only when the expectation fails, that is when
            // there is no value, so it never reads the error of a success.
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            // ASSERT rather than EXPECT: if a bad input decodes, the error() on the next line
            // would have nothing to read. The assertion leaves run at once, and the remaining rows
            // are not tried.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

}  // namespace

TEST(SignalingEnvelope, SizeLimitInbound) {
    // The assertion below pins SIGNALING_MAX_MESSAGE_BYTES to 16384, so a change of the constant
    // shows up here instead of silently moving every boundary case that follows.
    const std::string at_limit = peer_signal_of_size(SIGNALING_MAX_MESSAGE_BYTES);
    ASSERT_EQ(at_limit.size(), 16384u);
    auto ok = decode_server_message(at_limit);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // The payload's last byte is still the padding 'x', so a message exactly at the limit is
    // decoded whole and not cut short. std::get throws if the decoder produced another kind.
    EXPECT_EQ(std::get<ServerMessage::PeerSignal>(ok->kind).payload.get<std::string>().back(), 'x');

    // 16385 is one byte past the limit. Each row fails on size alone, so the size check runs on
    // the raw text before any parsing, and bytes JSON would skip, such as trailing spaces, still
    // count.
    run({
        {"one byte over", peer_signal_of_size(16385), "message too large"},
        // Nothing is parsed past the limit: even garbage is just too large.
        {"garbage over the limit", std::string(16385, '{'), "message too large"},
        {"whitespace counts", R"({"v":1,)" + PEER_GONE + "}" + std::string(16385, ' '), "message too large"},
    });
}

TEST(SignalingEnvelope, Version) {
    // "v" may stand anywhere among the keys, and only 1 passes. Other integers in 0..65535 give
    // the version error. Anything outside that range, or not an integer, is a JSON type error
    // located just past the value: {"v":65536 is 10 bytes, so the column is 10. A repeated "v" is
    // reported once the key and any whitespace after it are read.
    run({
        {"v first", R"({"v":1,)" + PEER_GONE + "}", ""},
        {"v last", "{" + PEER_GONE + R"(,"v":1})", ""},
        {"v between", R"({"type":"peer_disconnected","v":1,"session_id":"s"})", ""},
        {"v 2", R"({"v":2,)" + PEER_GONE + "}", "unsupported protocol version 2"},
        {"v 0", R"({"v":0,)" + PEER_GONE + "}", "unsupported protocol version 0"},
        {"v 65535", R"({"v":65535,)" + PEER_GONE + "}", "unsupported protocol version 65535"},
        {"v 65536", R"({"v":65536,)" + PEER_GONE + "}",
         "json error: invalid value: integer `65536`, expected u16 at line 1 column 10"},
        {"v negative", R"({"v":-1,)" + PEER_GONE + "}", "json error: invalid value: integer `-1`, expected u16 at line 1 column 7"},
        {"v fractional", R"({"v":1.0,)" + PEER_GONE + "}",
         "json error: invalid type: floating point `1.0`, expected u16 at line 1 column 8"},
        {"v as a string", R"({"v":"1",)" + PEER_GONE + "}", "json error: invalid type: string \"1\", expected u16 at line 1 column 8"},
        {"v null", R"({"v":null,)" + PEER_GONE + "}", "json error: invalid type: null, expected u16 at line 1 column 9"},
        {"v missing", "{" + PEER_GONE + "}", "json error: missing field `v` at line 1 column 45"},
        {"v missing is reported before the message's own faults", R"({"type":"nope"})",
         "json error: missing field `v` at line 1 column 15"},
        {"v twice", R"({"v":1,"v":1,)" + PEER_GONE + "}", "json error: duplicate field `v` at line 1 column 10"},
        {"v twice, position after the whitespace", R"({"v":1,"v"  :1})", "json error: duplicate field `v` at line 1 column 12"},
        // The JSON, the message included, is checked before the version.
        {"v 2 with an unknown kind", R"({"v":2,"type":"hello"})",
         "json error: unknown variant `hello`, expected one of `auth_challenge`, `registered`, `device_resolved`, "
         "`device_unavailable`, `incoming_connection_request`, `connection_accepted`, `connection_denied`, "
         "`session_established`, `peer_disconnected`, `peer_signal`, `relay_grant`, `protocol_error` at line 1 column 22"},
        {"v 2 with a missing key", R"({"v":2,"type":"peer_disconnected"})",
         "json error: missing field `session_id` at line 1 column 34"},
        {"v 2 with trailing characters", R"({"v":2,)" + PEER_GONE + "}x", "json error: trailing characters at line 1 column 52"},
    });
}

TEST(SignalingEnvelope, WhatMaySurroundTheObject) {
    run({
        {"whitespace before and after", " \t\r\n{\"v\":1," + PEER_GONE + "} \t\r\n", ""},
        {"a second object", R"({"v":1,)" + PEER_GONE + "}{}", "json error: trailing characters at line 1 column 52"},
        {"a letter", R"({"v":1,)" + PEER_GONE + "} x", "json error: trailing characters at line 1 column 53"},
        {"a NUL byte", R"({"v":1,)" + PEER_GONE + "}" + std::string(1, '\0'), "json error: trailing characters at line 1 column 52"},
        {"empty", "", "json error: EOF while parsing a value at line 1 column 0"},
        {"only whitespace", " \n", "json error: EOF while parsing a value at line 2 column 0"},
        {"an array", R"([1,"peer_disconnected","s"])", "json error: invalid type: sequence, expected struct Envelope at line 1 column 0"},
        {"a string", R"("x")", "json error: invalid type: string \"x\", expected struct Envelope at line 1 column 3"},
        {"a number", "5", "json error: invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
        {"null", "null", "json error: invalid type: null, expected struct Envelope at line 1 column 4"},
        {"cut short", R"({"v":1,"type":"peer_disc)", "json error: EOF while parsing a string at line 1 column 24"},
        {"unclosed", R"({"v":1,)" + PEER_GONE, "json error: EOF while parsing an object at line 1 column 50"},
    });
}

TEST(SignalingEnvelope, NestingLimitCountsTheEnvelope) {
    auto deepest = decode_server_message(nested_payload(126));
    ASSERT_TRUE(deepest.has_value()) << deepest.error();
    // 126 arrays inside the envelope's object are 127 levels; one more is refused where it opens.
    const std::string too_deep = nested_payload(127);
    // The first ']' directly follows the last '['. Its 0-based index therefore equals the 1-based
    // column of that last '[', the 128th level, so the error is expected exactly where the refused
    // level opens.
    const std::size_t last_open = too_deep.find(']');
    EXPECT_EQ(decode_server_message(too_deep).error(),
              "json error: recursion limit exceeded at line 1 column " + std::to_string(last_open));
    // The same holds inside keys that no kind has.
    const std::string ignored = R"({"v":1,)" + PEER_GONE + R"(,"extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // Only the prefix is compared, because the column depends on where the arrays start after the
    // other keys. So unknown keys are read under the same depth limit as known ones.
    EXPECT_TRUE(decode_server_message(ignored).error().starts_with("json error: recursion limit exceeded at line 1 column "));
}

TEST(SignalingEnvelope, StringsAreCheckedForUtf8) {
    // Each input puts bytes that are not valid UTF-8 in a different place: a known field, the
    // value of a key no kind has, and a string inside the free-form payload. All three must be
    // refused with a JSON error.
    for (const std::string input : {
             "{\"v\":1,\"type\":\"peer_disconnected\",\"session_id\":\"\xff\"}",
             "{\"v\":1,\"type\":\"peer_disconnected\",\"session_id\":\"s\",\"other\":\"\xc3\"}",
             "{\"v\":1,\"type\":\"peer_signal\",\"session_id\":\"s\",\"from_device_id\":\"d\",\"payload\":[\"\xed\xa0\x80\"]}",
         }) {
        auto result = decode_server_message(input);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with("json error: ")) << result.error();
    }
}

TEST(SignalingEnvelope, SizeLimitOutbound) {
    // A peer_signal whose encoding is exactly `size` bytes.
    auto signal_of_size = [](std::size_t size) {
        // The overhead is the full encoding with an empty payload string; the client peer_signal
        // has no from_device_id, unlike the server one. Because the payload is a JSON string, each
        // 'x' adds exactly one byte, and size - overhead fills the message to size bytes.
        const std::size_t overhead = std::string(R"({"v":1,"type":"peer_signal","session_id":"s","payload":""})").size();
        return ClientMessage{ClientMessage::PeerSignal{"s", std::string(size - overhead, 'x')}};
    };
    auto at_limit = encode_client_message(signal_of_size(16384));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
    // The outbound limit is the same 16384 bytes as inbound. Exactly at the limit is written; one
    // byte more is refused with the same text the decoder uses.
    EXPECT_EQ(at_limit->size(), 16384u);
    EXPECT_EQ(encode_client_message(signal_of_size(16385)).error(), "message too large");
    // Escapes count as the bytes they take on the wire.
    const std::string newlines(8200, '\n');
    EXPECT_EQ(encode_client_message({ClientMessage::PeerSignal{"s", newlines}}).error(), "message too large");
}

TEST(SignalingEnvelope, TextThatCannotBeWritten) {
    // The session id is not valid UTF-8, so encoding fails with a JSON error instead of producing
    // text.
    auto result = encode_client_message({ClientMessage::Disconnect{"\xff"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("json error: ")) << result.error();
}

TEST(SignalingEnvelope, WireErrorTexts) {
    // Each wire error variant has its own text. The version number is formatted into its sentence,
    // TooLarge is a fixed sentence, and Invalid and Json prefix the detail they carry.
    EXPECT_EQ(fmt_signaling_wire_error({SignalingWireError::UnsupportedVersion{7}}), "unsupported protocol version 7");
    EXPECT_EQ(fmt_signaling_wire_error({SignalingWireError::TooLarge{}}), "message too large");
    EXPECT_EQ(fmt_signaling_wire_error({SignalingWireError::Invalid{"x"}}), "invalid message: x");
    EXPECT_EQ(fmt_signaling_wire_error({SignalingWireError::Json{"trailing characters at line 1 column 2"}}),
              "json error: trailing characters at line 1 column 2");
}

TEST(SignalingEnvelope, ReadEnvelopeKeepsTheVersion) {
    // read_envelope hands back whatever version the text names, 9 here, without refusing it;
    // decode_server_message is what turns a version other than 1 into an error. write_envelope
    // likewise writes the version it is given.
    auto envelope = read_envelope(R"({"v":9,)" + PEER_GONE + "}");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->v, 9);
    EXPECT_EQ(envelope->message, ServerMessage{ServerMessage::PeerDisconnected{"s"}});
    EXPECT_EQ(*write_envelope({ClientMessage::Heartbeat{}}, 3), R"({"v":3,"type":"heartbeat"})");
}
