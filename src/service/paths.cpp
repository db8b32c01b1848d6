/*
 * Builds the service's file paths from the ProgramData and ProgramFiles variables, falling back to
 * platform defaults when a variable is unset. It also creates and hardens the data folder. Each
 * path builder calls data_dir or base_or again, so a changed variable takes effect on the next
 * call.
 */
#include "service/paths.hpp"

#include "common/constants.hpp"
#include "common/path.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orvik::service {

namespace {
std::string base_or(const char* variable, std::string_view fallback) {
    auto var = platform::read_env(variable);
    if (var.is_set()) return var.value;
    return std::string(fallback);
}
}  // namespace

std::string data_dir() { return join_path(base_or("ProgramData", platform::DEFAULT_PROGRAM_DATA), PRODUCT_FOLDER); }

std::string log_file_path() { return join_path(data_dir(), "service.log"); }

std::string trust_store_path() { return join_path(data_dir(), "unattended_trust.json"); }

std::string pending_host_session_path() { return join_path(data_dir(), "pending_host_session.json"); }

std::string session_host_exe_path() {
    return join_path(base_or("ProgramFiles", platform::DEFAULT_PROGRAM_FILES), PRODUCT_FOLDER, SESSION_HOST_EXE);
}

// "/inheritance:r" drops inherited entries. Each "/grant:r" replaces that account's grants, and
// (OI)(CI) carries them down to files and subfolders: full control for SYSTEM and Administrators,
// read for Authenticated Users.
std::vector<std::string> icacls_arguments(const std::string& folder) {
    return {folder,         "/inheritance:r",           "/grant:r", "SYSTEM:(OI)(CI)F", "/grant:r",
            "Administrators:(OI)(CI)F", "/grant:r", "Authenticated Users:(OI)(CI)R"};
}

std::expected<void, std::string> ensure_data_dir() {
    const std::string dir = data_dir();
    // A creation failure is returned unchanged, before any hardening runs.
    if (auto created = platform::create_directories(dir); !created) return created;
    // Hardening is best effort: a missing or failing icacls leaves the folder as it is.
    if (auto icacls = platform::find_program("icacls"))
        (void)platform::run_and_wait(*icacls, icacls_arguments(dir), {.discard_output = true});
    // Runs whether or not icacls was found or succeeded, and its outcome is not checked.
    platform::restrict_data_folder(dir);
    return {};
}

}  // namespace orvik::service
