// The pipe's JSON: reading requests (both stages, every error text and position) and writing
// responses byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "common/json/value.hpp"
#include "service/ipc/messages.hpp"

using namespace orvik;
using namespace orvik::service::ipc;

namespace {

// The tag list exactly as it appears in every unknown-variant error; its order is the order the
// reader reports, so adding a request kind changes each row that uses it.
const std::string ALL_TAGS =
    "expected one of `hello`, `get_status`, `set_unattended`, `list_trusted`, `add_trusted`, `remove_trusted`, "
    "`spawn_session_helper`, `request_sas`, `post_outbound_signal`, `poll_inbound_signals`, `take_relay_grant`";

// Returns the error text, or on success "<read tag>" naming the kind read, so a body that wrongly
// succeeds still shows what it became.
std::string read_error(std::string_view body) {
    auto r = deserialize_ipc_request(body);
    if (r) return "<read " + std::string(request_tag(*r)) + ">";
    return r.error();
}

// A failed read is recorded without stopping the test and yields a default IpcRequest, so the
// caller's comparison still runs.
IpcRequest read_ok(std::string_view body) {
    auto r = deserialize_ipc_request(body);
    EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error());
    return r ? std::move(*r) : IpcRequest{};
}

// The fixed prefix before the payload is 104 characters, so payload index i sits at column 105 +
// i; e.g. in "[1,]" the closing bracket after the comma is at column 108, the column the
// trailing-comma row expects.
std::string post_with_payload(const std::string& payload) {
    return R"({"type":"post_outbound_signal","request_id":"r","session_id":"s","client_kind":"session_host","payload":)" +
           payload + "}";
}

// Puts a device value, given as raw JSON text, into an otherwise complete add_trusted request.
std::string add_with_device(const std::string& device) {
    return R"({"type":"add_trusted","request_id":"r","device":)" + device + "}";
}

// Its values match, field for field, the positional device array in the reading test, so both
// forms must give the same TrustedDeviceInfo.
const std::string DEVICE_OBJECT =
    R"({"public_key_b64":"K","device_id":"D","display_id":"123","label":"L","screen_view":true,)"
    R"("screen_control":false,"clipboard":true,"file_send":true,"file_receive":false,"created_unix":42})";

}  // namespace

// Every request may come as an object with a "type" key or as an array with the tag first. In
// array form the length counted is the elements after the tag: ["get_status","a","b"] gives 2
// against 1. Numbers with a fraction, -0 or beyond the u64 range read as floating point and fail
// as type errors, whereas 65536 and -1 are integers and fail as out-of-range values. Short device
// arrays of 7, 8 or 9 elements all report length 9, while 3 elements report 3.
TEST(IpcRequestReader, ErrorTextsAndPositions) {
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        // First stage: positioned.
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum IpcRequest at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum IpcRequest at line 1 column 4"},
        {"17", "invalid type: integer `17`, expected internally tagged enum IpcRequest at line 1 column 2"},
        {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum IpcRequest at line 1 column 7"},
        {R"({"request_id":"x"})", "missing field `type` at line 1 column 18"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"ping"})", "unknown variant `ping`, " + ALL_TAGS + " at line 1 column 14"},
        {R"({"type":"Hello"})", "unknown variant `Hello`, " + ALL_TAGS + " at line 1 column 15"},
        {R"(["ping","r"])", "unknown variant `ping`, " + ALL_TAGS + " at line 1 column 7"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
        {"{\"type\":\"get_status\",\n\"type\":1}", "duplicate field `type` at line 2 column 6"},
        // The tag is checked as soon as it is read, before the rest of the object.
        {R"({"type":"nope","request_id":})", "unknown variant `nope`, " + ALL_TAGS + " at line 1 column 14"},
        {R"({"type":"get_status","request_id":"r"}x)", "trailing characters at line 1 column 39"},
        {R"({"type":"get_status","request_id":"r"} 1)", "trailing characters at line 1 column 40"},
        {R"({"type":"get_status","request_id":"r")", "EOF while parsing an object at line 1 column 37"},
        // A key the request does not have is still read as strictly as every value of a request.
        {R"({"type":"get_status","request_id":"r","x":1e400})", "number out of range at line 1 column 47"},
        {R"({"type":"get_status","request_id":"r","x":"\ud800"})", "unexpected end of hex escape at line 1 column 50"},
        {R"({"type":"get_status","x":{"a":["\udc00x"]},"request_id":"r"})",
         "lone leading surrogate in hex escape at line 1 column 38"},
        // Second stage: no position.
        {R"({"type":"get_status"})", "missing field `request_id`"},
        {R"({"type":"get_status","request_id":"a","request_id":"b"})", "duplicate field `request_id`"},
        {R"({"type":"get_status","request_id":7})", "invalid type: integer `7`, expected a string"},
        {R"(["get_status"])", "invalid length 0, expected struct variant IpcRequest::GetStatus with 1 element"},
        {R"(["get_status","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["post_outbound_signal","r","s"])",
         "invalid length 2, expected struct variant IpcRequest::PostOutboundSignal with 4 elements"},
        {R"(["hello",1])", "invalid length 1, expected struct IpcHello with 2 elements"},
        {R"(["hello",1,"session_host",3])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["set_unattended","r",true,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"set_unattended","request_id":"r","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"set_unattended","request_id":"r","enabled":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"hello","version":65536,"client_kind":"session_host"})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"type":"hello","version":-1,"client_kind":"session_host"})", "invalid value: integer `-1`, expected u16"},
        {R"({"type":"hello","version":1.0,"client_kind":"session_host"})",
         "invalid type: floating point `1.0`, expected u16"},
        {R"({"type":"hello","version":-0,"client_kind":"session_host"})",
         "invalid type: floating point `-0.0`, expected u16"},
        {R"({"type":"hello","version":18446744073709551616,"client_kind":"session_host"})",
         "invalid type: floating point `1.8446744073709552e19`, expected u16"},
        {R"({"type":"hello","client_kind":"session_host"})", "missing field `version`"},
        // Fields are checked in field order: the first missing one is named.
        {R"({"type":"post_outbound_signal","client_kind":"session_host"})", "missing field `request_id`"},
        {R"({"type":"post_outbound_signal","request_id":"r","session_id":"s","client_kind":"session_host"})",
         "missing field `payload`"},
        // A schema error wins over trailing bytes.
        {R"({"type":"get_status"}x)", "missing field `request_id`"},
        // client_kind.
        {R"({"type":"hello","version":1,"client_kind":"admin"})",
         "unknown variant `admin`, expected `interactive_app` or `session_host`"},
        {R"({"type":"hello","version":1,"client_kind":"Session_Host"})",
         "unknown variant `Session_Host`, expected `interactive_app` or `session_host`"},
        {R"({"type":"hello","version":1,"client_kind":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"hello","version":1,"client_kind":{"session_host":null,"interactive_app":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"hello","version":1,"client_kind":{"admin":null}})",
         "unknown variant `admin`, expected `interactive_app` or `session_host`"},
        {R"({"type":"hello","version":1,"client_kind":{"session_host":true}})",
         "invalid type: boolean `true`, expected unit"},
        {R"({"type":"hello","version":1,"client_kind":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"type":"hello","version":1,"client_kind":null})", "invalid type: null, expected string or map"},
        // device.
        {add_with_device("null"), "invalid type: null, expected struct TrustedDeviceInfo"},
        {add_with_device(R"("K")"), "invalid type: string \"K\", expected struct TrustedDeviceInfo"},
        {add_with_device(R"({"public_key_b64":"K","device_id":"D","display_id":"1","screen_view":true,)"
                         R"("screen_control":true,"clipboard":true,"created_unix":-5})"),
         "invalid value: integer `-5`, expected u64"},
        {add_with_device(R"({"public_key_b64":"K","device_id":"D","display_id":"1","screen_view":true,)"
                         R"("screen_control":true,"clipboard":true,"created_unix":1.5})"),
         "invalid type: floating point `1.5`, expected u64"},
        {add_with_device(R"({"public_key_b64":"K","device_id":"D","display_id":"1","screen_view":true,)"
                         R"("screen_control":true,"clipboard":true,"file_send":null,"created_unix":1})"),
         "invalid type: null, expected a boolean"},
        {add_with_device(R"({"public_key_b64":"K","device_id":"D","display_id":"1","label":5,"screen_view":true,)"
                         R"("screen_control":true,"clipboard":true,"created_unix":1})"),
         "invalid type: integer `5`, expected a string"},
        {add_with_device(R"({"public_key_b64":"K","device_id":"D","display_id":"1","screen_view":true,)"
                         R"("screen_control":true,"clipboard":true})"),
         "missing field `created_unix`"},
        {add_with_device(R"({"public_key_b64":"K","public_key_b64":"K"})"), "duplicate field `public_key_b64`"},
        {add_with_device(R"(["K","D","1",null,true,true,true,true,true,1,"extra"])"),
         "invalid length 11, expected 10 elements in sequence"},
        {add_with_device(R"(["K","D","1",null,true,true,true])"),
         "invalid length 9, expected struct TrustedDeviceInfo with 10 elements"},
        {add_with_device(R"(["K","D","1",null,true,true,true,false])"),
         "invalid length 9, expected struct TrustedDeviceInfo with 10 elements"},
        {add_with_device(R"(["K","D","1",null,true,true,true,false,false])"),
         "invalid length 9, expected struct TrustedDeviceInfo with 10 elements"},
        {add_with_device(R"(["K","D","1"])"), "invalid length 3, expected struct TrustedDeviceInfo with 10 elements"},
        // Syntax inside a kept value is a first-stage error, with its position.
        {post_with_payload("[1,]"), "trailing comma at line 1 column 108"},
        {"{\"type\":\"get_status\",\"request_id\":\"\xff\"}", "invalid unicode code point at line 1 column 37"},
    };
    // The body is printed with a failing row so the row can be found.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.body), c.error) << c.body;
}

TEST(IpcRequestReader, NestingLimitCountsTheRequestAsTheFirstLevel) {
    // Makes depth opening brackets, then as many closing ones, e.g. depth 2 gives [[]].
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 1 (request) + 126 = 127 levels read.
    auto request = read_ok(post_with_payload(nested(126)));
    const auto& post = std::get<IpcRequest::PostOutboundSignal>(request.kind);
    // The kept payload is a JSON value and dumps back to exactly the text it was read from.
    EXPECT_EQ(json::dump_compact(post.payload), nested(126));

    const std::string body = post_with_payload(nested(127));
    // find returns index 104, the first bracket; adding 127 gives 231, the 1-based column of the
    // 127th bracket (index 230). That bracket opens the 128th level when the request object counts
    // as the first, one past the limit.
    const std::size_t bracket_128 = body.find('[') + 127;
    EXPECT_EQ(read_error(body), "recursion limit exceeded at line 1 column " + std::to_string(bracket_128));
}

TEST(IpcRequestReader, ReadsEveryKindInBothForms) {
    struct Case {
        std::string body;
        IpcRequest expected;
    };
    // Positional order: key, device id, display id, label, then screen_view, screen_control,
    // clipboard, file_send, file_receive, then created_unix, as the array rows below use it.
    const TrustedDeviceInfo device{"K", "D", "123", "L", true, false, true, true, false, 42};
    // Object keys may come in any order. client_kind is read from a string or from a one-key map
    // whose value is null or {}. created_unix takes the whole u64 range up to
    // 18446744073709551615. In the positional device form, null stands for no label.
    const Case cases[] = {
        {R"({"type":"hello","version":1,"client_kind":"interactive_app"})",
         {IpcHello{1, ClientKind::InteractiveApp}}},
        // A hello of another version reads (the dispatcher answers it); its request_id is dropped.
        {R"({"request_id":"x","client_kind":"session_host","type":"hello","version":2})",
         {IpcHello{2, ClientKind::SessionHost}}},
        {R"(["hello",65535,{"session_host":{}}])", {IpcHello{65535, ClientKind::SessionHost}}},
        {R"({"type":"get_status","request_id":""})", {IpcRequest::GetStatus{""}}},
        {R"(["get_status","r"])", {IpcRequest::GetStatus{"r"}}},
        {R"({"request_id":"r","type":"list_trusted"})", {IpcRequest::ListTrusted{"r"}}},
        {R"({"type":"set_unattended","enabled":true,"request_id":"r"})", {IpcRequest::SetUnattended{"r", true}}},
        {R"(["set_unattended","r",false])", {IpcRequest::SetUnattended{"r", false}}},
        {add_with_device(DEVICE_OBJECT), {IpcRequest::AddTrusted{"r", device}}},
        {R"(["add_trusted","r",["K","D","123","L",true,false,true,true,false,42]])",
         {IpcRequest::AddTrusted{"r", device}}},
        // Unknown keys are dropped at every level; absent label and flags read as none and false.
        {add_with_device(R"({"x":{"deep":[1]},"public_key_b64":"K","device_id":"D","display_id":"1",)"
                         R"("screen_view":true,"screen_control":true,"clipboard":false,"created_unix":18446744073709551615})"),
         {IpcRequest::AddTrusted{"r", {"K", "D", "1", std::nullopt, true, true, false, false, false,
                                       18446744073709551615ull}}}},
        {add_with_device(R"(["K","D","1",null,true,true,true,false,true,1])"),
         {IpcRequest::AddTrusted{"r", {"K", "D", "1", std::nullopt, true, true, true, false, true, 1}}}},
        {R"({"type":"remove_trusted","request_id":"r","public_key_b64":"K","unknown":null})",
         {IpcRequest::RemoveTrusted{"r", "K"}}},
        {R"(["spawn_session_helper","r"])", {IpcRequest::SpawnSessionHelper{"r"}}},
        {R"({"type":"request_sas","request_id":"r"})", {IpcRequest::RequestSas{"r"}}},
        {post_with_payload("null"), {IpcRequest::PostOutboundSignal{"r", "s", nullptr, ClientKind::SessionHost}}},
        {R"(["post_outbound_signal","r","s",{"b":1,"a":[true]},"interactive_app"])",
         {IpcRequest::PostOutboundSignal{"r", "s", nlohmann::json::parse(R"({"a":[true],"b":1})"),
                                         ClientKind::InteractiveApp}}},
        {R"({"type":"poll_inbound_signals","request_id":"r","session_id":"s","client_kind":{"session_host":null}})",
         {IpcRequest::PollInboundSignals{"r", "s", ClientKind::SessionHost}}},
        {R"(["take_relay_grant","r","s","session_host"])",
         {IpcRequest::TakeRelayGrant{"r", "s", ClientKind::SessionHost}}},
        // Escaped keys compare after unescaping; whitespace after the value is fine.
        {"{\"typ\\u0065\":\"get_status\",\"request_\\u0069d\":\"\\n\"} \r\n\t", {IpcRequest::GetStatus{"\n"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ok(c.body), c.expected) << c.body;
}

TEST(IpcRequestReader, PayloadKeepsNumberKindsAndTheLastOfRepeatedKeys) {
    // Key "a" appears twice and the later 7 is kept. The dump puts keys in sorted order, writes
    // 1e2 as 100.0 because it was read as floating point, and keeps 18446744073709551615, the
    // largest u64, as an exact integer.
    auto request = read_ok(post_with_payload(R"({"b":1e2,"a":-5,"c":18446744073709551615,"a":7})"));
    const auto& payload = std::get<IpcRequest::PostOutboundSignal>(request.kind).payload;
    EXPECT_EQ(json::dump_compact(payload), R"({"a":7,"b":100.0,"c":18446744073709551615})");
}

TEST(IpcResponseWriter, WritesEveryKeyInOrderCompactly) {
    struct Case {
        IpcResponse response;
        std::string json;
    };
    // Positional IpcStatus fields, in the order the writer emits their keys; the generation is the
    // largest u64, showing it is written as an exact integer, not as floating point.
    IpcStatus status{true, true, 3, 18446744073709551615ull, 2, false, "service", false, false, "0.1.0"};
    // Keys are written in declared order with no spaces, an absent label as null, and each payload
    // as a JSON value with sorted object keys, so 1e2 comes out as 100.0. In the escape row, the
    // slash, 0x7F and the two bytes of é pass through raw. Controls with a short JSON escape use
    // it, and the others become a six-character u00XX escape.
    const Case cases[] = {
        {{IpcResponse::Ok{"7"}}, R"({"type":"ok","request_id":"7"})"},
        {{IpcResponse::HelloOk{1, "0.1.0"}}, R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})"},
        {{IpcResponse::Status{"s", status}},
         R"({"type":"status","request_id":"s","status":{"service_running":true,"unattended_enabled":true,)"
         R"("trust_count":3,"trust_generation":18446744073709551615,"active_sessions":2,"helper_running":false,)"
         R"("presence_owner":"service","sas_available":false,"secure_desktop_available":false,"service_version":"0.1.0"}})"},
        {{IpcResponse::TrustedList{"l", {}}}, R"({"type":"trusted_list","request_id":"l","devices":[]})"},
        {{IpcResponse::TrustedList{"l", {{"K", "D", "1", std::nullopt, true, false, true, false, true, 9}}}},
         R"({"type":"trusted_list","request_id":"l","devices":[{"public_key_b64":"K","device_id":"D","display_id":"1",)"
         R"("label":null,"screen_view":true,"screen_control":false,"clipboard":true,"file_send":false,"file_receive":true,)"
         R"("created_unix":9}]})"},
        {{IpcResponse::InboundSignals{"p", {}}}, R"({"type":"inbound_signals","request_id":"p","payloads":[]})"},
        {{IpcResponse::InboundSignals{"p", {*json::parse_value(R"({"b":1,"a":{"d":null,"c":"x"}})"),
                                            *json::parse_value("1e2"), *json::parse_value("-5"),
                                            *json::parse_value("0.1"), *json::parse_value("[]")}}},
         R"({"type":"inbound_signals","request_id":"p","payloads":[{"a":{"c":"x","d":null},"b":1},100.0,-5,0.1,[]]})"},
        {{IpcResponse::RelayGrant{"g", "relay:1", "tok"}},
         R"({"type":"relay_grant","request_id":"g","relay_endpoint":"relay:1","token":"tok"})"},
        {{IpcResponse::Error{"", "malformed", "bad ipc magic"}},
         R"({"type":"error","request_id":"","code":"malformed","message":"bad ipc magic"})"},
        // Escapes only where JSON requires them.
        {{IpcResponse::Ok{"a\nb\"c\\d/e\x01\x1f\x7f\b\t\f\r\xc3\xa9"}},
         "{\"type\":\"ok\",\"request_id\":\"a\\nb\\\"c\\\\d/e\\u0001\\u001f\x7f\\b\\t\\f\\r\xc3\xa9\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_ipc_response(c.response), c.json);
}

TEST(IpcResponseWriter, FixedSizesOfTheSmallestAnswers) {
    // 30 is the length of {"type":"ok","request_id":"7"} and 55 that of the hello_ok text written
    // above; both follow from the compact form with a one-character id and version 1.
    EXPECT_EQ(serialize_ipc_response({IpcResponse::Ok{"7"}}).size(), 30u);
    EXPECT_EQ(serialize_ipc_response({IpcResponse::HelloOk{1, "0.1.0"}}).size(), 55u);
}

TEST(IpcResponseWriter, ADeviceListRoundTripsThroughTheReader) {
    // The key holds + / = and the label a non-ASCII letter and quotes, so escaping and UTF-8 must
    // survive writing and then reading.
    const TrustedDeviceInfo device{"K+/=", "dev", "123 456", "Büro \"PC\"", true, true, false, true, true, 1700000000};
    // Written on its own and read back inside an add_trusted request, so the writer's output must
    // pass the reader's strict device checks.
    const std::string json = json::dump_compact(serialize_trusted_device_info(device));
    auto back = read_ok(add_with_device(json));
    EXPECT_EQ(std::get<IpcRequest::AddTrusted>(back.kind).device, device);
}
