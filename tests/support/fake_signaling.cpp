/*
 * Each scenario asks the shared control channel to create a script setup on the fake server and
 * holds the id and port it was given. records() fetches only the records added since the last call
 * and appends them to a local cache. messages, count and the wait helpers all filter or poll that
 * cache, and the wait helpers re-fetch every 5 ms until their condition holds or the deadline
 * passes.
 */
#include "support/fake_signaling.hpp"

#include "support/test_support.hpp"

namespace orvik::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

NodePeerControl& FakeSignalingControl::get() {
    // A function-local static: made on first use, then shared by every scenario in the process.
    static NodePeerControl control("ORVIK_FAKE_SIGNALING_PORT_FILE", "tests/peers/signaling_server/server.js");
    return control;
}

FakeSignalingScenario::FakeSignalingScenario(json setup) {
    setup["op"] = "create";
    const json answer = FakeSignalingControl::get().call(setup);
    id_ = answer.at("id").get<int>();
    port_ = answer.at("port").get<int>();
}

FakeSignalingScenario::~FakeSignalingScenario() {
    try {
        // Errors are swallowed because a destructor that throws during stack unwinding ends the
        // program.
        FakeSignalingControl::get().call({{"op", "close"}, {"id", id_}});
    } catch (...) {
    }
}

const std::vector<json>& FakeSignalingScenario::records() {
    // from is the number already cached, so the server sends only newer records; the cache only
    // grows.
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
    // The comparison's bool adds 1 for each record of that event kind.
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
