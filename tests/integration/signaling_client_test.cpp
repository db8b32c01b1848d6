// The signaling client against the fake signaling server in tests/peers/signaling_server: a Node
// program with the `ws` package that checks every signature with node:crypto, so our framing,
// handshake and Ed25519 signatures are judged by an independent implementation.
//
// The server runs as a CTest fixture (its control port in ORVIK_FAKE_SIGNALING_PORT_FILE); run
// directly on Linux, the test starts it itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "signaling/client.hpp"
#include "signaling/codec.hpp"
#include "signaling/ed25519.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace orvik::signaling;
using orvik::base64_decode;
using orvik::base64_encode;
using orvik::TryRecvError;
namespace test = orvik::test;
namespace platform = orvik::platform;
using Clock = std::chrono::steady_clock;

namespace {

// The fake server: its control channel and one scenario each.
using Control = test::FakeSignalingControl;
using Scenario = test::FakeSignalingScenario;

// Wraps one script per connection into the object the fake server takes; the tests rely on the
// first script driving the first connection, the second the next one after a reconnect, and so on.
json scripts(std::initializer_list<json> per_connection) {
    json out = json::array();
    for (const auto& s : per_connection) out.push_back(s);
    return json{{"scripts", out}};
}

using test::seq;
using test::step;

// These helpers each build one step object for a script; seq combines several steps into one
// connection's script.
json wait_register() { return {{"wait_for", {{"type", "register"}}}}; }
json challenge(const std::string& id) { return {{"challenge", {{"id", id}}}}; }
json challenge(const std::string& id, const std::string& nonce) { return {{"challenge", {{"id", id}, {"nonce", nonce}}}}; }
json registered() { return {{"registered", true}}; }
json send(const std::string& text) { return {{"send", text}}; }
json send_json(const json& message) { return {{"send_json", message}}; }
// The common handshake: wait for the client's register message, send the single challenge "c1",
// then send registered. Most tests that only need a registered session use it.
json registering() { return seq({wait_register(), challenge("c1"), registered()}); }

// ---- The client side ---------------------------------------------------------------------------

// The log, captured for the whole run; each test starts with an empty capture.
class LogCapture {
public:
    // The lambda runs once for the whole process, under the language's guarantee for
    // function-local statics, so the log sink is installed only once however many tests call
    // get().
    static LogCapture& get() {
        static LogCapture* capture = [] {
            auto* c = new LogCapture;  // outlives every logger that may still point at it
            // Parsing "debug" lets DEBUG lines through, which
            // OtherMessagesDuringAuthenticationOnlyWriteADebugLine looks for; the result is
            // dereferenced without a check, so it assumes the parse succeeds.
            auto filter = orvik::log::Filter::parse("debug");
            // The sink may be called from the client's own thread while a test reads the lines, so
            // each append takes the same mutex that clear and lines_with use.
            orvik::log::install_for_tests(std::move(*filter), [c](std::string_view line) {
                std::lock_guard lock(c->mutex_);
                c->lines_.emplace_back(line);
            });
            return c;
        }();
        return *capture;
    }
    // Called from SetUp, and again by tests that loop over rows, so each check sees only the lines
    // its own client wrote.
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // A plain substring match; the tests pass a leading space and a trailing "\n" where they need
    // the whole field pinned, such as " attempt=0\n". The lines are copied out so the caller can
    // keep them while logging goes on.
    std::vector<std::string> lines_with(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A fixed seed of 64 hex digits; the public key and the machine secret both come from it, so the
// key the server is given matches the signatures it checks.
constexpr std::string_view SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Each of the 32 bytes comes from two hex digits: byte i reads characters 2i and 2i+1 and parses
// them in base 16.
std::array<std::uint8_t, 32> seed_bytes() {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(SEED_HEX.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// The registered public key matches the seed, so the server can verify the signatures.
std::string public_key_b64() {
    // The key is rebuilt from the same seed on each call and its public half is sent
    // base64-encoded, the same text the register message is expected to carry.
    const auto seed = seed_bytes();
    auto key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed));
    return base64_encode(key->public_key());
}

// The display id and device id here are the ones ConnectsRegistersAndAnswersEveryChallengeInOrder
// expects, byte for byte, in the register message.
SignalingIdentity identity() {
    const auto seed = seed_bytes();
    return SignalingIdentity{"123 456 789", "device-1", public_key_b64(), MachineSecret(std::span<const std::uint8_t, 32>(seed))};
}

// Test settings: a quick reconnect unless a test wants the real pause.
ReconnectSettings quick_settings() {
    // The pause callback receives the delay the client computed and returns the wait it should use
    // instead; the recording settings further down read the computed values through it.
    ReconnectSettings s;
    s.pause = [](std::chrono::milliseconds) { return 5ms; };
    return s;
}

// The guard in Client::stop gives up only after this long, far beyond the one-second bound the
// stop tests check.
constexpr auto STOP_GIVE_UP = 30s;

// Owns one running signaling client for a test: starts it on construction, stops it on
// destruction, and keeps every event drained so far, so counts and indices grow over reconnects
// and never shrink.
class Client {
public:
    // The client always runs with the fixed identity; only the URL and the reconnect settings
    // differ between tests.
    explicit Client(const std::string& url, ReconnectSettings settings = quick_settings())
        : handle_(start_signaling(url, identity(), std::move(settings))) {}
    // Runs even when an ASSERT leaves the test early, so no client outlives its fake server; after
    // an explicit stop this is a second call to stop_signaling.
    ~Client() { stop("the end of a test"); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    SignalingHandle& handle() { return handle_; }

    // Whether the command was accepted by the channel is not checked.
    void send(SignalingCommand::Kind command) { (void)handle_.commands.send(SignalingCommand{std::move(command)}); }

    // Drains the channel with try_recv, which does not block, and appends to events_; earlier
    // events are kept, so events()[0] stays the first event ever received. Appending can move the
    // elements, so element references taken before a later call must not be reused.
    const std::vector<SignalingEvent>& events() {
        for (;;) {
            auto e = handle_.events.try_recv();
            if (!e) break;
            events_.push_back(std::move(*e));
        }
        return events_;
    }

    // Returns copies of the events holding the Kind alternative, in arrival order; each call
    // drains the channel first.
    template <typename Kind>
    std::vector<Kind> events_of() {
        std::vector<Kind> out;
        for (const auto& e : events())
            if (auto* k = std::get_if<Kind>(&e.kind)) out.push_back(*k);
        return out;
    }

    // Polls every 2 ms until the cumulative count of Kind reaches count; since counts span
    // sessions, waiting for 2 Registered means a second successful session.
    template <typename Kind>
    bool wait_events(std::size_t count, std::chrono::milliseconds deadline = 10s) {
        return test::wait_until([&] { return events_of<Kind>().size() >= count; }, deadline, 2ms);
    }

    // A stop that never returns would hold the whole suite until ctest's time-out and say nothing
    // of where it stuck. Far past any bound a test sets, the test ends itself naming the state.
    std::chrono::milliseconds stop(std::string_view state = "a test's own state") {
        // The guard thread waits on cv with a predicate, so a spurious wakeup does not end the
        // wait; it aborts only if returned is still false when STOP_GIVE_UP has passed.
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
        std::thread guard([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, STOP_GIVE_UP, [&] { return returned; })) {
                std::cerr << "the signaling client's stop while " << state << " has not returned after "
                          << std::chrono::duration_cast<std::chrono::seconds>(STOP_GIVE_UP).count()
                          << " s; ending the test" << std::endl;
                // Aborting ends the whole process, so ctest reports the failure at once with the
                // message above instead of waiting for its own time-out.
                std::abort();
            }
        });
        // Only the call to stop_signaling is timed; starting the guard thread is not counted.
        const auto start = Clock::now();
        stop_signaling(handle_);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        {
            // returned is set under the mutex before notifying, so the guard either sees it in its
            // predicate or is woken after it is set; it cannot miss it.
            std::lock_guard lock(m);
            returned = true;
        }
        cv.notify_one();
        // The guard captures m, cv and returned by reference, so it must be joined before those
        // locals are destroyed when stop returns.
        guard.join();
        return took;
    }

private:
    SignalingHandle handle_;
    std::vector<SignalingEvent> events_;
};

// The error text of every Disconnected event so far, in order, one per ended session.
std::vector<std::string> disconnect_texts(Client& client) {
    std::vector<std::string> out;
    for (const auto& d : client.events_of<SignalingEvent::Disconnected>()) out.push_back(d.error);
    return out;
}

// SetUp runs once per test, so tests that loop over rows clear the log themselves for each row.
class SignalingClient : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::get().clear(); }
    LogCapture& log() { return LogCapture::get(); }
};

// The fake server records headers as a flat array of name, value, name, value. Names are
// lowercased before comparing, so the name passed in must be lowercase; "<missing>" makes a failed
// comparison show that the header was absent. The bound i + 1 < size never reads past an odd last
// entry.
std::string header(const json& open, std::string_view name) {
    const auto& h = open.at("headers");
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        std::string n = h[i].get<std::string>();
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (n == name) return h[i + 1].get<std::string>();
    }
    return "<missing>";
}

// ---- Connection, registration and authentication -----------------------------------------------

TEST_F(SignalingClient, ConnectsRegistersAndAnswersEveryChallengeInOrder) {
    // Two challenges before registered check that the client answers each one, in the order
    // received.
    Scenario server(scripts({seq({wait_register(), challenge("c1"), challenge("c2"), registered()})}));
    const std::string url = server.url("/ws?room=1");
    Client client(url);
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));

    // Connected must come before Registered; anything after them is not examined here.
    const auto& events = client.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SignalingEvent::Connected>(events[0].kind));
    EXPECT_TRUE(std::holds_alternative<SignalingEvent::Registered>(events[1].kind));

    // The opening handshake: exactly the five headers, Host with the URL's port.
    const auto& records = server.records();
    // The first record is the opening of the first connection, carrying the request path and the
    // raw headers.
    const json open = records.at(0);
    ASSERT_EQ(open.at("ev"), "open");
    EXPECT_EQ(open.at("url"), "/ws?room=1");
    std::vector<std::string> names;
    // The names are lowercased and sorted so header order and case do not matter, while the
    // equality below still rejects any extra header.
    for (std::size_t i = 0; i < open.at("headers").size(); i += 2) {
        std::string n = open.at("headers")[i].get<std::string>();
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));
    // The Host header must carry the port of the URL, which is the port the fake server listens
    // on.
    EXPECT_EQ(header(open, "host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(header(open, "connection"), "Upgrade");
    EXPECT_EQ(header(open, "upgrade"), "websocket");
    EXPECT_EQ(header(open, "sec-websocket-version"), "13");
    const std::string key = header(open, "sec-websocket-key");
    // Sixteen bytes in base64 take six groups of four characters, the last padded: 24 characters,
    // which the decode below turns back into 16 bytes.
    EXPECT_EQ(key.size(), 24u);
    auto key_bytes = base64_decode(key);
    ASSERT_TRUE(key_bytes);
    EXPECT_EQ(key_bytes->size(), 16u);

    // The register message, byte for byte, then one verified answer per challenge, in order.
    ASSERT_TRUE(server.wait_messages("auth_response", 2));
    auto messages = server.messages();
    ASSERT_GE(messages.size(), 3u);
    // The register message is compared as text, so its key order, the "v":1 field and the explicit
    // null label are all fixed.
    EXPECT_EQ(messages[0].at("text"), R"({"v":1,"type":"register","display_id":"123 456 789","device_id":"device-1","public_key":")" +
                                          public_key_b64() + R"(","label":null})");
    EXPECT_FALSE(messages[0].at("binary").get<bool>());
    auto answers = server.messages("auth_response");
    ASSERT_EQ(answers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const json answer = json::parse(answers[i].at("text").get<std::string>());
        EXPECT_EQ(answer.at("challenge_id"), i == 0 ? "c1" : "c2");
        // A 64-byte Ed25519 signature in padded base64 is 22 groups of four characters: 88.
        EXPECT_EQ(answer.at("signature").get<std::string>().size(), 88u);
        // Both flags are set by the fake server from its own check of the answer against the
        // registered public key.
        EXPECT_TRUE(answers[i].at("signature_text_ok").get<bool>());
        EXPECT_TRUE(answers[i].at("verified").get<bool>()) << answers[i].dump();
    }

    // Each line must appear exactly once, so a second connection or a repeated log would fail the
    // check.
    EXPECT_EQ(log().lines_with(" INFO signaling connected url=" + url + "\n").size(), 1u);
    EXPECT_EQ(log().lines_with(" INFO signaling registration complete\n").size(), 1u);
}

TEST_F(SignalingClient, AnEmptyNonceIsAnsweredWithTheSignatureOfNoBytes) {
    // The nonce is present but empty; the client must still sign and answer, and the server must
    // accept the answer.
    Scenario server(scripts({seq({wait_register(), challenge("empty", ""), registered()})}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
    auto answers = server.messages("auth_response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].at("verified").get<bool>());
}

TEST_F(SignalingClient, ARegisteredBeforeAnyChallengeCompletesTheRegistration) {
    // A registered message with no challenge before it ends registration at once and the client
    // sends no answer.
    Scenario server(scripts({seq({wait_register(), registered()})}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
    EXPECT_TRUE(server.messages("auth_response").empty());
}

TEST_F(SignalingClient, ANonceThatIsNotCanonicalBase64EndsTheSessionUnanswered) {
    const std::vector<std::string> nonces = {
        "Zm8",        // three characters without their "="
        "Zm9v Zg==",  // a space
        "Zm9v\nZg==", // a line break
        "-_8=",       // the URL-safe alphabet
        "Zm9_",
        "Zh==",       // non-zero unused bits
        "Zm9=",
    };
    // Each bad nonce gets its own connection: every one ends the session, the client reconnects,
    // and the next script offers the next nonce.
    json per_connection = json::array();
    for (const auto& n : nonces) per_connection.push_back(seq({wait_register(), challenge("bad", n)}));
    Scenario server(json{{"scripts", per_connection}});
    Client client(server.url());
    // One Disconnected per nonce, in the order of the scripts.
    ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(nonces.size()));
    client.stop();
    auto texts = disconnect_texts(client);
    // More sessions may have ended before the stop took effect; only the first seven, one per
    // nonce, are compared.
    texts.resize(nonces.size());
    EXPECT_EQ(texts, std::vector<std::string>(nonces.size(), "Invalid auth challenge."));
    EXPECT_TRUE(server.messages("auth_response").empty());
    EXPECT_TRUE(client.events_of<SignalingEvent::Registered>().empty());
}

TEST_F(SignalingClient, AProtocolErrorDuringAuthenticationEndsTheSessionWithTheUserText) {
    // The code field is rate_limited in every row, so only the message text chooses the user text.
    // The rows show that "timeout" wins over "busy", and that capitalised words or an empty
    // message fall back to the generic text.
    const std::pair<std::string, std::string> rows[] = {
        {"rate limited", "Too many requests. Please wait and try again."},
        {"timeout and busy", "Connection timed out."},
        {"device busy", "Device is busy."},
        {"Rate Timeout Busy", "Unable to reach Orvik Remote service."},
        {"", "Unable to reach Orvik Remote service."},
    };
    json per_connection = json::array();
    for (const auto& [text, want] : rows)
        per_connection.push_back(json::array(
            {wait_register(), send_json({{"v", 1}, {"type", "protocol_error"}, {"code", "rate_limited"}, {"message", text}})}));
    Scenario server(json{{"scripts", per_connection}});
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(std::size(rows)));
    client.stop();
    auto texts = disconnect_texts(client);
    // The input message is printed with each mismatch, so a failing row names itself.
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(texts[i], rows[i].second) << rows[i].first;
    // Not logged as a protocol error: during authentication it only ends the session.
    EXPECT_TRUE(log().lines_with("signaling protocol error").empty());
}

TEST_F(SignalingClient, OtherMessagesDuringAuthenticationOnlyWriteADebugLine) {
    const std::string request =
        R"({"v":1,"type":"incoming_connection_request","request_id":"r1","from_display_id":"987","from_device_id":"dev-9",)"
        R"("from_public_key":"pk","from_label":null,"capabilities":["screen.view"],"created_at_unix_ms":5})";
    // The connection request arrives between register and the challenge; authentication must go on
    // past it.
    Scenario server(scripts({seq({wait_register(), send(request), challenge("c1"), registered()})}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
    const auto& events = client.events();
    // Exactly two events: the request during authentication made no event.
    ASSERT_EQ(events.size(), 2u);  // Connected, Registered: nothing for the request
    auto decoded = decode_server_message(request);
    ASSERT_TRUE(decoded);
    // The expected DEBUG line is built with the codec's own formatter, so it follows that format
    // rather than a copy of it.
    EXPECT_EQ(log().lines_with("DEBUG unexpected message during auth other=" + fmt_server_message(*decoded) + "\n").size(), 1u);
    EXPECT_EQ(server.messages("auth_response").size(), 1u);  // authentication went on
}

// ---- The main loop ------------------------------------------------------------------------------

TEST_F(SignalingClient, EveryInboundKindMakesItsEventAndNothingElse) {
    // Each kind the server may send in a session. Some of these make no event: the late challenge,
    // the second registered and connection_accepted are absent from the expected list below. The
    // first device_resolved puts "type" before "v", and peer_disconnected carries an extra reason
    // field, both decoded as usual.
    const std::vector<std::string> inbound = {
        R"({"v":1,"type":"auth_challenge","challenge_id":"late","nonce":""})",
        R"({"v":1,"type":"registered","display_id":"x","device_id":"y"})",
        R"({"type":"device_resolved","v":1,"correlation_id":"k1","display_id":"111","device_id":"d1","public_key":"pk1","online":true})",
        R"({"v":1,"type":"device_unavailable","correlation_id":"k2","display_id":"222","reason":"offline"})",
        R"({"v":1,"type":"incoming_connection_request","request_id":"r1","from_display_id":"333","from_device_id":"d3",)"
        R"("from_public_key":"pk3","from_label":"Laptop","capabilities":["screen.view","file.send"],"created_at_unix_ms":7})",
        R"({"v":1,"type":"connection_accepted","request_id":"r2","session_id":"s0","peer_display_id":"4","peer_device_id":"d4","peer_public_key":"pk4"})",
        R"({"v":1,"type":"connection_denied","request_id":"r3","reason":{"busy":null}})",
        R"({"v":1,"type":"session_established","session_id":"s1","peer_display_id":"555","peer_device_id":"d5","peer_public_key":"pk5","role":"callee","capabilities":["screen.view"]})",
        R"({"v":1,"type":"peer_disconnected","session_id":"s1","reason":"ignored"})",
        R"({"v":1,"type":"relay_grant","session_id":"s1","relay_endpoint":"relay:1","token":"t","expires_at_unix_ms":18446744073709551615})",
        R"({"v":1,"type":"protocol_error","code":"conflict","message":"server busy"})",
    };
    // The session registers first; then each inbound message is followed by a ping, which must
    // neither make an event nor disturb the order.
    json steps = seq({wait_register(), challenge("c1"), registered()});
    for (const auto& m : inbound) {
        steps.push_back(send(m));
        steps.push_back(step("ping", "p"));  // invisible to the session
    }
    // A binary message is read like a text one.
    steps.push_back(step("send_binary", R"({"v":1,"type":"peer_signal","session_id":"s1","from_device_id":"d5","payload":{"sdp":"x","n":[1,null]}})"));
    Scenario server(scripts({steps}));
    Client client(server.url());
    // The binary peer_signal is sent last, so once it has arrived as an event all earlier messages
    // have been handled.
    ASSERT_TRUE(client.wait_events<SignalingEvent::PeerSignal>(1));

    using E = SignalingEvent;
    // The relay grant's expiry is the largest 64-bit unsigned value and must pass through
    // unchanged; the protocol error from the server becomes the user text "Device is busy." while
    // its raw message goes to the log.
    const std::vector<SignalingEvent> want = {
        {E::Connected{}},
        {E::Registered{}},
        {E::DeviceResolved{"k1", "111", "d1", "pk1", std::nullopt}},
        {E::DeviceUnavailable{"k2", "222", UnavailableReason::Offline}},
        {E::IncomingConnectionRequest{"r1", "333", "d3", "pk3", "Laptop", {"screen.view", "file.send"}}},
        {E::ConnectionDenied{"r3", DenyReason::Busy}},
        {E::SessionEstablished{"s1", "555", "d5", "pk5", std::nullopt, {"screen.view"}, SessionRole::Callee}},
        {E::PeerDisconnected{"s1"}},
        {E::RelayGrant{"s1", "relay:1", "t", 18446744073709551615ull}},
        {E::ProtocolError{"Device is busy."}},
        {E::PeerSignal{"s1", "d5", json::parse(R"({"sdp":"x","n":[1,null]})")}},
    };
    // The whole list is compared, so any extra or reordered event fails.
    EXPECT_EQ(client.events(), want);
    EXPECT_EQ(server.messages("auth_response").size(), 1u);  // the late challenge is not answered
    EXPECT_EQ(log().lines_with("ERROR signaling protocol error msg=server busy\n").size(), 1u);
    // Every ping was answered.
    auto pongs = [&] {
        std::size_t n = 0;
        for (const auto& r : server.records()) n += r.value("ev", "") == "pong";
        return n;
    };
    EXPECT_TRUE(test::wait_until([&] { return pongs() >= inbound.size(); }, 10s)) << pongs();
}

TEST_F(SignalingClient, CommandsBecomeTheirMessages) {
    // One registered session is enough; every command goes out on it.
    Scenario server(scripts({registering()}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
    using C = SignalingCommand;
    client.send(C::LookupDevice{"222", "corr-1"});
    client.send(C::ConnectionRequest{"req-1", "333"});
    // The response with nullopt has no granted_capabilities key at all, while the empty vector
    // below is written as an empty array.
    client.send(C::ConnectionResponse{"req-2", true, std::nullopt});
    client.send(C::ConnectionResponse{"req-3", false, std::vector<std::string>{}});
    client.send(C::ConnectionResponse{"req-4", true, std::vector<std::string>{"screen.view"}});
    client.send(C::Disconnect{"s-1"});
    client.send(C::PeerSignal{"s-2", json::parse(R"({"b":1,"a":[true,"\u00e9"]})")});
    const std::vector<std::string> want = {
        R"({"v":1,"type":"lookup_device","display_id":"222","correlation_id":"corr-1"})",
        R"({"v":1,"type":"connection_request","request_id":"req-1","target_display_id":"333","capabilities":["session.connect","screen.view","screen.control","clipboard.read","clipboard.write","file.send","file.receive"]})",
        R"({"v":1,"type":"connection_response","request_id":"req-2","accept":true})",
        R"({"v":1,"type":"connection_response","request_id":"req-3","accept":false,"granted_capabilities":[]})",
        R"({"v":1,"type":"connection_response","request_id":"req-4","accept":true,"granted_capabilities":["screen.view"]})",
        R"({"v":1,"type":"disconnect","session_id":"s-1"})",
        "{\"v\":1,\"type\":\"peer_signal\",\"session_id\":\"s-2\",\"payload\":{\"a\":[true,\"\xc3\xa9\"],\"b\":1}}",
    };
    // The register message and the one auth_response come first, then one message per command.
    ASSERT_TRUE(test::wait_until([&] { return server.messages().size() >= 2 + want.size(); }, 10s));
    std::vector<std::string> got;
    for (const auto& m : server.messages())
        if (m.value("type", "") != "register" && m.value("type", "") != "auth_response") got.push_back(m.at("text"));
    EXPECT_EQ(got, want);
    // Commands make no events: only Connected and Registered are there.
    EXPECT_EQ(client.events().size(), 2u);  // no event for any command
}

TEST_F(SignalingClient, ShutdownEndsTheSessionAtOnceWithoutACloseFrame) {
    Scenario server(scripts({registering()}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
    // This command stands in the channel before the Shutdown that stop sends, so it is sent first.
    client.send(SignalingCommand::LookupDevice{"queued-behind", "x"});  // sent before Shutdown is taken
    // The stop of a registered session must end it without waiting on the server.
    const auto took = client.stop();
    std::cout << "stop of a registered session: " << took.count() << " ms\n";
    EXPECT_LT(took, 1000ms);
    ASSERT_TRUE(server.wait_record([](const json& r) { return r.value("ev", "") == "close"; }));
    for (const auto& r : server.records()) {
        if (r.value("ev", "") == "close") {
            // Code 1006 is what the server records when the connection ends without a close frame
            // from the client.
            EXPECT_EQ(r.at("code"), 1006) << "a close frame was sent";
        }
    }
    EXPECT_EQ(server.messages("lookup_device").size(), 1u);  // what stood before Shutdown went out
    // No Disconnected after Shutdown; the channel reports disconnected once drained.
    EXPECT_TRUE(client.events_of<SignalingEvent::Disconnected>().empty());
    // With the queue drained, try_recv reports Disconnected: the client has released its end of
    // the event channel.
    EXPECT_EQ(client.handle().events.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_TRUE(log().lines_with("signaling disconnected").empty());
}

TEST_F(SignalingClient, TheSizeLimitHoldsInBothDirections) {
    // Inbound: 16384 bytes pass, 16385 end the session.
    const std::string head = R"({"v":1,"type":"peer_signal","session_id":"s","from_device_id":"p","payload":")";
    const std::string tail = R"("})";
    // Builds a peer_signal of exactly total bytes by padding the payload string with 'x' between
    // head and tail; for 16384 the payload is 16384 minus both lengths.
    auto inbound = [&](std::size_t total) { return head + std::string(total - head.size() - tail.size(), 'x') + tail; };
    // The first connection sends a message at the limit and one byte over it; the second script
    // lets the client register again for the outbound half.
    Scenario server(scripts({seq({wait_register(), challenge("c1"), registered(), send(inbound(16384)), send(inbound(16385))}),
                             registering()}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(1));
    auto signals = client.events_of<SignalingEvent::PeerSignal>();
    ASSERT_EQ(signals.size(), 1u);
    // The message of exactly 16384 bytes arrived whole, its payload being the padding alone.
    EXPECT_EQ(signals[0].payload.get<std::string>().size(), 16384 - head.size() - tail.size());
    EXPECT_EQ(disconnect_texts(client)[0], "message too large");

    // Outbound, on the next session: 16384 bytes are sent, 16385 are not and end the session.
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(2));
    // An outbound peer_signal has no from_device_id, so its fixed part is shorter and the padding
    // is computed from out_head instead of head.
    const std::string out_head = R"({"v":1,"type":"peer_signal","session_id":"s","payload":")";
    auto payload = [&](std::size_t total) { return json(std::string(total - out_head.size() - tail.size(), 'y')); };
    client.send(SignalingCommand::PeerSignal{"s", payload(16384)});
    client.send(SignalingCommand::PeerSignal{"s", payload(16385)});
    // The second session also ends, this time because of the client's own oversized message.
    ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(2));
    EXPECT_EQ(disconnect_texts(client)[1], "message too large");
    client.stop();
    auto sent = server.messages("peer_signal");
    ASSERT_EQ(sent.size(), 1u);
    // Only the message at the limit reached the server, and the server saw it as 16384 bytes long.
    EXPECT_EQ(sent[0].at("len"), 16384);
}

TEST_F(SignalingClient, WhatCannotBeDecodedEndsTheSession) {
    // Not valid UTF-8 inside a string: the JSON reader judges it, whether the frame is text or binary.
    const std::string bad_utf8 = "{\"v\":1,\"type\":\"peer_disconnected\",\"session_id\":\"a\xff\"}";
    // The bytes are held as a JSON array so the fake server can send them unchanged, invalid byte
    // included.
    const json bad_bytes(std::vector<unsigned char>(bad_utf8.begin(), bad_utf8.end()));
    // Seven failing sessions, then one that registers: version 2 after and during authentication,
    // an unknown type, a missing field, and invalid UTF-8 as a text frame, a binary frame and
    // during authentication.
    Scenario server(scripts({
        seq({wait_register(), challenge("c1"), registered(), send(R"({"v":2,"type":"peer_disconnected","session_id":"s"})")}),
        seq({wait_register(), send(R"({"v":2,"type":"peer_disconnected","session_id":"s"})")}),
        seq({wait_register(), challenge("c1"), registered(), send(R"({"v":1,"type":"peer_wave"})")}),
        seq({wait_register(), challenge("c1"), registered(), send(R"({"v":1,"type":"relay_grant","session_id":"s"})")}),
        seq({wait_register(), challenge("c1"), registered(), step("send_text_bytes", bad_bytes)}),
        seq({wait_register(), challenge("c1"), registered(), step("send_binary", bad_bytes)}),
        seq({wait_register(), step("send_text_bytes", bad_bytes)}),
        registering(),
    }));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(7));
    client.stop();
    const auto texts = disconnect_texts(client);
    // Both version cases give the same text whether the session had registered or not.
    EXPECT_EQ(texts[0], "unsupported protocol version 2");
    EXPECT_EQ(texts[1], "unsupported protocol version 2");
    // Only the start of the decode error is fixed; whatever follows it is not checked.
    EXPECT_EQ(texts[2].rfind("json error: unknown variant `peer_wave`", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3].rfind("json error: missing field `relay_endpoint`", 0), 0u) << texts[3];
    EXPECT_EQ(texts[4].rfind("json error: ", 0), 0u) << texts[4];
    // The invalid UTF-8 gives the same error in a text frame, a binary frame and during
    // authentication.
    EXPECT_EQ(texts[4], texts[5]);
    EXPECT_EQ(texts[6], texts[4]);
    // The client dropped those connections without a close frame of its own (no 1007 from the
    // WebSocket library).
    ASSERT_TRUE(server.wait_record([](const json& r) { return r.value("ev", "") == "close" && r.value("conn", -1) == 6; }));
    for (const auto& r : server.records()) {
        // Connections 4 to 6 are the three with invalid UTF-8.
        if (r.value("ev", "") == "close" && r.value("conn", -1) >= 4) {
            EXPECT_EQ(r.at("code"), 1006) << r.dump();
        }
    }
}

TEST_F(SignalingClient, TheServerEndingItsConnectionEndsTheSessionAtOnce) {
    struct Ending {
        const char* what;
        json steps;
    };
    // Three ways the server ends a connection: a close frame with TCP closed, a close frame with
    // TCP held for ten seconds, and TCP dropped with no close frame.
    const Ending endings[] = {
        {"a close frame, then TCP closed", seq({step("close", 1000)})},
        // The old behaviour waited for the server to close TCP: ten seconds here.
        {"a close frame, TCP held open", seq({step("close_frame_hold", {{"code", 1000}, {"hold_ms", 10000}})})},
        {"TCP dropped without a close frame", seq({step("terminate", true)})},
    };
    struct Phase {
        const char* what;
        json script;  // the first connection's, up to the point where the test ends it
        bool registered;
    };
    // In each phase the first script stops at the point the ending is applied; the second script
    // registers, so the reconnect can be seen.
    const Phase phases[] = {
        // Everything the client sent has been read, so that dropping TCP is an end of stream and
        // not a reset.
        {"registered", seq({wait_register(), challenge("c1"), step("wait_for", {{"type", "auth_response"}}), registered()}), true},
        {"authenticating", seq({wait_register()}), false},
    };
    for (const auto& phase : phases) {
        for (const auto& ending : endings) {
            SCOPED_TRACE(std::string(phase.what) + ": " + ending.what);
            // The fixture clears the log only once per test, so each of the six combinations
            // clears it itself.
            log().clear();
            Scenario server(scripts({phase.script, registering()}));
            Client client(server.url());
            if (phase.registered)
                ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
            else
                ASSERT_TRUE(server.wait_messages("register", 1));
            const auto start = Clock::now();
            // The ending is applied only once the client is in the phase under test, and timing
            // starts just before it.
            server.act(ending.steps, 0, false);
            ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(1));
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::cout << phase.what << ", " << ending.what << ": Disconnected after " << took.count() << " ms\n";
            // One second is far below the ten seconds the held TCP connection lasts, so only the
            // close frame itself can end the session in time.
            EXPECT_LT(took, 1000ms);
            EXPECT_EQ(disconnect_texts(client)[0], "Connection closed.");
            // The first session failing logs attempt=0; the text is the same for all three
            // endings.
            EXPECT_EQ(log().lines_with(" WARN signaling disconnected error=Connection closed. attempt=0\n").size(), 1u);
            // And the reconnect loop goes on.
            ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(phase.registered ? 2 : 1));
            client.stop();
        }
    }
}

TEST_F(SignalingClient, UnusableOrUnreachableUrlsEndTheSessionBeforeAnyEvent) {
    // A port where nothing listens: bind one, then let it go.
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // An ephemeral port is bound and its number kept; the acceptor is closed at the end of the
        // block, so connecting there is refused.
        closed_port = acceptor.local_endpoint().port();
    }
    // An unsupported scheme, a URL with no host, and a port where nothing listens.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(closed_port) + "/ws",
        "ws:///ws",
        "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        Client client(url);
        ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(1));
        client.stop();
        const auto texts = disconnect_texts(client);
        // Each failure text starts with the fixed prefix and must carry some detail after it,
        // which the next check asserts.
        EXPECT_EQ(texts[0].rfind("Unable to reach Orvik Remote service: ", 0), 0u) << texts[0];
        EXPECT_GT(texts[0].size(), std::string_view("Unable to reach Orvik Remote service: ").size());
        // No Connected event: the session ended before any connection was made.
        EXPECT_TRUE(client.events_of<SignalingEvent::Connected>().empty());
    }
}

TEST_F(SignalingClient, WithThePresenceSideGoneTheSessionStillRunsItsCourse) {
    Scenario server(scripts({registering()}));
    ReconnectSettings settings = quick_settings();
    // A short heartbeat interval lets the checks below see heartbeats go on after the event
    // receiver is gone.
    settings.session.heartbeat_interval = 50ms;
    Client client(server.url(), std::move(settings));
    { auto gone = std::move(client.handle().events); }
    ASSERT_TRUE(server.wait_messages("auth_response", 1));
    client.send(SignalingCommand::Disconnect{"still-sent"});  // in a session now: not dropped between sessions
    // The peer_disconnected makes an event the client cannot deliver; the session must still send
    // the disconnect and the heartbeats that follow.
    server.act(seq({send(R"({"v":1,"type":"peer_disconnected","session_id":"s"})")}), 0, false);
    EXPECT_TRUE(server.wait_messages("disconnect", 1));
    EXPECT_TRUE(server.wait_messages("heartbeat", 2));
    // Losing the receiver did not end the session.
    EXPECT_TRUE(log().lines_with("signaling disconnected").empty());
}

// ---- Heartbeat -----------------------------------------------------------------------------------

TEST_F(SignalingClient, HeartbeatsFallOnTheScheduleOfTheRegistration) {
    // A clock of our own: the schedule is kept on it, so the test moves time instead of waiting.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    ReconnectSettings settings = quick_settings();
    const auto base = Clock::now();  // the clock stands still but for the test's moves
    // The client reads this clock on its own thread, hence the shared atomic; base stays fixed, so
    // time moves only by fetch_add.
    settings.session.heartbeat_clock = [offset, base] { return base + std::chrono::milliseconds(offset->load()); };
    Scenario server(scripts({registering()}));
    Client client(server.url(), std::move(settings));
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));

    int markers = 0;
    // After each move of the clock the heartbeats that fell due are awaited; each pass of the loop
    // takes one of the ready things at random, so a marker command may well overtake due ticks.
    // Two markers that arrive afterwards show that no further heartbeat was due: by then the loop
    // has made passes with nothing else to do.
    auto heartbeats_after = [&](std::int64_t advance_ms, std::size_t expected) {
        // Each call moves the clock forward by advance_ms and waits for the cumulative heartbeat
        // count to reach expected.
        offset->fetch_add(advance_ms);
        if (expected > 0) {
            EXPECT_TRUE(server.wait_messages("heartbeat", expected))
                << "after moving the clock by " << advance_ms << " ms, " << server.messages("heartbeat").size()
                << " heartbeats arrived, not " << expected;
        }
        // Two markers per call, each waited for in turn; the second marker arriving means the loop
        // ran again after the first, so no due heartbeat is still pending.
        for (int k = 0; k < 2; ++k) {
            client.send(SignalingCommand::Disconnect{"marker-" + std::to_string(++markers)});
            EXPECT_TRUE(server.wait_messages("disconnect", static_cast<std::size_t>(markers)));
        }
        return server.messages("heartbeat").size();
    };
    EXPECT_EQ(heartbeats_after(0, 0), 0u);          // nothing at registration
    EXPECT_EQ(heartbeats_after(14'900, 0), 0u);     // 14.9 s
    EXPECT_EQ(heartbeats_after(100, 1), 1u);        // 15 s
    // The ticks fall every 15 s counted from the registration: at 44 s the 15 s and 30 s ticks are
    // due, two in all; at 105 s the 60, 75, 90 and 105 s ticks bring the total to 7, and 120 s
    // makes 8.
    EXPECT_EQ(heartbeats_after(29'000, 2), 2u);     // 44 s: 30 s was due
    EXPECT_EQ(heartbeats_after(1'000, 3), 3u);      // 45 s
    EXPECT_EQ(heartbeats_after(60'000, 7), 7u);     // 105 s: four missed ticks, back to back
    EXPECT_EQ(heartbeats_after(14'999, 7), 7u);     // 119.999 s: the schedule did not move
    EXPECT_EQ(heartbeats_after(1, 8), 8u);          // 120 s
    // Every heartbeat is the same short message, compared as text.
    for (const auto& h : server.messages("heartbeat")) EXPECT_EQ(h.at("text"), R"({"v":1,"type":"heartbeat"})");
}

TEST_F(SignalingClient, HeartbeatsKeepTimeWithAShortInterval) {
    constexpr auto interval = 100ms;
    ReconnectSettings settings = quick_settings();
    settings.session.heartbeat_interval = interval;
    Scenario server(scripts({registering()}));
    Client client(server.url(), std::move(settings));
    // Ten heartbeats at 100 ms take about a second after the registration.
    ASSERT_TRUE(server.wait_messages("heartbeat", 10));
    double registered_at = -1;
    for (const auto& r : server.records())
        if (r.value("ev", "") == "sent" && r.value("what", "") == "registered") registered_at = r.at("t").get<double>();
    ASSERT_GE(registered_at, 0);
    auto beats = server.messages("heartbeat");
    // Never early: the k-th heartbeat leaves k intervals after the registration at the soonest
    // (the client registers only after the server has sent "registered").
    for (std::size_t k = 0; k < beats.size(); ++k)
        EXPECT_GE(beats[k].at("t").get<double>() + 1.0, registered_at + 100.0 * static_cast<double>(k + 1)) << k;
    // And the schedule does not drift by the time each pass takes: ten beats within about ten
    // intervals.
    std::cout << "ten heartbeats " << beats[9].at("t").get<double>() - registered_at << " ms after the registration\n";
    // Ten beats must arrive within ten intervals plus 400 ms; a schedule reset on each send would
    // let each pass's delay accumulate beyond that.
    EXPECT_LT(beats[9].at("t").get<double>() - registered_at, 100.0 * 10 + 400.0);
}

// ---- Reconnect -------------------------------------------------------------------------------------

struct PauseLog {
    std::mutex mutex;
    std::vector<std::uint64_t> delays;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return delays.size();
    }
};

// Records each computed delay and returns 1 ms, so a reconnect test sees the full backoff without
// waiting for it; the clock, when given, is the one the reconnect logic reads.
ReconnectSettings recording(std::shared_ptr<PauseLog> pauses,
                            std::function<std::chrono::system_clock::time_point()> clock = nullptr) {
    ReconnectSettings s;
    s.clock = std::move(clock);
    s.pause = [pauses](std::chrono::milliseconds delay) {
        std::lock_guard lock(pauses->mutex);
        pauses->delays.push_back(static_cast<std::uint64_t>(delay.count()));
        return 1ms;
    };
    return s;
}

TEST_F(SignalingClient, ReconnectsAfterEveryFailureWithGrowingPausesAndACountThatIsNeverReset) {
    // Every session fails at once, except the third, which registers and then fails.
    Scenario server(scripts({seq({step("close", 1000)}), seq({step("close", 1000)}),
                             seq({wait_register(), challenge("c1"), registered(), step("delay_ms", 50), step("close", 1000)}),
                             seq({step("close", 1000)})}));
    auto pauses = std::make_shared<PauseLog>();
    Client client(server.url(), recording(pauses));
    // Eight pauses mean eight ended sessions; the scripts cover only the first four connections.
    ASSERT_TRUE(test::wait_until([&] { return pauses->size() >= 8; }, 20s));
    client.stop();

    std::lock_guard lock(pauses->mutex);
    for (std::size_t i = 0; i < 8; ++i) {
        // The base pause doubles from 1000 ms per attempt and stops at 32000: i=0 gives
        // 500<<1=1000, i=4 gives 16000, and from i=5 on the shift stays at 6, giving 32000.
        const std::uint64_t base = 500ull << std::min<std::size_t>(i + 1, 6);
        EXPECT_LE(pauses->delays[i], base) << "pause " << i;
        // The pause may fall below its base by up to a twelfth: for 1000 ms anything from 917 to
        // 1000.
        EXPECT_GE(pauses->delays[i], base - base / 12) << "pause " << i;
    }
    const auto warns = log().lines_with(" WARN signaling disconnected error=");
    ASSERT_GE(warns.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_NE(warns[i].find(" attempt=" + std::to_string(i) + "\n"), std::string::npos) << warns[i];
    EXPECT_EQ(client.events_of<SignalingEvent::Registered>().size(), 1u);
}

TEST_F(SignalingClient, WithTheClockBefore1970EveryPauseIsItsBaseAndARestartBeginsAnew) {
    Scenario server(scripts({seq({step("close", 1000)})}));
    // A clock reading one day before the epoch; with it every pause below equals its base exactly.
    const auto before_1970 = [] { return std::chrono::system_clock::time_point(-std::chrono::hours(24)); };
    auto pauses = std::make_shared<PauseLog>();
    {
        Client client(server.url(), recording(pauses, before_1970));
        ASSERT_TRUE(test::wait_until([&] { return pauses->size() >= 7; }, 20s));
    }
    {
        std::lock_guard lock(pauses->mutex);
        const std::vector<std::uint64_t> want = {1000, 2000, 4000, 8000, 16000, 32000, 32000};
        EXPECT_EQ(std::vector<std::uint64_t>(pauses->delays.begin(), pauses->delays.begin() + 7), want);
    }
    // A new start counts from nothing again.
    log().clear();
    auto fresh = std::make_shared<PauseLog>();
    // A new client starts counting again: its first pause lies between 917 and 1000 and its first
    // warning says attempt=0.
    Client client(server.url(), recording(fresh));
    ASSERT_TRUE(test::wait_until([&] { return fresh->size() >= 1; }, 10s));
    client.stop();
    std::lock_guard lock(fresh->mutex);
    EXPECT_GE(fresh->delays[0], 917u);
    EXPECT_LE(fresh->delays[0], 1000u);
    EXPECT_NE(log().lines_with(" WARN signaling disconnected error=").at(0).find(" attempt=0\n"), std::string::npos);
}

// Commands that wait between sessions (signals presence handed over while no session ran) are
// kept, in their order, for the next session; only Shutdown is looked for, wherever it stands.
TEST_F(SignalingClient, CommandsQueuedBetweenSessionsAreKeptInOrder) {
    Scenario server(scripts({seq({step("close", 1000)}), registering()}));
    // The channels are made here rather than by start_signaling, so commands can be queued before
    // the loop runs.
    auto [command_sender, command_receiver] = orvik::make_channel<SignalingCommand>();
    auto [event_sender, event_receiver] = orvik::make_channel<SignalingEvent>();
    // Shared so that the pause callback below can keep sending after the sender has been moved out
    // of this scope.
    auto commands = std::make_shared<CommandSender>(std::move(command_sender));
    using C = SignalingCommand;
    // Queued before the first session starts...
    (void)commands->send(C{C::PeerSignal{"s", json{{"seq", 0}}}});
    (void)commands->send(C{C::PeerSignal{"s", json{{"seq", 1}}}});
    ReconnectSettings settings;
    // ...and while the client pauses after the first session failed.
    settings.pause = [commands](std::chrono::milliseconds) {
        (void)commands->send(C{C::PeerSignal{"s", json{{"seq", 2}}}});
        (void)commands->send(C{C::LookupDevice{"222", "k"}});
        (void)commands->send(C{C::PeerSignal{"s", json{{"seq", 3}}}});
        return 5ms;
    };
    auto stop = std::make_shared<StopSignal>();
    // The stop signal is never raised; the Shutdown sent after the wait is what ends the loop and
    // lets join return.
    std::thread thread(signaling_thread_main, server.url(), identity(), std::move(command_receiver), std::move(event_sender),
                       std::move(settings), stop);
    // The four peer_signal commands; the lookup, queued between the last two, must arrive between
    // them too.
    EXPECT_TRUE(server.wait_messages("peer_signal", 4));
    (void)commands->send(C{C::Shutdown{}});
    thread.join();

    std::vector<std::string> got;
    for (const auto& m : server.messages())
        if (m.value("type", "") == "peer_signal" || m.value("type", "") == "lookup_device") got.push_back(m.at("text"));
    const std::vector<std::string> want = {
        R"({"v":1,"type":"peer_signal","session_id":"s","payload":{"seq":0}})",
        R"({"v":1,"type":"peer_signal","session_id":"s","payload":{"seq":1}})",
        R"({"v":1,"type":"peer_signal","session_id":"s","payload":{"seq":2}})",
        R"({"v":1,"type":"lookup_device","display_id":"222","correlation_id":"k"})",
        R"({"v":1,"type":"peer_signal","session_id":"s","payload":{"seq":3}})",
    };
    EXPECT_EQ(got, want);
    // All of them went out on the second connection, the first having ended before registering.
    for (const auto& m : server.messages()) {
        if (m.value("type", "") != "register" && m.value("type", "") != "auth_response") {
            // Connection 1 is the second: nothing was sent on the first, which closed before
            // registering.
            EXPECT_EQ(m.at("conn"), 1) << m.dump();
        }
    }
}

TEST_F(SignalingClient, AShutdownQueuedBehindOtherCommandsBetweenSessionsEndsTheLoop) {
    using C = SignalingCommand;
    struct Row {
        const char* when;
        bool before_first_session;
    };
    for (const Row row : {Row{"before the first session", true}, Row{"during the pause after a failure", false}}) {
        SCOPED_TRACE(row.when);
        Scenario server(scripts({seq({step("close", 1000)}), registering()}));
        auto [command_sender, command_receiver] = orvik::make_channel<SignalingCommand>();
        auto [event_sender, event_receiver] = orvik::make_channel<SignalingEvent>();
        auto commands = std::make_shared<CommandSender>(std::move(command_sender));
        // The same three commands in both rows, Shutdown last, so the loop must look past the two
        // commands in front of it.
        auto queue_with_shutdown_last = [commands] {
            (void)commands->send(C{C::PeerSignal{"s", json{{"seq", 0}}}});
            (void)commands->send(C{C::Disconnect{"s"}});
            (void)commands->send(C{C::Shutdown{}});
        };
        // In the first row the Shutdown is queued before the loop starts, so no connection is ever
        // opened.
        if (row.before_first_session) queue_with_shutdown_last();
        ReconnectSettings settings;
        // In the second row the pause after the failed first session queues the commands; in the
        // first row it is never reached.
        settings.pause = [queue_with_shutdown_last](std::chrono::milliseconds) {
            queue_with_shutdown_last();
            return 5ms;
        };
        // No stop signal is raised: only the queued Shutdown can end the loop.
        auto stop = std::make_shared<StopSignal>();
        const auto start = Clock::now();
        std::thread thread(signaling_thread_main, server.url(), identity(), std::move(command_receiver),
                           std::move(event_sender), std::move(settings), stop);
        thread.join();
        std::cout << "the loop ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                  << " ms after its start\n";
        // Five seconds is far beyond the 5 ms pause; a loop that kept running would not stop at
        // all.
        EXPECT_LT(Clock::now() - start, 5s);
        // The loop ended without another session: one connection at most (the failed one), and
        // nothing of the queued commands was sent.
        const std::size_t opened = server.count("open");
        // No connection when Shutdown was queued first; only the failed first one when it was
        // queued during the pause.
        EXPECT_EQ(opened, row.before_first_session ? 0u : 1u);
        EXPECT_TRUE(server.messages("peer_signal").empty());
        EXPECT_TRUE(server.messages("disconnect").empty());
        // The loop has let go of the event channel; no Disconnected after the end.
        std::size_t disconnected = 0;
        for (;;) {
            auto e = event_receiver.try_recv();
            if (!e) {
                EXPECT_EQ(e.error(), TryRecvError::Disconnected);
                break;
            }
            // The loop ending released the sender, so the drain ends with Disconnected; the only
            // Disconnected event allowed is that of the failed first session.
            disconnected += std::holds_alternative<SignalingEvent::Disconnected>(e->kind);
        }
        EXPECT_EQ(disconnected, row.before_first_session ? 0u : 1u);
    }
}

// ---- Stopping --------------------------------------------------------------------------------------

// A listener whose queue of not-yet-accepted connections is full: a further connect is never
// answered.
struct Blackhole {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // A connected socket that is never accepted, filling the listen queue.
    tcp::socket filler{io};
    Blackhole() {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen(0);
        // The connection from the filler is never accepted, and it stays until the Blackhole is
        // destroyed.
        filler.connect(acceptor.local_endpoint());
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws"; }
};

TEST_F(SignalingClient, AStopEndsTheClientWithinOneSecondInEveryState) {
    struct Row {
        const char* state;
        std::function<void()> run;
    };
    // The row's name, handed to Client::stop so an abort names the state it was stopped in.
    const char* state = "";
    // Every stop must take under a second; the time is kept to be printed at the end.
    auto timed_stop = [&](Client& client) {
        const auto took = client.stop(state);
        EXPECT_LT(took, 1000ms);
        return took;
    };
    std::vector<std::pair<std::string, std::chrono::milliseconds>> took;
    const Row rows[] = {
        {"connecting to an address that never answers",
         [&] {
             Blackhole hole;
             Client client(hole.url());
             // Nothing can be waited for: the connect never completes. Give it time to start.
             EXPECT_FALSE(client.wait_events<SignalingEvent::Connected>(1, 300ms));
             took.emplace_back("blackhole", timed_stop(client));
         }},
        {"a server that accepts TCP and never completes the handshake",
         [&] {
             Scenario server(json{{"mode", "silent"}});
             Client client(server.url());
             // Some data arrived over TCP, so the client is waiting on the handshake reply.
             ASSERT_TRUE(server.wait_record([](const json& r) { return r.value("ev", "") == "tcp_data"; }));
             took.emplace_back("silent", timed_stop(client));
         }},
        {"a server that never completes the authentication",
         [&] {
             Scenario server(scripts({seq({wait_register(), challenge("c1")})}));
             Client client(server.url());
             // The client answered the challenge; the server will never send registered.
             ASSERT_TRUE(server.wait_messages("auth_response", 1));
             took.emplace_back("auth", timed_stop(client));
         }},
        {"a send that the server never reads",
         [&] {
             Scenario server(scripts({seq({wait_register(), challenge("c1"), registered(), step("pause", true)})}));
             Client client(server.url());
             ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
             ASSERT_TRUE(server.wait_record([](const json& r) { return r.value("ev", "") == "paused"; }));
             // Far more than the socket buffers hold: the loop cannot reach Shutdown by sending.
             constexpr int count = 4000;
             const std::string big(15000, 'z');
             for (int i = 0; i < count; ++i) client.send(SignalingCommand::PeerSignal{"s", json{{"seq", i}, {"pad", big}}});
             took.emplace_back("stuck send", timed_stop(client));
             // The server resumes reading only after the stop, so it can see the connection close.
             server.act(seq({step("resume", true)}), 0);
             ASSERT_TRUE(server.wait_record([](const json& r) { return r.value("ev", "") == "close"; }));
             // Fewer than all the messages reached the server: the stop did not wait for the queue
             // to be sent.
             EXPECT_LT(server.messages("peer_signal").size(), static_cast<std::size_t>(count));
         }},
        {"a server that sent a close frame and holds its TCP connection open",
         [&] {
             Scenario server(scripts({seq({wait_register(), challenge("c1"), registered(),
                                           step("close_frame_hold", {{"code", 1000}, {"hold_ms", 10000}})})}));
             ReconnectSettings settings;
             // After the held close frame ends the session the client sits in a 32-second pause,
             // so the stop may arrive in either state.
             settings.pause = [](std::chrono::milliseconds) { return std::chrono::milliseconds(32000); };
             Client client(server.url(), std::move(settings));
             ASSERT_TRUE(server.wait_record([](const json& r) { return r.value("what", "") == "close_frame_hold"; }));
             took.emplace_back("close frame held", timed_stop(client));
         }},
        {"a reconnect pause of 32 s",
         [&] {
             Scenario server(scripts({seq({step("close", 1000)})}));
             ReconnectSettings settings;
             settings.pause = [](std::chrono::milliseconds) { return std::chrono::milliseconds(32000); };
             Client client(server.url(), std::move(settings));
             ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(1));
             took.emplace_back("pause", timed_stop(client));
             // The stop during the pause adds no second Disconnected.
             EXPECT_EQ(client.events_of<SignalingEvent::Disconnected>().size(), 1u);
         }},
        {"a registered session",
         [&] {
             Scenario server(scripts({registering()}));
             Client client(server.url());
             ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));
             took.emplace_back("registered", timed_stop(client));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        state = row.state;
        log().clear();
        row.run();
        // A stop is no failure of the session.
        EXPECT_TRUE(log().lines_with("signaling disconnected").empty() || std::string(row.state).find("pause") != std::string::npos ||
                    std::string(row.state).find("close frame") != std::string::npos);
    }
    for (const auto& [state, ms] : took) std::cout << "stop while " << state << ": " << ms.count() << " ms\n";
}

// ---- TLS ---------------------------------------------------------------------------------------------

std::string test_ca() { return test::source_dir() + "/tests/peers/signaling_server/certs/ca.pem"; }

bool tls_unavailable(Client& client) {
    // A build without TLS ends the session with a text containing this phrase, which lets the TLS
    // tests skip instead of fail.
    for (const auto& text : disconnect_texts(client))
        if (text.find("not available in this build") != std::string::npos) return true;
    return false;
}

TEST_F(SignalingClient, WssWorksWithACertificateFromATrustedAuthority) {
    // The server uses a certificate for localhost; the client is given the test authority as an
    // extra trusted one.
    Scenario server(json{{"tls", "localhost"}, {"scripts", seq({registering()})}});
    ReconnectSettings settings = quick_settings();
    settings.session.transport.extra_ca_file = test_ca();
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
    Client client(url, std::move(settings));
    // The result is not checked: this only waits until there is some event to decide whether TLS
    // is present.
    test::wait_until([&] { return !client.events().empty(); }, 10s);
    if (tls_unavailable(client)) GTEST_SKIP() << "no TLS in this build";
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1)) << ::testing::PrintToString(disconnect_texts(client));
    auto answers = server.messages("auth_response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].at("verified").get<bool>());
    // The Host header carries the host name from the URL, not an address.
    EXPECT_EQ(header(server.records().at(0), "host"), "localhost:" + std::to_string(server.port()));
    // A peer signal after registration shows the encrypted session carries ordinary messages too.
    client.send(SignalingCommand::PeerSignal{"s", json{{"over", "tls"}}});
    EXPECT_TRUE(server.wait_messages("peer_signal", 1));
}

TEST_F(SignalingClient, WssRefusesAnUntrustedAuthorityAndAnotherHostsCertificate) {
    struct Row {
        const char* what;
        const char* certificate;
        bool trust_test_ca;
    };
    // One row trusts the test authority but gets a certificate for another name; the other gets a
    // certificate for localhost from an authority the client was not told to trust.
    for (const Row& row : {Row{"a certificate for another host", "wrong-host", true},
                           Row{"an authority the system does not trust", "localhost", false}}) {
        SCOPED_TRACE(row.what);
        Scenario server(json{{"tls", row.certificate}, {"scripts", seq({registering()})}});
        ReconnectSettings settings = quick_settings();
        if (row.trust_test_ca) settings.session.transport.extra_ca_file = test_ca();
        Client client("wss://localhost:" + std::to_string(server.port()) + "/ws", std::move(settings));
        ASSERT_TRUE(client.wait_events<SignalingEvent::Disconnected>(1));
        client.stop();
        if (tls_unavailable(client)) GTEST_SKIP() << "no TLS in this build";
        const auto texts = disconnect_texts(client);
        EXPECT_EQ(texts[0].rfind("Unable to reach Orvik Remote service: ", 0), 0u) << texts[0];
        EXPECT_TRUE(client.events_of<SignalingEvent::Connected>().empty());
        // The server saw no message: the session ended during the TLS handshake.
        EXPECT_TRUE(server.messages().empty());
    }
}

// ---- Soak --------------------------------------------------------------------------------------------

TEST_F(SignalingClient, SoakTenThousandSignalsEachWayWithoutLossOrReordering) {
    constexpr int count = 10'000;
    Scenario server(scripts({registering()}));
    Client client(server.url());
    ASSERT_TRUE(client.wait_events<SignalingEvent::Registered>(1));

    const auto start = Clock::now();
    // The server starts streaming its signals while the client sends its own, so both directions
    // run at the same time.
    server.act(seq({step("send_peer_signals", {{"count", count}, {"session_id", "soak"}, {"from_device_id", "peer"}})}), 0, false);
    for (int i = 0; i < count; ++i) client.send(SignalingCommand::PeerSignal{"soak", json{{"seq", i}}});

    // The long deadline allows for slow machines; the count is of all PeerSignal events since the
    // start.
    ASSERT_TRUE(client.wait_events<SignalingEvent::PeerSignal>(count, 120s));
    ASSERT_TRUE(server.wait_messages("peer_signal", count, 120s));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const auto inbound = client.events_of<SignalingEvent::PeerSignal>();
    ASSERT_EQ(inbound.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // ASSERT stops at the first signal out of place instead of reporting thousands of
        // failures.
        ASSERT_EQ(inbound[i].payload.at("seq").get<int>(), i) << "inbound out of order at " << i;
        ASSERT_EQ(inbound[i].session_id, "soak");
    }
    const auto outbound = server.messages("peer_signal");
    ASSERT_EQ(outbound.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(outbound[i].at("seq").get<int>(), i) << "outbound out of order at " << i;

    // Both directions together, 20000 signals, divided by the elapsed seconds.
    std::cout << "soak: " << 2 * count << " signals in " << seconds << " s, " << static_cast<int>(2 * count / seconds)
              << " signals/s\n";
    // The rate is also written into the test report as a property.
    RecordProperty("signals_per_second", static_cast<int>(2 * count / seconds));
}

}  // namespace
