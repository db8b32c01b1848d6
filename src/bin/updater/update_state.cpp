/*
 * Keeps the per-user update record: it finds the folders from the environment, turns the record
 * into pretty JSON and back, and loads and saves update_state.json. Loading never fails: a
 * missing, unreadable or unparsable file gives the default record, stamped with the current time.
 * Saving first creates the staging, recovery and crash-report folders, then writes a temporary
 * file and replaces the real one with it.
 */
#include "bin/updater/update_state.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/constants.hpp"
#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/path.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace orvik::updater {

// --- Folders and files --------------------------------------------------------------------------

static std::string local_app_data() {
    // A variable set to the empty text counts as set: it gives a folder relative to the current one.
    if (auto v = platform::read_env("LOCALAPPDATA"); v.is_set()) return v.value;
    // Without LOCALAPPDATA, the local data path is rebuilt by joining each folder of
    // USER_LOCAL_DATA_FOLDERS onto the profile folder in turn.
    if (auto profile = platform::read_env(platform::USER_PROFILE_VAR); profile.is_set()) {
        std::string base = profile.value;
        for (auto folder : platform::USER_LOCAL_DATA_FOLDERS) base = join_path(base, folder);
        return base;
    }
    // With neither variable set, the current folder is used, so the data folder becomes relative
    // to wherever the process started.
    return ".";
}

std::string user_data_dir() { return join_path(local_app_data(), PRODUCT_FOLDER); }
std::string updates_dir() { return join_path(user_data_dir(), "Updates"); }
std::string update_state_path() { return join_path(user_data_dir(), "update_state.json"); }

// --- The record -------------------------------------------------------------------------------------

std::string_view update_phase_name(UpdatePhase phase) { return UPDATE_PHASE_NAMES[static_cast<std::size_t>(phase)]; }

// A linear, exact match over the seven names. The index maps back to the enum because
// UPDATE_PHASE_NAMES lists the phases in declaration order, e.g. "healthy" is index 4,
// UpdatePhase::Healthy.
std::expected<UpdatePhase, std::string> update_phase_from_name(std::string_view name) {
    for (std::size_t i = 0; i < UPDATE_PHASE_NAMES.size(); ++i)
        if (UPDATE_PHASE_NAMES[i] == name) return static_cast<UpdatePhase>(i);
    // The refusal is built from the rejected name and the full list of accepted names.
    return std::unexpected(json::unknown_variant_text(name, UPDATE_PHASE_NAMES.data(), UPDATE_PHASE_NAMES.size()));
}

std::uint64_t unix_time_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, and 0 is returned instead of a wrapped,
    // huge unsigned value.
    if (since_epoch.count() < 0) return 0;
    // Whole seconds: the fraction is dropped, never rounded up.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// updated_unix is stamped now, so two default records made in different seconds compare unequal
// under the defaulted operator==.
UpdateStateFile default_update_state() {
    UpdateStateFile state;
    state.phase = UpdatePhase::Idle;
    state.current_version = std::string(SERVICE_VERSION);
    state.updated_unix = unix_time_now();
    return state;
}

// --- The file -----------------------------------------------------------------------------------

static nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    // An absent text is written as JSON null rather than left out, so every key is always present
    // in the file.
    if (!text) return nullptr;
    return *text;
}

std::string serialize_update_state(const UpdateStateFile& state) {
    // ordered_json keeps keys in insertion order, which is why the file lists them in the order of
    // the assignments below.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["phase"] = std::string(update_phase_name(state.phase));
    out["current_version"] = state.current_version;
    out["candidate_version"] = optional_text(state.candidate_version);
    out["staged_msi"] = optional_text(state.staged_msi);
    out["last_error"] = optional_text(state.last_error);
    out["last_accepted_version"] = optional_text(state.last_accepted_version);
    out["updated_unix"] = state.updated_unix;
    return json::dump_pretty(out);
}

// The phase: its wire string, or a map whose single key is the wire string and whose value is null.
static json::Result<void> read_value(json::Reader& reader, UpdatePhase& out) {
    // Both forms give the same phase, e.g. "healthy" and {"healthy": null} both read as Healthy.
    auto index = json::read_unit_variant(reader, UPDATE_PHASE_NAMES, json::UnitValue::NullOnly);
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<UpdatePhase>(*index);
    return {};
}

namespace {

// The field order matches serialize_update_state and fixes the positions in the array form. The
// phase uses its own reader, the four texts are marked optional, and the other fields are not.
inline constexpr json::Field<UpdateStateFile> UPDATE_STATE_FIELDS[] = {
    {"phase", json::Presence::Required,
     [](json::Reader& reader, UpdateStateFile& state) { return read_value(reader, state.phase); }},
    json::field<&UpdateStateFile::current_version>("current_version"),
    json::field<&UpdateStateFile::candidate_version>("candidate_version", json::Presence::Optional),
    json::field<&UpdateStateFile::staged_msi>("staged_msi", json::Presence::Optional),
    json::field<&UpdateStateFile::last_error>("last_error", json::Presence::Optional),
    json::field<&UpdateStateFile::last_accepted_version>("last_accepted_version", json::Presence::Optional),
    json::field<&UpdateStateFile::updated_unix>("updated_unix"),
};
// A key the record does not have is skipped whatever well-formed value it holds, however deep,
// whatever its escapes or the magnitude of its numbers: refusing the file would make the next
// save replace the phase and versions it holds with the default record's.
inline constexpr json::RecordSpec<UpdateStateFile> UPDATE_STATE{
    .expecting = "struct UpdateStateFile",
    .fields = UPDATE_STATE_FIELDS,
    .unknown_values = json::UnknownValues::WellFormedAnyDepth,
};

}  // namespace

std::expected<UpdateStateFile, std::string> parse_update_state(std::string_view bytes) {
    auto state = json::parse_record(bytes, UPDATE_STATE);
    // The parser's error is turned into text so callers need not know the JSON error type.
    if (!state) return std::unexpected(state.error().to_text());
    return std::move(*state);
}

UpdateStateFile load_update_state() {
    auto bytes = platform::read_file(update_state_path());
    // A read failure and a parse failure both fall back to the default, and nothing reports which
    // one happened.
    if (!bytes) return default_update_state();
    auto state = parse_update_state(*bytes);
    if (!state) return default_update_state();
    return std::move(*state);
}

std::expected<void, std::string> save_update_state(const UpdateStateFile& state) {
    const std::string updates = updates_dir();
    // Each folder step returns the platform error unchanged, and later folders are not tried once
    // one fails.
    if (auto r = platform::create_directories(updates); !r) return r;
    if (auto r = platform::create_directories(join_path(updates, "Recovery")); !r) return r;
    if (auto r = platform::create_directories(join_path(user_data_dir(), "CrashReports")); !r) return r;

    const std::string text = serialize_update_state(state);
    const std::string target = update_state_path();
    // Writing to a sibling temporary file first means a failed write leaves the previous
    // update_state.json in place.
    const std::string temporary = target + ".tmp";
    if (auto r = platform::write_file(temporary, text); !r) return r;
    return platform::replace_file(temporary, target);
}

}  // namespace orvik::updater
