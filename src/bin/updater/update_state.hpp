#pragma once
// The per-user update state: the folders under the user's local application data, the record
// `UpdateStateFile` kept in update_state.json, and loading and saving it.
//
// Nothing is cached: every call computes its paths from the environment anew.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::updater {

// --- Folders and files --------------------------------------------------------------------------

// LOCALAPPDATA (or the profile's local application data, or ".") joined with "Orvik Remote".
std::string user_data_dir();
// The staging folder of installer packages.
std::string updates_dir();
// update_state.json in user_data_dir.
std::string update_state_path();

// --- The record -------------------------------------------------------------------------------------

enum class UpdatePhase : std::uint8_t {
    Idle,
    Downloaded,
    Applying,
    AwaitingFirstStart,
    Healthy,
    RollbackRequired,
    Failed,
};

inline constexpr std::array<std::string_view, 7> UPDATE_PHASE_NAMES = {
    "idle", "downloaded", "applying", "awaiting_first_start", "healthy", "rollback_required", "failed",
};

// The wire string of a phase.
std::string_view update_phase_name(UpdatePhase phase);
// The phase whose wire string is exactly `name` (case-sensitive); otherwise the "unknown variant"
// refusal.
std::expected<UpdatePhase, std::string> update_phase_from_name(std::string_view name);

struct UpdateStateFile {
    UpdatePhase phase = UpdatePhase::Idle;
    std::string current_version;
    std::optional<std::string> candidate_version;
    std::optional<std::string> staged_msi;
    std::optional<std::string> last_error;
    std::optional<std::string> last_accepted_version;
    std::uint64_t updated_unix = 0;

    friend bool operator==(const UpdateStateFile&, const UpdateStateFile&) = default;
};

// Whole seconds since 1970-01-01 UTC by the system clock; 0 for a clock set before 1970.
std::uint64_t unix_time_now();

// The record used whenever the file cannot be: idle, the product version, no optional texts,
// and the current time.
UpdateStateFile default_update_state();

// --- The file -----------------------------------------------------------------------------------

// The file's text: a pretty-printed object with all seven keys in field order, absent texts as
// null, no final newline.
std::string serialize_update_state(const UpdateStateFile& state);

// Reads a record from the file's bytes (object or seven-element array form); the error text
// says why not.
std::expected<UpdateStateFile, std::string> parse_update_state(std::string_view bytes);

// The record in update_state.json, or the default record when the file is missing, unreadable
// or unparsable. Never writes.
UpdateStateFile load_update_state();

// Creates the staging, recovery and crash-report folders, then writes the record to
// update_state.json.tmp and renames that over update_state.json. The first failing step's error
// is returned; after a folder failure nothing is written.
std::expected<void, std::string> save_update_state(const UpdateStateFile& state);

}  // namespace orvik::updater
