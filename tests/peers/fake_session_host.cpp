// A stand-in for OrvikSessionHost, for the launcher's tests. It records the arguments it was
// started with and the contents of the hand-off file named after "--pending-session", as JSON
// {"args": [...], "pending_session": text or null}, to the file named by ORVIK_FAKE_HOST_RECORD.
// The record is written beside its target and then renamed over it, so a reader never sees half.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

int main() {
    using namespace orvik::platform;
    const EnvVar target = read_env("ORVIK_FAKE_HOST_RECORD");
    if (!target.is_set() || target.value.empty()) return 2;

    const auto all = command_line_args();
    nlohmann::json args = nlohmann::json::array();
    nlohmann::json pending = nullptr;
    for (std::size_t i = 1; i < all.size(); ++i) {
        args.push_back(all[i] ? nlohmann::json(*all[i]) : nlohmann::json(nullptr));
        if (all[i] && *all[i] == "--pending-session" && i + 1 < all.size() && all[i + 1]) {
            if (auto text = read_file(*all[i + 1])) pending = *text;
        }
    }
    nlohmann::json record = {{"args", args}, {"pending_session", pending}};
    const std::string temp = target.value + ".tmp";
    if (!write_file(temp, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) return 3;
    if (!replace_file(temp, target.value)) return 4;
    return 0;
}
