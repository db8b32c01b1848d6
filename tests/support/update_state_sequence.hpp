#pragma once
// The known sequence of update-state records that the update_state_writer peer saves one after
// the other, so that a test can tell which record a file holds. Record n carries n as its
// `updated_unix`, and the lengths of its texts change from one record to the next (one in four
// carries a 64 KiB error text), so that a file cut short, or made of two records, passes for
// neither.
#include <cstdint>
#include <string>

#include "bin/updater/update_state.hpp"

namespace orvik::test {

inline updater::UpdateStateFile update_state_record(std::uint64_t n) {
    const std::string tag = std::to_string(n);
    updater::UpdateStateFile state;
    state.phase = static_cast<updater::UpdatePhase>(n % updater::UPDATE_PHASE_NAMES.size());
    state.current_version = "1.0." + tag;
    if (n % 2 == 1) state.candidate_version = "1.1." + tag;
    if (n % 3 == 0) state.staged_msi = "C:\\Users\\a\\AppData\\Local\\Orvik Remote\\Updates\\p-" + tag + ".msi";
    switch (n % 4) {
        case 0: break;
        case 1: state.last_error = "msiexec failed: Some(1603) #" + tag; break;
        case 2: state.last_error = std::string(64 * 1024, 'x') + " #" + tag; break;
        default: state.last_error = "Authenticode check failed (Invalid); \"refusing\" apply — ü\n#" + tag; break;
    }
    if (n % 5 == 0) state.last_accepted_version = "0.9." + tag;
    state.updated_unix = n;
    return state;
}

}  // namespace orvik::test
