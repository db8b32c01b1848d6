// The signaling message catalogue: decoding server messages (every refusal text), writing client
// messages byte for byte, and the text forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signaling/codec.hpp"
#include "signaling/messages.hpp"

using namespace orvik::signaling;

namespace {

// The position every refusal of the message decoder carries: just past the envelope's closing
// brace, which ends these one-line inputs.
std::string at_end(const std::string& input, const std::string& description) {
    // Every bad input here is one line whose fault is reported at its closing brace, so the column
    // equals the input's length. For example, the 49-byte auth_challenge without a nonce is
    // refused at column 49. Bad rows give only the description; this adds the prefix and the
    // position.
    return "json error: " + description + " at line 1 column " + std::to_string(input.size());
}

// The twelve kinds in the order the decoder lists them. A tag given as a number indexes this list:
// 0 is auth_challenge, 8 is peer_disconnected, and 12 is out of range.
const char* const TAG_LIST =
    "one of `auth_challenge`, `registered`, `device_resolved`, `device_unavailable`, "
    "`incoming_connection_request`, `connection_accepted`, `connection_denied`, `session_established`, "
    "`peer_disconnected`, `peer_signal`, `relay_grant`, `protocol_error`";

// For good rows, expected is the message's text form from fmt_server_message. For bad rows it is
// only the error's description, which run wraps with at_end.
struct DecodeCase {
    const char* name;
    std::string input;
    std::string expected;  // the text form of the message, or the error's description
    bool ok;
};

// good and bad differ only in ok, so each table row states plainly which meaning its expected text
// has.
DecodeCase good(const char* name, std::string input, std::string shown) { return {name, std::move(input), std::move(shown), true}; }
DecodeCase bad(const char* name, std::string input, std::string description) {
    return {name, std::move(input), std::move(description), false};
}

void run(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // decode_server_message is the full path, size limit and envelope included, so every row
        // here also passes the envelope checks.
        auto result = decode_server_message(c.input);
        if (c.ok) {
            ASSERT_TRUE(result.has_value()) << result.error();
            // Comparing the complete text form checks every decoded field at once, not just which
            // kind came out.
            EXPECT_EQ(fmt_server_message(*result), c.expected);
        } else {
            // Streamed only on failure, when the decode wrongly succeeded, so *result is valid
            // then and shows what was decoded.
            ASSERT_FALSE(result.has_value()) << fmt_server_message(*result);
            EXPECT_EQ(result.error(), at_end(c.input, c.expected));
        }
    }
}

}  // namespace

TEST(SignalingDecode, EveryKindWithAllItsFields) {
    // One row per kind, with every field present. Enums show by their CamelCase names, and the
    // optional label shows as Some(...) or None. The payload prints as compact JSON with object
    // keys sorted, so "b" then "a" on the wire comes out as "a" then "b".
    run({
        good("auth_challenge", R"({"v":1,"type":"auth_challenge","challenge_id":"c1","nonce":"AAAA"})",
             R"(AuthChallenge { challenge_id: "c1", nonce: "AAAA" })"),
        good("registered", R"({"v":1,"type":"registered","display_id":"123 456 789","device_id":"d"})",
             R"(Registered { display_id: "123 456 789", device_id: "d" })"),
        good("device_resolved",
             R"({"v":1,"type":"device_resolved","correlation_id":"k","display_id":"x","device_id":"d","public_key":"pk","online":true})",
             R"(DeviceResolved { correlation_id: "k", display_id: "x", device_id: "d", public_key: "pk", online: true })"),
        good("device_unavailable",
             R"({"v":1,"type":"device_unavailable","correlation_id":"k","display_id":"x","reason":"not_found"})",
             R"(DeviceUnavailable { correlation_id: "k", display_id: "x", reason: NotFound })"),
        good("incoming_connection_request",
             R"({"v":1,"type":"incoming_connection_request","request_id":"r","from_display_id":"fx","from_device_id":"fd",)"
             R"("from_public_key":"fk","from_label":"Desk","capabilities":["screen.view","file.send"],"created_at_unix_ms":1700000000000})",
             R"(IncomingConnectionRequest { request_id: "r", from_display_id: "fx", from_device_id: "fd", from_public_key: "fk", )"
             R"(from_label: Some("Desk"), capabilities: ["screen.view", "file.send"], created_at_unix_ms: 1700000000000 })"),
        good("connection_accepted",
             R"({"v":1,"type":"connection_accepted","request_id":"r","session_id":"s","peer_display_id":"px",)"
             R"("peer_device_id":"pd","peer_public_key":"pk","capabilities":["screen.view"]})",
             R"(ConnectionAccepted { request_id: "r", session_id: "s", peer_display_id: "px", peer_device_id: "pd", )"
             R"(peer_public_key: "pk", capabilities: ["screen.view"] })"),
        good("connection_denied", R"({"v":1,"type":"connection_denied","request_id":"r","reason":"timed_out"})",
             R"(ConnectionDenied { request_id: "r", reason: TimedOut })"),
        good("session_established",
             R"({"v":1,"type":"session_established","session_id":"s","peer_display_id":"px","peer_device_id":"pd",)"
             R"("peer_public_key":"pk","role":"callee","capabilities":[]})",
             R"(SessionEstablished { session_id: "s", peer_display_id: "px", peer_device_id: "pd", peer_public_key: "pk", )"
             R"(role: Callee, capabilities: [] })"),
        good("peer_disconnected", R"({"v":1,"type":"peer_disconnected","session_id":""})",
             R"(PeerDisconnected { session_id: "" })"),
        good("peer_signal", R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":{"b":[1,-2,1.5],"a":"x"}})",
             R"(PeerSignal { session_id: "s", from_device_id: "d", payload: {"a":"x","b":[1,-2,1.5]} })"),
        good("relay_grant",
             R"({"v":1,"type":"relay_grant","session_id":"s","relay_endpoint":"turn:r:3478","token":"t","expires_at_unix_ms":5})",
             R"(RelayGrant { session_id: "s", relay_endpoint: "turn:r:3478", token: "t", expires_at_unix_ms: 5 })"),
        good("protocol_error", R"({"v":1,"type":"protocol_error","code":"rate_limited","message":"slow down"})",
             R"(ProtocolError { code: RateLimited, message: "slow down" })"),
    });
}

TEST(SignalingDecode, DecodedValuesAreHeldExactly) {
    // Escapes are undone and non-ASCII text is kept byte for byte.
    auto m = decode_server_message(
        "{\"v\":1,\"type\":\"relay_grant\",\"session_id\":\"a\\\"b\\\\c\\u00e9\xc3\xa9\",\"relay_endpoint\":\"\","
        "\"token\":\"\",\"expires_at_unix_ms\":18446744073709551615}");
    ASSERT_TRUE(m.has_value()) << m.error();
    // get_if yields null if another kind came out, and the next assertion turns that into a plain
    // failure instead of a crash.
    const auto* grant = std::get_if<ServerMessage::RelayGrant>(&m->kind);
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->session_id, "a\"b\\c\xc3\xa9\xc3\xa9");
    // The largest u64 is kept to the last digit.
    EXPECT_EQ(grant->expires_at_unix_ms, 18446744073709551615ull);

    auto signal = decode_server_message(R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":null})");
    ASSERT_TRUE(signal.has_value()) << signal.error();
    const auto* ps = std::get_if<ServerMessage::PeerSignal>(&signal->kind);
    ASSERT_NE(ps, nullptr);
    // A payload of JSON null counts as present and decodes; only a missing payload is refused.
    EXPECT_TRUE(ps->payload.is_null());
}

TEST(SignalingDecode, KeysInAnyOrder) {
    const ServerMessage expected{ServerMessage::ConnectionDenied{"r", DenyReason::Busy}};
    for (const char* input : {
             R"({"v":1,"type":"connection_denied","request_id":"r","reason":"busy"})",
             R"({"reason":"busy","request_id":"r","type":"connection_denied","v":1})",
             R"({"request_id":"r","v":1,"reason":"busy","type":"connection_denied"})",
         }) {
        SCOPED_TRACE(input);
        auto m = decode_server_message(input);
        // Each order must give a message equal by value to the one built in code, so key order
        // does not matter, for "v" and "type" as much as for the message's own fields.
        ASSERT_TRUE(m.has_value()) << m.error();
        EXPECT_EQ(*m, expected);
    }
}

TEST(SignalingDecode, Tag) {
    // pd8 names the kind by index 8 instead of by name.
    const std::string pd8 = R"({"v":1,"type":8,"session_id":"s"})";
    // A repeated "type" is reported when the second key is seen, before its value is read, but an
    // invalid first value is reported before the repeat is reached. Numbers count as indexes only
    // when they are non-negative integers, and strings only as exact lower-case names. Every other
    // JSON type is refused as not a variant identifier.
    run({
        good("tag as the kind's number", pd8, R"(PeerDisconnected { session_id: "s" })"),
        good("tag number 0", R"({"v":1,"type":0,"challenge_id":"c","nonce":""})", R"(AuthChallenge { challenge_id: "c", nonce: "" })"),
        good("tag after the fields", R"({"session_id":"s","v":1,"type":"peer_disconnected"})", R"(PeerDisconnected { session_id: "s" })"),
        bad("no tag", R"({"v":1})", "missing field `type`"),
        bad("no tag among fields", R"({"v":1,"session_id":"s"})", "missing field `type`"),
        bad("tag twice, same kind", R"({"v":1,"type":"peer_disconnected","type":"peer_disconnected","session_id":"s"})",
            "duplicate field `type`"),
        bad("tag twice, second not even valid", R"({"v":1,"type":"registered","type":null})", "duplicate field `type`"),
        bad("first tag invalid before the repeat", R"({"v":1,"type":"nope","type":"registered"})",
            std::string("unknown variant `nope`, expected ") + TAG_LIST),
        bad("tag number out of range", R"({"v":1,"type":12,"session_id":"s"})",
            "invalid value: integer `12`, expected variant index 0 <= i < 12"),
        bad("tag number far out of range", R"({"v":1,"type":18446744073709551615})",
            "invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 12"),
        bad("tag number as a string", R"({"v":1,"type":"8","session_id":"s"})",
            std::string("unknown variant `8`, expected ") + TAG_LIST),
        bad("tag with a capital", R"({"v":1,"type":"Registered","display_id":"","device_id":""})",
            std::string("unknown variant `Registered`, expected ") + TAG_LIST),
        bad("tag key with a capital", R"({"v":1,"Type":"registered","display_id":"","device_id":""})", "missing field `type`"),
        bad("tag true", R"({"v":1,"type":true})", "invalid type: boolean `true`, expected variant identifier"),
        bad("tag null", R"({"v":1,"type":null})", "invalid type: null, expected variant identifier"),
        bad("tag negative", R"({"v":1,"type":-1})", "invalid type: integer `-1`, expected variant identifier"),
        bad("tag with a fraction", R"({"v":1,"type":8.0,"session_id":"s"})",
            "invalid type: floating point `8.0`, expected variant identifier"),
        bad("tag array", R"({"v":1,"type":["registered"]})", "invalid type: sequence, expected variant identifier"),
        bad("tag object", R"({"v":1,"type":{"registered":null}})", "invalid type: map, expected variant identifier"),
    });
}

TEST(SignalingDecode, KeysOfAKind) {
    // Keys no kind has are skipped whatever their value and however often they repeat, and keys of
    // other kinds count as unknown. A known key twice is an error. Between a repeat and a bad
    // value, whichever comes first in the text is reported, and missing keys are reported in the
    // kind's field order, not the input's.
    run({
        good("unknown key ignored", R"({"v":1,"type":"peer_disconnected","session_id":"s","reason":"bye"})",
             R"(PeerDisconnected { session_id: "s" })"),
        good("unknown key repeated, any values",
             R"({"v":1,"type":"incoming_connection_request","expires_at_unix_ms":-1,"request_id":"r","from_display_id":"a",)"
             R"("from_device_id":"b","from_public_key":"c","capabilities":[],"created_at_unix_ms":0,"expires_at_unix_ms":{"x":[null]}})",
             R"(IncomingConnectionRequest { request_id: "r", from_display_id: "a", from_device_id: "b", from_public_key: "c", )"
             R"(from_label: None, capabilities: [], created_at_unix_ms: 0 })"),
        good("a key of another kind is unknown here", R"({"v":1,"type":"peer_disconnected","session_id":"s","nonce":5})",
             R"(PeerDisconnected { session_id: "s" })"),
        bad("known key twice", R"({"v":1,"type":"relay_grant","session_id":"a","relay_endpoint":"e","token":"t","session_id":"b","expires_at_unix_ms":1})",
            "duplicate field `session_id`"),
        bad("repeat found before a later bad value",
            R"({"v":1,"type":"peer_disconnected","session_id":"a","session_id":5})", "duplicate field `session_id`"),
        bad("bad value found before a later repeat",
            R"({"v":1,"type":"peer_disconnected","session_id":5,"session_id":"a"})", "invalid type: integer `5`, expected a string"),
        bad("first missing key in field order", R"({"v":1,"type":"relay_grant","expires_at_unix_ms":1,"token":"t"})",
            "missing field `session_id`"),
        bad("missing key after present ones", R"({"v":1,"type":"relay_grant","session_id":"s","relay_endpoint":"e","token":"t"})",
            "missing field `expires_at_unix_ms`"),
        bad("text of the wrong type", R"({"v":1,"type":"registered","display_id":null,"device_id":""})",
            "invalid type: null, expected a string"),
        bad("boolean of the wrong type",
            R"({"v":1,"type":"device_resolved","correlation_id":"","display_id":"","device_id":"","public_key":"","online":1})",
            "invalid type: integer `1`, expected a boolean"),
        bad("boolean as a string",
            R"({"v":1,"type":"device_resolved","correlation_id":"","display_id":"","device_id":"","public_key":"","online":"true"})",
            "invalid type: string \"true\", expected a boolean"),
    });
    // A key the message does not have is still read as strictly as every value of a message.
    const std::pair<std::string, std::string> strict_unknown[] = {
        {R"({"v":1,"type":"peer_disconnected","session_id":"s","x":1e400})",
         "json error: number out of range at line 1 column 60"},
        {R"({"v":1,"type":"peer_disconnected","x":{"a":["\udc00x"]},"session_id":"s"})",
         "json error: lone leading surrogate in hex escape at line 1 column 51"},
    };
    // The column marks where each fault was found. The number 1e400 ends at column 60, its last
    // digit, and the bad escape ends at column 51, inside the unknown value, before session_id is
    // even read.
    for (const auto& [input, error] : strict_unknown) {
        auto result = decode_server_message(input);
        ASSERT_FALSE(result.has_value()) << input;
        EXPECT_EQ(result.error(), error) << input;
    }
}

TEST(SignalingDecode, CapabilitiesAndLabel) {
    // icr_head holds a request's four required text fields and is left open, so each row appends
    // the fields under test and the closing brace.
    const std::string icr_head =
        R"({"v":1,"type":"incoming_connection_request","request_id":"r","from_display_id":"a","from_device_id":"b","from_public_key":"c")";
    const std::string icr_shown_head =
        R"(IncomingConnectionRequest { request_id: "r", from_display_id: "a", from_device_id: "b", from_public_key: "c", )";
    // capabilities is optional in connection_accepted and session_established, where a missing
    // list shows as [], but required in incoming_connection_request; null is refused rather than
    // read as absent. The label works the other way: missing and null both give None, and any
    // string gives Some, the empty one included.
    run({
        good("accepted without capabilities",
             R"({"v":1,"type":"connection_accepted","request_id":"r","session_id":"s","peer_display_id":"x","peer_device_id":"d","peer_public_key":"k"})",
             R"(ConnectionAccepted { request_id: "r", session_id: "s", peer_display_id: "x", peer_device_id: "d", peer_public_key: "k", capabilities: [] })"),
        good("established without capabilities",
             R"({"v":1,"type":"session_established","session_id":"s","peer_display_id":"x","peer_device_id":"d","peer_public_key":"k","role":"caller"})",
             R"(SessionEstablished { session_id: "s", peer_display_id: "x", peer_device_id: "d", peer_public_key: "k", role: Caller, capabilities: [] })"),
        bad("established with null capabilities",
            R"({"v":1,"type":"session_established","session_id":"s","peer_display_id":"x","peer_device_id":"d","peer_public_key":"k","role":"caller","capabilities":null})",
            "invalid type: null, expected a sequence"),
        bad("request without capabilities", icr_head + R"(,"created_at_unix_ms":0})", "missing field `capabilities`"),
        bad("request with null capabilities", icr_head + R"(,"capabilities":null,"created_at_unix_ms":0})",
            "invalid type: null, expected a sequence"),
        bad("capabilities with a number", icr_head + R"(,"capabilities":["a",1],"created_at_unix_ms":0})",
            "invalid type: integer `1`, expected a string"),
        bad("capabilities as a string", icr_head + R"(,"capabilities":"a","created_at_unix_ms":0})",
            "invalid type: string \"a\", expected a sequence"),
        good("label missing", icr_head + R"(,"capabilities":[],"created_at_unix_ms":0})",
             icr_shown_head + "from_label: None, capabilities: [], created_at_unix_ms: 0 }"),
        good("label null", icr_head + R"(,"from_label":null,"capabilities":[],"created_at_unix_ms":0})",
             icr_shown_head + "from_label: None, capabilities: [], created_at_unix_ms: 0 }"),
        good("label empty", icr_head + R"(,"from_label":"","capabilities":[],"created_at_unix_ms":0})",
             icr_shown_head + "from_label: Some(\"\"), capabilities: [], created_at_unix_ms: 0 }"),
        bad("label a number", icr_head + R"(,"from_label":5,"capabilities":[],"created_at_unix_ms":0})",
            "invalid type: integer `5`, expected a string"),
    });
}

TEST(SignalingDecode, UnsignedNumbers) {
    // The request varies only in the raw JSON text of created_at_unix_ms.
    auto icr = [](const std::string& created) {
        return R"({"v":1,"type":"incoming_connection_request","request_id":"r","from_display_id":"a","from_device_id":"b",)"
               R"("from_public_key":"c","capabilities":[],"created_at_unix_ms":)" +
               created + "}";
    };
    const std::string shown_head =
        R"(IncomingConnectionRequest { request_id: "r", from_display_id: "a", from_device_id: "b", from_public_key: "c", )"
        R"(from_label: None, capabilities: [], created_at_unix_ms: )";
    // Only plain non-negative integer literals up to the u64 maximum pass. One more no longer fits
    // and is read as the double 1.8446744073709552e19. A fraction, an exponent or -0 also yields
    // floating point, 1e3 showing as 1000.0, which is a type error, while -1 stays an integer
    // refused by value.
    run({
        good("largest", icr("18446744073709551615"), shown_head + "18446744073709551615 }"),
        good("zero", icr("0"), shown_head + "0 }"),
        bad("one more than the largest", icr("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64"),
        bad("with a fraction", icr("1.0"), "invalid type: floating point `1.0`, expected u64"),
        bad("with an exponent", icr("1e3"), "invalid type: floating point `1000.0`, expected u64"),
        bad("negative", icr("-1"), "invalid value: integer `-1`, expected u64"),
        bad("minus zero", icr("-0"), "invalid type: floating point `-0.0`, expected u64"),
        bad("as a string", icr("\"5\""), "invalid type: string \"5\", expected u64"),
        bad("null", icr("null"), "invalid type: null, expected u64"),
    });
}

TEST(SignalingDecode, Payload) {
    // The payload is required but may be null. Inside it, a repeated key keeps its last value, and
    // numbers keep their class: integers stay exact from the i64 minimum up to the u64 maximum,
    // while -0 and 1e2 become floating point and print as -0.0 and 100.0.
    run({
        good("null payload is present", R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":null})",
             R"(PeerSignal { session_id: "s", from_device_id: "d", payload: null })"),
        bad("payload missing", R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d"})", "missing field `payload`"),
        good("repeated key inside the payload keeps the last",
             R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":{"k":1,"k":2}})",
             R"(PeerSignal { session_id: "s", from_device_id: "d", payload: {"k":2} })"),
        good("numbers keep their classes",
             R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"d","payload":[18446744073709551615,-9223372036854775808,-0,1e2]})",
             R"(PeerSignal { session_id: "s", from_device_id: "d", payload: [18446744073709551615,-9223372036854775808,-0.0,100.0] })"),
    });
}

TEST(SignalingDecode, Enumerations) {
    // Wraps a raw JSON text as the reason of a connection_denied.
    auto denied = [](const std::string& reason) {
        return R"({"v":1,"type":"connection_denied","request_id":"r","reason":)" + reason + "}";
    };
    const std::string busy = R"(ConnectionDenied { request_id: "r", reason: Busy })";
    // An enumeration is its lower-case wire string, or an object with exactly one key naming it
    // whose value is null or an empty object. The key is checked before its value, so {"nope":5}
    // reports the unknown name. Every other JSON type is refused. An unknown protocol_error code
    // fails the whole message, its text included.
    run({
        good("wire string", denied(R"("busy")"), busy),
        good("single key with null", denied(R"({"busy":null})"), busy),
        good("single key with an empty object", denied(R"({"busy":{}})"), busy),
        good("every deny reason", denied(R"("declined")"), R"(ConnectionDenied { request_id: "r", reason: Declined })"),
        good("cancelled", denied(R"("cancelled")"), R"(ConnectionDenied { request_id: "r", reason: Cancelled })"),
        bad("single key with a value", denied(R"({"busy":1})"), "invalid type: integer `1`, expected unit"),
        bad("single key with an array", denied(R"({"busy":[]})"), "invalid type: sequence, expected unit"),
        bad("single key with a full object", denied(R"({"busy":{"a":1}})"), "invalid type: map, expected unit"),
        bad("empty object", denied("{}"), "invalid value: map, expected map with a single key"),
        bad("two keys", denied(R"({"busy":null,"declined":null})"), "invalid value: map, expected map with a single key"),
        bad("two keys, both unknown", denied(R"({"x":null,"y":null})"), "invalid value: map, expected map with a single key"),
        bad("a number is no position", denied("2"), "invalid type: integer `2`, expected string or map"),
        bad("null", denied("null"), "invalid type: null, expected string or map"),
        bad("boolean", denied("false"), "invalid type: boolean `false`, expected string or map"),
        bad("array", denied(R"(["busy"])"), "invalid type: sequence, expected string or map"),
        bad("capitals", denied(R"("BUSY")"),
            "unknown variant `BUSY`, expected one of `declined`, `timed_out`, `busy`, `cancelled`"),
        bad("unknown single key", denied(R"({"Busy":null})"),
            "unknown variant `Busy`, expected one of `declined`, `timed_out`, `busy`, `cancelled`"),
        bad("unknown key before its value is looked at", denied(R"({"nope":5})"),
            "unknown variant `nope`, expected one of `declined`, `timed_out`, `busy`, `cancelled`"),
        bad("role", R"({"v":1,"type":"session_established","session_id":"s","peer_display_id":"x","peer_device_id":"d","peer_public_key":"k","role":"host"})",
            "unknown variant `host`, expected `caller` or `callee`"),
        good("role in the map form",
             R"({"v":1,"type":"session_established","session_id":"s","peer_display_id":"x","peer_device_id":"d","peer_public_key":"k","role":{"callee":null}})",
             R"(SessionEstablished { session_id: "s", peer_display_id: "x", peer_device_id: "d", peer_public_key: "k", role: Callee, capabilities: [] })"),
        bad("unavailable reason",
            R"({"v":1,"type":"device_unavailable","correlation_id":"k","display_id":"x","reason":"gone"})",
            "unknown variant `gone`, expected one of `invalid_id`, `not_found`, `offline`"),
        bad("error code not in the list: the message is lost",
            R"({"v":1,"type":"protocol_error","code":"teapot","message":"rate limited"})",
            "unknown variant `teapot`, expected one of `unauthorized`, `invalid_message`, `rate_limited`, `conflict`, "
            "`internal`, `unsupported_version`"),
        good("every error code", R"({"v":1,"type":"protocol_error","code":{"unsupported_version":{}},"message":""})",
             R"(ProtocolError { code: UnsupportedVersion, message: "" })"),
    });
}

TEST(SignalingDecode, PositionCountsLinesUpToTheClosingBrace) {
    EXPECT_EQ(decode_server_message("{\n  \"v\": 1,\n  \"type\": \"peer_disconnected\"\n}").error(),
              "json error: missing field `session_id` at line 4 column 1");
    EXPECT_EQ(decode_server_message("{\"v\":1,\n\"type\":\"peer_disconnected\"}  \n").error(),
              "json error: missing field `session_id` at line 2 column 27");
    // The 49-byte example: the whole line, closing brace included.
    const std::string challenge = R"({"v":1,"type":"auth_challenge","challenge_id":""})";
    // The size is asserted so that an edit to the literal cannot silently move the expected
    // column.
    ASSERT_EQ(challenge.size(), 49u);
    EXPECT_EQ(decode_server_message(challenge).error(), "json error: missing field `nonce` at line 1 column 49");
}

// ---- Writer --------------------------------------------------------------------------------------

TEST(SignalingWrite, EachKindByteForByte) {
    struct Case {
        ClientMessage message;
        std::string expected;
    };
    // Fields follow v and type in a fixed order. An absent label is written as null, but absent
    // granted_capabilities are left out entirely, while an empty list is written as []. The
    // payload is compact JSON with object keys sorted by byte at every level, so "B" comes before
    // "a".
    const std::vector<Case> cases = {
        {{ClientMessage::Disconnect{""}}, R"({"v":1,"type":"disconnect","session_id":""})"},
        {{ClientMessage::Register{"", "", "", std::nullopt}},
         R"({"v":1,"type":"register","display_id":"","device_id":"","public_key":"","label":null})"},
        {{ClientMessage::Register{"123", "dev", "PK+/=", "Office"}},
         R"({"v":1,"type":"register","display_id":"123","device_id":"dev","public_key":"PK+/=","label":"Office"})"},
        {{ClientMessage::AuthResponse{"c1", "sig=="}}, R"({"v":1,"type":"auth_response","challenge_id":"c1","signature":"sig=="})"},
        {{ClientMessage::Heartbeat{}}, R"({"v":1,"type":"heartbeat"})"},
        {{ClientMessage::LookupDevice{"123", "k"}}, R"({"v":1,"type":"lookup_device","display_id":"123","correlation_id":"k"})"},
        {{ClientMessage::ConnectionRequest{"r", "t", {}}},
         R"({"v":1,"type":"connection_request","request_id":"r","target_display_id":"t","capabilities":[]})"},
        {{ClientMessage::ConnectionRequest{"r", "t", {"session.connect", "screen.view"}}},
         R"({"v":1,"type":"connection_request","request_id":"r","target_display_id":"t","capabilities":["session.connect","screen.view"]})"},
        {{ClientMessage::ConnectionResponse{"", false, std::nullopt}},
         R"({"v":1,"type":"connection_response","request_id":"","accept":false})"},
        {{ClientMessage::ConnectionResponse{"r", true, std::vector<std::string>{}}},
         R"({"v":1,"type":"connection_response","request_id":"r","accept":true,"granted_capabilities":[]})"},
        {{ClientMessage::ConnectionResponse{"r", true, std::vector<std::string>{"screen.view", "clipboard.read"}}},
         R"({"v":1,"type":"connection_response","request_id":"r","accept":true,"granted_capabilities":["screen.view","clipboard.read"]})"},
        {{ClientMessage::PeerSignal{"s", nlohmann::json::parse(R"({"sdp":{"z":1,"a":[true,null]},"B":"x","a":-1.5})")}},
         R"({"v":1,"type":"peer_signal","session_id":"s","payload":{"B":"x","a":-1.5,"sdp":{"a":[true,null],"z":1}}})"},
        {{ClientMessage::PeerSignal{"s", nullptr}}, R"({"v":1,"type":"peer_signal","session_id":"s","payload":null})"},
        // Only what JSON requires is escaped: controls, the quote and the backslash; "/" and
        // non-ASCII text stay as they are.
        {{ClientMessage::Disconnect{"a/b \"q\" \\ \x01\x1f\b\t\n\f\r \xc3\xa9"}},
         "{\"v\":1,\"type\":\"disconnect\",\"session_id\":\"a/b \\\"q\\\" \\\\ \\u0001\\u001f\\b\\t\\n\\f\\r \xc3\xa9\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Each case must encode without error and match its expected text byte for byte.
        auto text = encode_client_message(c.message);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, c.expected);
    }
    // The smallest encodings: a Disconnect with an empty id is 43 bytes, and a Heartbeat, which
    // has no fields, is 26.
    EXPECT_EQ(encode_client_message({ClientMessage::Disconnect{""}})->size(), 43u);
    EXPECT_EQ(encode_client_message({ClientMessage::Heartbeat{}})->size(), 26u);
}

TEST(SignalingWrite, TagsAndKindsLineUp) {
    // Every message is default-built, so only the kind it holds decides the expected tag.
    const std::vector<std::pair<ClientMessage, std::string_view>> cases = {
        {{ClientMessage::Register{}}, "register"},
        {{ClientMessage::AuthResponse{}}, "auth_response"},
        {{ClientMessage::Heartbeat{}}, "heartbeat"},
        {{ClientMessage::LookupDevice{}}, "lookup_device"},
        {{ClientMessage::ConnectionRequest{}}, "connection_request"},
        {{ClientMessage::ConnectionResponse{}}, "connection_response"},
        {{ClientMessage::Disconnect{}}, "disconnect"},
        {{ClientMessage::PeerSignal{}}, "peer_signal"},
    };
    for (const auto& [message, tag] : cases) EXPECT_EQ(client_message_tag(message), tag);
}

// ---- Text forms ----------------------------------------------------------------------------------

TEST(SignalingTextForms, Enumerations) {
    struct Row {
        // Each row pairs one enumerator's wire string, lower case with underscores as decoded,
        // with its text form, the CamelCase name fmt_server_message prints.
        std::string_view wire, text, expected_wire, expected_text;
    };
    const std::vector<Row> rows = {
        {wire_string(SignalingErrorCode::Unauthorized), fmt_signaling_error_code(SignalingErrorCode::Unauthorized), "unauthorized", "Unauthorized"},
        {wire_string(SignalingErrorCode::InvalidMessage), fmt_signaling_error_code(SignalingErrorCode::InvalidMessage), "invalid_message", "InvalidMessage"},
        {wire_string(SignalingErrorCode::RateLimited), fmt_signaling_error_code(SignalingErrorCode::RateLimited), "rate_limited", "RateLimited"},
        {wire_string(SignalingErrorCode::Conflict), fmt_signaling_error_code(SignalingErrorCode::Conflict), "conflict", "Conflict"},
        {wire_string(SignalingErrorCode::Internal), fmt_signaling_error_code(SignalingErrorCode::Internal), "internal", "Internal"},
        {wire_string(SignalingErrorCode::UnsupportedVersion), fmt_signaling_error_code(SignalingErrorCode::UnsupportedVersion), "unsupported_version", "UnsupportedVersion"},
        {wire_string(DenyReason::Declined), fmt_deny_reason(DenyReason::Declined), "declined", "Declined"},
        {wire_string(DenyReason::TimedOut), fmt_deny_reason(DenyReason::TimedOut), "timed_out", "TimedOut"},
        {wire_string(DenyReason::Busy), fmt_deny_reason(DenyReason::Busy), "busy", "Busy"},
        {wire_string(DenyReason::Cancelled), fmt_deny_reason(DenyReason::Cancelled), "cancelled", "Cancelled"},
        {wire_string(UnavailableReason::InvalidId), fmt_unavailable_reason(UnavailableReason::InvalidId), "invalid_id", "InvalidId"},
        {wire_string(UnavailableReason::NotFound), fmt_unavailable_reason(UnavailableReason::NotFound), "not_found", "NotFound"},
        {wire_string(UnavailableReason::Offline), fmt_unavailable_reason(UnavailableReason::Offline), "offline", "Offline"},
        {wire_string(SessionRole::Caller), fmt_session_role(SessionRole::Caller), "caller", "Caller"},
        {wire_string(SessionRole::Callee), fmt_session_role(SessionRole::Callee), "callee", "Callee"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.wire, r.expected_wire);
        EXPECT_EQ(r.text, r.expected_text);
    }
}

TEST(SignalingTextForms, ServerMessageTexts) {
    // An empty field prints as two quotes with nothing between them.
    EXPECT_EQ(fmt_server_message({ServerMessage::PeerDisconnected{""}}), R"(PeerDisconnected { session_id: "" })");
    // Quotes, backslashes and control characters are escaped so that the form stays one line.
    EXPECT_EQ(fmt_server_message({ServerMessage::AuthChallenge{"a\"b\\c", std::string("\n\r\t\0\x1b\x7f/\xc3\xa9", 9)}}),
              "AuthChallenge { challenge_id: \"a\\\"b\\\\c\", nonce: \"\\n\\r\\t\\0\\u{1b}\\u{7f}/\xc3\xa9\" }");
    // The role prints by its name, and an empty capability list as [].
    EXPECT_EQ(fmt_server_message({ServerMessage::SessionEstablished{"s", "x", "d", "k", SessionRole::Caller, {}}}),
              R"(SessionEstablished { session_id: "s", peer_display_id: "x", peer_device_id: "d", peer_public_key: "k", role: Caller, capabilities: [] })");
    EXPECT_EQ(fmt_server_message({ServerMessage::DeviceResolved{"k", "x", "d", "p", false}}),
              R"(DeviceResolved { correlation_id: "k", display_id: "x", device_id: "d", public_key: "p", online: false })");
    // Text inside the optional label and inside each capability is escaped the same way as plain
    // fields.
    EXPECT_EQ(fmt_server_message({ServerMessage::IncomingConnectionRequest{"r", "a", "b", "c", "L\"", {"x", "y\\"}, 7}}),
              R"(IncomingConnectionRequest { request_id: "r", from_display_id: "a", from_device_id: "b", from_public_key: "c", )"
              R"(from_label: Some("L\""), capabilities: ["x", "y\\"], created_at_unix_ms: 7 })");
    EXPECT_EQ(fmt_server_message({ServerMessage::DeviceUnavailable{"k", "x", UnavailableReason::Offline}}),
              R"(DeviceUnavailable { correlation_id: "k", display_id: "x", reason: Offline })");
    EXPECT_EQ(fmt_server_message({ServerMessage::ConnectionDenied{"r", DenyReason::Cancelled}}),
              R"(ConnectionDenied { request_id: "r", reason: Cancelled })");
    EXPECT_EQ(fmt_server_message({ServerMessage::ProtocolError{SignalingErrorCode::Conflict, "busy"}}),
              R"(ProtocolError { code: Conflict, message: "busy" })");
}

TEST(SignalingTextForms, QuotedTexts) {
    // Every control is escaped, C0, DEL and C1 alike, so a server's text cannot break the line or
    // steer a terminal; all other text, non-ASCII included, is shown as it came.
    struct Case {
        const char* name;
        std::string text;
        std::string shown;  // between the quotes
    };
    const std::vector<Case> cases = {
        {"plain", "abc", "abc"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"named escapes", std::string("\n\r\t\0", 4), "\\n\\r\\t\\0"},
        {"other C0 controls", "\x01\x1b\x1f", "\\u{1}\\u{1b}\\u{1f}"},
        {"DEL", "\x7f", "\\u{7f}"},
        {"U+0085 next line", "a\xc2\x85" "b", "a\\u{85}b"},
        {"U+0080 first C1", "\xc2\x80", "\\u{80}"},
        {"U+009F last C1", "\xc2\x9f", "\\u{9f}"},
        {"C1 controls back to back", "\xc2\x9b\xc2\x9c", "\\u{9b}\\u{9c}"},
        {"U+00A0 is not a control", "\xc2\xa0", "\xc2\xa0"},
        {"other non-ASCII", "\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x98\x80", "\xc3\xa9 \xe6\x9d\xb1 \xf0\x9f\x98\x80"},
        {"lone 0xC2 at the end", "a\xc2", "a\xc2"},
        {"0xC2 before ASCII", "\xc2" "A", "\xc2" "A"},
        {"0xC2 before a C1 control", "\xc2\xc2\x85", "\xc2\\u{85}"},
        {"0xC2 before a quote", "\xc2\"", "\xc2\\\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each text is printed as a session_id, so only the part between the quotes varies from
        // case to case.
        EXPECT_EQ(fmt_server_message({ServerMessage::PeerDisconnected{c.text}}),
                  "PeerDisconnected { session_id: \"" + c.shown + "\" }");
    }

    // The same text as the decoder hands it over, from a JSON escape and from raw UTF-8.
    run({
        good("C1 control from the wire", "{\"v\":1,\"type\":\"peer_disconnected\",\"session_id\":\"\\u0085\xc2\x9f\xc2\xa0\"}",
             "PeerDisconnected { session_id: \"\\u{85}\\u{9f}\xc2\xa0\" }"),
    });
}
