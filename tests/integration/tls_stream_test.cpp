// The platform's TLS stream (OpenSSL on Linux, Schannel on Windows) against the TLS test peer in
// tests/peers/tls_peer, a Node server whose OpenSSL judges our side of every handshake,
// renegotiation and close; then wss:// end to end through the signaling client against the fake
// signaling server.
//
// Both peers run as CTest fixtures (their control ports in ORVIK_TLS_PEER_PORT_FILE and
// ORVIK_FAKE_SIGNALING_PORT_FILE); run directly on Linux, the test starts them itself.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/tls_stream.hpp"
#include "signaling/client.hpp"
#include "signaling/codec.hpp"
#include "signaling/ed25519.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace platform = orvik::platform;
namespace signaling = orvik::signaling;
namespace test = orvik::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- The TLS peer ---------------------------------------------------------------------------------

test::NodePeerControl& peer_control() {
    static test::NodePeerControl control("ORVIK_TLS_PEER_PORT_FILE", "tests/peers/tls_peer/server.js");
    return control;
}

// One scenario of the TLS peer: its own port, its script, its records.
class Scenario {
public:
    explicit Scenario(json spec) : peer_(peer_control()) {
        spec["op"] = "create";
        const json answer = peer_.call(spec);
        id_ = answer.at("id").get<int>();
        port_ = static_cast<std::uint16_t>(answer.at("port").get<int>());
    }
    ~Scenario() {
        try {
            peer_.call({{"op", "close"}, {"id", id_}});
        } catch (...) {
        }
    }
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    std::uint16_t port() const { return port_; }

    const std::vector<json>& records() {
        const json answer = peer_.call({{"op", "records"}, {"id", id_}, {"from", records_.size()}});
        for (const auto& r : answer.at("records")) records_.push_back(r);
        return records_;
    }

    // The first record of this kind, waiting for it up to the deadline.
    std::optional<json> wait_record(const std::string& ev, std::chrono::milliseconds deadline = 20s) {
        std::optional<json> found;
        test::wait_until(
            [&] {
                for (const auto& r : records())
                    if (r.value("ev", "") == ev) {
                        found = r;
                        return true;
                    }
                return false;
            },
            deadline, 5ms);
        return found;
    }

    bool has_record(const std::string& ev) {
        for (const auto& r : records())
            if (r.value("ev", "") == ev) return true;
        return false;
    }

private:
    test::NodePeerControl& peer_;
    int id_ = 0;
    std::uint16_t port_ = 0;
    std::vector<json> records_;
};

using test::seq;
using test::step;

std::string cert_dir() { return test::source_dir() + "/tests/peers/tls_peer/certs"; }
std::string test_root() { return cert_dir() + "/root.pem"; }

// The peer's test pattern: byte i is (i*7+3) & 255.
std::vector<unsigned char> pattern(std::size_t size) {
    std::vector<unsigned char> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 7 + 3) & 255);
    return out;
}

// ---- The client side ---------------------------------------------------------------------------

asio::awaitable<error_code> handshake(platform::TlsStream& stream) {
    auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(error_code)>(
        [&stream](auto handler) { stream.async_handshake(std::move(handler)); }, use_tuple);
    co_return ec;
}

asio::awaitable<std::tuple<error_code, std::size_t>> read_some(platform::TlsStream& stream, asio::mutable_buffer buffer) {
    co_return co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
        [&stream](auto handler, asio::mutable_buffer b) { stream.async_read_some(b, std::move(handler)); }, use_tuple, buffer);
}

asio::awaitable<std::tuple<error_code, std::size_t>> write_some(platform::TlsStream& stream, asio::const_buffer buffer) {
    co_return co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
        [&stream](auto handler, asio::const_buffer b) { stream.async_write_some(b, std::move(handler)); }, use_tuple, buffer);
}

asio::awaitable<error_code> write_all(platform::TlsStream& stream, const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto [ec, n] = co_await write_some(stream, asio::buffer(bytes.data() + done, bytes.size() - done));
        if (ec) co_return ec;
        if (n == 0) co_return asio::error::broken_pipe;
        done += n;
    }
    co_return error_code{};
}

// Reads until `want` bytes have come or the stream ends; the error that ended it, if any.
asio::awaitable<std::pair<std::vector<unsigned char>, error_code>> read_up_to(platform::TlsStream& stream, std::size_t want) {
    std::vector<unsigned char> out;
    std::array<unsigned char, 7000> chunk{};  // not a multiple of a record, so records are split
    while (out.size() < want) {
        auto [ec, n] = co_await read_some(stream, asio::buffer(chunk.data(), std::min(chunk.size(), want - out.size())));
        out.insert(out.end(), chunk.data(), chunk.data() + n);
        if (ec) co_return std::pair{std::move(out), ec};
    }
    co_return std::pair{std::move(out), error_code{}};
}

using StreamPtr = std::unique_ptr<platform::TlsStream>;

// Connects to the peer's port and runs the handshake: the stream, or the error's text.
asio::awaitable<std::expected<StreamPtr, std::string>> connect(std::uint16_t port, std::string host, std::string extra_ca) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (ec) co_return std::unexpected("connect: " + ec.message());
    auto stream = platform::make_tls_client(std::move(socket), {std::move(host), std::move(extra_ca)});
    if (!stream) co_return std::unexpected(stream.error());
    if (const error_code hec = co_await handshake(**stream)) co_return std::unexpected(hec.message());
    co_return std::move(*stream);
}

// Runs `task` on a fresh io_context until it ends; nullopt when it is still running at the deadline.
template <typename T>
std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds deadline = 60s) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run_for(deadline);
    if (failure) std::rethrow_exception(failure);
    return result;
}

// What a side task reports; shared, since the task may outlive the test's own coroutine when
// that one gives up early.
struct SideResult {
    error_code ec;
    bool done = false;
};

// Polls `condition` on the test's own io_context, which goes on running meanwhile.
asio::awaitable<bool> wait_until(std::function<bool()> condition, std::chrono::milliseconds deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() >= until) co_return false;
        timer.expires_after(5ms);
        co_await timer.async_wait(use_tuple);
    }
    co_return true;
}

// Side tasks, as plain coroutine functions (g++ 12 mishandles coroutine lambdas with moved-in
// captures).
asio::awaitable<void> write_side(platform::TlsStream& stream, std::vector<unsigned char> out, std::shared_ptr<SideResult> result) {
    result->ec = co_await write_all(stream, out);
    result->done = true;
}

asio::awaitable<void> read_side(platform::TlsStream& stream, std::shared_ptr<SideResult> result) {
    std::array<unsigned char, 64> buffer{};
    auto [ec, n] = co_await read_some(stream, asio::buffer(buffer));
    (void)n;
    result->ec = ec;
    result->done = true;
}

asio::awaitable<void> handshake_side(platform::TlsStream& stream, std::shared_ptr<SideResult> result) {
    result->ec = co_await handshake(stream);
    result->done = true;
}

// Writes `out` while reading back `expect_in` bytes at the same time, as a WebSocket does; or,
// with `overlap` false, writes everything first.
asio::awaitable<std::string> exchange(platform::TlsStream& stream, std::vector<unsigned char> out, std::vector<unsigned char> expect_in,
                                      bool overlap = true) {
    auto writer = std::make_shared<SideResult>();
    if (overlap) {
        asio::co_spawn(co_await asio::this_coro::executor, write_side(stream, std::move(out), writer), asio::detached);
    } else {
        co_await write_side(stream, std::move(out), writer);
    }
    auto [in, read_ec] = co_await read_up_to(stream, expect_in.size());
    if (read_ec)
        co_return "read: " + read_ec.message() + " (" + read_ec.category().name() + " " + std::to_string(read_ec.value()) + ") after " +
            std::to_string(in.size()) + " bytes";
    // The echo of the last byte has come back, so the writer has finished too.
    if (!writer->done) co_return std::string("the write did not finish");
    if (writer->ec) co_return "write: " + writer->ec.message();
    if (in != expect_in) {
        std::size_t at = 0;
        while (at < in.size() && in[at] == expect_in[at]) ++at;
        co_return "the bytes read differ from byte " + std::to_string(at);
    }
    co_return std::string();
}

std::vector<unsigned char> concat(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Handshake and certificate --------------------------------------------------------------

TEST(TlsStream, HandshakesWithTls12And13AndRefusesOlderVersions) {
    struct Row {
        const char* what;
        const char* min_version;
        const char* max_version;
        const char* ciphers;
        bool accepted;
    };
    // TLS 1.3 is taken when the system's TLS offers it, which the first row tells: Wine's
    // Schannel, for one, stops at TLS 1.2.
    bool offers_tls13 = false;
    const Row rows[] = {
        {"a server offering TLS 1.2 and 1.3", "TLSv1.2", "TLSv1.3", nullptr, true},
        {"a server of TLS 1.2 only", "TLSv1.2", "TLSv1.2", nullptr, true},
        {"a server of TLS 1.3 only", "TLSv1.3", "TLSv1.3", nullptr, true},
        {"a server of TLS 1.1 only", "TLSv1.1", "TLSv1.1", "DEFAULT:@SECLEVEL=0", false},
    };
    for (Row row : rows) {
        SCOPED_TRACE(row.what);
        if (std::string(row.min_version) == "TLSv1.3" && !offers_tls13) {
            std::cout << row.what << ": this system's TLS offers no TLS 1.3; the handshake must fail cleanly\n";
            row.accepted = false;
        }
        json spec{{"min_version", row.min_version}, {"max_version", row.max_version}, {"steps", seq({step("echo", 64)})}};
        if (row.ciphers) spec["ciphers"] = row.ciphers;
        Scenario peer(spec);
        auto outcome = run([&]() -> asio::awaitable<std::string> {
            auto stream = co_await connect(peer.port(), "localhost", test_root());
            if (!stream) co_return "handshake: " + stream.error();
            co_return co_await exchange(**stream, pattern(64), pattern(64));
        }());
        ASSERT_TRUE(outcome);
        if (!row.accepted) {
            EXPECT_EQ(outcome->rfind("handshake: ", 0), 0u) << *outcome;
            EXPECT_FALSE(peer.has_record("echoed"));
            std::cout << row.what << ": " << *outcome << "\n";
            continue;
        }
        EXPECT_EQ(*outcome, "");
        auto secure = peer.wait_record("secure");
        ASSERT_TRUE(secure);
        std::cout << row.what << ": " << secure->at("protocol").get<std::string>() << " " << secure->at("cipher").get<std::string>() << "\n";
        if (std::string(row.max_version) == "TLSv1.3" && secure->at("protocol") == "TLSv1.3") offers_tls13 = true;
        if (std::string(row.min_version) == row.max_version) {
            EXPECT_EQ(secure->at("protocol"), row.max_version);
        }
        // A host name goes out as the server name.
        EXPECT_EQ(secure->at("servername"), "localhost");
    }
}

TEST(TlsStream, AcceptsOnlyACertificateThatLeadsToATrustedAuthorityAndNamesTheHost) {
    struct Row {
        const char* what;
        const char* certificate;
        const char* host;
        bool trust_test_root;
        bool accepted;
    };
    const Row rows[] = {
        {"a certificate for the name, through the intermediate the server sends", "localhost", "localhost", true, true},
        {"a certificate for the address", "localhost", "127.0.0.1", true, true},
        {"an RSA certificate", "rsa", "localhost", true, true},
        {"an authority the system does not trust", "localhost", "localhost", false, false},
        {"a certificate for another host", "wrong-host", "localhost", true, false},
        {"a certificate for another host, asked for by address", "wrong-host", "127.0.0.1", true, false},
        {"an expired certificate", "expired", "localhost", true, false},
        {"a server that leaves out the intermediate", "leaf-only", "localhost", true, false},
        {"a certificate for clients only", "client-only", "localhost", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scenario peer(json{{"cert", row.certificate}, {"steps", seq({step("echo", 16)})}});
        // Decided outside the coroutine: g++ 12 mishandles a conditional's temporaries in co_await.
        const std::string extra_ca = row.trust_test_root ? test_root() : std::string();
        auto outcome = run([&]() -> asio::awaitable<std::string> {
            auto stream = co_await connect(peer.port(), row.host, extra_ca);
            if (!stream) co_return "handshake: " + stream.error();
            co_return co_await exchange(**stream, pattern(16), pattern(16));
        }());
        ASSERT_TRUE(outcome);
        if (row.accepted) {
            EXPECT_EQ(*outcome, "");
            if (std::string(row.host) == "127.0.0.1") {
                // An address is never sent as the server name.
                auto secure = peer.wait_record("secure");
                ASSERT_TRUE(secure);
                EXPECT_TRUE(secure->at("servername").is_null()) << secure->dump();
            }
            continue;
        }
        std::cout << row.what << ": " << *outcome << "\n";
        EXPECT_EQ(outcome->rfind("handshake: ", 0), 0u) << *outcome;
        EXPECT_NE(outcome->find("certificate verify failed"), std::string::npos) << *outcome;
        // The server never got a byte of application data.
        for (const auto& r : peer.records()) {
            if (r.value("ev", "") == "close") {
                EXPECT_EQ(r.at("received"), 0);
            }
        }
        EXPECT_FALSE(peer.has_record("echoed"));
    }
}

TEST(TlsStream, AMissingOrEmptyAuthorityFileIsRefusedBeforeAnyConnection) {
    test::TempDir dir;
    test::write_text(dir.file("empty.pem"), "no certificate here\n");
    for (const std::string& file : {dir.file("missing.pem"), dir.file("empty.pem")}) {
        SCOPED_TRACE(file);
        asio::io_context io;
        auto stream = platform::make_tls_client(tcp::socket(io), {"localhost", file});
        ASSERT_FALSE(stream);
        EXPECT_NE(stream.error().find(file), std::string::npos) << stream.error();
    }
}

// ---- Data ---------------------------------------------------------------------------------------

TEST(TlsStream, CarriesDataBothWaysAtOnceIntact) {
    // Around one record (16384 bytes of data), and far more than the socket buffers hold, which
    // only goes through when reading and writing overlap.
    for (const std::size_t size : {std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385}, std::size_t{4} << 20}) {
        SCOPED_TRACE(size);
        Scenario peer(json{{"steps", seq({step("echo", size)})}});
        auto outcome = run([&]() -> asio::awaitable<std::string> {
            auto stream = co_await connect(peer.port(), "localhost", test_root());
            if (!stream) co_return "handshake: " + stream.error();
            co_return co_await exchange(**stream, pattern(size), pattern(size));
        }());
        ASSERT_TRUE(outcome) << "no end within the deadline";
        EXPECT_EQ(*outcome, "");
        auto echoed = peer.wait_record("echoed");
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->at("bytes"), size);
    }
}

// Wine's Schannel (Wine 8) follows no renegotiation: it hands its TLS library nothing unless a
// whole record came with the request, and it fails on application data that arrives during the
// new handshake. So this runs against OpenSSL on Linux and against Schannel on Windows itself.
bool schannel_of_wine() { return platform::PATH_SEPARATOR == '\\' && platform::read_env("WINEPREFIX").is_set(); }

TEST(TlsStream, FollowsARenegotiationThatTheServerStarts) {
    if (schannel_of_wine()) GTEST_SKIP() << "Wine's Schannel cannot renegotiate";
    struct Row {
        const char* what;
        json script;
        std::size_t write;
        std::size_t extra;  // pattern bytes the server sends after the echo
    };
    // The client writes everything before it reads: OpenSSL, the other side of this test on
    // Linux, does not take a renegotiation while a write of its own is under way.
    const Row rows[] = {
        // The server's application data goes on after its request, up to our answer.
        // (The data sent last keeps the client reading until the renegotiation is through.)
        {"in the middle of the server's data", seq({json{{"echo", 256 << 10}, {"renegotiate_after", 64 << 10}}, step("send", 5000)}),
         std::size_t{256} << 10, 5000},
        // The request comes while the client only waits; the data after it is read on.
        {"while the client waits for data", seq({step("echo", 100), step("renegotiate", true), step("send", 5000)}), 100, 5000},
        {"twice in a row", seq({step("echo", 10), step("renegotiate", true), step("renegotiate", true), step("send", 20000)}), 10, 20000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scenario peer(json{{"max_version", "TLSv1.2"}, {"steps", row.script}});
        auto outcome = run([&]() -> asio::awaitable<std::string> {
            auto stream = co_await connect(peer.port(), "localhost", test_root());
            if (!stream) co_return "handshake: " + stream.error();
            co_return co_await exchange(**stream, pattern(row.write), concat(pattern(row.write), pattern(row.extra)), false);
        }());
        ASSERT_TRUE(outcome) << "no end within the deadline";
        EXPECT_EQ(*outcome, "");
        EXPECT_TRUE(peer.wait_record("script_done")) << json(peer.records()).dump();
        EXPECT_TRUE(peer.has_record("renegotiated")) << json(peer.records()).dump();
        EXPECT_FALSE(peer.has_record("renegotiate_failed")) << json(peer.records()).dump();
    }
}

// ---- The end of the stream ------------------------------------------------------------------

TEST(TlsStream, TheServersCloseEndsTheStreamWithOrWithoutACloseNotification) {
    for (const char* how : {"end", "destroy"}) {
        SCOPED_TRACE(how);
        for (const char* version : {"TLSv1.2", "TLSv1.3"}) {
            SCOPED_TRACE(version);
            Scenario peer(json{{"max_version", version}, {"steps", seq({step("echo", 10), step("send", 100), step(how, true)})}});
            auto outcome = run([&]() -> asio::awaitable<std::string> {
                auto stream = co_await connect(peer.port(), "localhost", test_root());
                if (!stream) co_return "handshake: " + stream.error();
                if (auto ec = co_await write_all(**stream, pattern(10))) co_return "write: " + ec.message();
                auto [in, ec] = co_await read_up_to(**stream, 1000);
                if (in != concat(pattern(10), pattern(100))) co_return "read " + std::to_string(in.size()) + " bytes";
                if (ec != asio::error::eof) co_return "the end came as: " + ec.message();
                co_return std::string();
            }());
            ASSERT_TRUE(outcome);
            EXPECT_EQ(*outcome, "");
        }
    }
}

TEST(TlsStream, CloseEndsAPendingReadAndLaterWritesFail) {
    Scenario peer(json{{"steps", seq({step("wait_close", true)})}});
    auto outcome = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await connect(peer.port(), "localhost", test_root());
        if (!stream) co_return "handshake: " + stream.error();
        platform::TlsStream& s = **stream;
        auto reader = std::make_shared<SideResult>();
        asio::co_spawn(co_await asio::this_coro::executor, read_side(s, reader), asio::detached);
        // Give the read time to reach the socket (it must end at the close either way); the
        // server sends nothing, so it cannot end before.
        co_await wait_until([] { return false; }, 50ms);
        if (reader->done) co_return std::string("the read ended before the close");
        const auto closed = Clock::now();
        s.close();
        if (!co_await wait_until([&] { return reader->done; }, 2s)) co_return std::string("the read did not end after the close");
        std::cout << "the read ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
                  << " ms after the close\n";
        if (!reader->ec) co_return std::string("the read succeeded after the close");
        auto [write_ec, n] = co_await write_some(s, asio::buffer(pattern(10)));
        if (!write_ec || n != 0) co_return std::string("a write after the close succeeded");
        co_return std::string();
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "");
    EXPECT_TRUE(peer.wait_record("close"));
}

TEST(TlsStream, CloseEndsAHandshakeThatTheServerNeverAnswers) {
    // The fake signaling server's silent mode: it accepts TCP and never says a word.
    test::FakeSignalingScenario silent(json{{"mode", "silent"}});
    auto outcome = run([&]() -> asio::awaitable<std::string> {
        tcp::socket socket(co_await asio::this_coro::executor);
        const auto port = static_cast<std::uint16_t>(silent.port());
        auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
        if (ec) co_return "connect: " + ec.message();
        auto stream = platform::make_tls_client(std::move(socket), {"localhost", test_root()});
        if (!stream) co_return stream.error();
        platform::TlsStream& s = **stream;
        auto handshaker = std::make_shared<SideResult>();
        asio::co_spawn(co_await asio::this_coro::executor, handshake_side(s, handshaker), asio::detached);
        // The client's hello reaches the server; the answer never comes.
        if (!co_await wait_until([&] { return silent.count("tcp_data") > 0; }, 10s)) co_return std::string("no hello reached the server");
        if (handshaker->done) co_return "the handshake ended by itself: " + handshaker->ec.message();
        const auto closed = Clock::now();
        s.close();
        if (!co_await wait_until([&] { return handshaker->done; }, 2s)) co_return std::string("the handshake did not end after the close");
        std::cout << "the handshake ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
                  << " ms after the close\n";
        if (!handshaker->ec) co_return std::string("the handshake succeeded after the close");
        co_return std::string();
    }());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "");
}

// ---- wss:// through the signaling client ------------------------------------------------------

constexpr std::string_view SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

signaling::SignalingIdentity identity() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(SEED_HEX.substr(2 * i, 2)), nullptr, 16));
    auto key = signaling::SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed));
    return signaling::SignalingIdentity{"123 456 789", "device-1", orvik::base64_encode(key->public_key()),
                                        signaling::MachineSecret(std::span<const std::uint8_t, 32>(seed))};
}

// A wss:// client of the fake signaling server, trusting its test authority.
class WssClient {
public:
    explicit WssClient(int port) : handle_(start(port)) {}
    ~WssClient() { signaling::stop_signaling(handle_); }

    void send(signaling::SignalingCommand::Kind command) { (void)handle_.commands.send(signaling::SignalingCommand{std::move(command)}); }

    template <typename Kind>
    std::vector<Kind> events_of() {
        for (;;) {
            auto e = handle_.events.try_recv();
            if (!e) break;
            events_.push_back(std::move(*e));
        }
        std::vector<Kind> out;
        for (const auto& e : events_)
            if (auto* k = std::get_if<Kind>(&e.kind)) out.push_back(*k);
        return out;
    }

    template <typename Kind>
    bool wait_events(std::size_t count, std::chrono::milliseconds deadline = 20s) {
        return test::wait_until([&] { return events_of<Kind>().size() >= count; }, deadline, 2ms);
    }

    std::vector<std::string> disconnects() {
        std::vector<std::string> out;
        for (const auto& d : events_of<signaling::SignalingEvent::Disconnected>()) out.push_back(d.error);
        return out;
    }

private:
    static signaling::SignalingHandle start(int port) {
        signaling::ReconnectSettings settings;
        settings.pause = [](std::chrono::milliseconds) { return 5ms; };
        settings.session.transport.extra_ca_file = test::source_dir() + "/tests/peers/signaling_server/certs/ca.pem";
        return signaling::start_signaling("wss://localhost:" + std::to_string(port) + "/ws", identity(), std::move(settings));
    }

    signaling::SignalingHandle handle_;
    std::vector<signaling::SignalingEvent> events_;
};

json registering() {
    return seq({json{{"wait_for", {{"type", "register"}}}}, json{{"challenge", {{"id", "c1"}}}}, json{{"registered", true}}});
}

TEST(WssSignaling, MessagesOfTheLargestSizeGoBothWays) {
    test::FakeSignalingScenario server(json{{"tls", "localhost"}, {"scripts", seq({registering()})}});
    WssClient client(server.port());
    ASSERT_TRUE(client.wait_events<signaling::SignalingEvent::Registered>(1)) << ::testing::PrintToString(client.disconnects());

    // Outbound: a peer signal whose message is exactly the largest allowed.
    const auto outbound_with = [](std::size_t pad) {
        return signaling::ClientMessage{signaling::ClientMessage::PeerSignal{"big", json{{"pad", std::string(pad, 'o')}}}};
    };
    const std::size_t overhead = signaling::encode_client_message(outbound_with(0))->size();
    const std::size_t pad_out = signaling::SIGNALING_MAX_MESSAGE_BYTES - overhead;
    ASSERT_EQ(signaling::encode_client_message(outbound_with(pad_out))->size(), signaling::SIGNALING_MAX_MESSAGE_BYTES);
    client.send(signaling::SignalingCommand::PeerSignal{"big", json{{"pad", std::string(pad_out, 'o')}}});

    // Inbound: the same size from the server.
    const std::string head = R"({"v":1,"type":"peer_signal","session_id":"big","from_device_id":"peer","payload":{"pad":")";
    const std::string tail = R"("}})";
    const std::size_t pad_in = signaling::SIGNALING_MAX_MESSAGE_BYTES - head.size() - tail.size();
    const std::string inbound = head + std::string(pad_in, 'i') + tail;
    ASSERT_EQ(inbound.size(), signaling::SIGNALING_MAX_MESSAGE_BYTES);
    server.act(seq({json{{"send", inbound}}}), 0);

    ASSERT_TRUE(client.wait_events<signaling::SignalingEvent::PeerSignal>(1));
    const auto in = client.events_of<signaling::SignalingEvent::PeerSignal>().at(0);
    EXPECT_EQ(in.session_id, "big");
    EXPECT_EQ(in.payload.at("pad").get<std::string>(), std::string(pad_in, 'i'));

    ASSERT_TRUE(server.wait_messages("peer_signal", 1));
    const json out = server.messages("peer_signal").at(0);
    EXPECT_EQ(out.at("len"), signaling::SIGNALING_MAX_MESSAGE_BYTES);
    const json sent = json::parse(out.at("text").get<std::string>());
    EXPECT_EQ(sent.at("payload").at("pad").get<std::string>(), std::string(pad_out, 'o'));
    EXPECT_TRUE(client.disconnects().empty()) << ::testing::PrintToString(client.disconnects());
}

TEST(WssSignaling, SoakTenThousandSignalsEachWayWithoutLossOrReordering) {
    constexpr int count = 10'000;
    test::FakeSignalingScenario server(json{{"tls", "localhost"}, {"scripts", seq({registering()})}});
    WssClient client(server.port());
    ASSERT_TRUE(client.wait_events<signaling::SignalingEvent::Registered>(1)) << ::testing::PrintToString(client.disconnects());

    const auto start = Clock::now();
    server.act(seq({json{{"send_peer_signals", {{"count", count}, {"session_id", "soak"}, {"from_device_id", "peer"}}}}}), 0, false);
    for (int i = 0; i < count; ++i) client.send(signaling::SignalingCommand::PeerSignal{"soak", json{{"seq", i}}});

    ASSERT_TRUE(client.wait_events<signaling::SignalingEvent::PeerSignal>(count, 180s));
    ASSERT_TRUE(server.wait_messages("peer_signal", count, 180s));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const auto inbound = client.events_of<signaling::SignalingEvent::PeerSignal>();
    ASSERT_EQ(inbound.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(inbound[i].payload.at("seq").get<int>(), i) << "inbound out of order at " << i;
    const auto outbound = server.messages("peer_signal");
    ASSERT_EQ(outbound.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(outbound[i].at("seq").get<int>(), i) << "outbound out of order at " << i;
    EXPECT_TRUE(client.disconnects().empty()) << ::testing::PrintToString(client.disconnects());

    std::cout << "wss soak: " << 2 * count << " signals in " << seconds << " s, " << static_cast<int>(2 * count / seconds) << " signals/s\n";
    RecordProperty("signals_per_second", static_cast<int>(2 * count / seconds));
}

}  // namespace
