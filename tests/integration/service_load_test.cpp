// The whole service under load: OrvikRemoteService in console mode, unattended access on, its
// provisioned identity registered with the fake signaling server, one established session, and
// for the whole run:
//   - four pipe clients in this process, each cycling over every request kind (trust changes,
//     status, session-host start, the signal bridge, malformed and oversized messages), each
//     answer checked against what that kind must answer;
//   - the server sending peer signals, relay grants and connection requests, which presence
//     relays to the pipe or answers, while the clients' posted signals go out to the server;
//   - the trust file read from disk every second: it must always parse;
//   - the service's resident memory at 10 s and at the end: the end within 10% of the 10 s figure.
//
// Linux runs LOAD_SECONDS (ORVIK_LOAD_SECONDS changes it for local runs); a sanitizer build runs
// shorter and skips the memory figure, which the sanitizer's allocator distorts. Under Wine the
// run is shorter, there is no /proc, and Wine lists no user sessions, so the session host cannot
// be started: the established session is forgotten at once and the bridge requests get the
// answers for an unknown session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/path.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/pipe.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/server.hpp"
#include "service/trust_store.hpp"
#include "support/console_service.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using test::UNDER_SANITIZER;

constexpr bool ON_WINDOWS = platform::PATH_SEPARATOR == '\\';

// How long the load runs.
constexpr int LOAD_SECONDS = 60;
constexpr int LOAD_SECONDS_UNDER_SANITIZER = 20;
constexpr int LOAD_SECONDS_UNDER_WINE = 15;
constexpr int CLIENT_THREADS = 4;
// The resident memory is sampled this long into the run and again at its end.
constexpr auto RSS_FIRST_SAMPLE = 10s;
constexpr double RSS_SETTLED_FACTOR = 1.10;
// Every window of the run must see every client answered and signals relayed both ways.
constexpr auto PROGRESS_WINDOW = 5s;

// Limits of one exchange; far above what a request takes even while the others queue.
constexpr auto CONNECT_LIMIT = 20s;
constexpr auto IO_LIMIT = 20s;

const std::string TRUSTED_KEY = "VHJ1c3RlZFBlZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM=";
const std::string STRANGER_KEY = "U3RyYW5nZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM0NTY=";
const std::string SESSION = "load-sess";
const std::string RELAY_ENDPOINT = "turn:relay.test:3478";
const std::string SAS_MESSAGE = "SAS requires signed UIAccess binary \xE2\x80\x94 see docs/PRIVILEGED_DESKTOP.md";
// The pid of the injected user session (Linux).
constexpr int USER_SESSION = 4343;

int load_seconds() {
    const auto set = platform::read_env("ORVIK_LOAD_SECONDS");
    if (set.state == platform::EnvVar::State::Set) {
        const int n = std::atoi(set.value.c_str());
        if (n > 0) return n;
    }
    if (UNDER_SANITIZER) return LOAD_SECONDS_UNDER_SANITIZER;
    if (ON_WINDOWS) return LOAD_SECONDS_UNDER_WINE;
    return LOAD_SECONDS;
}

std::string error_json(const std::string& id, const std::string& code, const std::string& message) {
    // Written in the service's key order.
    return nlohmann::ordered_json{{"type", "error"}, {"request_id", id}, {"code", code}, {"message", message}}.dump();
}

// "VmRSS" or "VmHWM" of a process, in KiB; 0 when it cannot be read.
long proc_status_kib(long pid, const std::string& field) {
    const std::string text = test::read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find(field + ":");
    if (at == std::string::npos) return 0;
    return std::atol(text.c_str() + at + field.size() + 1);
}

// One exchange over the pipe, as the desktop programs make it.
struct Reply {
    enum class Kind { Body, NoReply, Failed } kind = Kind::Failed;
    std::string text;  // the response's JSON, or what failed
};

Reply pipe_exchange(const std::string& pipe, const std::string& message) {
    auto client = platform::PipeClient::connect(pipe, CONNECT_LIMIT);
    if (!client) return {Reply::Kind::Failed, "connect: " + client.error()};
    if (auto w = client->write_message(message, IO_LIMIT); !w) return {Reply::Kind::Failed, "write: " + w.error()};
    auto read = client->read_message(IO_LIMIT);
    if (!read) return {Reply::Kind::Failed, "read: " + read.error()};
    if (!*read) return {Reply::Kind::NoReply, {}};
    auto body = service::ipc::frame_body(**read);
    if (!body) return {Reply::Kind::Failed, "bad frame: " + body.error()};
    return {Reply::Kind::Body, std::string(*body)};
}

// What every client shares: where the pipe is, what the platform answers, and the signals and
// grants seen by all clients together (each may be handed out once only).
struct Shared {
    std::string pipe;
    bool relay = false;            // the session is established (its session host could start)
    std::uint32_t user_sessions = 0;  // what the status request must count

    std::mutex mutex;
    std::set<std::int64_t> polled_seqs;
    std::set<std::string> taken_tokens;
    std::size_t duplicate_signals = 0;
    std::size_t duplicate_grants = 0;
};

struct KindCount {
    std::uint64_t answered = 0;  // the request's success answer
    std::uint64_t refused = 0;   // the error (or the silence) this request must get
};

// One pipe client: cycles over every request kind until stopped, at the end of a whole cycle.
class LoadClient {
public:
    LoadClient(int index, Shared& shared) : index_(index), shared_(shared) {
        key_ = "TG9hZENsaWVudEtleS0" + std::to_string(index) + "AAAAAAAAAAAAAAAAAAAAAAAAA=";
    }

    void run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            cycle();
            ++cycles;
        }
    }

    std::atomic<std::uint64_t> progress{0};  // exchanges done
    std::map<std::string, KindCount> counts;
    std::uint64_t faults = 0;
    std::vector<std::string> fault_samples;
    std::uint64_t posted = 0;
    std::uint64_t polled = 0;
    std::uint64_t grants = 0;
    std::uint64_t cycles = 0;
    Clock::duration slowest{};  // the longest exchange, against CONNECT_LIMIT and IO_LIMIT

private:
    std::string id(const char* what) { return "c" + std::to_string(index_) + "-" + std::to_string(++serial_) + "-" + what; }

    void fault(const std::string& kind, const std::string& text) {
        ++faults;
        if (fault_samples.size() < 20) fault_samples.push_back("client " + std::to_string(index_) + ", " + kind + ": " + text);
    }

    // Sends one message. The reply's JSON, or nothing when it was silent (as expected or not).
    std::optional<std::string> send(const std::string& kind, const std::string& message, bool expect_reply = true) {
        const auto began = Clock::now();
        const Reply reply = pipe_exchange(shared_.pipe, message);
        slowest = std::max(slowest, Clock::now() - began);
        ++progress;
        if (reply.kind == Reply::Kind::Failed) {
            fault(kind, reply.text);
            return std::nullopt;
        }
        if ((reply.kind == Reply::Kind::Body) != expect_reply) {
            fault(kind, expect_reply ? std::string("no reply") : "unexpected reply " + reply.text);
            return std::nullopt;
        }
        return reply.text;
    }
    std::optional<std::string> ask(const std::string& kind, const Json& request) {
        return send(kind, service::ipc::encode_ipc_frame(request.dump()));
    }

    // The exact answer of a request, counted as an answer or a refusal.
    void expect_exact(const std::string& kind, const std::optional<std::string>& got, const std::string& want,
                      bool refusal) {
        if (!got) return;
        if (*got != want) return fault(kind, "got " + *got + ", want " + want);
        auto& c = counts[kind];
        ++(refusal ? c.refused : c.answered);
    }
    void ask_exact(const std::string& kind, const Json& request, const std::string& want, bool refusal) {
        expect_exact(kind, ask(kind, request), want, refusal);
    }

    static Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

    Json device(const std::string& label, bool file_send, std::uint64_t created) const {
        return Json{{"public_key_b64", key_}, {"device_id", "load-dev-" + std::to_string(index_)},
                    {"display_id", "100 200 " + std::to_string(300 + index_)}, {"label", label},
                    {"screen_view", true}, {"screen_control", false}, {"clipboard", true},
                    {"file_send", file_send}, {"file_receive", false}, {"created_unix", created}};
    }

    void cycle() {
        const std::string n = std::to_string(cycles);
        hello();
        trust_changes(n);
        poll();
        bridge_requests();
        poll();
        refusals();
        malformed();
        status();
        poll();
    }

    void hello() {
        ask_exact("hello", Json{{"type", "hello"}, {"version", 1}, {"client_kind", index_ % 2 ? "session_host" : "interactive_app"}},
                  R"({"type":"hello_ok","version":1,"service_build":"0.1.0"})", false);
        ask_exact("hello (version 2)", Json{{"type", "hello"}, {"version", 2}, {"client_kind", "interactive_app"}},
                  error_json("", "version", "unsupported ipc version 2"), true);
    }

    // Add, update, list and remove this client's own device, and the switch. Only this client
    // touches its key, so its device's presence is known exactly whatever the others do.
    void trust_changes(const std::string& n) {
        std::string rid = id("add");
        ask_exact("add_trusted", Json{{"type", "add_trusted"}, {"request_id", rid}, {"device", device("a" + n, false, 1)}},
                  R"({"type":"ok","request_id":")" + rid + R"("})", false);
        list(device("a" + n, false, 1));
        rid = id("update");
        ask_exact("add_trusted (same key: update)",
                  Json{{"type", "add_trusted"}, {"request_id", rid}, {"device", device("b" + n, true, 2)}},
                  R"({"type":"ok","request_id":")" + rid + R"("})", false);
        list(device("b" + n, true, 2));
        rid = id("switch");
        ask_exact("set_unattended", Json{{"type", "set_unattended"}, {"request_id", rid}, {"enabled", true}},
                  R"({"type":"ok","request_id":")" + rid + R"("})", false);
        rid = id("remove");
        ask_exact("remove_trusted", Json{{"type", "remove_trusted"}, {"request_id", rid}, {"public_key_b64", key_}},
                  R"({"type":"ok","request_id":")" + rid + R"("})", false);
        rid = id("remove-again");
        ask_exact("remove_trusted (not found)",
                  Json{{"type", "remove_trusted"}, {"request_id", rid}, {"public_key_b64", key_}},
                  error_json(rid, "trust", "not found"), true);
        list(std::nullopt);
    }

    // The list holds the device that stays trusted first, this client's device (once, as last
    // written) when expected, and no key twice.
    void list(const std::optional<Json>& own) {
        const std::string kind = "list_trusted";
        const std::string rid = id("list");
        const auto got = ask(kind, Json{{"type", "list_trusted"}, {"request_id", rid}});
        if (!got) return;
        const Json j = parsed(*got);
        if (j.is_discarded() || j.value("type", "") != "trusted_list" || j.value("request_id", "") != rid ||
            !j.contains("devices") || !j["devices"].is_array())
            return fault(kind, *got);
        const Json& devices = j["devices"];
        std::set<std::string> keys;
        std::size_t mine = 0;
        for (const Json& d : devices) {
            const std::string k = d.value("public_key_b64", "");
            if (!keys.insert(k).second) return fault(kind, "a key listed twice: " + *got);
            if (k != key_) continue;
            ++mine;
            if (!own || d != *own) return fault(kind, "own device not as written: " + *got);
        }
        if (devices.empty() || devices[0].value("public_key_b64", "") != TRUSTED_KEY || devices.size() > 1 + CLIENT_THREADS ||
            mine != (own ? 1u : 0u))
            return fault(kind, *got);
        ++counts[kind].answered;
    }

    void status() {
        const std::string kind = "get_status";
        const std::string rid = id("status");
        const auto got = ask(kind, Json{{"type", "get_status"}, {"request_id", rid}});
        if (!got) return;
        const Json j = parsed(*got);
        if (j.is_discarded() || !j.contains("status") || !j["status"].is_object()) return fault(kind, *got);
        const auto count = j["status"].value("trust_count", std::uint64_t{0});
        const auto generation = j["status"].value("trust_generation", std::uint64_t{0});
        // The whole answer, with the two figures that move under load taken from it.
        const std::string want =
            R"({"type":"status","request_id":")" + rid +
            R"(","status":{"service_running":true,"unattended_enabled":true,"trust_count":)" + std::to_string(count) +
            R"(,"trust_generation":)" + std::to_string(generation) +
            R"(,"active_sessions":)" + std::to_string(shared_.user_sessions) +
            R"(,"helper_running":false,"presence_owner":"service","sas_available":false,)"
            R"("secure_desktop_available":false,"service_version":"0.1.0"}})";
        if (*got != want) return fault(kind, "got " + *got + ", want " + want);
        if (count < 1 || count > 1 + CLIENT_THREADS) return fault(kind, "trust_count " + std::to_string(count));
        // Every add and remove raises the generation: this client's own three since its last
        // status at least, whatever the others did in between.
        if (last_generation_ != 0 && generation < last_generation_ + 3)
            return fault(kind, "trust_generation " + std::to_string(generation) + " after " +
                                   std::to_string(last_generation_) + " and three changes");
        last_generation_ = generation;
        ++counts[kind].answered;
    }

    void poll() {
        const std::string kind = "poll_inbound_signals";
        const std::string rid = id("poll");
        const auto got =
            ask(kind, Json{{"type", "poll_inbound_signals"}, {"request_id", rid}, {"session_id", SESSION}, {"client_kind", "session_host"}});
        if (!got) return;
        const Json j = parsed(*got);
        if (j.is_discarded() || j.value("type", "") != "inbound_signals" || j.value("request_id", "") != rid ||
            !j.contains("payloads") || !j["payloads"].is_array() || j["payloads"].size() > 16)
            return fault(kind, *got);
        if (!shared_.relay && !j["payloads"].empty()) return fault(kind, "signals for a session not established: " + *got);
        // Oldest first, and never one this client saw the like of before.
        for (const Json& p : j["payloads"]) {
            if (!p.is_object() || !p.contains("seq") || !p["seq"].is_number_integer()) return fault(kind, *got);
            const auto seq = p["seq"].get<std::int64_t>();
            if (seq <= last_seq_) return fault(kind, "out of order after " + std::to_string(last_seq_) + ": " + *got);
            last_seq_ = seq;
            std::lock_guard lock(shared_.mutex);
            if (!shared_.polled_seqs.insert(seq).second) ++shared_.duplicate_signals;
        }
        polled += j["payloads"].size();
        ++counts[kind].answered;
    }

    void bridge_requests() {
        // A signal for the server.
        std::string rid = id("post");
        const Json post = {{"type", "post_outbound_signal"}, {"request_id", rid}, {"session_id", SESSION},
                           {"payload", {{"client", index_}, {"n", next_post_}}}, {"client_kind", "session_host"}};
        if (shared_.relay) {
            const auto before = counts["post_outbound_signal"].answered;
            ask_exact("post_outbound_signal", post, R"({"type":"ok","request_id":")" + rid + R"("})", false);
            if (counts["post_outbound_signal"].answered != before) ++posted;
            ++next_post_;
        } else {
            ask_exact("post_outbound_signal", post, error_json(rid, "signal", "unknown session"), true);
        }

        // The relay grant: the newest the server sent, or none; each handed out once.
        const std::string kind = "take_relay_grant";
        rid = id("grant");
        const auto got =
            ask(kind, Json{{"type", "take_relay_grant"}, {"request_id", rid}, {"session_id", SESSION}, {"client_kind", "session_host"}});
        if (got) {
            const Json j = parsed(*got);
            if (*got == error_json(rid, "no_relay", "no relay grant")) {
                ++counts[kind].refused;
            } else if (shared_.relay && !j.is_discarded() && j.value("type", "") == "relay_grant" &&
                       j.value("request_id", "") == rid && j.value("relay_endpoint", "") == RELAY_ENDPOINT &&
                       j.value("token", "").starts_with("tok-") && j.size() == 4) {
                ++counts[kind].answered;
                ++grants;
                std::lock_guard lock(shared_.mutex);
                if (!shared_.taken_tokens.insert(j.value("token", "")).second) ++shared_.duplicate_grants;
            } else {
                fault(kind, *got);
            }
        }

        // The session host's start on request.
        rid = id("spawn");
        if (shared_.user_sessions > 0)
            ask_exact("spawn_session_helper", Json{{"type", "spawn_session_helper"}, {"request_id", rid}},
                      R"({"type":"ok","request_id":")" + rid + R"("})", false);
        else
            ask_exact("spawn_session_helper", Json{{"type", "spawn_session_helper"}, {"request_id", rid}},
                      error_json(rid, "no_session", "no interactive user session"), true);
    }

    void refusals() {
        std::string rid = id("sas");
        ask_exact("request_sas", Json{{"type", "request_sas"}, {"request_id", rid}}, error_json(rid, "not_available", SAS_MESSAGE),
                  true);

        const std::string forbidden = "signal bridge is session-host only";
        rid = id("post-app");
        ask_exact("post_outbound_signal (interactive_app)",
                  Json{{"type", "post_outbound_signal"}, {"request_id", rid}, {"session_id", SESSION}, {"payload", 1},
                       {"client_kind", "interactive_app"}},
                  error_json(rid, "forbidden", forbidden), true);
        rid = id("poll-app");
        ask_exact("poll_inbound_signals (interactive_app)",
                  Json{{"type", "poll_inbound_signals"}, {"request_id", rid}, {"session_id", SESSION}, {"client_kind", "interactive_app"}},
                  error_json(rid, "forbidden", forbidden), true);
        rid = id("grant-app");
        ask_exact("take_relay_grant (interactive_app)",
                  Json{{"type", "take_relay_grant"}, {"request_id", rid}, {"session_id", SESSION}, {"client_kind", "interactive_app"}},
                  error_json(rid, "forbidden", forbidden), true);

        rid = id("post-unknown");
        ask_exact("post_outbound_signal (unknown session)",
                  Json{{"type", "post_outbound_signal"}, {"request_id", rid}, {"session_id", "nobody"}, {"payload", nullptr},
                       {"client_kind", "session_host"}},
                  error_json(rid, "signal", "unknown session"), true);
        rid = id("poll-unknown");
        ask_exact("poll_inbound_signals (unknown session)",
                  Json{{"type", "poll_inbound_signals"}, {"request_id", rid}, {"session_id", "nobody"}, {"client_kind", "session_host"}},
                  R"({"type":"inbound_signals","request_id":")" + rid + R"(","payloads":[]})", false);
        rid = id("grant-unknown");
        ask_exact("take_relay_grant (unknown session)",
                  Json{{"type", "take_relay_grant"}, {"request_id", rid}, {"session_id", "nobody"}, {"client_kind", "session_host"}},
                  error_json(rid, "no_relay", "no relay grant"), true);

        // One byte over the bridge's limit, as compact JSON: a string of 49151 characters.
        rid = id("post-large");
        ask_exact("post_outbound_signal (payload over 49152 bytes)",
                  Json{{"type", "post_outbound_signal"}, {"request_id", rid}, {"session_id", SESSION},
                       {"payload", std::string(49151, 'x')}, {"client_kind", "session_host"}},
                  error_json(rid, "signal", shared_.relay ? "signal payload too large" : "unknown session"), true);
    }

    void malformed() {
        const std::string status = R"({"type":"get_status","request_id":"m"})";
        auto refused = [&](const std::string& kind, const std::string& message, const std::string& want) {
            expect_exact(kind, send(kind, message), error_json("", "malformed", want), true);
        };
        refused("malformed: bad magic", "XIPC" + service::ipc::encode_ipc_frame(status).substr(4), "bad ipc magic");
        refused("malformed: frame version 2", "OIPC\x02" + service::ipc::encode_ipc_frame(status).substr(5),
                "unsupported ipc version 2");
        refused("malformed: body length over 65536", test::ipc_frame_with_length(status, 65537), "ipc length invalid");
        refused("malformed: trailing characters", service::ipc::encode_ipc_frame(status + "x"),
                "trailing characters at line 1 column 39");

        const std::string kind = "malformed: unknown request";
        const auto got = send(kind, service::ipc::encode_ipc_frame(R"({"type":"nope","request_id":"m"})"));
        if (got) {
            const Json j = parsed(*got);
            if (j.is_discarded() || j.value("code", "") != "malformed" || j.value("request_id", "x") != "" ||
                !j.value("message", "").starts_with("unknown variant `nope`, expected one of `hello`"))
                fault(kind, *got);
            else
                ++counts[kind].refused;
        }

        // Silence: a message shorter than a header, and one longer than the largest frame.
        if (send("message under 10 bytes", std::string("OIPC\x01\x00\x00\x00\x00", 9), false))
            ++counts["message under 10 bytes"].refused;
        const std::string largest = status + std::string(service::ipc::IPC_MAX_BODY - status.size(), ' ');
        if (send("message over 65546 bytes", service::ipc::encode_ipc_frame(largest) + "x", false))
            ++counts["message over 65546 bytes"].refused;
        // The largest request there is still gets its answer.
        const auto just_fits = send("largest request (65536-byte body)", service::ipc::encode_ipc_frame(largest));
        if (just_fits) {
            if (just_fits->starts_with(R"({"type":"status","request_id":"m","status":{"service_running":true,)"))
                ++counts["largest request (65536-byte body)"].answered;
            else
                fault("largest request (65536-byte body)", *just_fits);
        }
    }

    int index_;
    Shared& shared_;
    std::string key_;
    std::uint64_t serial_ = 0;
    std::uint64_t last_generation_ = 0;
    std::int64_t last_seq_ = -1;
    std::int64_t next_post_ = 0;
};

// The server's side of the run: peer signals for the session, relay grants and connection
// requests, paced in small batches.
struct Feeder {
    test::FakeSignalingScenario& server;
    std::atomic<std::int64_t> signals{0};
    std::atomic<std::int64_t> grants{0};
    std::atomic<std::int64_t> requests{0};
    std::string error;  // why feeding stopped early, if it did

    void run(const std::atomic<bool>& stop) {
        try {
            feed(stop);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }

    void feed(const std::atomic<bool>& stop) {
        constexpr int SIGNALS_PER_BATCH = 10;
        constexpr auto PACE = 50ms;  // 200 signals a second: well inside what a 200 ms pass queues
        auto next = Clock::now();
        for (std::uint64_t batch = 0; !stop.load(); ++batch) {
            Json steps = Json::array();
            for (int i = 0; i < SIGNALS_PER_BATCH; ++i) {
                const std::int64_t seq = signals++;
                steps.push_back(test::step("send_json", {{"v", 1}, {"type", "peer_signal"}, {"session_id", SESSION},
                                                         {"from_device_id", "peer-dev"}, {"payload", {{"seq", seq}}}}));
            }
            if (batch % 4 == 0) {
                steps.push_back(test::step("send_json", {{"v", 1}, {"type", "relay_grant"}, {"session_id", SESSION},
                                                         {"relay_endpoint", RELAY_ENDPOINT},
                                                         {"token", "tok-" + std::to_string(grants++)},
                                                         {"expires_at_unix_ms", 1900000000000LL}}));
            }
            if (batch % 20 == 0) {
                const std::int64_t k = requests++;
                for (const auto& [who, key] : {std::pair{"trusted", TRUSTED_KEY}, std::pair{"stranger", STRANGER_KEY}}) {
                    steps.push_back(test::step(
                        "send_json", {{"v", 1}, {"type", "incoming_connection_request"},
                                      {"request_id", std::string(who) + "-" + std::to_string(k)},
                                      {"from_display_id", std::string(who) + " 000"}, {"from_device_id", who},
                                      {"from_public_key", key}, {"from_label", nullptr},
                                      {"capabilities", {"session.connect", "screen.view", "screen.control"}},
                                      {"created_at_unix_ms", 1700000000000LL}}));
                }
            }
            server.act(steps);
            next += PACE;
            std::this_thread::sleep_until(next);
        }
    }
};

struct OutboundSeen {
    std::uint64_t received = 0;
    std::uint64_t faults = 0;
    std::vector<std::string> samples;
};

// The signals the server received from the service: each client's in the order it posted them,
// none twice.
OutboundSeen outbound_signals(test::FakeSignalingScenario& server) {
    OutboundSeen seen;
    std::map<int, std::int64_t> last;
    for (const Json& m : server.messages("peer_signal")) {
        const Json j = Json::parse(m.value("text", ""), nullptr, false);
        const Json payload = j.is_object() ? j.value("payload", Json()) : Json();
        ++seen.received;
        if (j.value("session_id", "") != SESSION || !payload.is_object() || !payload.contains("client") ||
            !payload.contains("n")) {
            ++seen.faults;
            if (seen.samples.size() < 5) seen.samples.push_back(m.dump());
            continue;
        }
        const int client = payload["client"].get<int>();
        const auto n = payload["n"].get<std::int64_t>();
        auto [at, fresh] = last.try_emplace(client, -1);
        if (n <= at->second) {
            ++seen.faults;
            if (seen.samples.size() < 5) seen.samples.push_back("client " + std::to_string(client) + ": " +
                                                                std::to_string(n) + " after " + std::to_string(at->second));
        }
        at->second = n;
    }
    return seen;
}

}  // namespace

TEST(ServiceLoad, FourClientsAndTheRelayForTheWholeRun) {
    const int seconds = load_seconds();
    const bool measure_rss = !ON_WINDOWS && !UNDER_SANITIZER && std::chrono::seconds(seconds) >= 2 * RSS_FIRST_SAMPLE;

    test::FakeSignalingScenario server(test::registering_scripts());
    test::TempDir scratch;
    const auto utmp = test::utmp_with_session(scratch, USER_SESSION);
    test::EnvChanges extra;
    if (utmp) extra.push_back({"ORVIK_UTMP_FILE", *utmp});
    test::ConsoleService service(server.url(), extra);
    test::provision(service.data_folder());
    test::write_trust(service.data_folder(), true, TRUSTED_KEY);
    service.install_fake_session_host();
    service.start();
    ASSERT_TRUE(service.wait_log(" INFO service registered with signaling\n")) << service.log();

    // The session the relay runs through. Where there is a user session the session host starts
    // and the session stays established; Wine lists none, so there it is forgotten at once.
    server.send({{"v", 1}, {"type", "session_established"}, {"session_id", SESSION}, {"peer_display_id", "trusted 000"},
                 {"peer_device_id", "peer-dev"}, {"peer_public_key", TRUSTED_KEY}, {"role", "callee"},
                 {"capabilities", {"screen.view", "screen.control"}}});
    Shared shared;
    shared.pipe = platform::pipe_path(service::ipc::PIPE_NAME, service.data_folder());
    shared.user_sessions = utmp ? 1 : 0;
    if (utmp) {
        ASSERT_TRUE(service.wait_log(" INFO spawned session host ")) << service.log();
        shared.relay = true;
    } else {
        ASSERT_TRUE(service.wait_log(" WARN session host handoff failed ")) << service.log();
    }
    const std::string trust_path = join_path(service.data_folder(), "unattended_trust.json");

    // The run.
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < CLIENT_THREADS; ++i) clients.push_back(std::make_unique<LoadClient>(i, shared));
    Feeder feeder{server};
    std::vector<std::thread> threads;
    for (auto& c : clients) threads.emplace_back([&c, &stop] { c->run(stop); });
    threads.emplace_back([&feeder, &stop] { feeder.run(stop); });

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long rss_first = 0;
    std::uint64_t trust_reads = 0;
    std::vector<std::string> trust_faults;
    std::uint64_t last_generation = 0;
    std::vector<std::string> stalls;
    auto window_start = start;
    std::vector<std::uint64_t> window_progress(CLIENT_THREADS, 0);
    std::uint64_t fewest_in_window = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t window_polled = 0;
    std::size_t window_outbound = 0;
    std::vector<std::pair<int, long>> rss_series;
    for (auto tick = start + 1s; tick <= end; tick += 1s) {
        std::this_thread::sleep_until(tick);
        const long at = std::chrono::duration_cast<std::chrono::seconds>(tick - start).count();

        // The trust file as a reader finds it on disk, in the middle of the rewrites.
        auto trust = service::load_trust_config(trust_path);
        ++trust_reads;
        if (!trust) {
            trust_faults.push_back(std::to_string(at) + " s: " + service::fmt_trust_error(trust.error()));
        } else if (!trust->enabled || trust->devices.empty() || trust->devices[0].public_key_b64 != TRUSTED_KEY ||
                   trust->trust_generation < last_generation) {
            trust_faults.push_back(std::to_string(at) + " s: unexpected contents");
        } else {
            last_generation = trust->trust_generation;
        }

        if (!ON_WINDOWS) {
            const long rss = proc_status_kib(service.process().pid(), "VmRSS");
            rss_series.emplace_back(static_cast<int>(at), rss);
            if (tick - start == RSS_FIRST_SAMPLE) rss_first = rss;
        }

        // Every client answered, and signals moved both ways, in every window.
        if (tick - window_start >= PROGRESS_WINDOW) {
            for (int i = 0; i < CLIENT_THREADS; ++i) {
                const auto p = clients[i]->progress.load();
                if (p == window_progress[i]) stalls.push_back("client " + std::to_string(i) + " stalled before " + std::to_string(at) + " s");
                fewest_in_window = std::min(fewest_in_window, p - window_progress[i]);
                window_progress[i] = p;
            }
            if (shared.relay) {
                std::uint64_t polled = 0;
                {
                    std::lock_guard lock(shared.mutex);
                    polled = shared.polled_seqs.size();
                }
                const std::size_t outbound = server.messages("peer_signal").size();
                if (polled == window_polled) stalls.push_back("no signal polled before " + std::to_string(at) + " s");
                if (outbound == window_outbound) stalls.push_back("no signal reached the server before " + std::to_string(at) + " s");
                window_polled = polled;
                window_outbound = outbound;
            }
            window_start = tick;
        }
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    const long rss_end = ON_WINDOWS ? 0 : proc_status_kib(service.process().pid(), "VmRSS");
    const long hwm_end = ON_WINDOWS ? 0 : proc_status_kib(service.process().pid(), "VmHWM");
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();

    // Signals posted in the last passes reach the server a pass or two later. (A full outbound
    // queue would drop its oldest, so this is a wait, not a check.)
    std::uint64_t posted = 0;
    for (auto& c : clients) posted += c->posted;
    if (shared.relay) test::wait_until([&] { return server.messages("peer_signal").size() >= posted; }, 5s, 50ms);
    const OutboundSeen outbound = outbound_signals(server);
    const auto responses = server.messages("connection_response");

    // The figures.
    std::map<std::string, KindCount> counts;
    std::uint64_t faults = 0, exchanges = 0, polled = 0, grants = 0, cycles = 0;
    std::vector<std::string> samples;
    for (auto& c : clients) {
        for (const auto& [kind, n] : c->counts) {
            counts[kind].answered += n.answered;
            counts[kind].refused += n.refused;
        }
        faults += c->faults;
        exchanges += c->progress.load();
        polled += c->polled;
        grants += c->grants;
        cycles += c->cycles;
        samples.insert(samples.end(), c->fault_samples.begin(), c->fault_samples.end());
    }
    std::printf("load: %.1f s, %d clients, %llu cycles, %llu exchanges (%.0f a second)\n", ran, CLIENT_THREADS,
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(exchanges), exchanges / ran);
    Clock::duration slowest{};
    for (auto& c : clients) slowest = std::max(slowest, c->slowest);
    std::printf("slowest exchange %lld ms (limit %lld s); fewest exchanges of one client in a %lld s window: %llu\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                static_cast<long long>(IO_LIMIT.count()), static_cast<long long>(PROGRESS_WINDOW.count()),
                static_cast<unsigned long long>(fewest_in_window));
    std::printf("%-48s %10s %10s\n", "request kind", "answered", "refused");
    for (const auto& [kind, n] : counts)
        std::printf("%-48s %10llu %10llu\n", kind.c_str(), static_cast<unsigned long long>(n.answered),
                    static_cast<unsigned long long>(n.refused));
    std::printf("server -> pipe: %lld peer signals sent, %llu polled (%zu duplicates); %lld relay grants sent, %llu taken\n",
                static_cast<long long>(feeder.signals.load()), static_cast<unsigned long long>(polled),
                shared.duplicate_signals, static_cast<long long>(feeder.grants.load()),
                static_cast<unsigned long long>(grants));
    std::printf("pipe -> server: %llu peer signals posted, %llu received by the server\n",
                static_cast<unsigned long long>(posted), static_cast<unsigned long long>(outbound.received));
    std::printf("connection requests: %lld pairs sent, %zu answered\n", static_cast<long long>(feeder.requests.load()),
                responses.size());
    std::printf("trust file read %llu times\n", static_cast<unsigned long long>(trust_reads));
    if (!ON_WINDOWS) {
        std::printf("service RSS (KiB) by second:");
        for (const auto& [s, kib] : rss_series) std::printf(" %d:%ld", s, kib);
        std::printf("\nservice RSS at %lld s: %ld KiB, at the end: %ld KiB (%+.1f%%), high-water mark %ld KiB%s\n",
                    static_cast<long long>(RSS_FIRST_SAMPLE.count()), rss_first, rss_end,
                    rss_first > 0 ? 100.0 * (rss_end - rss_first) / rss_first : 0.0, hwm_end,
                    measure_rss ? "" : " (not judged in this build)");
    }
    std::fflush(stdout);

    EXPECT_EQ(feeder.error, "");
    // Every request answered or refused as its kind must be, and nothing stood still.
    EXPECT_EQ(faults, 0u) << [&] {
        std::string s;
        for (const auto& f : samples) s += f + "\n";
        return s;
    }();
    EXPECT_TRUE(stalls.empty()) << stalls.front();
    // Each of the cycle's 29 kinds was answered or refused as it must be at least once.
    EXPECT_EQ(counts.size(), 29u);

    // The trust file parsed every time it was read, and ends with only the device that stays.
    EXPECT_TRUE(trust_faults.empty()) << trust_faults.front();
    auto trust = service::load_trust_config(trust_path);
    ASSERT_TRUE(trust.has_value()) << service::fmt_trust_error(trust.error());
    EXPECT_EQ(trust->devices.size(), 1u);
    EXPECT_TRUE(trust->enabled);
    // No change was lost: the generation moved once for every add and remove, from 1.
    EXPECT_EQ(trust->trust_generation, 1 + counts["add_trusted"].answered + counts["add_trusted (same key: update)"].answered +
                                           counts["remove_trusted"].answered);

    // Presence read whole trust files too: the trusted key was always accepted, the stranger never.
    std::size_t accepted = 0, rejected = 0;
    for (const Json& r : responses) {
        const Json j = Json::parse(r.value("text", ""), nullptr, false);
        const std::string rid = j.value("request_id", "");
        if (rid.starts_with("trusted-")) {
            EXPECT_EQ(j.value("accept", false), true) << j;
            ++accepted;
        } else {
            EXPECT_EQ(j.value("accept", true), false) << j;
            ++rejected;
        }
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(rejected, 0u);

    // The relay: both ways, each signal once and in order.
    EXPECT_EQ(shared.duplicate_signals, 0u);
    EXPECT_EQ(shared.duplicate_grants, 0u);
    EXPECT_EQ(outbound.faults, 0u) << (outbound.samples.empty() ? "" : outbound.samples.front());
    if (shared.relay) {
        EXPECT_GT(polled, 0u);
        EXPECT_GT(grants, 0u);
        EXPECT_GT(outbound.received, 0u);
        EXPECT_LE(outbound.received, posted);
    } else {
        EXPECT_EQ(outbound.received, 0u);
    }
    // One connection for the whole run: nothing made the client reconnect.
    EXPECT_EQ(server.count("open"), 1u);
    EXPECT_EQ(server.count("close"), 0u);

    // The log kept up: one line per saved change, nothing torn, no warning where the relay ran.
    const std::string log = service.log();
    EXPECT_EQ(test::occurrences(log, " INFO unattended toggled enabled=true\n"), counts["set_unattended"].answered);
    EXPECT_EQ(test::occurrences(log, " INFO trusted device added\n"),
              counts["add_trusted"].answered + counts["add_trusted (same key: update)"].answered);
    EXPECT_EQ(test::occurrences(log, " INFO trusted device removed\n"), counts["remove_trusted"].answered);
    EXPECT_EQ(test::occurrences(log, " ERROR "), 0u);
    if (shared.relay) {
        EXPECT_EQ(test::occurrences(log, " WARN "), 0u);
    }

    // Memory settled.
    if (measure_rss) {
        ASSERT_GT(rss_first, 0);
        EXPECT_LE(static_cast<double>(rss_end), RSS_SETTLED_FACTOR * static_cast<double>(rss_first))
            << "RSS at " << RSS_FIRST_SAMPLE.count() << " s " << rss_first << " KiB, at the end " << rss_end << " KiB";
    }

    // The service is still there, and stops cleanly (Linux; console mode has no stop of its own on Windows).
    EXPECT_FALSE(service.process().wait_for(0ms).has_value()) << service.process().stderr_text();
    if (!ON_WINDOWS) {
        const long long took = service.stop();
        std::printf("stopped in %lld ms after the run\n", took);
        EXPECT_NE(service.log().find(" INFO Orvik Remote Service stopped\n"), std::string::npos);
    }
}
