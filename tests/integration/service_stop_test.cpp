// How long the service takes to stop, in every state the stop can find it in: idle; holding a
// pipe client that stays silent, or one that never reads its answer; and, with unattended access
// on, its signaling client connecting to an address that never answers, in the handshake with a
// server that stays silent, in an authentication the server never completes, registered, and in
// the 32 s pause between attempts. Every state ends within a second of the request reaching the
// service: neither the control manager nor whoever waits on net stop should wait on a peer. Up to
// 600 ms of that second are the fixed polls of the body and of presence, which a stop may have to
// wait out wherever it lands (SERVICE_STOP_POLLS); the rest is allowed for the stop's own work.
// Under the control manager the time also holds net's own start-up, measured just before each
// stop and added to the bound, since the machine decides it and the service does not; but no more
// of it than NET_START_UP_CAP, and a net that starts slower than that, or never answers, fails
// the row. One table, one row per state, the measured times printed at the end.
//
// Linux: console mode, SIGTERM for the stop, timed to the process's exit. Windows (under Wine):
// the service under the control manager, net stop, timed to the STOPPED report. The control
// manager gives the service its own environment, so there it uses the default signaling URL and
// the test listens on that port itself: a forwarder to the fake server's scenario, or the
// blackhole. That port is one for the whole machine, so the runs of this test on one machine,
// whatever their build or user, take turns on it (tools/take-turn.sh, in the test's command).
//
// The fake signaling server runs as a CTest fixture (its control port in
// ORVIK_FAKE_SIGNALING_PORT_FILE); run directly on Linux, the test starts it itself.
#include <boost/asio.hpp>  // before any Windows header: it brings winsock2.h first

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/path.hpp"
#include "platform/pipe.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/server.hpp"
#include "service/trust_store.hpp"
#include "signaling/config.hpp"
#include "support/console_service.hpp"
#include "support/control_manager.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include <iphlpapi.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace orvik;

namespace {

using Scenario = test::FakeSignalingScenario;
using test::occurrences;
using test::seq;
using test::step;

const std::string TRUSTED_KEY = "VHJ1c3RlZFBlZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM=";
const std::string STOPPED_LINE = " INFO Orvik Remote Service stopped\n";

// The port of the default signaling URL, where the control manager's service connects.
constexpr std::uint16_t DEFAULT_SIGNALING_PORT = 7701;
static_assert(signaling::LOCAL_SIGNALING_URL == "ws://127.0.0.1:7701/ws");

// ---- Peers on the network side -----------------------------------------------------------------

// A listener whose queue of not-yet-accepted connections is full: a further connect is never
// answered, the connecting side stays in SYN-SENT.
class Blackhole {
public:
    explicit Blackhole(std::uint16_t port) {
        boost::system::error_code ec;
        acceptor_.open(tcp::v4(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) acceptor_.listen(0, ec);
        if (!ec) filler_.connect(acceptor_.local_endpoint(), ec);
        error_ = ec;
    }
    bool ok() const { return !error_; }
    std::string error() const { return error_.message(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::socket filler_{io_};
    boost::system::error_code error_;
};

// Forwards every connection to 127.0.0.1:`port` to the target port, bytes unchanged both ways.
class Forwarder {
public:
    Forwarder(std::uint16_t port, std::uint16_t target) : target_(target) {
        boost::system::error_code ec;
        acceptor_.open(tcp::v4(), ec);
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        error_ = ec;
        if (ec) return;
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Forwarder() {
        if (!thread_.joinable()) return;
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    bool ok() const { return !error_; }
    std::string error() const { return error_.message(); }

private:
    struct Pair {
        explicit Pair(asio::io_context& io) : client(io), server(io) {}
        tcp::socket client, server;
        std::array<char, 16384> up{}, down{};
    };

    void accept() {
        auto pair = std::make_shared<Pair>(io_);
        acceptor_.async_accept(pair->client, [this, pair](boost::system::error_code ec) {
            if (ec) return;
            accept();
            pair->server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_),
                                       [pair](boost::system::error_code ec2) {
                                           if (ec2) return;
                                           pump(pair, pair->client, pair->server, pair->up);
                                           pump(pair, pair->server, pair->client, pair->down);
                                       });
        });
    }

    static void pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
        from.async_read_some(asio::buffer(buf), [pair, &from, &to, &buf](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            asio::async_write(to, asio::buffer(buf.data(), n),
                              [pair, &from, &to, &buf](boost::system::error_code ec2, std::size_t) {
                                  if (!ec2) pump(pair, from, to, buf);
                              });
        });
    }

    std::uint16_t target_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
    boost::system::error_code error_;
};

// Whether something takes connections on 127.0.0.1:`port`: a connect that is not refused at
// once (one that is accepted, or one that hangs).
[[maybe_unused]] bool something_listens(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    std::optional<boost::system::error_code> result;
    socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                         [&](boost::system::error_code ec) { result = ec; });
    io.run_for(2s);
    return !result || !*result;
}

// Whether some socket of this machine is in SYN-SENT towards 127.0.0.1:`port`.
bool connect_pending(std::uint16_t port) {
#ifdef _WIN32
    ULONG size = 0;
    if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return false;
    std::vector<unsigned char> buffer(size + 4096);
    size = static_cast<ULONG>(buffer.size());
    auto* table = reinterpret_cast<MIB_TCPTABLE*>(buffer.data());
    if (GetTcpTable(table, &size, FALSE) != NO_ERROR) return false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        if (row.dwState == MIB_TCP_STATE_SYN_SENT && ntohs(static_cast<u_short>(row.dwRemotePort)) == port) return true;
    }
    return false;
#else
    // Lines of "sl local_address rem_address st ...", addresses as hex "ADDR:PORT", state 02 SYN-SENT.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state)) continue;
        const auto colon = remote.find(':');
        if (colon == std::string::npos) continue;
        if (state == "02" && std::stoul(remote.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
#endif
}

// ---- A pipe client that never reads ----------------------------------------------------------------

// Connects, writes one request and then never reads: it only looks at what waits for it.
class UnreadingClient {
public:
    explicit UnreadingClient(const std::string& path) {
        test::wait_until([&] { return try_connect(path); }, 10s, 20ms);
    }
    ~UnreadingClient() { close(); }
    UnreadingClient(const UnreadingClient&) = delete;
    UnreadingClient& operator=(const UnreadingClient&) = delete;

    bool connected() const {
#ifdef _WIN32
        return handle_ != INVALID_HANDLE_VALUE;
#else
        return fd_ >= 0;
#endif
    }

    bool write(const std::string& bytes) {
#ifdef _WIN32
        DWORD written = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
#else
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
#endif
    }

    // The bytes of the response waiting unread; 0 when none (or the connection is gone).
    std::size_t pending() const {
#ifdef _WIN32
        DWORD available = 0;
        if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) return 0;
        return available;
#else
        int available = 0;
        if (::ioctl(fd_, FIONREAD, &available) != 0) return 0;
        return static_cast<std::size_t>(available);
#endif
    }

    // Whether the service has ended the connection.
    bool ended_by_service() const {
#ifdef _WIN32
        if (PeekNamedPipe(handle_, nullptr, 0, nullptr, nullptr, nullptr)) return false;
        const DWORD error = GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
#else
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
#endif
    }

private:
    bool try_connect(const std::string& path) {
#ifdef _WIN32
        const std::wstring name(path.begin(), path.end());
        handle_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return handle_ != INVALID_HANDLE_VALUE;
#else
        const auto address = platform::PipeSocketAddress::make(path);
        if (!address) return false;
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (!address->connect(fd)) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
#endif
    }

    void close() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

// ---- The service, on either target ----------------------------------------------------------------

class ServiceUnderTest {
public:
    virtual ~ServiceUnderTest() = default;
    virtual std::string data_folder() const = 0;
    // The lines this run of the service wrote.
    virtual std::string log() const = 0;
    // Starts the service and waits until its pipe answers.
    virtual void start() = 0;
    // How long a stop took, and how much of that was the start-up of the program that asked for
    // it (nothing where the test asks itself).
    struct StopTime {
        std::chrono::milliseconds took{};
        std::chrono::milliseconds starter{};
    };
    // Asks for the stop and waits until the service has stopped; how long that took. The stop's
    // own outcome (exit code 0) is checked here.
    virtual StopTime stop() = 0;
    // The pipe's path, and the environment the pipe client needs to find it.
    virtual std::string pipe_path() const = 0;
    virtual test::EnvChanges tool_env() const = 0;

    bool wait_log(const std::string& line, std::size_t n = 1, std::chrono::milliseconds deadline = 60s) const {
        return test::wait_until([&] { return occurrences(log(), line) >= n; }, deadline, 20ms);
    }
};

// Linux: console mode on temporary folders; SIGTERM stands for the stop.
class ConsoleUnderTest final : public ServiceUnderTest {
public:
    explicit ConsoleUnderTest(const std::string& url) : service_(url) {}
    std::string data_folder() const override { return service_.data_folder(); }
    std::string log() const override { return service_.log(); }
    void start() override { service_.start(); }
    StopTime stop() override {
        return {std::chrono::milliseconds(service_.stop()), {}};  // expects exit code 0; SIGTERM comes from here
    }
    std::string pipe_path() const override {
        return platform::pipe_path(service::ipc::PIPE_NAME, service_.data_folder());
    }
    test::EnvChanges tool_env() const override { return service_.env(); }

private:
    test::ConsoleService service_;
};

// Windows: the registered service, started with net start and stopped with net stop.
class ManagedUnderTest final : public ServiceUnderTest {
public:
    ManagedUnderTest(test::ManagedService& service, std::unique_ptr<Forwarder> forwarder)
        : service_(service), forwarder_(std::move(forwarder)) {
        if (test::service_state() != "STOPPED") (void)service_.stop();
        service_.remove_test_files();
        from_ = service_.log().size();
    }
    ~ManagedUnderTest() override {
        if (test::service_state() != "STOPPED") (void)service_.stop();
    }
    std::string data_folder() const override { return service_.data_folder(); }
    std::string log() const override {
        const std::string text = service_.log();
        return text.size() >= from_ ? text.substr(from_) : text;
    }
    void start() override {
        service_.start();
        ASSERT_TRUE(test::wait_until(
            [&] {
                test::ChildProcess ask(test::program_path("orvik-pipe-client"),
                                       {"--timeout", "5000", R"({"type":"get_status","request_id":"s"})"});
                (void)ask.wait_for(60s);
                return ask.stdout_text().starts_with("{");
            },
            60s, 50ms))
            << log();
    }
    StopTime stop() override {
        const auto stopped = service_.stop();
        EXPECT_TRUE(stopped.reached) << test::service_state();
        EXPECT_EQ(stopped.exit_code, 0u);
        EXPECT_EQ(stopped.net.code, 0) << stopped.net.out;
        // net's start-up, measured just before, is the machine's part of the time: only up to the
        // cap may be left out of the service's.
        if (!stopped.net_answered) {
            ADD_FAILURE() << "net did not answer within "
                          << std::chrono::duration_cast<std::chrono::seconds>(test::NET_ANSWER_WAIT).count()
                          << " s when asked to stop a service that is not registered: its start-up, part of "
                             "the time of the stop that follows, is unknown, so that stop cannot be judged";
        } else {
            EXPECT_LE(stopped.net_start_up, test::NET_START_UP_CAP)
                << "net took " << stopped.net_start_up.count()
                << " ms to start up, ask the control manager and end, more than the "
                << test::NET_START_UP_CAP.count()
                << " ms of a program's start-up that the stop's time may leave out: this machine is too slow "
                   "for the stop's time to be judged";
        }
        return {stopped.took, std::min(stopped.net_start_up, test::NET_START_UP_CAP)};
    }
    std::string pipe_path() const override { return std::string(service::ipc::PIPE_NAME); }
    test::EnvChanges tool_env() const override { return {}; }

private:
    test::ManagedService& service_;
    std::unique_ptr<Forwarder> forwarder_;
    std::size_t from_ = 0;
};

// What the rows share: the service of the target, and the table of measured times.
class Stage {
public:
    void prepare() {
#ifdef _WIN32
        // The rows listen on the default signaling port themselves: nothing else may.
        ASSERT_FALSE(something_listens(DEFAULT_SIGNALING_PORT)) << "something listens on 127.0.0.1:7701";
        managed_.install();
#endif
    }

    // Where a blackhole must listen for the service to connect to it.
    static std::uint16_t blackhole_port() {
#ifdef _WIN32
        return DEFAULT_SIGNALING_PORT;
#else
        return 0;
#endif
    }

    // The service, its signaling client sent to 127.0.0.1:`port` (nullopt: a port where nothing
    // listens, for rows with unattended access off). Under the control manager the client goes to
    // the default port, forwarded here unless something already listens there for the row.
    std::unique_ptr<ServiceUnderTest> service(std::optional<std::uint16_t> port) {
#ifdef _WIN32
        std::unique_ptr<Forwarder> forwarder;
        if (port && *port != DEFAULT_SIGNALING_PORT) {
            forwarder = std::make_unique<Forwarder>(DEFAULT_SIGNALING_PORT, *port);
            EXPECT_TRUE(forwarder->ok()) << "cannot listen on 127.0.0.1:7701: " << forwarder->error();
        }
        return std::make_unique<ManagedUnderTest>(managed_, std::move(forwarder));
#else
        return std::make_unique<ConsoleUnderTest>("ws://127.0.0.1:" + std::to_string(port.value_or(9)) + "/ws");
#endif
    }

    // Stops the service, checks that the stop ended it cleanly and quietly, and records the time.
    // The bound is the design's fixed polls, the start-up of the program that asked for the stop
    // (net under the control manager, measured just before), and the allowance for the stop's
    // own work: no state may add a wait on a peer to that.
    void stop(ServiceUnderTest& service, const std::string& state) {
        const std::size_t before = service.log().size();
        const auto [took, starter] = service.stop();
        const auto bound = test::SERVICE_STOP_POLLS + starter + test::SERVICE_STOP_WORK_ALLOWANCE;
        const std::string log = service.log();
        const std::string after = log.substr(std::min(before, log.size()));
        EXPECT_TRUE(log.ends_with(STOPPED_LINE)) << log;
        // Leaving presence stops the client without the "stopped" line of a switch turned off.
        EXPECT_EQ(occurrences(log, "presence stopped"), 0u) << log;
        // A stop is no failure of a session, nor of anything else.
        EXPECT_EQ(occurrences(after, "signaling disconnected"), 0u) << after;
        EXPECT_EQ(occurrences(after, " WARN "), 0u) << after;
        EXPECT_EQ(occurrences(after, " ERROR "), 0u) << after;
        EXPECT_LT(took, bound) << state << ": the stop took " << took.count() << " ms, against up to "
                               << test::SERVICE_STOP_POLLS.count() << " ms of fixed polls, " << starter.count()
                               << " ms before the request was sent (net's start-up) and "
                               << test::SERVICE_STOP_WORK_ALLOWANCE.count() << " ms for the stop's own work";
        times_.push_back({state, took, starter, bound});
    }

    void print_table(const std::vector<std::string>& states) const {
        std::printf("\n%-56s | %6s | %7s | %6s\n", "state", "ms", "starter", "bound");
        for (const auto& state : states) {
            std::string ms = "-", starter = "-", bound = "-";
            for (const auto& t : times_)
                if (t.state == state) {
                    ms = std::to_string(t.took.count());
                    starter = std::to_string(t.starter.count());
                    bound = std::to_string(t.bound.count());
                }
            std::printf("%-56s | %6s | %7s | %6s\n", state.c_str(), ms.c_str(), starter.c_str(), bound.c_str());
        }
        std::fflush(stdout);
    }

private:
#ifdef _WIN32
    test::ManagedService managed_;
#endif
    struct Time {
        std::string state;
        std::chrono::milliseconds took, starter, bound;
    };
    std::vector<Time> times_;
};

// Gives the service an identity and turns unattended access on; the identity's public key.
std::string prepare_unattended(const ServiceUnderTest& service) {
    const std::string key = test::provision(service.data_folder());
    test::write_trust(service.data_folder(), true, TRUSTED_KEY);
    return key;
}

bool has_record(Scenario& server, const char* ev) {
    for (const auto& r : server.records())
        if (r.value("ev", "") == ev) return true;
    return false;
}

}  // namespace

TEST(ServiceStop, EveryStateEndsWithinOneSecond) {
    struct Row {
        std::string state;
        std::function<void(Stage&, const std::string&)> run;
    };
    const std::vector<Row> rows = {
        {"idle",
         [](Stage& stage, const std::string& state) {
             auto service = stage.service(std::nullopt);
             ASSERT_NO_FATAL_FAILURE(service->start());
             stage.stop(*service, state);
         }},
        {"pipe: a client connected and silent",
         [](Stage& stage, const std::string& state) {
             auto service = stage.service(std::nullopt);
             ASSERT_NO_FATAL_FAILURE(service->start());
             test::ChildProcess holder(test::program_path("orvik-pipe-client"), {"--timeout", "20000", "--hold"},
                                       service->tool_env());
             ASSERT_TRUE(test::wait_until([&] { return holder.stdout_text().starts_with("connected"); }, 10s))
                 << holder.stderr_text();
             stage.stop(*service, state);
             // The stop, not the wait for the request, ended the connection, and the client saw it
             // end cleanly.
             EXPECT_EQ(holder.wait_for(10s), 0) << holder.stderr_text();
             long long held = -1;
             EXPECT_EQ(std::sscanf(holder.stdout_text().c_str(), "connected\n disconnected after %lld ms", &held), 1)
                 << holder.stdout_text();
             EXPECT_LT(held, service::ipc::REQUEST_WAIT_LIMIT.count()) << holder.stdout_text();
         }},
        {"pipe: a client that never reads its response",
         [](Stage& stage, const std::string& state) {
             auto service = stage.service(std::nullopt);
             // One trusted device with a long label makes an answer of about 60 KB (the frame's
             // limit is 64 KiB), so a reader that does not read leaves it standing in the pipe.
             service::UnattendedConfig config;
             service::TrustedDevice device;
             device.public_key_b64 = TRUSTED_KEY;
             device.device_id = "peer-dev";
             device.display_id = "987 654 321";
             device.label = std::string(60000, 'x');
             config.devices.push_back(device);
             ASSERT_TRUE(service::save_trust_config(join_path(service->data_folder(), "unattended_trust.json"), config)
                             .has_value());
             ASSERT_NO_FATAL_FAILURE(service->start());

             UnreadingClient client(service->pipe_path());
             ASSERT_TRUE(client.connected());
             ASSERT_TRUE(client.write(service::ipc::encode_ipc_frame(R"({"type":"list_trusted","request_id":"big"})")));
             ASSERT_TRUE(test::wait_until([&] { return client.pending() >= 60000; }, 10s)) << client.pending();
             ASSERT_FALSE(client.ended_by_service());
             stage.stop(*service, state);
             EXPECT_TRUE(test::wait_until([&] { return client.ended_by_service(); }, 10s));
         }},
        {"signaling: connecting to an address that never answers",
         [](Stage& stage, const std::string& state) {
             Blackhole hole(Stage::blackhole_port());
             ASSERT_TRUE(hole.ok()) << hole.error();
             auto service = stage.service(hole.port());
             prepare_unattended(*service);
             ASSERT_NO_FATAL_FAILURE(service->start());
             ASSERT_TRUE(service->wait_log(" INFO service signaling presence started\n")) << service->log();
             ASSERT_TRUE(test::wait_until([&] { return connect_pending(hole.port()); }, 20s)) << service->log();
             stage.stop(*service, state);
             EXPECT_EQ(occurrences(service->log(), "signaling disconnected"), 0u) << service->log();
         }},
        {"signaling: mid-handshake with a silent server",
         [](Stage& stage, const std::string& state) {
             Scenario server(Json{{"mode", "silent"}});
             auto service = stage.service(static_cast<std::uint16_t>(server.port()));
             prepare_unattended(*service);
             ASSERT_NO_FATAL_FAILURE(service->start());
             // The upgrade request has arrived and will never be answered.
             ASSERT_TRUE(server.wait_record([](const Json& r) { return r.value("ev", "") == "tcp_data"; }, 60s))
                 << service->log();
             stage.stop(*service, state);
             EXPECT_EQ(occurrences(service->log(), "signaling disconnected"), 0u) << service->log();
         }},
        {"signaling: mid-authentication",
         [](Stage& stage, const std::string& state) {
             // The server challenges, takes the answer and never says whether it is registered.
             Scenario server(Json{{"scripts", seq({seq({step("wait_for", {{"type", "register"}}),
                                                         step("challenge", {{"id", "c1"}})})})}});
             auto service = stage.service(static_cast<std::uint16_t>(server.port()));
             prepare_unattended(*service);
             ASSERT_NO_FATAL_FAILURE(service->start());
             ASSERT_TRUE(server.wait_messages("auth_response", 1, 60s)) << service->log();
             stage.stop(*service, state);
             EXPECT_EQ(occurrences(service->log(), "registered with signaling"), 0u) << service->log();
             EXPECT_EQ(occurrences(service->log(), "signaling disconnected"), 0u) << service->log();
         }},
        {"signaling: registered",
         [](Stage& stage, const std::string& state) {
             Scenario server(test::registering_scripts());
             auto service = stage.service(static_cast<std::uint16_t>(server.port()));
             const std::string key = prepare_unattended(*service);
             ASSERT_NO_FATAL_FAILURE(service->start());
             ASSERT_TRUE(service->wait_log(" INFO service registered with signaling\n")) << service->log();
             // The server checked the challenge's answer against the provisioned key (under Wine
             // the secret went through CryptProtectData and back).
             const auto answers = server.messages("auth_response");
             ASSERT_EQ(answers.size(), 1u);
             EXPECT_TRUE(answers[0].value("verified", false)) << answers[0];
             const Json reg = Json::parse(server.messages("register").at(0).at("text").get<std::string>());
             EXPECT_EQ(reg.value("public_key", ""), key);
             stage.stop(*service, state);
             // The session ended without a close frame, and nothing made the client connect again.
             ASSERT_TRUE(test::wait_until([&] { return has_record(server, "close"); }, 10s));
             for (const auto& r : server.records()) {
                 if (r.value("ev", "") == "close") {
                     EXPECT_EQ(r.value("code", 0), 1006) << r;
                 }
             }
             EXPECT_EQ(server.count("open"), 1u);
         }},
        {"signaling: in the 32 s pause between attempts",
         [](Stage& stage, const std::string& state) {
             Scenario server(test::refusing_scripts());
             auto service = stage.service(static_cast<std::uint16_t>(server.port()));
             prepare_unattended(*service);
             ASSERT_NO_FATAL_FAILURE(service->start());
             // Pauses of about 1, 2, 4, 8 and 16 s separate the first six refused connections;
             // after the sixth (attempt 5) the client pauses 32 s.
             ASSERT_TRUE(service->wait_log(" attempt=5\n", 1, 60s)) << service->log();
             // Under the control manager the server is reached through the fixed port of the
             // default URL, which every run of this test on the machine uses, whatever its Wine
             // prefix: a connection the service did not log may be another run's service.
             ASSERT_EQ(server.count("open"), 6u)
                 << "the service logged six failed attempts (attempt=0 to 5)"
                 << (Stage::blackhole_port() != 0
                         ? "; is another run of this test using 127.0.0.1:" + std::to_string(Stage::blackhole_port()) + "?"
                         : std::string()) << "\n"
                 << service->log();
             // The line is written just before the pause begins: give the client a moment to be
             // inside it, and see meanwhile that it tries nothing more.
             EXPECT_FALSE(test::wait_until([&] { return server.count("open") > 6; }, 300ms));
             stage.stop(*service, state);
             EXPECT_EQ(server.count("open"), 6u);
             EXPECT_EQ(occurrences(service->log(), " INFO service signaling presence started\n"), 1u) << service->log();
         }},
    };

    Stage stage;
    ASSERT_NO_FATAL_FAILURE(stage.prepare());
    std::vector<std::string> states;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        states.push_back(row.state);
        row.run(stage, row.state);
    }
    stage.print_table(states);
}
