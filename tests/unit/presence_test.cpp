// The presence loop with a stand-in signaling client: the start seam hands presence a handle whose
// other channel ends the test holds, so events are fed and commands read without any server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/path.hpp"
#include "platform/dpapi.hpp"
#include "platform/fs.hpp"
#include "service/device_identity.hpp"
#include "service/paths.hpp"
#include "service/presence.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::service;
using namespace std::chrono_literals;
using signaling::SignalingCommand;
using signaling::SignalingEvent;
using Json = nlohmann::json;

namespace {

// ---- Log capture ---------------------------------------------------------------------------------

struct CapturedLog {
    // Guards `lines`, which the logger's sink fills from the presence thread while the test reads
    // it.
    std::mutex m;
    std::vector<std::string> lines;

    // Returns a copy so the caller can inspect lines without holding the lock.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return lines;
    }
    // Lines holding `text` (level, message and fields as the line shows them).
    std::size_t count(std::string_view text) {
        std::lock_guard lock(m);
        // Counts matching lines, not occurrences, so a text appearing twice in one line counts
        // once.
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    void clear() {
        std::lock_guard lock(m);
        lines.clear();
    }
};

// One capturing logger for the whole program, installed once; each test starts with it empty.
CapturedLog& captured_log() {
    // A function-local static is set up once even if first reached from several threads. The
    // object is allocated and never freed, so the pointer held by the installed sink stays valid
    // for the whole run. The info filter keeps debug lines out of every count the tests make.
    static CapturedLog* log = [] {
        auto* c = new CapturedLog;
        log::install_for_tests(log::Filter::info(), [c](std::string_view line) {
            std::lock_guard lock(c->m);
            c->lines.emplace_back(line);
        });
        return c;
    }();
    return *log;
}

// ---- Records -------------------------------------------------------------------------------------

TrustedDevice device(std::string key, bool screen_view, bool screen_control, bool clipboard, bool file_send,
                     bool file_receive) {
    // The ids are derived from the key, so two devices with different keys never share ids.
    TrustedDevice d;
    d.public_key_b64 = std::move(key);
    d.device_id = "dev-" + d.public_key_b64;
    d.display_id = "disp-" + d.public_key_b64;
    d.screen_view = screen_view;
    d.screen_control = screen_control;
    d.clipboard = clipboard;
    d.file_send = file_send;
    d.file_receive = file_receive;
    return d;
}
TrustedDevice all_allowed(std::string key) { return device(std::move(key), true, true, true, true, true); }

// `from_display_id` is what the accept and reject log lines show as `peer=peer-display`.
SignalingEvent::IncomingConnectionRequest request(std::string key, std::vector<std::string> capabilities,
                                                  std::string id = "req-1") {
    SignalingEvent::IncomingConnectionRequest r;
    r.request_id = std::move(id);
    r.from_display_id = "peer-display";
    r.from_device_id = "peer-device";
    r.from_public_key = std::move(key);
    r.capabilities = std::move(capabilities);
    return r;
}

// These fields reappear in the pending session file that the hand-off tests compare against.
SignalingEvent established(std::string session) {
    SignalingEvent::SessionEstablished e;
    e.session_id = std::move(session);
    e.peer_display_id = "987 654 321";
    e.peer_device_id = "peer-dev";
    e.peer_public_key = "PEERKEY=";
    e.capabilities = {"screen.view", "screen.control"};
    e.role = signaling::SessionRole::Callee;
    return SignalingEvent{std::move(e)};
}

SignalingEvent peer_signal(std::string session, Json payload) {
    return SignalingEvent{SignalingEvent::PeerSignal{std::move(session), "peer-dev", std::move(payload)}};
}

// Of the grant, only the address and token come back out of `remove_relay_grant` later.
SignalingEvent relay_grant(std::string session) {
    return SignalingEvent{SignalingEvent::RelayGrant{std::move(session), "relay.example:3478", "tok-1", 123}};
}

// ---- A machine of temporary folders ------------------------------------------------------------

struct Machine {
    // Members are set up in declaration order: the temp folder first, then the variables pointing
    // into it, and only then `trust_path`, which is read from the already redirected
    // `ProgramData`. Reordering them would put the trust file elsewhere.
    test::TempDir dir;
    test::ScopedEnv program_data{"ProgramData", dir.file("data")};
    test::ScopedEnv program_files{"ProgramFiles", dir.file("files")};
    // This URL is only compared as text; the loop's starts go through the seam, which opens no
    // connection.
    test::ScopedEnv url{"ORVIK_SIGNALING_URL", "ws://127.0.0.1:9/presence-test"};
    test::ScopedEnv env{"ORVIK_ENV", std::nullopt};
    std::string trust_path = trust_store_path();

    // The data folder must exist before the first trust save, and clearing the shared log makes
    // each test count only its own lines.
    Machine() {
        EXPECT_TRUE(platform::create_directories(data_dir()).has_value());
        captured_log().clear();
    }

    // Written as the pipe's dispatcher writes it. The loop under test reads the file about every
    // millisecond; where renames lack POSIX semantics (Wine), replacing a file that a reader holds
    // open is refused, so the test's writer tries again.
    void trust(bool enabled, std::vector<TrustedDevice> devices = {}) {
        UnattendedConfig c;
        c.enabled = enabled;
        c.devices = std::move(devices);
        std::string error;
        // Retries for up to ten seconds, a millisecond apart; `error` keeps the last failure's
        // text for the assertion message.
        const bool saved = test::wait_until(
            [&] {
                auto r = save_trust_config(trust_path, c);
                if (!r) error = fmt_trust_error(r.error());
                return r.has_value();
            },
            10s, 1ms);
        ASSERT_TRUE(saved) << error;
    }
    void corrupt_trust() {
        // Truncated JSON, so the trust file exists but cannot be parsed.
        ASSERT_TRUE(test::wait_until([&] { return platform::write_file(trust_path, "{\"enabled\": tru").has_value(); },
                                     10s, 1ms));
    }

    void provision(const std::string& device_id = "dev-this") {
        // Protected for the local machine and written where the identity loader looks, next to the
        // identity JSON whose three values the started client is later checked against.
        std::vector<std::uint8_t> seed(32, 0x42);
        auto blob = platform::protect_local_machine(seed);
        ASSERT_TRUE(blob.has_value());
        ASSERT_TRUE(platform::write_file(device_secret_path(), std::string(blob->begin(), blob->end())));
        const Json identity = {{"device_id", device_id}, {"display_id", "100 200 300"}, {"public_key_b64", "THISKEY="}};
        ASSERT_TRUE(platform::write_file(device_identity_path(), identity.dump()));
    }

    // The fake session host installed where the launcher looks, recording how it was started.
    std::string install_session_host() {
        // Copied over any earlier copy, so a test may install the host more than once.
        const std::string exe = session_host_exe_path();
        EXPECT_TRUE(platform::create_directories(parent_path(exe)).has_value());
        std::filesystem::copy_file(test::fs_path(test::program_path("fake_session_host")), test::fs_path(exe),
                                   std::filesystem::copy_options::overwrite_existing);
        return exe;
    }
};

// ---- The loop with a stand-in client -------------------------------------------------------------

// One started client as the test sees it: what it was started with and the far channel ends.
struct FakeClient {
    std::string url;
    std::string device_id;
    std::string display_id;
    std::string public_key_b64;
    // The far end of the command channel: whatever presence sends to its client arrives here.
    signaling::CommandReceiver commands;
    // Optional so that a test can reset it, dropping the client's sending side while presence
    // still holds the receiver.
    std::optional<signaling::EventSender> events;

    // Every command queued so far.
    std::vector<SignalingCommand> take_commands() {
        // Drains without waiting; an empty result means nothing was queued yet.
        std::vector<SignalingCommand> out;
        while (auto c = commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    // Fails the test if the receiving side held by presence is gone.
    void send(SignalingEvent event) { ASSERT_TRUE(events->send(std::move(event)).has_value()); }
};

// run_presence on its own thread with the stand-in start, injected sessions and a budget of its
// own, and pauses that are counted but last only a millisecond.
class Loop {
public:
    explicit Loop(Machine& machine) : machine_(machine) {}
    // Stopping in the destructor joins the thread before `budget`, `sessions` and the mutex it
    // uses are destroyed.
    ~Loop() { stop(); }

    // Read by the launcher lambda on the loop thread without a lock, hence the rule to set it
    // before `start()`.
    std::vector<WtsSession> sessions;  // set before start()
    // Passed to the launcher by address, so it must outlive the loop thread, which the
    // destructor's join ensures.
    GuardedSpawnBudget budget;

    void start() {
        PresenceSeam seam;
        // Runs on the loop thread at each start: presence gets the command sender and event
        // receiver, and the test keeps the other ends in a new `FakeClient`. Clients are appended
        // under the lock and never removed, so index `i` is the `i`-th start.
        seam.start_signaling = [this](std::string_view url, signaling::SignalingIdentity identity) {
            auto [command_tx, command_rx] = make_channel<SignalingCommand>();
            auto [event_tx, event_rx] = make_channel<SignalingEvent>();
            auto client = std::make_shared<FakeClient>(FakeClient{std::string(url), identity.device_id,
                                                                  identity.display_id, identity.public_key_b64,
                                                                  std::move(command_rx), std::move(event_tx)});
            {
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
            return signaling::SignalingHandle(std::move(command_tx), std::move(event_rx), std::nullopt,
                                              std::make_shared<signaling::StopSignal>());
        };
        // Sessions come from `sessions`, and the time callback always returns the same value.
        seam.launcher = LauncherSeam{[this] { return sessions; }, [] { return std::uint64_t{1'700'000'000}; }, &budget};
        // Records the requested length but sleeps only a millisecond, so passes run fast while
        // tests can still check each pause against `PRESENCE_RETRY_DELAY` or
        // `PRESENCE_POLL_INTERVAL`.
        seam.sleep = [this](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(mutex_);
                pauses_.push_back(d);
            }
            std::this_thread::sleep_for(1ms);
        };
        // The seam is copied into the thread; `bridge` and `flag` are the shared members, so the
        // test can push signals and stop the loop from outside.
        thread_ = std::thread([this, seam] { run_presence(machine_.trust_path, bridge, flag, seam); });
    }

    // Setting the flag before joining lets the current pass end; a second call finds the thread
    // not joinable and returns at once.
    void stop() {
        flag->store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Also true when `start()` was never called.
    bool ended() const { return !thread_.joinable(); }

    std::size_t client_count() {
        std::lock_guard lock(mutex_);
        return clients_.size();
    }
    std::shared_ptr<FakeClient> client(std::size_t i) {
        std::lock_guard lock(mutex_);
        return clients_.at(i);
    }
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::size_t pause_count() { return pauses().size(); }

    // Waits up to ten seconds for at least `n` starts in total, counting earlier ones.
    bool wait_clients(std::size_t n) {
        return test::wait_until([&] { return client_count() >= n; }, 10s);
    }
    // A few whole passes after now, so that whatever was queued before has been handled.
    bool wait_passes(std::size_t n = 3) {
        // The tests count one pause per pass, so `n` more pauses after the current count mean `n`
        // more passes have run.
        const std::size_t from = pause_count();
        return test::wait_until([&] { return pause_count() >= from + n; }, 10s);
    }
    // The next command of client `i`, waiting for it.
    std::optional<SignalingCommand> next_command(std::size_t i) {
        std::optional<SignalingCommand> got;
        auto c = client(i);
        // Polls the command queue; after ten seconds without a command the result stays empty,
        // which callers assert against.
        test::wait_until(
            [&] {
                auto r = c->commands.try_recv();
                if (r) got = std::move(*r);
                return got.has_value();
            },
            10s);
        return got;
    }

    // Shared with the loop thread so that tests can post outbound signals and inspect inbound ones
    // while it runs.
    std::shared_ptr<SignalBridge> bridge = std::make_shared<SignalBridge>();
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

private:
    Machine& machine_;
    // Guards `clients_` and `pauses_`, which the loop thread writes and the test thread reads.
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeClient>> clients_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::thread thread_;
};

bool is_shutdown(const SignalingCommand& c) { return std::holds_alternative<SignalingCommand::Shutdown>(c.kind); }

}  // namespace

// ---- The trust decision --------------------------------------------------------------------------

TEST(CapabilityAllowed, EachNameNeedsItsOneFlag) {
    struct Row {
        const char* capability;
        // A pointer to the one flag a capability needs.
        bool TrustedDevice::*flag;  // nullptr: needs nothing
    };
    const Row rows[] = {
        {"session.connect", &TrustedDevice::screen_view}, {"screen.view", &TrustedDevice::screen_view},
        {"screen.control", &TrustedDevice::screen_control}, {"clipboard.read", &TrustedDevice::clipboard},
        {"clipboard.write", &TrustedDevice::clipboard},     {"file.send", &TrustedDevice::file_send},
        {"file.receive", &TrustedDevice::file_receive},     {"Screen.Control", nullptr},
        {"screen.control ", nullptr},                       {"", nullptr},
        {"audio.listen", nullptr},
    };
    bool TrustedDevice::*const flags[] = {&TrustedDevice::screen_view, &TrustedDevice::screen_control,
                                          &TrustedDevice::clipboard, &TrustedDevice::file_send,
                                          &TrustedDevice::file_receive};
    // For every row and each of the five flags, two devices are tried. Only that flag on: allowed
    // when the row needs nothing or needs exactly that flag. All but that flag on: allowed unless
    // that flag is the needed one. `clipboard.write` passes with only `clipboard` on and fails
    // with only `clipboard` off. For `Screen.Control`, a case mismatch, `row.flag` is null, so
    // both checks always pass.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.capability);
        // Only the needed flag on: allowed. Every flag but the needed one on: refused.
        for (bool TrustedDevice::*flag : flags) {
            TrustedDevice only = device("k", false, false, false, false, false);
            only.*flag = true;
            EXPECT_EQ(capability_allowed(only, row.capability), row.flag == nullptr || row.flag == flag);
            TrustedDevice all_but = all_allowed("k");
            all_but.*flag = false;
            EXPECT_EQ(capability_allowed(all_but, row.capability), row.flag != flag);
        }
    }
}

TEST(IsRequestTrusted, DecisionTable) {
    TrustedDevice view_only = device("VIEW=", true, false, false, false, false);
    TrustedDevice no_view_but_send = device("SEND=", false, false, false, true, false);
    TrustedDevice first_denies = device("DUP=", false, false, false, false, false);
    TrustedDevice later_allows = all_allowed("DUP=");
    TrustedDevice first_allows = all_allowed("DUP2=");
    TrustedDevice later_denies = device("DUP2=", false, false, false, false, false);
    // Two keys appear twice with opposite rights, to show that the first entry with a key decides
    // and later ones are ignored.
    const std::vector<TrustedDevice> list = {view_only, no_view_but_send, first_denies, later_allows, first_allows,
                                             later_denies};
    struct Row {
        const char* what;
        std::string key;
        std::vector<std::string> capabilities;
        bool accepted;
    };
    // Unknown capability names need no flag, so they and an empty list are allowed for a listed
    // key. An unlisted key is rejected even with nothing asked, and keys must match byte for byte,
    // including case and trailing spaces.
    const std::vector<Row> rows = {
        {"screen_view false, asks session.connect", "SEND=", {"session.connect"}, false},
        {"file_send true, asks only file.send", "SEND=", {"file.send"}, true},
        {"view only, asks view and control", "VIEW=", {"screen.view", "screen.control"}, false},
        {"view only, asks view", "VIEW=", {"session.connect", "screen.view"}, true},
        {"only names outside the table", "SEND=", {"audio.listen", "Screen.View"}, true},
        {"no capabilities", "SEND=", {}, true},
        {"first entry with the key denies, a later one would allow", "DUP=", {"screen.view"}, false},
        {"first entry with the key allows, a later one would deny", "DUP2=", {"screen.view", "file.receive"}, true},
        {"unknown key", "OTHER=", {}, false},
        {"key differs in one byte", "VIEW= ", {}, false},
        {"key differs in case", "view=", {}, false},
    };
    Machine m;
    // The switch is on, so every row turns only on the key and its rights.
    m.trust(true, list);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(is_request_trusted(m.trust_path, request(row.key, row.capabilities)), row.accepted);
    }
}

TEST(IsRequestTrusted, TheFileIsReadAnewAndAnyProblemRejects) {
    Machine m;
    const auto listed = request("KEY=", {"screen.view"});
    // No trust file: the default record, switch off.
    EXPECT_FALSE(is_request_trusted(m.trust_path, listed));
    m.trust(true, {all_allowed("KEY=")});
    EXPECT_TRUE(is_request_trusted(m.trust_path, listed));
    // The switch turned off in the file between two passes: rejected although the key is listed.
    m.trust(false, {all_allowed("KEY=")});
    EXPECT_FALSE(is_request_trusted(m.trust_path, listed));
    m.corrupt_trust();
    EXPECT_FALSE(is_request_trusted(m.trust_path, listed));
    // Switch on but no devices: the key is no longer listed.
    m.trust(true, {});
    EXPECT_FALSE(is_request_trusted(m.trust_path, listed));
}

// ---- Events, one at a time -----------------------------------------------------------------------

struct EventRig {
    // Calls `handle_signaling_event` directly with no loop thread; `channel.first` is the sender
    // it gets, and `channel.second` is what `commands()` reads.
    Machine machine;
    SignalBridge bridge;
    std::pair<signaling::CommandSender, signaling::CommandReceiver> channel = make_channel<SignalingCommand>();
    std::vector<WtsSession> sessions;
    GuardedSpawnBudget budget;
    // `sessions` starts empty, so a hand-off finds no interactive session unless a test fills it
    // first.
    LauncherSeam launcher{[this] { return sessions; }, [] { return std::uint64_t{1'700'000'000}; }, &budget};

    void handle(SignalingEvent event) {
        handle_signaling_event(std::move(event), machine.trust_path, bridge, channel.first, launcher);
    }
    std::vector<SignalingCommand> commands() {
        std::vector<SignalingCommand> out;
        while (auto c = channel.second.try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

TEST(HandleSignalingEvent, ConnectionRequestsAreAnsweredAndLogged) {
    EventRig rig;
    auto& log = captured_log();
    rig.machine.trust(true, {device("KEY=", true, false, false, false, false)});

    rig.handle(SignalingEvent{request("KEY=", {"screen.view"}, "r-1")});
    // The device has only `screen_view`, so asking for `screen.control` is refused although the
    // key is listed.
    rig.handle(SignalingEvent{request("KEY=", {"screen.control"}, "r-2")});
    rig.handle(SignalingEvent{request("NOPE=", {}, "r-3")});

    const std::vector<SignalingCommand> expected = {
        {SignalingCommand::ConnectionResponse{"r-1", true, std::nullopt}},
        {SignalingCommand::ConnectionResponse{"r-2", false, std::nullopt}},
        {SignalingCommand::ConnectionResponse{"r-3", false, std::nullopt}},
    };
    // Every request gets an answer in arrival order, rejected ones too.
    EXPECT_EQ(rig.commands(), expected);
    const auto lines = log.snapshot();
    // One log line per request; rejections for unlisted and for insufficient rights read the same.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" INFO unattended accept peer=peer-display\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" INFO unattended reject / no trust peer=peer-display\n"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" INFO unattended reject / no trust peer=peer-display\n"), std::string::npos) << lines[2];
}

TEST(HandleSignalingEvent, QuietEventsChangeNothing) {
    EventRig rig;
    auto& log = captured_log();
    rig.bridge.mark_session_established("s-1");
    // None of these sends a command, logs a line or touches an established session, `Disconnected`
    // included.
    const std::vector<SignalingEvent> quiet = {
        {SignalingEvent::Connected{}},
        {SignalingEvent::Disconnected{"connection reset"}},
        {SignalingEvent::DeviceResolved{"c-1", "111", "dev", "KEY=", std::nullopt}},
        {SignalingEvent::DeviceUnavailable{"c-2", "222", signaling::UnavailableReason::Offline}},
        {SignalingEvent::ConnectionDenied{"r-9", signaling::DenyReason::Declined}},
    };
    for (const auto& e : quiet) rig.handle(e);
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_TRUE(rig.bridge.is_session_established("s-1"));
}

TEST(HandleSignalingEvent, RegisteredAndProtocolErrorsAreLogged) {
    EventRig rig;
    auto& log = captured_log();
    rig.handle(SignalingEvent{SignalingEvent::Registered{}});
    rig.handle(SignalingEvent{SignalingEvent::ProtocolError{"Too many requests; slow down"}});
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" INFO service registered with signaling\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" WARN signaling service error user_message=Too many requests; slow down\n"),
              std::string::npos)
        << lines[1];
    EXPECT_TRUE(rig.commands().empty());
}

TEST(HandleSignalingEvent, SignalsAndGrantsReachOnlyEstablishedSessions) {
    EventRig rig;
    auto& log = captured_log();

    // Never marked: the signal is dropped with a warning, the grant silently.
    rig.handle(peer_signal("s-1", {{"sdp", "offer"}}));
    rig.handle(relay_grant("s-1"));
    ASSERT_EQ(log.snapshot().size(), 1u);
    EXPECT_EQ(log.count(" WARN inbound signal drop error=unknown session\n"), 1u);
    EXPECT_FALSE(rig.bridge.remove_relay_grant("s-1").has_value());

    rig.bridge.mark_session_established("s-1");
    rig.handle(peer_signal("s-1", {{"seq", 1}}));
    rig.handle(peer_signal("s-1", {{"seq", 2}}));
    // A payload over the bridge's limit is dropped with the bridge's text.
    rig.handle(peer_signal("s-1", Json(std::string(MAX_SIGNAL_PAYLOAD_BYTES, 'x'))));
    EXPECT_EQ(log.count(" WARN inbound signal drop error=signal payload too large\n"), 1u);
    rig.handle(relay_grant("s-1"));
    // The two accepted signals come out in arrival order, without the oversized one.
    EXPECT_EQ(rig.bridge.drain_inbound_signals("s-1"), (std::vector<Json>{{{"seq", 1}}, {{"seq", 2}}}));
    EXPECT_EQ(rig.bridge.remove_relay_grant("s-1"), (PendingRelayGrant{"relay.example:3478", "tok-1"}));

    // The peer left: everything of the session goes, later signals are unknown again.
    rig.handle(peer_signal("s-1", {{"seq", 3}}));
    rig.handle(relay_grant("s-1"));
    rig.bridge.push_outbound_signal("s-1", Json{{"answer", 1}});
    log.clear();
    // Removes the established mark, inbound signals, the relay grant and outbound signals for the
    // session, and logs nothing.
    rig.handle(SignalingEvent{SignalingEvent::PeerDisconnected{"s-1"}});
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_FALSE(rig.bridge.is_session_established("s-1"));
    EXPECT_TRUE(rig.bridge.drain_inbound_signals("s-1").empty());
    EXPECT_FALSE(rig.bridge.remove_relay_grant("s-1").has_value());
    EXPECT_TRUE(rig.bridge.take_outbound_signals().empty());
    // Once forgotten, the session's signals are unknown again and warn as before the mark.
    rig.handle(peer_signal("s-1", {{"seq", 4}}));
    EXPECT_EQ(log.count(" WARN inbound signal drop error=unknown session\n"), 1u);
    EXPECT_TRUE(rig.commands().empty());
}

TEST(HandleSignalingEvent, FailedHandOffForgetsTheSession) {
    EventRig rig;
    auto& log = captured_log();
    // No interactive session on this machine.
    rig.handle(established("s-7"));
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" INFO unattended session established session=s-7\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" WARN session host handoff failed error=no interactive session for session host\n"),
              std::string::npos)
        << lines[1];
    // A failed hand-off unmarks the session, so its later signals are dropped.
    EXPECT_FALSE(rig.bridge.is_session_established("s-7"));
    // The hand-off file is written before the session is looked for.
    EXPECT_EQ(test::read_text(pending_host_session_path()),
              pending_host_session_json({{"screen.view", "screen.control"}, "peer-dev", "987 654 321", "PEERKEY=",
                                         "Callee", "s-7"}));
    rig.handle(peer_signal("s-7", {{"seq", 1}}));
    EXPECT_EQ(log.count(" WARN inbound signal drop error=unknown session\n"), 1u);
}

TEST(HandleSignalingEvent, EstablishedSessionStartsTheSessionHost) {
    EventRig rig;
    rig.machine.install_session_host();
    // One active session, so the launcher has somewhere to start the host.
    rig.sessions = {WtsSession{"active", std::string("user"), 5, true}};
    const std::string record = rig.machine.dir.file("host-record.json");
    // The `fake_session_host` program writes what it was started with to this path, which the test
    // polls below.
    test::ScopedEnv record_env("ORVIK_FAKE_HOST_RECORD", record);
    auto& log = captured_log();

    rig.handle(established("s-8"));
    EXPECT_TRUE(rig.bridge.is_session_established("s-8"));
    EXPECT_EQ(log.count(" INFO unattended session established session=s-8\n"), 1u);
    EXPECT_EQ(log.count(" INFO spawned session host pid="), 1u);
    EXPECT_EQ(log.count("handoff failed"), 0u);

    Json seen;
    // The host runs as its own process, so its record appears some time later; a half-written file
    // fails to parse (`parse` here returns discarded instead of throwing), and the wait retries.
    ASSERT_TRUE(test::wait_until(
        [&] {
            seen = Json::parse(test::read_text(record), nullptr, false);
            return !seen.is_discarded() && seen.is_object();
        },
        60s, 20ms));
    // The host is told where the pending session file is, not given its contents.
    EXPECT_EQ(seen["args"], Json({"--session-helper", "--pending-session", path_to_text(pending_host_session_path())}));
    const Json handed = Json::parse(seen["pending_session"].get<std::string>());
    EXPECT_EQ(handed["session_id"], "s-8");
    EXPECT_EQ(handed["role"], "Callee");
    EXPECT_EQ(handed["peer_public_key_b64"], "PEERKEY=");
}

TEST(ForwardOutboundSignals, SendsEverythingInQueueOrderOnce) {
    EventRig rig;
    // Signals for different sessions share one queue, so the order of posting is kept across
    // sessions.
    rig.bridge.push_outbound_signal("a", Json{{"n", 1}});
    rig.bridge.push_outbound_signal("b", Json{{"n", 2}});
    rig.bridge.push_outbound_signal("a", Json{{"n", 3}});
    forward_outbound_signals(rig.bridge, rig.channel.first);
    const std::vector<SignalingCommand> expected = {
        {SignalingCommand::PeerSignal{"a", Json{{"n", 1}}}},
        {SignalingCommand::PeerSignal{"b", Json{{"n", 2}}}},
        {SignalingCommand::PeerSignal{"a", Json{{"n", 3}}}},
    };
    EXPECT_EQ(rig.commands(), expected);
    // A second call sends nothing: the first emptied the queue.
    forward_outbound_signals(rig.bridge, rig.channel.first);
    EXPECT_TRUE(rig.commands().empty());

    // A client that has gone drops the send without complaint; the bridge is emptied all the same.
    auto [tx, rx] = make_channel<SignalingCommand>();
    { auto gone = std::move(rx); }
    rig.bridge.push_outbound_signal("a", Json{{"n", 4}});
    forward_outbound_signals(rig.bridge, tx);
    EXPECT_TRUE(rig.bridge.take_outbound_signals().empty());
}

// ---- The loop --------------------------------------------------------------------------------------

TEST(RunPresence, FailedStartsRetryEveryFiveSecondsUntilTheIdentityExists) {
    Machine m;
    auto& log = captured_log();
    m.trust(true);
    Loop loop(m);
    loop.start();
    // With no device identity, every start fails and is logged, and no client is ever created.
    ASSERT_TRUE(test::wait_until([&] { return log.count(" WARN service presence start failed error=") >= 3; }, 10s));
    EXPECT_EQ(loop.client_count(), 0u);
    // Each failed pass pauses the retry delay, never the poll interval.
    for (auto d : loop.pauses()) EXPECT_EQ(d, PRESENCE_RETRY_DELAY);
    // The first warning ends with the OS error text of the failed read.
    EXPECT_NE(log.snapshot().front().find("(os error 2)\n"), std::string::npos) << log.snapshot().front();

    // Provisioning while the loop runs is picked up at the next retry, without restarting
    // anything.
    m.provision("dev-42");
    ASSERT_TRUE(loop.wait_clients(1));
    auto client = loop.client(0);
    EXPECT_EQ(client->url, "ws://127.0.0.1:9/presence-test");
    EXPECT_EQ(client->device_id, "dev-42");
    EXPECT_EQ(client->display_id, "100 200 300");
    EXPECT_EQ(client->public_key_b64, "THISKEY=");
    ASSERT_TRUE(loop.wait_passes());
    EXPECT_EQ(log.count(" INFO service signaling presence started\n"), 1u);
    // Once a client runs, passes pause for the poll interval instead of the retry delay.
    EXPECT_EQ(loop.pauses().back(), PRESENCE_POLL_INTERVAL);
    EXPECT_EQ(loop.client_count(), 1u);
}

TEST(RunPresence, TheSwitchStartsAndStopsTheClient) {
    Machine m;
    auto& log = captured_log();
    m.provision();
    m.trust(false);
    Loop loop(m);
    loop.start();
    // Several passes with the switch off start no client.
    ASSERT_TRUE(loop.wait_passes());
    EXPECT_EQ(loop.client_count(), 0u);

    m.trust(true);
    ASSERT_TRUE(loop.wait_clients(1));
    // Turning the switch off sends the running client a `Shutdown` command before the stop is
    // logged.
    m.trust(false);
    auto first = loop.next_command(0);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_shutdown(*first));
    ASSERT_TRUE(loop.wait_passes());
    EXPECT_EQ(log.count(" INFO service signaling presence stopped\n"), 1u);
    // Starts are recorded and never removed, so the stopped client still counts.
    EXPECT_EQ(loop.client_count(), 1u);

    // On again: a fresh client. An unparsable trust file counts as off; repaired, on again.
    m.trust(true);
    ASSERT_TRUE(loop.wait_clients(2));
    // An unparsable trust file stops the client just as the switch off does.
    m.corrupt_trust();
    auto second = loop.next_command(1);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(is_shutdown(*second));
    m.trust(true);
    ASSERT_TRUE(loop.wait_clients(3));
    ASSERT_TRUE(loop.wait_passes());
    // Three starts and two stops, and no warnings, since the corrupt file counts as off rather
    // than as an error.
    EXPECT_EQ(log.count(" INFO service signaling presence started\n"), 3u);
    EXPECT_EQ(log.count(" INFO service signaling presence stopped\n"), 2u);
    EXPECT_EQ(log.count("WARN"), 0u);

    // The stop flag stops the running client without the stopped line.
    loop.stop();
    // `stop()` has joined the thread, so every command the third client got is already queued and
    // can be drained without waiting.
    auto third = loop.client(2)->take_commands();
    ASSERT_FALSE(third.empty());
    EXPECT_TRUE(is_shutdown(third.back()));
    EXPECT_EQ(log.count(" INFO service signaling presence stopped\n"), 2u);
}

TEST(RunPresence, EventsAreHandledAndPostedSignalsForwarded) {
    Machine m;
    m.provision();
    m.trust(true, {all_allowed("TRUSTED=")});
    Loop loop(m);
    // Posted while no client runs: they wait in the bridge for the first pass after the start.
    loop.bridge->push_outbound_signal("early", Json{{"n", 1}});
    loop.bridge->push_outbound_signal("early", Json{{"n", 2}});
    loop.start();
    ASSERT_TRUE(loop.wait_clients(1));
    auto client = loop.client(0);
    auto c1 = loop.next_command(0);
    auto c2 = loop.next_command(0);
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(*c1, (SignalingCommand{SignalingCommand::PeerSignal{"early", Json{{"n", 1}}}}));
    EXPECT_EQ(*c2, (SignalingCommand{SignalingCommand::PeerSignal{"early", Json{{"n", 2}}}}));

    // `all_allowed` grants `screen.control`, so the request is accepted over the channel just as
    // in the direct tests.
    client->send(SignalingEvent{request("TRUSTED=", {"screen.control"}, "r-1")});
    auto answer = loop.next_command(0);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (SignalingCommand{SignalingCommand::ConnectionResponse{"r-1", true, std::nullopt}}));

    // Marked through the shared bridge directly, so the signal and grant that follow are accepted.
    loop.bridge->mark_session_established("s-1");
    client->send(peer_signal("s-1", {{"seq", 1}}));
    client->send(relay_grant("s-1"));
    // The grant is sent after the signal, so once the grant is there the signal has been handled
    // too.
    ASSERT_TRUE(test::wait_until([&] { return loop.bridge->remove_relay_grant("s-1").has_value(); }, 10s));
    EXPECT_EQ(loop.bridge->drain_inbound_signals("s-1"), (std::vector<Json>{{{"seq", 1}}}));

    // Posted while the client runs: forwarded on a later pass.
    loop.bridge->push_outbound_signal("s-1", Json{{"n", 3}});
    auto forwarded = loop.next_command(0);
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(*forwarded, (SignalingCommand{SignalingCommand::PeerSignal{"s-1", Json{{"n", 3}}}}));
}

TEST(RunPresence, AGoneEventChannelDoesNotMakeTheLoopSpin) {
    Machine m;
    auto& log = captured_log();
    m.provision();
    m.trust(true);
    Loop loop(m);
    loop.start();
    ASSERT_TRUE(loop.wait_clients(1));
    auto client = loop.client(0);
    client->send(SignalingEvent{SignalingEvent::Registered{}});
    // Drops the client's sending side while presence still holds the receiver.
    client->events.reset();  // the client's sending side goes

    // Passes keep coming, each ending in the poll pause: the drain ends instead of looping on the
    // gone channel.
    const std::size_t before = loop.pause_count();
    ASSERT_TRUE(loop.wait_passes(5));
    const auto pauses = loop.pauses();
    // Every later pass still ends in a poll pause: the drain stops at the closed channel and the
    // pass carries on.
    for (std::size_t i = before; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], PRESENCE_POLL_INTERVAL);
    EXPECT_EQ(log.count(" INFO service registered with signaling\n"), 1u);
    // The stand-in Disconnected is ignored like every other one.
    EXPECT_EQ(log.count("Signaling client stopped."), 0u);
    // The loop keeps the client it has and starts no new one.
    EXPECT_EQ(loop.client_count(), 1u);
    loop.stop();
    EXPECT_TRUE(loop.ended());
}

TEST(RunPresence, StopFlagSetBeforeTheFirstPassStartsNothing) {
    Machine m;
    m.provision();
    m.trust(true);
    Loop loop(m);
    // Set before the thread starts, so the first check of the flag ends the loop.
    loop.flag->store(true);
    loop.start();
    loop.stop();
    // No client and no pause: the loop returned before its first pass did anything.
    EXPECT_EQ(loop.client_count(), 0u);
    EXPECT_EQ(loop.pause_count(), 0u);
}
