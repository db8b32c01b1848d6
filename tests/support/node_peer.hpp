#pragma once
// The control channel of a Node test peer in tests/peers (see tests/peers/control.js): one JSON
// request per line, one JSON answer per line. The peer runs as a CTest fixture that leaves its
// control port in a file named by an environment variable; a test run directly on Linux starts
// the peer itself (that needs node).
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvik::test {

class NodePeerControl {
public:
    // `port_file_variable` names the fixture's port file; `script` is the peer's server.js,
    // relative to the source tree.
    NodePeerControl(const std::string& port_file_variable, const std::string& script);
    ~NodePeerControl();
    NodePeerControl(const NodePeerControl&) = delete;
    NodePeerControl& operator=(const NodePeerControl&) = delete;

    // One request; throws when the peer answers with an error.
    nlohmann::json call(const nlohmann::json& request);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A JSON array of these items. A function rather than json::array(), which reads a list of one
// element as a copy of that element.
inline nlohmann::json seq(std::initializer_list<nlohmann::json> items) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// One script step {name: value}; a function, because a braced pair inside json::array() would
// make an array.
inline nlohmann::json step(const char* name, nlohmann::json value) {
    nlohmann::json out = nlohmann::json::object();
    out[name] = std::move(value);
    return out;
}

}  // namespace orvik::test
