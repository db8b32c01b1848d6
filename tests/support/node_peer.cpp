#include "support/node_peer.hpp"

#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio.hpp>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orvik::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct NodePeerControl::Impl {
    std::mutex mutex;
    asio::io_context io;
    tcp::socket socket{io};
    asio::streambuf buffer;
    std::unique_ptr<ChildProcess> child;

    // A set variable must name a file that starts with a positive port number; a missing or
    // unreadable file throws rather than falling back to starting node.
    std::uint16_t start_or_find(const std::string& port_file_variable, const std::string& script) {
        if (const auto file = platform::read_env(port_file_variable.c_str()); file.is_set()) {
            std::istringstream in(read_text(file.value));
            int port = 0;
            if (in >> port && port > 0) return static_cast<std::uint16_t>(port);
            throw std::runtime_error("no control port in " + file.value);
        }
        // Run directly (not through CTest): start the peer here.
        auto node = platform::find_program("node");
        if (!node) throw std::runtime_error("node not found and " + port_file_variable + " not set");
        child = std::make_unique<ChildProcess>(
            *node, std::vector<std::string>{source_dir() + "/" + script, "--lifetime-s", "1800"});
        std::uint16_t port = 0;
        // Waits up to 15 s for a complete "READY <port>" line on the child's output; substr(at +
        // 6) skips "READY ". If none arrives, port stays 0 and the throw below reports the child's
        // error output.
        wait_until(
            [&] {
                const std::string out = child->stdout_text();
                const auto at = out.find("READY ");
                if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
                port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 6)));
                return true;
            },
            15s);
        if (port == 0) throw std::runtime_error(script + " did not start: " + child->stderr_text());
        return port;
    }
};

NodePeerControl::NodePeerControl(const std::string& port_file_variable, const std::string& script)
    : impl_(std::make_unique<Impl>()) {
    const std::uint16_t port = impl_->start_or_find(port_file_variable, script);
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

NodePeerControl::~NodePeerControl() = default;

json NodePeerControl::call(const json& request) {
    std::lock_guard lock(impl_->mutex);
    const std::string line = request.dump() + "\n";
    asio::write(impl_->socket, asio::buffer(line));
    // read_until may pull bytes past the newline into the buffer; only the first n are taken and
    // consumed, and the rest stays for the next call.
    const std::size_t n = asio::read_until(impl_->socket, impl_->buffer, '\n');
    std::string answer(asio::buffers_begin(impl_->buffer.data()),
                       asio::buffers_begin(impl_->buffer.data()) + static_cast<std::ptrdiff_t>(n));
    impl_->buffer.consume(n);
    json out = json::parse(answer);
    // An answer without an ok field counts as a failure too, and the request is repeated in the
    // message.
    if (!out.value("ok", false))
        throw std::runtime_error("test peer: " + out.value("error", std::string("?")) + " for " + request.dump());
    return out;
}

}  // namespace orvik::test
