// The Linux pipe round trip: connect, one get_status, read the reply, close; against the service's
// real server and dispatcher, and beside it the same cycle against a bare SOCK_SEQPACKET echo
// server (accept, read one message, write it back, close) in the same run. The client side is the
// same for both, so the difference is what the service adds. Items per second is the number of
// requests answered one after the other. The service's round trip runs with a short data folder
// (/0) and with one deeper than a socket address can name (/1).
//
// The bars: our round trip costs at most twice the bare one, and the service answers at least
// 10,000 requests per second.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bin/orvik_remote_service/request_dispatcher.hpp"
#include "platform/pipe.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/server.hpp"

using namespace orvik;
using namespace std::chrono_literals;

namespace {

const std::string REQUEST = service::ipc::encode_ipc_frame(R"({"type":"get_status","request_id":"bench"})");

std::string temp_folder() {
    char pattern[] = "/tmp/orvik-pipe-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return made;
}

// One client cycle; the reply's length.
std::size_t round_trip(const std::string& path) {
    auto client = platform::PipeClient::connect(path, 5s);
    if (!client) std::abort();
    if (!client->write_message(REQUEST, 5s)) std::abort();
    auto reply = client->read_message(5s);
    if (!reply || !*reply) std::abort();
    return (*reply)->size();
}

// The bare server: one thread, one connection at a time, each answered with its own message.
class EchoServer {
public:
    explicit EchoServer(std::string path) : path_(std::move(path)) {
        const auto address = platform::PipeSocketAddress::make(path_);
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (!address || listener_ < 0 || !address->bind(listener_) || ::listen(listener_, 64) != 0) std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stop_ = true;
        // Wakes the accept with one last connection.
        { auto c = platform::PipeClient::connect(path_, 1s); }
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }

private:
    void serve() {
        std::unique_ptr<char[]> buffer(new char[service::ipc::IPC_MAX_FRAME]);
        while (!stop_) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const ssize_t n = ::recv(c, buffer.get(), service::ipc::IPC_MAX_FRAME, 0);
            if (n > 0) (void)::send(c, buffer.get(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_RawSeqpacketEcho(benchmark::State& state) {
    const std::string dir = temp_folder();
    {
        EchoServer server(dir + "/echo.sock");
        std::size_t bytes = 0;
        for (auto _ : state) bytes += round_trip(dir + "/echo.sock");
        state.SetItemsProcessed(state.iterations());
        state.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    }
    std::filesystem::remove_all(dir);
}

// Argument 1: the data folder lies deeper than a socket address can name, so that the server's
// bind and every client's connect reach the socket through the folder.
void BM_ServiceGetStatus(benchmark::State& state) {
    const std::string dir = temp_folder();
    {
        const std::string folder = state.range(0) != 0 ? dir + "/" + std::string(200, 'd') : dir;
        std::filesystem::create_directories(folder);
        auto bridge = std::make_shared<service::SignalBridge>();
        auto handler = std::make_shared<const service::ipc::IpcRequestHandler>(
            service_program::make_request_handler(folder + "/unattended_trust.json", bridge));
        const std::string path = folder + "/orvik-remote-service-v1.sock";
        if ((path.size() > platform::PipeSocketAddress::SOCKET_ADDRESS_MAX) != (state.range(0) != 0)) std::abort();
        auto server = service::ipc::start_ipc_server(handler, service::ipc::pipe_server_config(path));
        if (!server) std::abort();
        std::size_t bytes = 0;
        for (auto _ : state) bytes += round_trip(path);
        state.SetItemsProcessed(state.iterations());
        state.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    }
    std::filesystem::remove_all(dir);
}

// What the service does for one request without the pipe: decode, dispatch, write the reply.
void BM_ServiceAnswerOnly(benchmark::State& state) {
    const std::string dir = temp_folder();
    {
        auto bridge = std::make_shared<service::SignalBridge>();
        const auto handler = service_program::make_request_handler(dir + "/unattended_trust.json", bridge);
        std::size_t bytes = 0;
        for (auto _ : state) bytes += service::ipc::reply_to_message(REQUEST, handler).value().size();
        state.SetItemsProcessed(state.iterations());
        state.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ServiceAnswerOnly);
// Alternating, so that both see the same machine.
BENCHMARK(BM_RawSeqpacketEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ServiceGetStatus)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSeqpacketEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ServiceGetStatus)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
