// The service under the real control manager with unattended access on: its stop (net stop)
// completes within a second while the signaling client pauses between attempts and while it is
// registered. Linux has no control manager (the SIGTERM cases of presence_test cover console
// mode there), so these are skipped on it.
//
// The service runs with the control manager's environment, not the test's: it uses the default
// signaling URL (ws://127.0.0.1:7701/ws) and its own ProgramData. Nothing listening on 7701 keeps
// the client pausing; for the registered case the test forwards 7701 to a scenario of the fake
// signaling server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "common/path.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "service/trust_store.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace orvik;

namespace {

// The port the service's client dials, because it runs with the control manager's environment and
// so never sees a test's signaling URL.
constexpr std::uint16_t DEFAULT_SIGNALING_PORT = 7701;

// ---- The fake server (control channel and one scenario) -----------------------------------------

class Control {
public:
    // Reads the control port that the CTest fixture wrote to the file and connects at once, so a
    // test without that file or port fails here with the reason instead of hanging.
    Control() : socket_(io_) {
        const char* file = std::getenv("ORVIK_FAKE_SIGNALING_PORT_FILE");
        if (!file) throw std::runtime_error("ORVIK_FAKE_SIGNALING_PORT_FILE not set: run through CTest");
        std::ifstream in(file);
        int port = 0;
        if (!(in >> port) || port <= 0) throw std::runtime_error(std::string("no control port in ") + file);
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    }
    // Sends one JSON request per line and reads one JSON answer per line, so it is only usable
    // strictly request, answer, request. Any answer without "ok": true becomes an exception, which
    // ends the calling test.
    Json call(const Json& request) {
        const std::string line = request.dump() + "\n";
        asio::write(socket_, asio::buffer(line));
        // read_until may pull bytes past the newline into buffer_. consume(n) drops only the first
        // answer and keeps any rest for the next call, which is why the buffer is a member and not
        // a local.
        const std::size_t n = asio::read_until(socket_, buffer_, '\n');
        std::string answer(asio::buffers_begin(buffer_.data()),
                           asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(n));
        buffer_.consume(n);
        Json out = Json::parse(answer);
        if (!out.value("ok", false)) throw std::runtime_error("fake server: " + out.dump());
        return out;
    }

private:
    // io_ is declared before socket_, so it is constructed first and destroyed last, as the socket
    // needs.
    asio::io_context io_;
    tcp::socket socket_;
    asio::streambuf buffer_;
};

// Forwards every connection to 127.0.0.1:7701 to the scenario's port, bytes unchanged both ways.
class Forwarder {
public:
    explicit Forwarder(std::uint16_t target) : target_(target), acceptor_(io_) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), DEFAULT_SIGNALING_PORT));
        acceptor_.listen();
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Posting stop to io_ and then joining the thread keeps every handler from running once the
    // members begin to be destroyed.
    ~Forwarder() {
        asio::post(io_, [this] { io_.stop(); });
        thread_.join();
    }

private:
    // One accepted connection with its outgoing connection. Every pending handler holds the
    // shared_ptr, so the sockets and both 16 KiB buffers live until the last handler on either
    // direction ends.
    struct Pair {
        explicit Pair(asio::io_context& io) : client(io), server(io) {}
        tcp::socket client, server;
        std::array<char, 16384> up{}, down{};
    };

    void accept() {
        auto pair = std::make_shared<Pair>(io_);
        // Each successful accept queues the next one before connecting onward, so any number of
        // reconnects are forwarded. An accept error ends accepting for good.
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

    // Copies one direction: a read of up to 16384 bytes, a write of exactly those n bytes, then
    // the next read. Only one read or write is outstanding per direction, so bytes keep their
    // order.
    static void pump(std::shared_ptr<Pair> pair, tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
        from.async_read_some(asio::buffer(buf), [pair, &from, &to, &buf](boost::system::error_code ec, std::size_t n) {
            // End of stream or a read error half-closes the other socket's sending side. The peer
            // sees the end of data while the opposite direction keeps flowing until it ends too.
            if (ec) {
                boost::system::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            asio::async_write(to, asio::buffer(buf.data(), n), [pair, &from, &to, &buf](boost::system::error_code ec2, std::size_t) {
                // A failed write ends this direction without shutting anything down.
                if (!ec2) pump(pair, from, to, buf);
            });
        });
    }

    std::uint16_t target_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

bool port_is_free(std::uint16_t port) {
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// ---- Times in the log --------------------------------------------------------------------------------

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Shifts the year to start in March so a leap day falls at the year's end. March maps to
    // day-of-year 0 and January to 306, as (153*10+2)/5 = 306.
    y -= m <= 2;
    // era is a 400-year block of 146097 days. The y - 399 term makes the division round down for
    // negative years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The time of a log line ("2026-03-01T08:15:02.004211Z ...").
std::optional<std::chrono::system_clock::time_point> line_time(const std::string& line) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    long us = 0;
    // Accepts only a line whose start matches the whole pattern with all seven fields. The time is
    // read as UTC, and up to six fraction digits are taken as microseconds.
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &y, &mo, &d, &h, &mi, &s, &us) != 7) return std::nullopt;
    const long long secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                           mi * 60 + s;
    return std::chrono::system_clock::time_point(std::chrono::seconds(secs) + std::chrono::microseconds(us));
}

// Counts non-overlapping matches, because each search resumes after the previous match: "aa"
// occurs once in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// ---- The control manager -------------------------------------------------------------------------------

struct RunResult {
    // -1 means the tool did not exit within run's 60 s wait.
    int code = -1;
    std::string out;
};

class ControlManager : public ::testing::Test {
protected:
    void SetUp() override {
        sc_ = platform::find_program("sc");
        net_ = platform::find_program("net");
        // Skipped unless both sc and net are found and paths use backslashes.
        if (!sc_ || !net_ || platform::PATH_SEPARATOR != '\\')
            GTEST_SKIP() << "no service control manager here: console mode and SIGTERM stand in for it";

        (void)run(*sc_, {"delete", "OrvikRemote"});
        // Removes old logs from every candidate folder so that the "running" line found below can
        // only come from this run's service.
        for (const auto& folder : folder_candidates()) (void)platform::remove_file(join_path(folder, "service.log"));
        RunResult created;
        ASSERT_TRUE(test::wait_until(
            [&] {
                // Retries create every 500 ms for up to 30 s until the query reports STOPPED,
                // which a freshly created service does. A create can fail while an earlier delete
                // is still pending.
                if (state() == "STOPPED") return true;
                created = run(*sc_, {"create", "OrvikRemote", "binPath=", test::program_path("OrvikRemoteService")});
                return false;
            },
            30s, 500ms))
            << created.out;

        // One plain start shows which data folder the control manager's environment gives it.
        start();
        ASSERT_TRUE(test::wait_until(
            [&] {
                // The first candidate whose log shows the running line becomes folder_. Every
                // later log read, provisioning step and cleanup uses it.
                for (const auto& folder : folder_candidates())
                    if (test::read_text(join_path(folder, "service.log")).find("Orvik Remote Service running") !=
                        std::string::npos) {
                        folder_ = folder;
                        return true;
                    }
                return false;
            },
            30s, 100ms));
        stop();
    }

    void TearDown() override {
        // sc_ is empty only when SetUp skipped before creating anything, so there is nothing to
        // undo.
        if (!sc_) return;
        (void)run(*net_, {"stop", "OrvikRemote"});
        if (!folder_.empty())
            for (const char* name : {"unattended_trust.json", "device_identity.json", "device_secret.dpapi"})
                (void)platform::remove_file(join_path(folder_, name));
        (void)run(*sc_, {"delete", "OrvikRemote"});
    }

    static RunResult run(const std::string& tool, const std::vector<std::string>& args) {
        test::ChildProcess p(tool, args);
        auto code = p.wait_for(60s);
        // Output and error text are joined so that failure messages show both.
        return {code.value_or(-1), p.stdout_text() + p.stderr_text()};
    }

    std::string state() {
        const auto r = run(*sc_, {"query", "OrvikRemote"});
        // Returns the first of these state names found in the query output, or the raw output when
        // none matches, so that failed waits print what sc said.
        for (const char* s : {"RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"})
            if (r.out.find(s) != std::string::npos) return s;
        return r.out;
    }

    std::vector<std::string> folder_candidates() {
        std::vector<std::string> out;
        const auto data = platform::read_env("ProgramData");
        // The test's own ProgramData comes first, followed by two fixed folders, since the
        // service's environment may give it a different ProgramData.
        if (data.state == platform::EnvVar::State::Set) out.push_back(join_path(data.value, "Orvik Remote"));
        out.push_back("C:\\ProgramData\\Orvik Remote");
        out.push_back("C:\\users\\Public\\Orvik Remote");
        return out;
    }

    void start() {
        // A new prefix's service database may stay locked for a while: retry.
        RunResult started;
        ASSERT_TRUE(test::wait_until(
            [&] {
                started = run(*net_, {"start", "OrvikRemote"});
                // A non-zero exit still counts if the service is already running.
                return started.code == 0 || state() == "RUNNING";
            },
            90s, 1000ms))
            << started.out;
        ASSERT_TRUE(test::wait_until([&] { return state() == "RUNNING"; }, 20s, 100ms));
    }

    void stop() {
        (void)run(*net_, {"stop", "OrvikRemote"});
        ASSERT_TRUE(test::wait_until([&] { return state() == "STOPPED"; }, 30s, 100ms)) << state();
    }

    std::string log() const { return test::read_text(join_path(folder_, "service.log")); }
    // Re-reads the whole log every 50 ms until the line occurs at least n times or the deadline
    // passes.
    bool wait_log(const std::string& line, std::size_t n, std::chrono::milliseconds deadline = 60s) const {
        return test::wait_until([&] { return occurrences(log(), line) >= n; }, deadline, 50ms);
    }

    // An identity and a trust file with unattended access on, in the service's data folder.
    void prepare_unattended() {
        // --force provisions the identity even if files are already there.
        test::ChildProcess tool(test::program_path("orvik-provision-identity"), {"--data-dir", folder_, "--force"});
        ASSERT_EQ(tool.wait_for(60s), 0) << tool.stderr_text();
        service::UnattendedConfig config;
        config.enabled = true;
        ASSERT_TRUE(service::save_trust_config(join_path(folder_, "unattended_trust.json"), config).has_value());
    }

    // Stops the service; the milliseconds from just before the stop request to the service's own
    // "stopped" line, so that the polling of `sc query` is not counted.
    long long stop_and_measure() {
        // Remembers the log's length so that only lines written after the stop request are
        // searched.
        const std::size_t from = log().size();
        const auto before = std::chrono::system_clock::now();
        stop();
        const std::string text = log().substr(from);
        const auto at = text.find(" INFO Orvik Remote Service stopped\n");
        EXPECT_NE(at, std::string::npos) << text;
        // 1,000,000 ms is returned when the stopped line or its time is missing, so the caller's
        // under-1000 check fails as well as this expectation.
        if (at == std::string::npos) return 1'000'000;
        const auto line_start = text.rfind('\n', at);
        const auto when = line_time(text.substr(line_start == std::string::npos ? 0 : line_start + 1));
        EXPECT_TRUE(when.has_value()) << text;
        if (!when) return 1'000'000;
        // Subtracts the service's logged UTC time from the test's system clock, so both are read
        // from the same machine's wall clock.
        return std::chrono::duration_cast<std::chrono::milliseconds>(*when - before).count();
    }

    std::optional<std::string> sc_, net_;
    std::string folder_;
};

}  // namespace

TEST_F(ControlManager, StopWithinOneSecondDuringAReconnectPause) {
    // Nothing on 7701 means every attempt is refused, which keeps the client cycling through its
    // pauses.
    ASSERT_TRUE(port_is_free(DEFAULT_SIGNALING_PORT)) << "something listens on 127.0.0.1:7701";
    prepare_unattended();
    start();
    ASSERT_TRUE(wait_log(" INFO service signaling presence started\n", 1)) << log();
    // The third refused attempt: the client now pauses about four seconds.
    ASSERT_TRUE(wait_log(" WARN signaling disconnected ", 3)) << log();

    // The stop request falls inside the pause that follows the third refusal.
    const long long took = stop_and_measure();
    std::printf("net stop during a reconnect pause: %lld ms to the stopped line\n", took);
    EXPECT_LT(took, 1000) << log();
}

TEST_F(ControlManager, StopWithinOneSecondWhileRegistered) {
    ASSERT_TRUE(port_is_free(DEFAULT_SIGNALING_PORT)) << "something listens on 127.0.0.1:7701";
    Control control;
    // The scenario waits for register, sends a challenge, waits for the signed answer and then
    // confirms registration.
    const Json script = Json::array({Json{{"wait_for", {{"type", "register"}}}}, Json{{"challenge", {{"id", "c1"}}}},
                                     Json{{"wait_for", {{"type", "auth_response"}}}}, Json{{"registered", true}}});
    const Json scenario = control.call({{"op", "create"}, {"scripts", Json::array({script})}});
    // The forwarder exists before the service starts, so the client's first connection already
    // reaches the scenario.
    Forwarder forwarder(static_cast<std::uint16_t>(scenario.at("port").get<int>()));

    prepare_unattended();
    start();
    ASSERT_TRUE(wait_log(" INFO service registered with signaling\n", 1)) << log();
    const Json records = control.call({{"op", "records"}, {"id", scenario.at("id")}}).at("records");
    bool verified = false;
    // Registration alone does not prove that the signature checked out, so the server's own
    // verdict is required as well.
    for (const auto& r : records)
        verified = verified || (r.value("type", "") == "auth_response" && r.value("verified", false));
    EXPECT_TRUE(verified) << "the server did not verify the challenge's answer: " << records.dump();

    const long long took = stop_and_measure();
    std::printf("net stop while registered: %lld ms to the stopped line\n", took);
    EXPECT_LT(took, 1000) << log();
    (void)control.call({{"op", "close"}, {"id", scenario.at("id")}});
}
