// The request dispatcher, driven through the real frame decoder and response writer: a framed
// JSON request in, the response's JSON out, against a trust file in a temporary folder and a
// signal bridge of the test's own.
#include <gtest/gtest.h>

#include <mutex>

#include "bin/orvik_remote_service/request_dispatcher.hpp"
#include "common/json/value.hpp"
#include "common/log.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/server.hpp"
#include "service/trust_store.hpp"
#include "signaling/codec.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::service_program;
using service::WtsSession;
using service::ipc::IpcRequest;
using service::ipc::IpcResponse;

namespace {

// The largest value a std::uint64_t holds. It is used to show that the trust generation stops
// there instead of wrapping to zero, and that created_unix survives a round trip at full width.
constexpr std::uint64_t MAX_U64 = 18446744073709551615ull;

// The exact status reply when no trust file exists, or when the file cannot be parsed: unattended
// off, no devices, generation 1, no sessions and presence owner "none". Two tests compare against
// it byte for byte.
const std::string DEFAULT_STATUS =
    R"({"type":"status","request_id":"s","status":{"service_running":true,"unattended_enabled":false,)"
    R"("trust_count":0,"trust_generation":1,"active_sessions":0,"helper_running":false,"presence_owner":"none",)"
    R"("sas_available":false,"secure_desktop_available":false,"service_version":"0.1.0"}})";

// The device object as add_trusted sends it. It has no label, file_send or file_receive, so the
// dispatcher has to supply those; listed() shows them coming back as null and false.
std::string device_json(const std::string& key, const std::string& device_id = "dev", std::uint64_t created = 1) {
    return R"({"public_key_b64":")" + key + R"(","device_id":")" + device_id +
           R"(","display_id":"123","screen_view":true,"screen_control":false,"clipboard":true,"created_unix":)" +
           std::to_string(created) + "}";
}

// The same device as list_trusted reports it, with every field in output order. Replies are
// compared as whole strings, so the field order here must match the writer's order exactly.
std::string listed(const std::string& key, const std::string& device_id = "dev", std::uint64_t created = 1) {
    return R"({"public_key_b64":")" + key + R"(","device_id":")" + device_id +
           R"(","display_id":"123","label":null,"screen_view":true,"screen_control":false,"clipboard":true,)"
           R"("file_send":false,"file_receive":false,"created_unix":)" +
           std::to_string(created) + "}";
}

// Builds a signal-bridge request that always carries request_id "q". The payload is spliced in as
// raw JSON text, so callers pass "{}" or a quoted string, not a bare word.
std::string signal_request(const std::string& type, const std::string& session, const std::string& kind,
                           const std::string& payload = "") {
    std::string r = R"({"type":")" + type + R"(","request_id":"q","session_id":")" + session + R"(","client_kind":")" +
                    kind + "\"";
    // A poll or take request passes no payload, and then the field is left out entirely.
    if (!payload.empty()) r += R"(,"payload":)" + payload;
    return r + "}";
}

// Each test gets a fresh temporary folder, signal bridge and seam. Every seam hook reads a fixture
// field when it is called, so a test steers session listing, host lookup and spawn results by
// setting those fields between ask() calls.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        // Captured lines go into log_ under log_mutex_, which take_log() also locks.
        log::install_for_tests(log::Filter::info(), [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            // Only the level and message matter: drop the 27-byte timestamp, the padding of the
            // level and the line feed.
            std::string_view rest = line.substr(28, line.size() - 29);
            while (rest.starts_with(' ')) rest.remove_prefix(1);
            log_.emplace_back(rest);
        });
        // The hook returns a copy of sessions_ taken when the request runs, so reassigning
        // sessions_ affects the next ask().
        seam_.list_sessions = [this] { return sessions_; };
        // Resetting exe_ makes the host lookup come back empty.
        seam_.resolve_session_host = [this] { return exe_; };
        // Each call is recorded as "exe first-arg in session" before spawn_error_ is checked, so
        // failed spawns are counted in spawned_ too. args.at(0) throws if the dispatcher passes no
        // arguments. On success the hook returns a fixed process id.
        seam_.spawn = [this](const std::string& exe, const std::vector<std::string>& args,
                             std::uint32_t session) -> std::expected<std::uint32_t, std::string> {
            spawned_.push_back(exe + " " + args.at(0) + " in " + std::to_string(session));
            if (spawn_error_) return std::unexpected(*spawn_error_);
            return 4242u;
        };
    }
    // The log sink captures this, so it has to be removed before the fixture is destroyed.
    void TearDown() override { log::uninstall_for_tests(); }

    // The response's JSON for one request's JSON, through the frame decoder and writer.
    std::string ask(const std::string& request) {
        // The handler is rebuilt on every call and reads trust_path_ through this. A test that
        // reassigns trust_path_ therefore redirects the very next request.
        service::ipc::IpcRequestHandler handler = [this](IpcRequest&& r) {
            return handle_ipc_request(trust_path_, bridge_, std::move(r), seam_);
        };
        // The request is framed, then decoded, parsed and handed to the handler by
        // reply_to_message, which returns the encoded reply frame. No reply turns into a marker
        // string that tests can compare against. The call to value() throws if the reply frame has
        // no readable body.
        auto frame = service::ipc::reply_to_message(service::ipc::encode_ipc_frame(request), handler);
        if (!frame) return "<no reply>";
        return std::string(service::ipc::frame_body(*frame).value());
    }

    std::vector<std::string> take_log() {
        std::lock_guard lock(log_mutex_);
        // Swapping in an empty vector means each call returns only the lines logged since the
        // previous call.
        return std::exchange(log_, {});
    }
    std::string trust_file() { return test::read_text(trust_path_); }
    // Reads the file from disk on every call. value() throws on a corrupt file, so this is only
    // used where the file is valid.
    service::UnattendedConfig trust() { return service::load_trust_config(trust_path_).value(); }
    // A failed ASSERT here returns only from this helper; the test itself keeps running.
    void write_trust(const service::UnattendedConfig& c) { ASSERT_TRUE(service::save_trust_config(trust_path_, c)); }

    test::TempDir dir_;
    // Members are initialised in declaration order, so dir_ must stay declared above trust_path_.
    std::string trust_path_ = dir_.file("unattended_trust.json");
    service::SignalBridge bridge_;
    DispatcherSeam seam_;
    std::vector<WtsSession> sessions_;
    // The path starts out set, so spawn requests reach the seam until a test resets it.
    std::optional<std::string> exe_ = "C:/host.exe";
    std::optional<std::string> spawn_error_;
    std::vector<std::string> spawned_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace

// None of these requests needs the trust file. The "live" session is established so the signal
// cases can compare established and unknown sessions.
TEST_F(Dispatcher, AnswersWithoutState) {
    bridge_.mark_session_established("live");
    struct Case {
        std::string request;
        std::string response;
    };
    // Every signal request from an interactive_app gets this same reply, whatever the session.
    const std::string forbidden = R"({"type":"error","request_id":"q","code":"forbidden","message":"signal bridge is session-host only"})";
    // A refused hello carries an empty request_id even when the request supplied one ("x"), and
    // hello_ok carries no request_id at all.
    const Case cases[] = {
        {R"({"type":"hello","version":1,"client_kind":"interactive_app"})",
         R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})"},
        {R"({"type":"hello","version":1,"client_kind":"session_host"})",
         R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})"},
        {R"({"type":"hello","version":2,"client_kind":"session_host"})",
         R"({"type":"error","request_id":"","code":"version","message":"unsupported ipc version 2"})"},
        {R"({"type":"hello","version":0,"client_kind":"session_host","request_id":"x"})",
         R"({"type":"error","request_id":"","code":"version","message":"unsupported ipc version 0"})"},
        {R"({"type":"request_sas","request_id":"q"})",
         "{\"type\":\"error\",\"request_id\":\"q\",\"code\":\"not_available\",\"message\":\"SAS requires signed "
         "UIAccess binary \xe2\x80\x94 see docs/PRIVILEGED_DESKTOP.md\"}"},
        {R"({"type":"get_status","request_id":"s"})", DEFAULT_STATUS},
        {R"({"type":"list_trusted","request_id":"l"})", R"({"type":"trusted_list","request_id":"l","devices":[]})"},
        {R"({"type":"remove_trusted","request_id":"q","public_key_b64":"K"})",
         R"({"type":"error","request_id":"q","code":"trust","message":"not found"})"},
        // The kind is checked before the session, even for an established one.
        {signal_request("post_outbound_signal", "live", "interactive_app", "{}"), forbidden},
        {signal_request("post_outbound_signal", "gone", "interactive_app", "{}"), forbidden},
        {signal_request("poll_inbound_signals", "live", "interactive_app"), forbidden},
        {signal_request("take_relay_grant", "live", "interactive_app"), forbidden},
        {signal_request("post_outbound_signal", "gone", "session_host", "{}"),
         R"({"type":"error","request_id":"q","code":"signal","message":"unknown session"})"},
        {signal_request("poll_inbound_signals", "gone", "session_host"),
         R"({"type":"inbound_signals","request_id":"q","payloads":[]})"},
        {signal_request("poll_inbound_signals", "live", "session_host"),
         R"({"type":"inbound_signals","request_id":"q","payloads":[]})"},
        {signal_request("take_relay_grant", "gone", "session_host"),
         R"({"type":"error","request_id":"q","code":"no_relay","message":"no relay grant"})"},
        {signal_request("take_relay_grant", "live", "session_host"),
         R"({"type":"error","request_id":"q","code":"no_relay","message":"no relay grant"})"},
        // What the reader refuses never reaches the dispatcher.
        {R"({"type":"get_status"})",
         R"({"type":"error","request_id":"","code":"malformed","message":"missing field `request_id`"})"},
        // The request id comes back escaped only where JSON needs it.
        {"{\"type\":\"request_sas\",\"request_id\":\"a\\nb\xc3\xa9\"}",
         "{\"type\":\"error\",\"request_id\":\"a\\nb\xc3\xa9\",\"code\":\"not_available\",\"message\":\"SAS requires "
         "signed UIAccess binary \xe2\x80\x94 see docs/PRIVILEGED_DESKTOP.md\"}"},
    };
    // On a mismatch the request is printed, so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.response) << c.request;
    // Fixes the message length in bytes, so a change to its text shows up here as well as in the
    // response cases above.
    EXPECT_EQ(SAS_MESSAGE.size(), 70u);
    // The hello_ok reply above: 19 bytes up to the type, 12 for the version and 24 for the build
    // make 55.
    EXPECT_EQ(ask(R"({"type":"hello","version":1,"client_kind":"session_host"})").size(), 55u);
    // None of these changed anything or logged anything.
    EXPECT_FALSE(std::filesystem::exists(test::fs_path(trust_path_)));
    EXPECT_TRUE(take_log().empty());
    EXPECT_TRUE(spawned_.empty());
}

// With no file the generation starts at 1. Turning unattended off writes the file with generation
// 2. Turning it on leaves 2. Two more offs give 3 and then 4. Every request is logged, including
// the ones that change no state.
TEST_F(Dispatcher, UnattendedSwitchAndTrustGeneration) {
    const std::string ok = R"({"type":"ok","request_id":"u"})";
    auto set = [&](bool on) {
        return ask(std::string(R"({"type":"set_unattended","request_id":"u","enabled":)") + (on ? "true" : "false") + "}");
    };
    // Off on a machine without a trust file: the file is made, and the generation starts anew.
    EXPECT_EQ(set(false), ok);
    EXPECT_EQ(trust().enabled, false);
    EXPECT_EQ(trust().trust_generation, 2u);
    // On leaves the generation.
    EXPECT_EQ(set(true), ok);
    EXPECT_EQ(trust().trust_generation, 2u);
    EXPECT_EQ(set(true), ok);
    EXPECT_EQ(trust().trust_generation, 2u);
    // Every switch off raises it, even when it was off already.
    EXPECT_EQ(set(false), ok);
    EXPECT_EQ(set(false), ok);
    EXPECT_EQ(trust().trust_generation, 4u);
    EXPECT_EQ(take_log(), (std::vector<std::string>{"INFO unattended toggled enabled=false",
                                                     "INFO unattended toggled enabled=true",
                                                     "INFO unattended toggled enabled=true",
                                                     "INFO unattended toggled enabled=false",
                                                     "INFO unattended toggled enabled=false"}));

    EXPECT_EQ(set(true), ok);
    // Enabling unattended mode changes presence_owner from "none" to "service". The status also
    // reports the generation of 4 reached above.
    EXPECT_EQ(ask(R"({"type":"get_status","request_id":"s"})"),
              R"({"type":"status","request_id":"s","status":{"service_running":true,"unattended_enabled":true,)"
              R"("trust_count":0,"trust_generation":4,"active_sessions":0,"helper_running":false,)"
              R"("presence_owner":"service","sas_available":false,"secure_desktop_available":false,)"
              R"("service_version":"0.1.0"}})");
}

// Starting at MAX_U64, a switch off, an add and a remove would each raise the generation by one.
// Here each leaves it at MAX_U64 and still answers ok.
TEST_F(Dispatcher, GenerationSaturates) {
    service::UnattendedConfig c;
    c.enabled = true;
    c.trust_generation = MAX_U64;
    write_trust(c);
    const std::string ok = R"({"type":"ok","request_id":"u"})";
    EXPECT_EQ(ask(R"({"type":"set_unattended","request_id":"u","enabled":false})"), ok);
    EXPECT_EQ(trust().trust_generation, MAX_U64);
    EXPECT_EQ(ask(R"({"type":"add_trusted","request_id":"u","device":)" + device_json("K") + "}"), ok);
    EXPECT_EQ(ask(R"({"type":"remove_trusted","request_id":"u","public_key_b64":"K"})"), ok);
    EXPECT_EQ(trust().trust_generation, MAX_U64);
}

TEST_F(Dispatcher, AddListAndRemoveTrustedDevices) {
    const std::string ok = R"({"type":"ok","request_id":"a"})";
    auto add = [&](const std::string& device) {
        return ask(R"({"type":"add_trusted","request_id":"a","device":)" + device + "}");
    };
    auto list = [&] { return ask(R"({"type":"list_trusted","request_id":"l"})"); };

    EXPECT_EQ(add(device_json("K1", "one")), ok);
    EXPECT_EQ(add(device_json("K2", "two")), ok);
    // The generation starts at 1 and each of the two adds raises it by one.
    EXPECT_EQ(trust().trust_generation, 3u);
    // Re-adding a known key replaces its entry, moves it to the end and raises the generation.
    EXPECT_EQ(add(device_json("K1", "one again", 99)), ok);
    EXPECT_EQ(trust().trust_generation, 4u);
    EXPECT_EQ(list(), R"({"type":"trusted_list","request_id":"l","devices":[)" + listed("K2", "two") + "," +
                          listed("K1", "one again", 99) + "]}");
    // Every field arrives in the file as it was sent.
    EXPECT_EQ(add(R"({"public_key_b64":"K3","device_id":"d","display_id":"9","label":"Caf\u00e9","screen_view":false,)"
                  R"("screen_control":true,"clipboard":false,"file_send":true,"file_receive":true,"created_unix":18446744073709551615})"),
              ok);
    // K3 was added last, so its entry is at the end of the list.
    const auto k3 = trust().devices.back();
    EXPECT_EQ(k3, (service::TrustedDevice{"K3", "d", "9", "Caf\xc3\xa9", false, true, false, true, true, MAX_U64}));

    // An unknown key changes nothing: not the file, not the generation.
    const std::string before = trust_file();
    EXPECT_EQ(ask(R"({"type":"remove_trusted","request_id":"r","public_key_b64":"k1"})"),
              R"({"type":"error","request_id":"r","code":"trust","message":"not found"})");
    EXPECT_EQ(trust_file(), before);

    // A key two entries share: both go, the generation rises once.
    auto c = trust();
    c.devices.push_back(c.devices.front());
    write_trust(c);
    const auto generation = trust().trust_generation;
    EXPECT_EQ(ask(R"({"type":"remove_trusted","request_id":"r","public_key_b64":"K2"})"),
              R"({"type":"ok","request_id":"r"})");
    EXPECT_EQ(trust().trust_generation, generation + 1);
    // Both K2 entries are gone, leaving K1 and K3.
    EXPECT_EQ(trust().devices.size(), 2u);

    EXPECT_EQ(ask(R"({"type":"get_status","request_id":"s"})").find(R"("trust_count":2,)") != std::string::npos, true);
    // The re-add of K1 logs as an add, and the double removal logs only once.
    EXPECT_EQ(take_log(), (std::vector<std::string>{"INFO trusted device added", "INFO trusted device added",
                                                     "INFO trusted device added", "INFO trusted device added",
                                                     "INFO trusted device removed"}));
}

// A truncated JSON file. Every writing request fails with "corrupt trust store" and leaves the
// file as it was, while the reading requests fall back to defaults.
TEST_F(Dispatcher, CorruptOrUnwritableTrustFile) {
    test::write_text(trust_path_, "{\"enabled\":tru");
    const std::string corrupt = trust_file();
    struct Case {
        std::string request;
        std::string response_prefix;
    };
    const Case cases[] = {
        {R"({"type":"set_unattended","request_id":"q","enabled":false})",
         R"({"type":"error","request_id":"q","code":"trust","message":"corrupt trust store: )"},
        {R"({"type":"add_trusted","request_id":"q","device":)" + device_json("K") + "}",
         R"({"type":"error","request_id":"q","code":"trust","message":"corrupt trust store: )"},
        {R"({"type":"remove_trusted","request_id":"q","public_key_b64":"K"})",
         R"({"type":"error","request_id":"q","code":"trust","message":"corrupt trust store: )"},
        // The readers report the defaults instead.
        {R"({"type":"get_status","request_id":"s"})", DEFAULT_STATUS},
        {R"({"type":"list_trusted","request_id":"l"})", R"({"type":"trusted_list","request_id":"l","devices":[]})"},
    };
    for (const auto& c : cases) {
        const auto response = ask(c.request);
        // Only the prefix is compared, because the message goes on to give the parser's own
        // detail.
        EXPECT_TRUE(response.starts_with(c.response_prefix)) << response;
    }
    EXPECT_EQ(trust_file(), corrupt);

    // A trust file that cannot be written: its folder is a regular file.
    test::write_text(dir_.file("blocked"), "");
    // The folder holding the trust file is a regular file, so writing fails with an "io: " error.
    // None of the failed writes in this test logs anything.
    trust_path_ = dir_.file("blocked") + "/unattended_trust.json";
    EXPECT_TRUE(ask(R"({"type":"set_unattended","request_id":"q","enabled":true})")
                    .starts_with(R"({"type":"error","request_id":"q","code":"trust","message":"io: )"));
    EXPECT_TRUE(take_log().empty());
}

TEST_F(Dispatcher, SpawnSessionHelper) {
    const std::string request = R"({"type":"spawn_session_helper","request_id":"h"})";
    const std::string no_session =
        R"({"type":"error","request_id":"h","code":"no_session","message":"no interactive user session"})";
    // No session, or only a disconnected one.
    EXPECT_EQ(ask(request), no_session);
    // A disconnected session is not used, even though its last field is true.
    sessions_ = {{"disconnected", "ann", 3, true}};
    EXPECT_EQ(ask(request), no_session);
    EXPECT_TRUE(spawned_.empty());

    // The console's active session comes first, whatever the order of the list.
    sessions_ = {{"connected", std::nullopt, 5, false}, {"active", "bob", 7, false}, {"active", "ann", 9, true}};
    EXPECT_EQ(ask(request), R"({"type":"ok","request_id":"h"})");
    EXPECT_EQ(spawned_, (std::vector<std::string>{"C:/host.exe --session-helper in 9"}));

    // The seam's error text comes back unchanged as the reply message.
    spawn_error_ = "CreateProcessAsUserW: Access is denied. (os error 5)";
    EXPECT_EQ(ask(request),
              R"x({"type":"error","request_id":"h","code":"spawn","message":"CreateProcessAsUserW: Access is denied. (os error 5)"})x");
    // Without a host path the dispatcher answers before calling spawn. spawned_ therefore holds
    // only the successful spawn and the failed one.
    exe_.reset();
    EXPECT_EQ(ask(request),
              R"({"type":"error","request_id":"h","code":"spawn","message":"OrvikSessionHost.exe not installed"})");
    EXPECT_EQ(spawned_.size(), 2u);

    // The status counts every listed session, whatever its state.
    EXPECT_NE(ask(R"({"type":"get_status","request_id":"s"})").find(R"("active_sessions":3,)"), std::string::npos);
}

TEST_F(Dispatcher, PollTakesAtMostSixteenOldestFirst) {
    bridge_.mark_session_established("s1");
    // The 20 signals are for s1; the one for s2 is never returned to an s1 poll.
    for (int i = 0; i < 20; ++i) bridge_.push_inbound_signal("s1", nlohmann::json(i));
    bridge_.push_inbound_signal("s2", nlohmann::json("other"));
    const std::string poll = signal_request("poll_inbound_signals", "s1", "session_host");
    // The first poll takes the 16 oldest, the second takes the remaining 4, and the third finds
    // the queue empty.
    EXPECT_EQ(ask(poll),
              R"({"type":"inbound_signals","request_id":"q","payloads":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]})");
    EXPECT_EQ(ask(poll), R"({"type":"inbound_signals","request_id":"q","payloads":[16,17,18,19]})");
    EXPECT_EQ(ask(poll), R"({"type":"inbound_signals","request_id":"q","payloads":[]})");
}

TEST_F(Dispatcher, PollTakesOnlyWhatFitsInOneResponse) {
    bridge_.mark_session_established("s1");
    // Three payloads of 30002 bytes each (a string of 30000 letters): two fit in one response.
    for (char c : {'a', 'b', 'c'}) bridge_.push_inbound_signal("s1", nlohmann::json(std::string(30000, c)));
    const std::string poll = signal_request("poll_inbound_signals", "s1", "session_host");
    const std::string first = ask(poll);
    ASSERT_NE(first, "<no reply>");
    EXPECT_EQ(first, R"({"type":"inbound_signals","request_id":"q","payloads":[")" + std::string(30000, 'a') + "\",\"" +
                         std::string(30000, 'b') + "\"]}");
    EXPECT_EQ(ask(poll), R"({"type":"inbound_signals","request_id":"q","payloads":[")" + std::string(30000, 'c') + "\"]}");

    // Exactly at the limit: two payloads whose response is 65536 bytes both go.
    const std::size_t overhead = std::string(R"({"type":"inbound_signals","request_id":"q","payloads":["",""]})").size();
    const std::size_t letters = service::ipc::IPC_MAX_BODY - overhead;
    // letters / 2 and letters - letters / 2 add up to letters even when letters is odd, so the
    // reply is exactly IPC_MAX_BODY. The trailing 1 no longer fits and goes out on the next poll.
    bridge_.push_inbound_signal("s1", nlohmann::json(std::string(letters / 2, 'x')));
    bridge_.push_inbound_signal("s1", nlohmann::json(std::string(letters - letters / 2, 'y')));
    bridge_.push_inbound_signal("s1", nlohmann::json(1));
    const std::string full = ask(poll);
    EXPECT_EQ(full.size(), service::ipc::IPC_MAX_BODY);
    EXPECT_EQ(ask(poll), R"({"type":"inbound_signals","request_id":"q","payloads":[1]})");
}

TEST_F(Dispatcher, PostChecksTheBridgeLimitAndTheSignalingMessageLimit) {
    bridge_.mark_session_established("s1");
    const std::string ok = R"({"type":"ok","request_id":"q"})";
    const std::string too_large = R"({"type":"error","request_id":"q","code":"signal","message":"signal payload too large"})";
    auto post = [&](const std::string& payload) {
        return ask(signal_request("post_outbound_signal", "s1", "session_host", payload));
    };
    // A payload (a string) that makes the peer_signal message exactly `size` bytes long.
    auto sized = [](std::size_t size) {
        // The peer_signal message around an empty payload. Its length is subtracted so the quoted
        // payload brings the whole message to exactly `size`, which must be at least this long.
        const std::string empty = R"({"v":1,"type":"peer_signal","session_id":"s1","payload":""})";
        return "\"" + std::string(size - empty.size(), 'p') + "\"";
    };

    EXPECT_EQ(post(R"({"sdp":"v=0","b":null})"), ok);
    EXPECT_EQ(post(sized(signaling::SIGNALING_MAX_MESSAGE_BYTES)), ok);
    // Exactly SIGNALING_MAX_MESSAGE_BYTES is accepted and one byte more is refused, so the limit
    // is inclusive.
    EXPECT_EQ(post(sized(signaling::SIGNALING_MAX_MESSAGE_BYTES + 1)), too_large);
    // Within the bridge's 49152 bytes, but far over the signaling limit.
    EXPECT_EQ(post("\"" + std::string(49150, 'p') + "\""), too_large);
    // One byte longer than the previous payload, and it gets the same error. The reply does not
    // say which limit was hit.
    EXPECT_EQ(post("\"" + std::string(49151, 'p') + "\""), too_large);

    // Only the accepted ones were queued, and each can be sent as it is.
    auto queued = bridge_.take_outbound_signals();
    // Only the small object and the payload exactly at the limit were queued.
    ASSERT_EQ(queued.size(), 2u);
    // The object comes back with its keys in sorted order, not in the order they were sent.
    EXPECT_EQ(json::dump_compact(queued[0].payload), R"({"b":null,"sdp":"v=0"})");
    // Encoding each queued signal shows the signaling encoder accepts it. The move leaves the
    // queued payload empty afterwards.
    for (auto& s : queued) {
        auto text = signaling::encode_client_message(
            {signaling::ClientMessage::PeerSignal{s.session_id, std::move(s.payload)}});
        EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    }
}

TEST_F(Dispatcher, RelayGrantIsTakenOnce) {
    bridge_.mark_session_established("s1");
    bridge_.store_relay_grant("s1", {"relay.example:3478", "t0k"});
    const std::string take = signal_request("take_relay_grant", "s1", "session_host");
    EXPECT_EQ(ask(take), R"({"type":"relay_grant","request_id":"q","relay_endpoint":"relay.example:3478","token":"t0k"})");
    // The first take removed the grant, so the second finds none.
    EXPECT_EQ(ask(take), R"({"type":"error","request_id":"q","code":"no_relay","message":"no relay grant"})");
    // A grant of a session that is not (or no longer) established stays where it is.
    bridge_.store_relay_grant("s2", {"r", "t"});
    // s2 was never established, so the take is refused.
    EXPECT_EQ(ask(signal_request("take_relay_grant", "s2", "session_host")),
              R"({"type":"error","request_id":"q","code":"no_relay","message":"no relay grant"})");
    // The refused take did not consume the grant: it is still there to be removed.
    EXPECT_TRUE(bridge_.remove_relay_grant("s2").has_value());
}
