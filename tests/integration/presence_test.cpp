// Unattended access end to end: a provisioned identity, the presence loop and the real signaling
// client against the fake signaling server of tests/peers (which checks every Ed25519 signature
// with node:crypto), the service program driven through the pipe client, and a fake session host
// started for an established session.
//
// The server runs as a CTest fixture (its control port in ORVIK_FAKE_SIGNALING_PORT_FILE); run
// directly on Linux, the test starts it itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/path.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "service/device_identity.hpp"
#include "service/paths.hpp"
#include "service/presence.hpp"
#include "service/signal_bridge.hpp"
#include "service/trust_store.hpp"
#include "support/console_service.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace orvik;
using Clock = std::chrono::steady_clock;

namespace {

// The fake server: its control channel and one scenario each.
using Control = test::FakeSignalingControl;
using Scenario = test::FakeSignalingScenario;
using test::ConsoleService;
using test::occurrences;
using test::provision;
using test::registering_scripts;
using test::trimmed;
using test::write_trust;

bool has_verified_answer(Scenario& s) {
    for (const auto& m : s.messages("auth_response"))
        if (m.value("verified", false)) return true;
    return false;
}

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The log captured in this process, for the tests that run presence in-process.
struct CapturedLog {
    std::mutex m;
    std::string text;
    std::string snapshot() {
        std::lock_guard lock(m);
        return text;
    }
};
CapturedLog& captured_log() {
    static CapturedLog* log = [] {
        auto* c = new CapturedLog;
        log::install_for_tests(log::Filter::info(), [c](std::string_view line) {
            std::lock_guard lock(c->m);
            c->text.append(line);
        });
        return c;
    }();
    return *log;
}

const std::string TRUSTED_KEY = "VHJ1c3RlZFBlZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM=";
const std::string STRANGER_KEY = "U3RyYW5nZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM0NTY=";

}  // namespace

// ---- Registration with a provisioned identity (both targets; under Wine the secret is made
// ---- by CryptProtectData and read back by CryptUnprotectData) --------------------------------------

TEST(PresenceRegistration, ProvisionedIdentityRegistersAndAnswersTheChallenge) {
    Scenario server(registering_scripts());
    test::TempDir base;
    test::ScopedEnv program_data("ProgramData", base.file("data"));
    test::ScopedEnv url("ORVIK_SIGNALING_URL", server.url());
    test::ScopedEnv production("ORVIK_ENV", std::nullopt);
    auto& log = captured_log();
    const std::size_t log_from = log.snapshot().size();
    ASSERT_TRUE(platform::create_directories(service::data_dir()).has_value());
    const std::string public_key = provision(service::data_dir());
    ASSERT_EQ(public_key.size(), 44u) << public_key;
    write_trust(service::data_dir(), true, TRUSTED_KEY);

    auto bridge = std::make_shared<service::SignalBridge>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread presence([&] { service::run_presence(service::trust_store_path(), bridge, stop); });

    ASSERT_TRUE(server.wait_messages("auth_response", 1));
    EXPECT_TRUE(test::wait_until([&] { return has_verified_answer(server); }, 10s)) << server.records().size();
    const Json reg = Json::parse(server.messages("register").at(0).at("text").get<std::string>());
    EXPECT_EQ(reg.value("device_id", ""), "dev-under-test");
    EXPECT_EQ(reg.value("display_id", ""), "500 600 700");
    EXPECT_EQ(reg.value("public_key", ""), public_key);
    EXPECT_TRUE(test::wait_until(
        [&] { return log.snapshot().find(" INFO service registered with signaling\n", log_from) != std::string::npos; },
        10s));

    // Leaving presence stops the registered client, without the "stopped" line. (How fast the
    // whole service stops, in this state and every other, is measured by service_stop_test.)
    const auto leaving = Clock::now();
    stop->store(true);
    presence.join();
    std::printf("presence left a registered client in %lld ms\n", ms_since(leaving));
    const std::string text = log.snapshot().substr(log_from);
    EXPECT_EQ(occurrences(text, " INFO service signaling presence started\n"), 1u) << text;
    EXPECT_EQ(occurrences(text, "presence stopped"), 0u) << text;
    EXPECT_EQ(occurrences(text, "start failed"), 0u) << text;
}

// ---- The whole road through the service program (Linux: the session host is started through the
// ---- stand-in's user sessions; Wine lists none) -----------------------------------------------------

class MainRoad : public ::testing::Test {
protected:
    void SetUp() override {
        utmp_ = test::utmp_with_session(scratch_, 4242);
        if (!utmp_) GTEST_SKIP() << "needs the Linux stand-in's user sessions (utmp); Wine reports no sessions";
    }

    test::TempDir scratch_;
    std::optional<std::string> utmp_;  // one logged-in session, for ORVIK_UTMP_FILE
};

TEST_F(MainRoad, UnattendedConnectionFromSwitchToPeerLeaving) {
    Scenario server(registering_scripts());
    const std::string record = scratch_.file("host-record.json");
    ConsoleService service(server.url(), {{"ORVIK_UTMP_FILE", *utmp_}, {"ORVIK_FAKE_HOST_RECORD", record}});
    const std::string public_key = provision(service.data_folder());
    service.install_fake_session_host();
    service.start();

    // Trust a device and switch unattended access on, both over the pipe.
    const std::string device = R"({"public_key_b64":")" + TRUSTED_KEY +
                               R"(","device_id":"peer-dev","display_id":"987 654 321","label":"Desk","screen_view":true,)"
                               R"("screen_control":true,"clipboard":true,"created_unix":1700000000})";
    EXPECT_EQ(service.ask(R"({"type":"add_trusted","request_id":"a1","device":)" + device + "}"),
              R"({"type":"ok","request_id":"a1"})");
    EXPECT_EQ(service.ask(R"({"type":"set_unattended","request_id":"u1","enabled":true})"),
              R"({"type":"ok","request_id":"u1"})");

    // Registration, with a signature the server verified against the provisioned key.
    ASSERT_TRUE(server.wait_messages("auth_response", 1)) << service.log();
    EXPECT_TRUE(test::wait_until([&] { return has_verified_answer(server); }, 10s));
    const Json reg = Json::parse(server.messages("register").at(0).at("text").get<std::string>());
    EXPECT_EQ(reg.value("public_key", ""), public_key);
    EXPECT_EQ(reg.value("device_id", ""), "dev-under-test");
    ASSERT_TRUE(service.wait_log(" INFO service registered with signaling\n")) << service.log();
    EXPECT_EQ(occurrences(service.log(), " INFO service signaling presence started\n"), 1u);

    // Incoming requests: a trusted key is accepted, an unknown one rejected.
    server.send({{"v", 1}, {"type", "incoming_connection_request"}, {"request_id", "req-trusted"},
                 {"from_display_id", "987 654 321"}, {"from_device_id", "peer-dev"}, {"from_public_key", TRUSTED_KEY},
                 {"from_label", nullptr}, {"capabilities", {"session.connect", "screen.view", "screen.control"}},
                 {"created_at_unix_ms", 1700000000000LL}});
    server.send({{"v", 1}, {"type", "incoming_connection_request"}, {"request_id", "req-stranger"},
                 {"from_display_id", "111 000 111"}, {"from_device_id", "who"}, {"from_public_key", STRANGER_KEY},
                 {"from_label", nullptr}, {"capabilities", {"screen.view"}}, {"created_at_unix_ms", 1700000000000LL}});
    ASSERT_TRUE(server.wait_messages("connection_response", 2)) << service.log();
    const auto responses = server.messages("connection_response");
    const Json first = Json::parse(responses[0].at("text").get<std::string>());
    const Json second = Json::parse(responses[1].at("text").get<std::string>());
    EXPECT_EQ(first.value("request_id", ""), "req-trusted");
    EXPECT_EQ(first.value("accept", false), true) << first;
    EXPECT_EQ(second.value("request_id", ""), "req-stranger");
    EXPECT_EQ(second.value("accept", true), false) << second;
    EXPECT_TRUE(service.wait_log(" INFO unattended accept peer=987 654 321\n"));
    EXPECT_TRUE(service.wait_log(" INFO unattended reject / no trust peer=111 000 111\n"));

    // The session: hand-off file written, the session host started in the injected session.
    server.send({{"v", 1}, {"type", "session_established"}, {"session_id", "sess-1"}, {"peer_display_id", "987 654 321"},
                 {"peer_device_id", "peer-dev"}, {"peer_public_key", TRUSTED_KEY}, {"role", "callee"},
                 {"capabilities", {"screen.view", "screen.control"}}});
    Json host;
    ASSERT_TRUE(test::wait_until(
        [&] {
            host = Json::parse(test::read_text(record), nullptr, false);
            return !host.is_discarded() && host.is_object();
        },
        30s, 20ms))
        << service.log();
    const std::string hand_off_path = join_path(service.data_folder(), "pending_host_session.json");
    EXPECT_EQ(host["args"], Json({"--session-helper", "--pending-session", hand_off_path}));
    const std::string expected_hand_off = "{\n  \"capabilities\": [\n    \"screen.view\",\n    \"screen.control\"\n  ],\n"
                                          "  \"peer_device_id\": \"peer-dev\",\n  \"peer_display_id\": \"987 654 321\",\n"
                                          "  \"peer_public_key_b64\": \"" +
                                          TRUSTED_KEY + "\",\n  \"role\": \"Callee\",\n  \"session_id\": \"sess-1\"\n}";
    EXPECT_EQ(host["pending_session"], expected_hand_off);
    EXPECT_EQ(test::read_text(hand_off_path), expected_hand_off);
    EXPECT_TRUE(service.wait_log(" INFO unattended session established session=sess-1\n"));
    EXPECT_TRUE(service.wait_log(" session=4242\n")) << service.log();

    // A peer signal from the server, polled over the pipe by the session host.
    server.send({{"v", 1}, {"type", "peer_signal"}, {"session_id", "sess-1"}, {"from_device_id", "peer-dev"},
                 {"payload", {{"sdp", "offer-1"}, {"n", 1}}}});
    std::string polled;
    EXPECT_TRUE(test::wait_until(
        [&] {
            polled = service.ask(
                R"({"type":"poll_inbound_signals","request_id":"p1","session_id":"sess-1","client_kind":"session_host"})");
            return polled.find("offer-1") != std::string::npos;
        },
        10s, 50ms))
        << polled;
    EXPECT_EQ(polled, R"({"type":"inbound_signals","request_id":"p1","payloads":[{"n":1,"sdp":"offer-1"}]})");

    // A signal posted over the pipe reaches the server as peer_signal.
    EXPECT_EQ(service.ask(R"({"type":"post_outbound_signal","request_id":"o1","session_id":"sess-1",)"
                          R"("payload":{"sdp":"answer-1"},"client_kind":"session_host"})"),
              R"({"type":"ok","request_id":"o1"})");
    ASSERT_TRUE(server.wait_messages("peer_signal", 1));
    const Json sent = Json::parse(server.messages("peer_signal").at(0).at("text").get<std::string>());
    EXPECT_EQ(sent.value("session_id", ""), "sess-1");
    EXPECT_EQ(sent["payload"], Json({{"sdp", "answer-1"}}));

    // A relay grant is taken once.
    server.send({{"v", 1}, {"type", "relay_grant"}, {"session_id", "sess-1"}, {"relay_endpoint", "turn:relay.test:3478"},
                 {"token", "tok-9"}, {"expires_at_unix_ms", 1900000000000LL}});
    const std::string take = R"({"type":"take_relay_grant","request_id":"g1","session_id":"sess-1","client_kind":"session_host"})";
    std::string grant;
    EXPECT_TRUE(test::wait_until(
        [&] {
            grant = service.ask(take);
            return grant.find("\"relay_grant\"") != std::string::npos;
        },
        10s, 50ms))
        << grant;
    EXPECT_EQ(grant, R"({"type":"relay_grant","request_id":"g1","relay_endpoint":"turn:relay.test:3478","token":"tok-9"})");
    EXPECT_EQ(service.ask(take), R"({"type":"error","request_id":"g1","code":"no_relay","message":"no relay grant"})");

    // The peer leaves: the session is forgotten, so the session host's signals are refused.
    server.send({{"v", 1}, {"type", "peer_disconnected"}, {"session_id", "sess-1"}});
    const std::string post_again = R"({"type":"post_outbound_signal","request_id":"o2","session_id":"sess-1",)"
                                   R"("payload":{"late":true},"client_kind":"session_host"})";
    std::string refused;
    EXPECT_TRUE(test::wait_until(
        [&] {
            refused = service.ask(post_again);
            return refused.find("unknown session") != std::string::npos;
        },
        10s, 50ms))
        << refused;
    EXPECT_EQ(refused, R"({"type":"error","request_id":"o2","code":"signal","message":"unknown session"})");

    // Switching off stops the client: the server sees the connection go, the log says so once.
    EXPECT_EQ(service.ask(R"({"type":"set_unattended","request_id":"u2","enabled":false})"),
              R"({"type":"ok","request_id":"u2"})");
    EXPECT_TRUE(service.wait_log(" INFO service signaling presence stopped\n"));
    EXPECT_TRUE(test::wait_until([&] { return server.count("close") >= 1; }, 10s));
    // A few more passes with the switch off, seen through a status round trip after a new toggle.
    EXPECT_EQ(service.ask(R"({"type":"set_unattended","request_id":"u3","enabled":false})"),
              R"({"type":"ok","request_id":"u3"})");
    EXPECT_TRUE(service.wait_log(" INFO unattended toggled enabled=false\n", 2));

    service.stop();
    const std::string log = service.log();
    EXPECT_EQ(occurrences(log, " INFO service signaling presence stopped\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, " INFO service signaling presence started\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "WARN"), 0u) << log;
    EXPECT_NE(log.find(" INFO Orvik Remote Service stopped\n"), std::string::npos) << log;
    // Only the one connection: nothing made the client reconnect.
    EXPECT_EQ(server.messages("register").size(), 1u);
}

TEST_F(MainRoad, SignalsPostedWhileTheClientIsStoppedAllArriveInOrderOnceItRuns) {
    Scenario server(registering_scripts());
    const std::string record = scratch_.file("host-record.json");
    ConsoleService service(server.url(), {{"ORVIK_UTMP_FILE", *utmp_}, {"ORVIK_FAKE_HOST_RECORD", record}});
    provision(service.data_folder());
    service.install_fake_session_host();
    service.start();
    EXPECT_EQ(service.ask(R"({"type":"set_unattended","request_id":"u1","enabled":true})"),
              R"({"type":"ok","request_id":"u1"})");
    ASSERT_TRUE(service.wait_log(" INFO service registered with signaling\n")) << service.log();

    // An established session, whose session host then goes on posting while the client is away.
    server.send({{"v", 1}, {"type", "session_established"}, {"session_id", "sess-1"}, {"peer_display_id", "987 654 321"},
                 {"peer_device_id", "peer-dev"}, {"peer_public_key", TRUSTED_KEY}, {"role", "callee"},
                 {"capabilities", {"screen.view"}}});
    ASSERT_TRUE(service.wait_log(" INFO unattended session established session=sess-1\n")) << service.log();

    EXPECT_EQ(service.ask(R"({"type":"set_unattended","request_id":"u2","enabled":false})"),
              R"({"type":"ok","request_id":"u2"})");
    ASSERT_TRUE(service.wait_log(" INFO service signaling presence stopped\n")) << service.log();
    ASSERT_TRUE(test::wait_until([&] { return server.count("close") >= 1; }, 10s));

    constexpr int count = 10;
    for (int i = 0; i < count; ++i) {
        const std::string id = "o" + std::to_string(i);
        EXPECT_EQ(service.ask(R"({"type":"post_outbound_signal","request_id":")" + id +
                              R"(","session_id":"sess-1","payload":{"seq":)" + std::to_string(i) +
                              R"(},"client_kind":"session_host"})"),
                  R"({"type":"ok","request_id":")" + id + R"("})");
    }
    EXPECT_TRUE(server.messages("peer_signal").empty());

    // On again: the new client takes every waiting signal, the first one included, in order.
    EXPECT_EQ(service.ask(R"({"type":"set_unattended","request_id":"u3","enabled":true})"),
              R"({"type":"ok","request_id":"u3"})");
    ASSERT_TRUE(server.wait_messages("peer_signal", count, 20s)) << service.log();
    ASSERT_TRUE(service.wait_log(" INFO service registered with signaling\n", 2));
    const auto sent = server.messages("peer_signal");
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Json message = Json::parse(sent[i].at("text").get<std::string>());
        EXPECT_EQ(message["payload"], Json({{"seq", i}})) << i;
        EXPECT_EQ(message.value("session_id", ""), "sess-1");
        EXPECT_EQ(sent[i].at("conn"), 1);
    }
    service.stop();
}
