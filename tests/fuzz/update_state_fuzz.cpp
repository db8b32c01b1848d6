// Fuzz target for update_state.json's reader: any input either fails with a text or reads as a
// record whose written form reads back as the same record and is written again byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bin/updater/update_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = orvik::updater::parse_update_state(text);
    if (!state) {
        if (state.error().empty()) std::abort();
        return 0;
    }
    const std::string written = orvik::updater::serialize_update_state(*state);
    auto back = orvik::updater::parse_update_state(written);
    if (!back || *back != *state) std::abort();
    if (orvik::updater::serialize_update_state(*back) != written) std::abort();
    return 0;
}
