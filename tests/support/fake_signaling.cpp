#include "support/fake_signaling.hpp"

#include <fstream>
#include <stdexcept>

#include <boost/asio.hpp>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orvik::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct FakeSignalingControl::Impl {
    std::mutex mutex;
    asio::io_context io;
    tcp::socket socket{io};
    asio::streambuf buffer;
    std::unique_ptr<ChildProcess> child;

    std::uint16_t start_or_find_server() {
        if (const char* file = std::getenv("ORVIK_FAKE_SIGNALING_PORT_FILE")) {
            std::ifstream in(file);
            int port = 0;
            if (in >> port && port > 0) return static_cast<std::uint16_t>(port);
            throw std::runtime_error(std::string("no control port in ") + file);
        }
        // Run directly (not through CTest): start the server here. This needs a Linux node.
        auto node = platform::find_program("node");
        if (!node) throw std::runtime_error("node not found and ORVIK_FAKE_SIGNALING_PORT_FILE not set");
        child = std::make_unique<ChildProcess>(
            *node, std::vector<std::string>{source_dir() + "/tests/peers/signaling_server/server.js", "--lifetime-s", "1800"});
        std::uint16_t port = 0;
        wait_until(
            [&] {
                const std::string out = child->stdout_text();
                const auto at = out.find("READY ");
                if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
                port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 6)));
                return true;
            },
            15s);
        if (port == 0) throw std::runtime_error("the fake server did not start: " + child->stderr_text());
        return port;
    }
};

FakeSignalingControl& FakeSignalingControl::get() {
    static FakeSignalingControl control;
    return control;
}

FakeSignalingControl::FakeSignalingControl() : impl_(std::make_unique<Impl>()) {
    const std::uint16_t port = impl_->start_or_find_server();
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

json FakeSignalingControl::call(const json& request) {
    std::lock_guard lock(impl_->mutex);
    const std::string line = request.dump() + "\n";
    asio::write(impl_->socket, asio::buffer(line));
    const std::size_t n = asio::read_until(impl_->socket, impl_->buffer, '\n');
    std::string answer(asio::buffers_begin(impl_->buffer.data()),
                       asio::buffers_begin(impl_->buffer.data()) + static_cast<std::ptrdiff_t>(n));
    impl_->buffer.consume(n);
    json out = json::parse(answer);
    if (!out.value("ok", false))
        throw std::runtime_error("fake server: " + out.value("error", std::string("?")) + " for " + request.dump());
    return out;
}

FakeSignalingScenario::FakeSignalingScenario(json setup) {
    setup["op"] = "create";
    const json answer = FakeSignalingControl::get().call(setup);
    id_ = answer.at("id").get<int>();
    port_ = answer.at("port").get<int>();
}

FakeSignalingScenario::~FakeSignalingScenario() {
    try {
        FakeSignalingControl::get().call({{"op", "close"}, {"id", id_}});
    } catch (...) {
    }
}

const std::vector<json>& FakeSignalingScenario::records() {
    json answer = FakeSignalingControl::get().call({{"op", "records"}, {"id", id_}, {"from", records_.size()}});
    for (auto& r : answer.at("records")) records_.push_back(std::move(r));
    return records_;
}

std::vector<json> FakeSignalingScenario::messages(const std::string& type) {
    std::vector<json> out;
    for (const auto& r : records())
        if (r.value("ev", "") == "message" && (type.empty() || r.value("type", "") == type)) out.push_back(r);
    return out;
}

std::size_t FakeSignalingScenario::count(const std::string& ev) {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.value("ev", "") == ev;
    return n;
}

bool FakeSignalingScenario::wait_messages(const std::string& type, std::size_t count,
                                          std::chrono::milliseconds deadline) {
    return wait_until([&] { return messages(type).size() >= count; }, deadline, 5ms);
}

bool FakeSignalingScenario::wait_record(const std::function<bool(const json&)>& pred,
                                        std::chrono::milliseconds deadline) {
    return wait_until(
        [&] {
            for (const auto& r : records())
                if (pred(r)) return true;
            return false;
        },
        deadline, 5ms);
}

void FakeSignalingScenario::act(const json& steps, int conn, bool wait) {
    FakeSignalingControl::get().call({{"op", "act"}, {"id", id_}, {"conn", conn}, {"steps", steps}, {"wait", wait}});
}

void FakeSignalingScenario::send(const json& message) { act(json::array({json{{"send_json", message}}})); }

}  // namespace orvik::test
