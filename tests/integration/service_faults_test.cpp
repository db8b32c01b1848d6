// Faults of the stored files, and kills in the middle of writing them.
//
// The trust file is damaged in each of the ways in the table below while OrvikRemoteService runs
// in console mode. The status and list requests and presence carry on with the default record,
// the requests that change trust refuse with the store's own error and leave the damage as it is
// (with the file's folder gone they save anew), and the service keeps answering.
//
// Then the processes that write the two stored files are killed at random moments in the middle
// of a stream of writes, many times over: the service while a client streams trust changes over
// the pipe, and a peer that saves update states in a loop through the updater's own store. After
// every kill the file parses and holds either the last acknowledged contents or those of the
// write in flight: never an empty, cut or mixed file. A temporary file left by a kill is only
// ever a beginning of the write in flight, and the next run copes with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/updater/update_state.hpp"
#include "common/path.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pipe.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/server.hpp"
#include "service/trust_store.hpp"
#include "support/console_service.hpp"
#include "support/test_support.hpp"
#include "support/update_state_sequence.hpp"

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using service::TrustedDevice;
using service::UnattendedConfig;
using test::ConsoleService;
using test::occurrences;

const bool ON_WINDOWS = platform::PATH_SEPARATOR == '\\';

// Nothing listens there: with the switch on, presence starts a signaling client that keeps
// retrying, and stopping it is quick in every state.
const std::string UNREACHABLE_SIGNALING = "ws://127.0.0.1:1/ws";

const std::string TRUSTED_KEY = "VHJ1c3RlZFBlZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM=";

const std::string STARTED = " INFO service signaling presence started\n";
const std::string STOPPED = " INFO service signaling presence stopped\n";

std::string status_answer(bool enabled, unsigned count, std::uint64_t generation) {
    return R"({"type":"status","request_id":"s","status":{"service_running":true,"unattended_enabled":)" +
           std::string(enabled ? "true" : "false") + R"(,"trust_count":)" + std::to_string(count) +
           R"(,"trust_generation":)" + std::to_string(generation) +
           R"(,"active_sessions":0,"helper_running":false,"presence_owner":)" + (enabled ? "\"service\"" : "\"none\"") +
           R"(,"sas_available":false,"secure_desktop_available":false,"service_version":"0.1.0"}})";
}
const std::string DEFAULT_STATUS = status_answer(false, 0, 1);
const std::string GET_STATUS = R"({"type":"get_status","request_id":"s"})";
const std::string LIST = R"({"type":"list_trusted","request_id":"l"})";
const std::string EMPTY_LIST = R"({"type":"trusted_list","request_id":"l","devices":[]})";
const std::string HELLO = R"({"type":"hello","version":1,"client_kind":"interactive_app"})";
const std::string HELLO_OK = R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})";

std::string ok_answer(const std::string& id) { return R"({"type":"ok","request_id":")" + id + "\"}"; }

std::string trust_error_answer(const std::string& id, const std::string& message) {
    OrderedJson answer = {{"type", "error"}, {"request_id", id}, {"code", "trust"}, {"message", message}};
    return answer.dump();
}

OrderedJson device_json(const TrustedDevice& d) {
    return {{"public_key_b64", d.public_key_b64},
            {"device_id", d.device_id},
            {"display_id", d.display_id},
            {"label", d.label ? OrderedJson(*d.label) : OrderedJson(nullptr)},
            {"screen_view", d.screen_view},
            {"screen_control", d.screen_control},
            {"clipboard", d.clipboard},
            {"file_send", d.file_send},
            {"file_receive", d.file_receive},
            {"created_unix", d.created_unix}};
}

// ---- One request over the pipe, from this process ---------------------------------------------

struct Exchange {
    enum class Kind { Answered, NotConnected, Broken };
    Kind kind = Kind::Broken;
    std::string body;   // the response's JSON, when answered
    std::string error;  // why not
};

Exchange exchange(const std::string& pipe, const std::string& request, std::chrono::milliseconds connect_limit) {
    constexpr auto io_limit = 30s;
    auto client = platform::PipeClient::connect(pipe, connect_limit);
    if (!client) return {Exchange::Kind::NotConnected, {}, client.error()};
    if (auto w = client->write_message(service::ipc::encode_ipc_frame(request), io_limit); !w)
        return {Exchange::Kind::Broken, {}, "write: " + w.error()};
    auto reply = client->read_message(io_limit);
    if (!reply) return {Exchange::Kind::Broken, {}, "read: " + reply.error()};
    if (!*reply) return {Exchange::Kind::Broken, {}, "closed without an answer"};
    auto body = service::ipc::frame_body(**reply);
    if (!body) return {Exchange::Kind::Broken, {}, "bad frame: " + body.error()};
    return {Exchange::Kind::Answered, std::string(*body), {}};
}

// The service's pipe when its data folder is `folder`: on Linux the socket lives in the folder
// (and goes where the folder goes); on Windows the name is fixed.
std::string pipe_in(const std::string& folder) { return platform::pipe_path(service::ipc::PIPE_NAME, folder); }

std::string ask(const std::string& pipe, const std::string& request) {
    const auto e = exchange(pipe, request, 30s);
    return e.kind == Exchange::Kind::Answered ? e.body : "<no answer: " + e.error + ">";
}

// What the path holds: the file's bytes, or a marker for a folder or nothing.
std::string snapshot(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(test::fs_path(path), ec)) return "<folder>";
    if (!fs::exists(test::fs_path(path), ec)) return "<nothing>";
    return test::read_text(path);
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(test::fs_path(path), ec);
}

// ---- Faults of the trust file while the service runs --------------------------------------------

struct TrustFault {
    const char* name;
    // The beginning of the store's error for the damaged file, which the requests that change
    // trust answer; empty when the fault leaves the default record, so they save anew.
    std::string refusal;
    // Damages the file at `path`, whose intact bytes are `intact`.
    std::function<void(const std::string& path, const std::string& intact)> apply;
    // The data folder is moved away (the service's folder is then gone as a whole).
    bool moves_folder = false;
};

const std::vector<TrustFault>& trust_faults() {
    static const std::vector<TrustFault> faults = {
        {"replaced by text that is not JSON", "corrupt trust store: ",
         [](const std::string& path, const std::string&) { test::write_text(path, "this is no trust record\n"); }},
        {"replaced by bytes that are not UTF-8", "io: stream did not contain valid UTF-8",
         [](const std::string& path, const std::string&) { test::write_text(path, "{\"enabled\":\"\xff\xfe\"}"); }},
        {"truncated to half its length", "corrupt trust store: EOF while parsing",
         [](const std::string& path, const std::string& intact) {
             test::write_text(path, intact.substr(0, intact.size() / 2));
         }},
        {"emptied", "corrupt trust store: EOF while parsing a value",
         [](const std::string& path, const std::string&) { test::write_text(path, ""); }},
        // chmod 000 does not stop root, who runs these tests in CI: a folder in the file's place
        // has metadata but cannot be read as a file by anyone, on either system.
        {"replaced by a folder, which no one can read as a file", "io: ",
         [](const std::string& path, const std::string&) {
             fs::remove(test::fs_path(path));
             fs::create_directory(test::fs_path(path));
         }},
        // Moved rather than deleted: the service keeps service.log open in the folder, which
        // Windows does not let go while it is open, and the Linux stand-in's pipe socket lives in
        // it. For the service the folder is gone all the same.
        {"its folder gone", "", [](const std::string&, const std::string&) {}, true},
    };
    return faults;
}

TEST(TrustFileFaults, ServiceKeepsAnsweringWithTheFallbacks) {
    for (const TrustFault& fault : trust_faults()) {
        SCOPED_TRACE(fault.name);
        ConsoleService service(UNREACHABLE_SIGNALING);
        test::provision(service.data_folder());
        test::write_trust(service.data_folder(), true, TRUSTED_KEY);
        const std::string trust_path = join_path(service.data_folder(), "unattended_trust.json");
        const std::string intact = test::read_text(trust_path);
        service.start();
        // Where the log (and on Linux the pipe) is: the data folder, until it is moved.
        std::string folder = service.data_folder();
        auto log = [&] { return test::read_text(join_path(folder, "service.log")); };
        auto wait_log = [&](const std::string& line, std::size_t n) {
            return test::wait_until([&] { return occurrences(log(), line) >= n; }, 30s, 20ms);
        };
        ASSERT_TRUE(wait_log(STARTED, 1)) << log();

        fault.apply(trust_path, intact);
        if (fault.moves_folder) {
            // Beside the base folder. The Linux pipe's socket lives in the data folder, so it
            // moves with it and is reached there.
            const std::string moved = test::path_text(test::fs_path(folder).parent_path().parent_path() / "moved");
            fs::rename(test::fs_path(folder), test::fs_path(moved));
            folder = moved;
        }
        const std::string damaged = snapshot(trust_path);
        const std::string pipe = pipe_in(folder);

        // Presence counts a switch it cannot read as off; the readers report the default record.
        EXPECT_TRUE(wait_log(STOPPED, 1)) << log();
        EXPECT_EQ(ask(pipe, GET_STATUS), DEFAULT_STATUS);
        EXPECT_EQ(ask(pipe, LIST), EMPTY_LIST);

        const std::string device =
            device_json({"QW5vdGhlcktleQ==", "dev-2", "222 333", "Laptop", true, false, true, false, true, 1700000001})
                .dump();
        const std::string switch_on = R"({"type":"set_unattended","request_id":"u1","enabled":true})";
        const std::string add = R"({"type":"add_trusted","request_id":"a1","device":)" + device + "}";
        const std::string remove =
            R"({"type":"remove_trusted","request_id":"r1","public_key_b64":")" + TRUSTED_KEY + "\"}";
        std::string message;
        if (!fault.refusal.empty()) {
            // The store's own error for the file, as every request that changes trust answers it.
            const auto loaded = service::load_trust_config(trust_path);
            ASSERT_FALSE(loaded.has_value());
            message = service::fmt_trust_error(loaded.error());
            EXPECT_EQ(message.rfind(fault.refusal, 0), 0u) << message;
            EXPECT_EQ(ask(pipe, switch_on), trust_error_answer("u1", message));
            EXPECT_EQ(ask(pipe, add), trust_error_answer("a1", message));
            EXPECT_EQ(ask(pipe, remove), trust_error_answer("r1", message));
            // Nothing on the pipe overwrites the damaged file, and no save was begun.
            EXPECT_EQ(snapshot(trust_path), damaged);
            EXPECT_FALSE(exists(service::with_tmp_extension(trust_path)));

            // Repaired, the file counts again: presence starts the client, changes are saved.
            if (fs::is_directory(test::fs_path(trust_path))) fs::remove(test::fs_path(trust_path));
            test::write_text(trust_path, intact);
            EXPECT_TRUE(wait_log(STARTED, 2)) << log();
            EXPECT_EQ(ask(pipe, switch_on), ok_answer("u1"));
            EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(true, 1, 1));
            const std::string text = log();
            EXPECT_EQ(occurrences(text, " INFO unattended toggled enabled=true\n"), 1u) << text;
            EXPECT_EQ(occurrences(text, "trusted device"), 0u) << text;
        } else {
            // Nothing there counts as the default record: a change saves anew, folder and all.
            EXPECT_EQ(ask(pipe, switch_on), ok_answer("u1"));
            EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(true, 0, 1));
            EXPECT_EQ(ask(pipe, add), ok_answer("a1"));
            EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(true, 1, 2));
            auto saved = service::load_trust_config(trust_path);
            ASSERT_TRUE(saved.has_value()) << service::fmt_trust_error(saved.error());
            EXPECT_TRUE(saved->enabled);
            EXPECT_EQ(saved->trust_generation, 2u);
            ASSERT_EQ(saved->devices.size(), 1u);
            EXPECT_EQ(saved->devices[0].public_key_b64, "QW5vdGhlcktleQ==");
            EXPECT_FALSE(exists(service::with_tmp_extension(trust_path)));
            // The moved folder keeps what it held.
            EXPECT_EQ(test::read_text(join_path(folder, "unattended_trust.json")), intact);
            // The switch is on again, but the device identity went with the folder: presence
            // reports the failed start and retries.
            EXPECT_TRUE(wait_log(" WARN service presence start failed error=", 1)) << log();
            const std::string text = log();
            EXPECT_EQ(occurrences(text, " INFO unattended toggled enabled=true\n"), 1u) << text;
            EXPECT_EQ(occurrences(text, " INFO trusted device added\n"), 1u) << text;
        }

        // The service lives on and answers.
        EXPECT_FALSE(service.process().wait_for(0ms).has_value()) << service.process().stderr_text();
        EXPECT_EQ(ask(pipe, HELLO), HELLO_OK);
        const std::string text = log();
        EXPECT_EQ(occurrences(text, " ERROR "), 0u) << text;
        // Trust-file errors never reach the log: the refusals went to the client only.
        if (!message.empty()) {
            EXPECT_EQ(occurrences(text, message), 0u) << text;
        }
        EXPECT_EQ(occurrences(text, STOPPED), 1u) << text;
    }
}

// A file that reads well but cannot be saved: a folder stands where the temporary file goes (which
// stops root as well). The readers see the file as it is; every change is refused with the save's
// error, and neither the file nor the log pretends otherwise.
TEST(TrustFileFaults, ChangesThatCannotBeSavedAreRefusedAndChangeNothing) {
    ConsoleService service(UNREACHABLE_SIGNALING);
    test::write_trust(service.data_folder(), true, TRUSTED_KEY);
    const std::string trust_path = join_path(service.data_folder(), "unattended_trust.json");
    const std::string temporary = service::with_tmp_extension(trust_path);
    const std::string intact = test::read_text(trust_path);
    service.start();
    const std::string pipe = pipe_in(service.data_folder());
    fs::create_directory(test::fs_path(temporary));

    // The store's own error for this save, as the service must answer it.
    const auto loaded = service::load_trust_config(trust_path);
    ASSERT_TRUE(loaded.has_value());
    const auto saved = service::save_trust_config(trust_path, *loaded);
    ASSERT_FALSE(saved.has_value());
    const std::string message = service::fmt_trust_error(saved.error());
    EXPECT_EQ(message.rfind("io: ", 0), 0u) << message;

    EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(true, 1, 1));
    EXPECT_EQ(ask(pipe, R"({"type":"set_unattended","request_id":"u1","enabled":false})"),
              trust_error_answer("u1", message));
    EXPECT_EQ(ask(pipe, R"({"type":"remove_trusted","request_id":"r1","public_key_b64":")" + TRUSTED_KEY + "\"}"),
              trust_error_answer("r1", message));
    EXPECT_EQ(test::read_text(trust_path), intact);
    EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(true, 1, 1));
    EXPECT_NE(ask(pipe, LIST).find(TRUSTED_KEY), std::string::npos);

    // Once the place is free again, the same change is saved and logged.
    fs::remove(test::fs_path(temporary));
    EXPECT_EQ(ask(pipe, R"({"type":"set_unattended","request_id":"u2","enabled":false})"), ok_answer("u2"));
    EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(false, 1, 2));
    EXPECT_FALSE(exists(temporary));
    const std::string log = service.log();
    EXPECT_EQ(occurrences(log, "unattended toggled"), 1u) << log;
    EXPECT_EQ(occurrences(log, "trusted device removed"), 0u) << log;
    EXPECT_EQ(occurrences(log, " ERROR "), 0u) << log;
}

// ---- Kills in the middle of writes --------------------------------------------------------------

std::uint64_t fresh_seed() {
    std::random_device rd;
    const std::uint64_t seed = (std::uint64_t{rd()} << 32) | rd();
    std::printf("random seed %llu\n", static_cast<unsigned long long>(seed));
    return seed;
}

// A service start under Wine takes about half a second: fewer rounds of it there keep the run
// short. The update-state writer starts fast enough for the full count everywhere.
constexpr int UPDATE_STATE_KILL_ROUNDS = 100;
int trust_kill_rounds() { return ON_WINDOWS ? 60 : 100; }

// Sleeps a random time below twice `mean`: a kill then falls at a random point of the write
// cycle, whatever its length on this machine.
void random_pause(std::mt19937_64& rng, Clock::duration mean) {
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(mean * 2).count();
    std::uniform_int_distribution<long long> pick(0, limit > 0 ? limit : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
}

struct KillTally {
    int rounds = 0;
    int old_contents = 0;  // the file held the last acknowledged contents
    int new_contents = 0;  // the write in flight had replaced it, unacknowledged
    int temporary_left = 0;
    long long writes = 0;  // acknowledged writes in all
    void print(const char* what) const {
        std::printf(
            "%s: %d kills after %lld acknowledged writes; the file held the old contents %d times, the "
            "new ones %d times; a temporary file was left %d times\n",
            what, rounds, writes, old_contents, new_contents, temporary_left);
    }
};

// One trust change for the stream: its request, and the record the file holds once it is saved.
struct TrustChange {
    std::string request;
    std::string id;
    UnattendedConfig after;
};

TrustChange next_trust_change(const UnattendedConfig& from, std::mt19937_64& rng, std::uint64_t serial) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    TrustChange change;
    change.id = "c" + std::to_string(serial);
    change.after = from;
    UnattendedConfig& after = change.after;
    auto raise = [&] {
        if (after.trust_generation != std::numeric_limits<std::uint64_t>::max()) ++after.trust_generation;
    };
    const int kind = pick(0, 9);
    if (kind < 2) {
        const bool on = kind == 0;
        after.enabled = on;
        if (!on) raise();
        change.request = OrderedJson{{"type", "set_unattended"}, {"request_id", change.id}, {"enabled", on}}.dump();
    } else if (kind < 4 && !from.devices.empty()) {
        const std::string key =
            from.devices[static_cast<std::size_t>(pick(0, int(from.devices.size()) - 1))].public_key_b64;
        std::erase_if(after.devices, [&](const TrustedDevice& d) { return d.public_key_b64 == key; });
        raise();
        change.request =
            OrderedJson{{"type", "remove_trusted"}, {"request_id", change.id}, {"public_key_b64", key}}.dump();
    } else {
        // Add, or replace a known key; labels of very different lengths make files of very
        // different sizes, so that a cut or mixed file cannot pass for a whole one.
        TrustedDevice d;
        d.public_key_b64 = "a2V5LQ" + std::to_string(pick(0, 11)) + "==";
        d.device_id = "dev-" + std::to_string(serial);
        d.display_id = std::to_string(pick(100, 999)) + " " + std::to_string(serial);
        if (pick(0, 3) != 0) d.label = "Desk \"ü\" " + std::string(static_cast<std::size_t>(pick(0, 3000)), 'l');
        d.screen_view = pick(0, 1) == 1;
        d.screen_control = pick(0, 1) == 1;
        d.clipboard = pick(0, 1) == 1;
        d.file_send = pick(0, 1) == 1;
        d.file_receive = pick(0, 1) == 1;
        d.created_unix = 1700000000 + serial;
        std::erase_if(after.devices, [&](const TrustedDevice& e) { return e.public_key_b64 == d.public_key_b64; });
        after.devices.push_back(d);
        raise();
        change.request =
            OrderedJson{{"type", "add_trusted"}, {"request_id", change.id}, {"device", device_json(d)}}.dump();
    }
    return change;
}

// What the streaming client saw before the service went.
struct TrustStream {
    UnattendedConfig confirmed;                    // after the last acknowledged change
    std::optional<UnattendedConfig> in_flight;     // after the change whose answer never came
    std::vector<std::string> faults;               // anything a healthy service would not do
    int refused = 0;                               // saves the service reported as failed
    std::optional<UnattendedConfig> refused_last;  // what the last of them wrote to the temporary file
};

// Streams changes from `start` until the service is gone (`killing` set before the kill).
TrustStream stream_trust_changes(const std::string& pipe, UnattendedConfig start, std::uint64_t seed,
                                 std::uint64_t& serial, std::atomic<int>& acked, const std::atomic<bool>& killing) {
    std::mt19937_64 rng(seed);
    TrustStream out;
    out.confirmed = std::move(start);
    for (;;) {
        TrustChange change = next_trust_change(out.confirmed, rng, ++serial);
        const Exchange e = exchange(pipe, change.request, 250ms);
        if (e.kind == Exchange::Kind::NotConnected) {
            // Never delivered, so never applied: retry while the service lives.
            if (killing.load()) return out;
            --serial;
            continue;
        }
        if (e.kind == Exchange::Kind::Broken) {
            out.in_flight = std::move(change.after);
            if (!killing.load()) out.faults.push_back(change.id + ": " + e.error);
            return out;
        }
        if (e.body != ok_answer(change.id)) {
            // A save may fail (the rename refused by the system); the file then keeps its old contents.
            const std::string refusal =
                R"({"type":"error","request_id":")" + change.id + R"(","code":"trust","message":"io: )";
            if (e.body.rfind(refusal, 0) == 0) {
                ++out.refused;
                out.refused_last = std::move(change.after);
            } else {
                out.faults.push_back(change.id + " answered " + e.body);
            }
            continue;
        }
        out.refused_last.reset();  // a save that succeeds takes the temporary file with it
        out.confirmed = std::move(change.after);
        acked.fetch_add(1);
    }
}

TEST(KillDuringWrites, TrustFileHoldsTheOldOrTheNewContents) {
    std::mt19937_64 rng(fresh_seed());
    ConsoleService service(UNREACHABLE_SIGNALING);
    const std::string trust_path = join_path(service.data_folder(), "unattended_trust.json");
    const std::string temporary = service::with_tmp_extension(trust_path);
    const std::string pipe = pipe_in(service.data_folder());

    // A file from the start, so that a missing one is always a fault.
    UnattendedConfig on_disk;
    on_disk.devices.push_back(
        {TRUSTED_KEY, "peer-dev", "987 654 321", std::nullopt, true, true, false, false, false, 1});
    ASSERT_TRUE(service::save_trust_config(trust_path, on_disk).has_value());

    KillTally tally;
    int refused = 0;
    std::uint64_t serial = 0;
    for (int round = 1; round <= trust_kill_rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each start finds whatever the last kill left, the temporary file included.
        service.start();
        if (HasFatalFailure()) return;

        std::atomic<int> acked{0};
        std::atomic<bool> killing{false};
        TrustStream stream;
        const auto began = Clock::now();
        std::thread client(
            [&, seed = rng()] { stream = stream_trust_changes(pipe, on_disk, seed, serial, acked, killing); });
        const bool streaming = test::wait_until([&] { return acked.load() >= 1; }, 60s, 1ms);
        if (streaming) random_pause(rng, (Clock::now() - began) / std::max(acked.load(), 1));
        killing.store(true);
        service.process().kill();
        client.join();
        ASSERT_TRUE(streaming) << "no change was acknowledged";
        ASSERT_TRUE(service.process().wait_for(30s).has_value()) << "the service outlived its kill";
        for (const auto& f : stream.faults) ADD_FAILURE() << f;
        tally.writes += acked.load();
        refused += stream.refused;

        ASSERT_TRUE(exists(trust_path)) << "the trust file is gone";
        const std::string text = test::read_text(trust_path);
        auto parsed = service::parse_trust_config(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_text() << "\n" << text;
        const bool old_contents = *parsed == stream.confirmed;
        const bool new_contents = stream.in_flight && *parsed == *stream.in_flight;
        ASSERT_TRUE(old_contents || new_contents) << "the file holds neither the acknowledged contents nor the "
                                                     "change in flight:\n"
                                                  << text;
        ++tally.rounds;
        if (old_contents)
            ++tally.old_contents;
        else
            ++tally.new_contents;
        if (exists(temporary)) {
            ++tally.temporary_left;
            // What a kill leaves is a beginning of the write in flight; what a refused save leaves
            // is its whole write. Never anything else.
            const std::string left = test::read_text(temporary);
            const bool from_kill =
                stream.in_flight && service::serialize_trust_config(*stream.in_flight).rfind(left, 0) == 0;
            const bool from_refusal =
                stream.refused_last && service::serialize_trust_config(*stream.refused_last) == left;
            EXPECT_TRUE(from_kill || from_refusal) << "the temporary file holds:\n" << left;
        }
        on_disk = std::move(*parsed);
    }
    tally.print("trust file");
    std::printf("saves the service reported as failed: %d\n", refused);
    // Nothing refuses a rename on Linux. Under Wine a replacing rename is refused when it comes
    // while presence has the file open for reading, and Wine has no rename with POSIX semantics to
    // fall back on: the service then reports the save as failed and the file keeps its contents.
    if (!ON_WINDOWS) {
        EXPECT_EQ(refused, 0);
    }

    // The next run after the last kill: a change is saved, and no temporary file stays behind.
    service.start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(ask(pipe, R"({"type":"set_unattended","request_id":"last","enabled":false})"), ok_answer("last"));
    on_disk.enabled = false;
    ++on_disk.trust_generation;
    auto last = service::load_trust_config(trust_path);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, on_disk);
    EXPECT_FALSE(exists(temporary));
    EXPECT_EQ(ask(pipe, GET_STATUS), status_answer(false, unsigned(on_disk.devices.size()), on_disk.trust_generation));
}

// The writer's acknowledgements so far: the last "saved N", and any other line.
struct WriterOutput {
    int saved = 0;
    std::optional<std::uint64_t> last;
    std::vector<std::string> other;
};

WriterOutput read_writer_output(const std::string& text) {
    WriterOutput out;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (line.rfind("saved ", 0) == 0) {
            ++out.saved;
            out.last = std::stoull(line.substr(6));
        } else {
            out.other.push_back(line);
        }
    }
    return out;
}

TEST(KillDuringWrites, UpdateStateHoldsTheOldOrTheNewContents) {
    std::mt19937_64 rng(fresh_seed());
    test::TempDir local;
    const test::EnvChanges env = {{"LOCALAPPDATA", local.path()}};
    const std::string state_path = join_path(local.path(), "Orvik Remote", "update_state.json");
    const std::string temporary = state_path + ".tmp";
    {
        test::ScopedEnv scoped("LOCALAPPDATA", local.path());
        ASSERT_TRUE(updater::save_update_state(test::update_state_record(0)).has_value());
    }

    KillTally tally;
    std::uint64_t on_disk = 0;
    for (int round = 1; round <= UPDATE_STATE_KILL_ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::ChildProcess writer(test::program_path("update_state_writer"), {std::to_string(on_disk + 1)}, env);
        ASSERT_TRUE(writer.started()) << writer.start_error();
        const auto began = Clock::now();
        const bool saving =
            test::wait_until([&] { return read_writer_output(writer.stdout_text()).saved >= 1; }, 60s, 1ms);
        if (saving) {
            const int saved = std::max(read_writer_output(writer.stdout_text()).saved, 1);
            random_pause(rng, (Clock::now() - began) / saved);
        }
        writer.kill();
        ASSERT_TRUE(writer.wait_for(30s).has_value()) << "the writer outlived its kill";
        const WriterOutput output = read_writer_output(writer.stdout_text());
        ASSERT_TRUE(saving) << writer.stderr_text();
        for (const auto& line : output.other) ADD_FAILURE() << "writer: " << line;
        ASSERT_TRUE(output.last.has_value());
        tally.writes += output.saved;
        const std::uint64_t acknowledged = *output.last;

        ASSERT_TRUE(exists(state_path)) << "the update state is gone";
        const std::string text = test::read_text(state_path);
        auto parsed = updater::parse_update_state(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error() << "\n" << text.substr(0, 400);
        const std::uint64_t n = parsed->updated_unix;
        ASSERT_TRUE(n == acknowledged || n == acknowledged + 1)
            << "record " << n << " after record " << acknowledged << " was acknowledged";
        ASSERT_EQ(*parsed, test::update_state_record(n)) << "record " << n << " is not whole";
        ++tally.rounds;
        if (n == acknowledged)
            ++tally.old_contents;
        else
            ++tally.new_contents;
        if (exists(temporary)) {
            ++tally.temporary_left;
            const std::string written = updater::serialize_update_state(test::update_state_record(acknowledged + 1));
            EXPECT_EQ(written.rfind(test::read_text(temporary), 0), 0u)
                << "the temporary file is not a beginning of the record in flight";
        }
        on_disk = n;
    }
    tally.print("update state");

    // The real updater after the last kill: it reads the record the file holds (not the default)
    // and saves its change over whatever temporary file is left.
    test::ChildProcess updater(test::program_path("OrvikRemoteUpdater"), {"--mark-awaiting-first-start"}, env);
    EXPECT_EQ(updater.wait_for(120s), 0) << updater.stderr_text();
    auto expected = test::update_state_record(on_disk);
    expected.phase = updater::UpdatePhase::AwaitingFirstStart;
    const auto last = updater::parse_update_state(test::read_text(state_path));
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(*last, expected);
    EXPECT_FALSE(exists(temporary));
}

}  // namespace
