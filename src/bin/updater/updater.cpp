#include "bin/updater/updater.hpp"

#include <algorithm>

#include "bin/updater/update_state.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace orvik::updater {

// --- Command line -------------------------------------------------------------------------------

static bool is_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

std::expected<UpdaterCommand, std::string> parse_updater_args(const std::vector<std::string>& args) {
    // Help wins wherever it stands, even as the value of an option.
    if (std::ranges::any_of(args, is_help)) return ShowHelp{};
    if (args.size() < 2) return std::unexpected("missing --apply-msi");

    std::optional<std::string> msi_path;
    std::optional<std::string> expected_version;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--apply-msi" || arg == "--expected-version") {
            auto& slot = arg == "--apply-msi" ? msi_path : expected_version;
            // The next argument is the value whatever it looks like; an option with no value left
            // clears what an earlier occurrence gave.
            if (i + 1 < args.size())
                slot = args[++i];
            else
                slot.reset();
        } else if (arg == "--mark-awaiting-first-start") {
            return MarkAwaitingFirstStart{};
        } else {
            return std::unexpected("unknown arg: " + arg);
        }
    }
    if (!msi_path) return std::unexpected("missing --apply-msi");
    if (!expected_version) return std::unexpected("missing --expected-version");
    return ApplyMsi{std::move(*msi_path), std::move(*expected_version)};
}

// --- Package apply ------------------------------------------------------------------------------

std::vector<std::string> msiexec_arguments(std::string_view package_path, std::string_view expected_version) {
    return {"/i", std::string(package_path), "/qb", "REBOOT=ReallySuppress",
            "EXPECTEDVERSION=" + std::string(expected_version)};
}

std::expected<int, std::string> run_msiexec(const std::vector<std::string>& args) {
    const auto program = platform::find_program("msiexec");
    if (!program) return std::unexpected("program not found");
    return platform::run_inheriting_and_wait(*program, "msiexec", args);
}

std::string installer_exit_text(int exit_code) { return "Some(" + std::to_string(exit_code) + ")"; }

namespace {

bool is_separator(char c) { return c == platform::PATH_SEPARATOR || c == '/'; }

// The path's components: a leading separator stands as a root component of its own; repeated
// separators give no empty names.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && is_separator(path.front())) out.push_back(path.substr(0, 1));
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) ++end;
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool is_drive(std::string_view name) {
    return name.size() == 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

bool same_component(std::string_view a, std::string_view b) {
    if (is_separator(a.front()) && is_separator(b.front()) && a.size() == 1 && b.size() == 1) return true;
    if (is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
    return a == b;
}

}  // namespace

bool path_is_inside(std::string_view path, std::string_view folder) {
    const auto inner = components(path);
    const auto outer = components(folder);
    if (outer.empty() || inner.size() < outer.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (!same_component(inner[i], outer[i])) return false;
    return true;
}

std::expected<void, std::string> apply_staged_msi(const std::string& msi_path, const std::string& expected_version,
                                                  const ApplyEnvironment& environment) {
    // Links are followed: a folder, a missing path or a dangling link is no package.
    if (!platform::metadata_exists(msi_path) || platform::is_directory(msi_path))
        return std::unexpected("msi not found");
    auto package = platform::final_path(msi_path);
    if (!package) return std::unexpected(package.error());
    if (platform::is_directory(*package)) return std::unexpected("msi not found");

    // A staging folder that cannot be resolved is compared as built; that never matches a
    // resolved package path on Windows, whose final paths carry the "\\?\" prefix.
    const std::string staging = updates_dir();
    const std::string staging_final = platform::final_path(staging).value_or(staging);
    if (!path_is_inside(*package, staging_final)) return std::unexpected("msi outside update staging");

    UpdateStateFile state = load_update_state();

    const auto status = environment.verify_authenticode(*package);
    if (status == platform::AuthenticodeStatus::Invalid)
        return std::unexpected("Authenticode check failed (" + std::string(platform::fmt_authenticode_status(status)) +
                               "); refusing apply");

    // The installer gets the very path that was checked above, byte for byte, so that it cannot
    // open a different file than the one whose place and signature were verified.
    const auto exit_code = environment.run_installer(msiexec_arguments(*package, expected_version));
    if (!exit_code) return std::unexpected(exit_code.error());

    if (*exit_code == 0) {
        state.phase = UpdatePhase::AwaitingFirstStart;
        state.current_version = expected_version;
        state.candidate_version = expected_version;
        state.last_error.reset();
        (void)save_update_state(state);
        return {};
    }
    // Any other code fails the apply, 3010 (installed, reboot required) included.
    const std::string code_text = installer_exit_text(*exit_code);
    state.phase = UpdatePhase::Failed;
    state.last_error = "msiexec exit " + code_text;
    (void)save_update_state(state);
    return std::unexpected("msiexec failed: " + code_text);
}

void mark_awaiting_first_start() {
    UpdateStateFile state = load_update_state();
    state.phase = UpdatePhase::AwaitingFirstStart;
    (void)save_update_state(state);
}

int record_failure(const std::string& message) {
    platform::write_stderr("updater error: " + message + "\n");
    UpdateStateFile state = load_update_state();
    state.phase = UpdatePhase::Failed;
    state.last_error = message;
    (void)save_update_state(state);
    return 1;
}

int updater_main(const std::vector<std::optional<std::string>>& raw_args, const ApplyEnvironment& environment) {
    // The program path is only ever looked at by the help scan, so one that is not valid Unicode
    // does no harm; any other such argument is refused once help is ruled out.
    std::vector<std::string> args;
    bool all_unicode = true;
    for (std::size_t i = 0; i < raw_args.size(); ++i) {
        if (raw_args[i])
            args.push_back(*raw_args[i]);
        else if (i == 0)
            args.emplace_back();
        else
            all_unicode = false;
    }
    // The system hands over at least the program path; an empty list is taken as just that.
    if (args.empty()) args.emplace_back();

    auto command = parse_updater_args(args);
    if (command && std::holds_alternative<ShowHelp>(*command)) {
        platform::write_stderr(UPDATER_USAGE);
        return 0;
    }
    if (!all_unicode) return record_failure("argument is not valid Unicode text");
    if (!command) return record_failure(command.error());
    if (std::holds_alternative<MarkAwaitingFirstStart>(*command)) {
        mark_awaiting_first_start();
        return 0;
    }
    const auto& apply = std::get<ApplyMsi>(*command);
    if (auto r = apply_staged_msi(apply.msi_path, apply.expected_version, environment); !r)
        return record_failure(r.error());
    return 0;
}

}  // namespace orvik::updater
