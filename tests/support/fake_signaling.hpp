#pragma once
// The fake signaling server of tests/peers/signaling_server, as tests drive it: a control channel
// (one per process) and scenarios, each with a port of its own, a script per connection and a
// record of everything the server received and did.
//
// The server runs as a CTest fixture, its control port in ORVIK_FAKE_SIGNALING_PORT_FILE; a test
// run directly on Linux starts it itself (that needs node).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/node_peer.hpp"

namespace orvik::test {

// The server's control channel, one per process.
struct FakeSignalingControl {
    static NodePeerControl& get();
};

class FakeSignalingScenario {
public:
    explicit FakeSignalingScenario(nlohmann::json setup);
    ~FakeSignalingScenario();
    FakeSignalingScenario(const FakeSignalingScenario&) = delete;
    FakeSignalingScenario& operator=(const FakeSignalingScenario&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/ws") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }

    // All records so far (fetched incrementally).
    const std::vector<nlohmann::json>& records();
    // The messages the server received, in order, optionally of one type only.
    std::vector<nlohmann::json> messages(const std::string& type = {});
    // How many records of one event kind there are.
    std::size_t count(const std::string& ev);
    bool wait_messages(const std::string& type, std::size_t count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30));
    bool wait_record(const std::function<bool(const nlohmann::json&)>& pred,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Runs steps on a connection (-1: the newest), by default waiting until they are done.
    void act(const nlohmann::json& steps, int conn = -1, bool wait = true);
    // Sends one message on the newest connection.
    void send(const nlohmann::json& message);

private:
    int id_ = 0;
    int port_ = 0;
    std::vector<nlohmann::json> records_;
};

}  // namespace orvik::test
