#pragma once
// The updater's command line and the apply of a staged installer package.
//
// The program writes only to standard error: the usage text for help, one "updater error: ..."
// line for a failure. Every failure is also recorded in the update state with the phase
// `failed` and ends the run with exit code 1.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/trust_verify.hpp"

namespace orvik::updater {

inline constexpr std::string_view UPDATER_USAGE =
    "OrvikRemoteUpdater\n"
    "  --apply-msi <path> --expected-version <ver>\n"
    "  --mark-awaiting-first-start\n";

// --- Command line -------------------------------------------------------------------------------

struct ShowHelp {};
struct MarkAwaitingFirstStart {};
struct ApplyMsi {
    std::string msi_path;          // exactly as passed
    std::string expected_version;  // exactly as passed
};
using UpdaterCommand = std::variant<ShowHelp, MarkAwaitingFirstStart, ApplyMsi>;

// What the arguments (the program path first) ask for, or the error message for a command line
// that asks for nothing valid.
std::expected<UpdaterCommand, std::string> parse_updater_args(const std::vector<std::string>& args);

// --- Package apply ------------------------------------------------------------------------------

// The installer's five arguments for a package and the version it installs.
std::vector<std::string> msiexec_arguments(std::string_view package_path, std::string_view expected_version);

// Finds msiexec and runs it with the arguments, waiting without a time limit: its exit code, or
// "program not found" / the operating-system error's text.
std::expected<int, std::string> run_msiexec(const std::vector<std::string>& args);

// The installer's exit code as the state and the messages show it: "Some(N)", N signed 32-bit.
std::string installer_exit_text(int exit_code);

// True when the canonical `path` lies inside the canonical `folder`: compared component by
// component, each name exactly and a drive letter without regard to case.
bool path_is_inside(std::string_view path, std::string_view folder);

// The two outside parties of an apply, replaceable in tests.
struct ApplyEnvironment {
    std::function<platform::AuthenticodeStatus(const std::string&)> verify_authenticode =
        platform::verify_authenticode;
    std::function<std::expected<int, std::string>(const std::vector<std::string>&)> run_installer = run_msiexec;
};

// Checks the package (an existing file inside the staging folder, a signature that is not
// invalid), runs the installer and records the outcome in the update state. The error message
// of the first check that fails, or of an installer that did not end with exit code 0.
std::expected<void, std::string> apply_staged_msi(const std::string& msi_path, const std::string& expected_version,
                                                  const ApplyEnvironment& environment = {});

// Sets the phase `awaiting_first_start` in the update state; a failed save goes unnoticed.
void mark_awaiting_first_start();

// Reports the message on standard error, records it in the update state with the phase
// `failed`, and gives the exit code 1.
int record_failure(const std::string& message);

// The whole program: the arguments as the process got them (the program path first; nullopt for
// one that is not valid Unicode). Returns the process's exit code.
int updater_main(const std::vector<std::optional<std::string>>& args, const ApplyEnvironment& environment = {});

}  // namespace orvik::updater
