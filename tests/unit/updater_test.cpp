// The updater's command line, the staging-folder containment, and the apply of a staged package
// with the signature check and the installer replaced by test doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "bin/updater/update_state.hpp"
#include "bin/updater/updater.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include "platform/win32/wide.hpp"
#endif

using namespace orvik;
using namespace orvik::updater;
using platform::AuthenticodeStatus;

namespace {

// Same one-character separator string as in the state tests, so expected paths match the platform.
const std::string SEP(1, platform::PATH_SEPARATOR);

// A temporary LOCALAPPDATA with the staging folder made.
struct Staging {
    // base comes before local_app_data, since the latter's initializer reads base.path(). The
    // constructor body runs after both, so the Updates folder is made under the redirected folder.
    test::TempDir base;
    test::ScopedEnv local_app_data{"LOCALAPPDATA", base.path()};
    Staging() { std::filesystem::create_directories(test::fs_path(updates())); }
    std::string product() const { return base.path() + SEP + "Orvik Remote"; }
    std::string updates() const { return product() + SEP + "Updates"; }
    std::string state_file() const { return product() + SEP + "update_state.json"; }
    // Writes the bytes under Updates, creating any subfolders, and returns the full path to pass
    // to apply. The default bytes are what the apply test later checks the package still holds.
    std::string stage(const std::string& relative, const std::string& bytes = "package bytes") const {
        const std::string path = updates() + SEP + relative;
        std::filesystem::create_directories(test::fs_path(path).parent_path());
        test::write_text(path, bytes);
        return path;
    }
};

// The signature check and the installer as test doubles that record their calls.
struct FakeParties {
    // The defaults are Unsigned and exit code 0, which the tests treat as a successful install.
    AuthenticodeStatus status = AuthenticodeStatus::Unsigned;
    std::expected<int, std::string> installer_result = 0;
    std::vector<std::string> verified;
    std::vector<std::vector<std::string>> installer_runs;

    ApplyEnvironment environment() {
        ApplyEnvironment env;
        // Each check records the path it was given and returns whatever status is set when it
        // runs.
        env.verify_authenticode = [this](const std::string& path) {
            verified.push_back(path);
            return status;
        };
        // Each installer run records its full argument list and returns installer_result, which
        // may hold an exit code or an error text.
        env.run_installer = [this](const std::vector<std::string>& args) {
            installer_runs.push_back(args);
            return installer_result;
        };
        return env;
    }
};

// Puts a program path first, since updater_main treats element 0 as the program. Elements are
// optional so a test can also pass nullopt, which stands for an argument that is not valid Unicode
// text.
std::vector<std::optional<std::string>> argv(std::initializer_list<const char*> args) {
    std::vector<std::optional<std::string>> out{std::string("OrvikRemoteUpdater.exe")};
    for (const char* a : args) out.emplace_back(a);
    return out;
}

// A state file with every field set, so that the tests can see which fields a run changes.
UpdateStateFile earlier_state() {
    UpdateStateFile s;
    s.phase = UpdatePhase::Downloaded;
    s.current_version = "1.0.0";
    s.candidate_version = "1.1.0";
    s.staged_msi = "staged.msi";
    s.last_error = "an earlier error";
    s.last_accepted_version = "0.9.0";
    s.updated_unix = 1234;
    return s;
}

}  // namespace

// The size check matches the text: 19 bytes for the first line plus 46 for the second plus 30 for
// the third gives 95.
TEST(UpdaterUsage, IsTheThreeLineText) {
    EXPECT_EQ(UPDATER_USAGE.size(), 95u);
    EXPECT_EQ(UPDATER_USAGE,
              "OrvikRemoteUpdater\n  --apply-msi <path> --expected-version <ver>\n  --mark-awaiting-first-start\n");
}

// The rows show these rules. -h or --help anywhere gives help, even after unknown arguments or as
// a flag's value. Flags are case-sensitive. A repeated flag keeps its last value. A flag at the
// end with no value counts as missing.
TEST(UpdaterCommandLine, EveryShapeOfArguments) {
    struct Case {
        std::vector<std::string> args;  // after the program path
        std::variant<ShowHelp, MarkAwaitingFirstStart, ApplyMsi, std::string> expected;
    };
    // Traced: "--apply-msi --expected-version 1.2" takes "--expected-version" as the package path
    // and then refuses "1.2" as unknown. In the same way, --mark-awaiting-first-start after
    // --apply-msi becomes the path.
    const Case cases[] = {
        {{}, "missing --apply-msi"},
        {{"--apply-msi", "p.msi", "-h"}, ShowHelp{}},
        {{"--expected-version", "--help"}, ShowHelp{}},
        {{"--bogus", "--help"}, ShowHelp{}},
        {{"-h"}, ShowHelp{}},
        {{"--HELP"}, "unknown arg: --HELP"},
        {{"--apply-msi", "a.msi", "--apply-msi", "b.msi", "--expected-version", "1.2"}, ApplyMsi{"b.msi", "1.2"}},
        {{"--expected-version", "1.2", "--apply-msi", "a.msi"}, ApplyMsi{"a.msi", "1.2"}},
        {{"--apply-msi", "a.msi", "--expected-version", "1.2", "--apply-msi"}, "missing --apply-msi"},
        {{"--apply-msi", "--expected-version", "1.2"}, "unknown arg: 1.2"},
        {{"--apply-msi", "--expected-version"}, "missing --expected-version"},
        {{"--apply-msi", "a.msi"}, "missing --expected-version"},
        {{"--apply-msi", "a.msi", "--expected-version", "1.2", "--expected-version"}, "missing --expected-version"},
        {{"--expected-version", "1.2"}, "missing --apply-msi"},
        {{"--apply-msi", "", "--expected-version", "-x"}, ApplyMsi{"", "-x"}},
        {{"--expected-version", "1.2", "--bogus", "--mark-awaiting-first-start"}, "unknown arg: --bogus"},
        {{"--mark-awaiting-first-start", "--bogus"}, MarkAwaitingFirstStart{}},
        {{"--apply-msi", "x.msi", "--mark-awaiting-first-start"}, MarkAwaitingFirstStart{}},
        {{"--apply-msi", "--mark-awaiting-first-start", "--expected-version", "1"},
         ApplyMsi{"--mark-awaiting-first-start", "1"}},
        {{"--Apply-Msi", "a.msi"}, "unknown arg: --Apply-Msi"},
        {{"apply"}, "unknown arg: apply"},
        {{""}, "unknown arg: "},
    };
    // The program path is prepended, so each row lists only the arguments that follow it.
    for (const auto& c : cases) {
        std::vector<std::string> args{"OrvikRemoteUpdater.exe"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        // shown brackets each argument so that empty strings are visible in failure messages.
        for (const auto& a : c.args) shown += "[" + a + "] ";
        const auto got = parse_updater_args(args);
        // Error rows must fail with exactly the listed text.
        if (const auto* error = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(got.has_value()) << shown;
            EXPECT_EQ(got.error(), *error) << shown;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << shown << got.error();
        // Comparing variant indexes checks the alternative. Only ApplyMsi carries fields, so only
        // its two values are compared further.
        EXPECT_EQ(got->index(), c.expected.index()) << shown;
        if (const auto* apply = std::get_if<ApplyMsi>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<ApplyMsi>(*got)) << shown;
            EXPECT_EQ(std::get<ApplyMsi>(*got).msi_path, apply->msi_path) << shown;
            EXPECT_EQ(std::get<ApplyMsi>(*got).expected_version, apply->expected_version) << shown;
        }
    }
    // Help is found even in the program path's place.
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse_updater_args({"--help"})));
}

// Every row that is not help must return 1 and leave a Failed record with the error text. Help
// rows must return 0 and write no state file at all.
TEST(UpdaterCommandLine, MainRecordsEveryErrorAndLeavesHelpAlone) {
    struct Case {
        std::vector<std::optional<std::string>> args;
        int exit_code;
        std::optional<std::string> recorded_error;  // nullopt: the state file is not written
    };
    const Case cases[] = {
        {argv({}), 1, "missing --apply-msi"},
        {{}, 1, "missing --apply-msi"},  // no arguments at all count as the program path alone
        {argv({"--apply-msi", "p.msi", "-h"}), 0, std::nullopt},
        {argv({"--expected-version", "--help"}), 0, std::nullopt},
        {argv({"--expected-version", "1.2", "--bogus", "--mark-awaiting-first-start"}), 1, "unknown arg: --bogus"},
        {argv({"--apply-msi", "--expected-version"}), 1, "missing --expected-version"},
        {argv({"--apply-msi", "missing.msi", "--expected-version", "1.2"}), 1, "msi not found"},
        {{std::string("u.exe"), std::string("--apply-msi"), std::nullopt, std::string("--expected-version"),
          std::string("1")},
         1, "argument is not valid Unicode text"},
        {{std::string("u.exe"), std::nullopt, std::string("--help")}, 0, std::nullopt},
    };
    // A new Staging and FakeParties for each row, so each starts with no state file and no
    // recorded calls.
    for (const auto& c : cases) {
        Staging staging;
        FakeParties parties;
        EXPECT_EQ(updater_main(c.args, parties.environment()), c.exit_code);
        // No row may reach the installer, not even "missing.msi", which gets as far as the
        // existence check.
        EXPECT_TRUE(parties.installer_runs.empty());
        if (!c.recorded_error) {
            EXPECT_FALSE(std::filesystem::exists(test::fs_path(staging.state_file())));
            continue;
        }
        const auto state = load_update_state();
        EXPECT_EQ(state.phase, UpdatePhase::Failed);
        EXPECT_EQ(state.last_error, c.recorded_error);
        // Because no file existed, the failure is recorded onto the default record, whose version
        // is "0.1.0".
        EXPECT_EQ(state.current_version, "0.1.0");
    }
}

// Marking changes only the phase. With no file it builds a fresh default. With an existing record
// it keeps every other field, including updated_unix 1234, so marking does not refresh the time.
TEST(UpdaterCommandLine, MarkAwaitingFirstStartKeepsEverythingElse) {
    {
        // No state file: the default record with the new phase.
        Staging staging;
        const auto before = unix_time_now();
        // An unknown argument after --mark-awaiting-first-start does not stop the mark, and the
        // exit code is 0.
        EXPECT_EQ(updater_main(argv({"--mark-awaiting-first-start", "--bogus"})), 0);
        const auto state = load_update_state();
        EXPECT_EQ(test::read_text(staging.state_file()), "{\n"
                                                         "  \"phase\": \"awaiting_first_start\",\n"
                                                         "  \"current_version\": \"0.1.0\",\n"
                                                         "  \"candidate_version\": null,\n"
                                                         "  \"staged_msi\": null,\n"
                                                         "  \"last_error\": null,\n"
                                                         "  \"last_accepted_version\": null,\n"
                                                         "  \"updated_unix\": " +
                                                             std::to_string(state.updated_unix) + "\n}");
        EXPECT_GE(state.updated_unix, before);
        EXPECT_LE(state.updated_unix, unix_time_now());
    }
    {
        Staging staging;
        ASSERT_TRUE(save_update_state(earlier_state()).has_value());
        const std::string package = staging.stage("x.msi");
        FakeParties parties;
        // An --apply-msi before the mark does not reach the installer; the mark wins.
        EXPECT_EQ(updater_main(argv({"--apply-msi", package.c_str(), "--mark-awaiting-first-start"}),
                               parties.environment()),
                  0);
        EXPECT_TRUE(parties.installer_runs.empty());
        auto expected = earlier_state();
        expected.phase = UpdatePhase::AwaitingFirstStart;
        EXPECT_EQ(load_update_state(), expected);
    }
}

// record_failure returns 1, the exit code updater_main uses for errors. It sets only phase and
// last_error and keeps the rest, including the time.
TEST(UpdaterFailure, RecordFailureKeepsTheOtherFields) {
    Staging staging;
    ASSERT_TRUE(save_update_state(earlier_state()).has_value());
    EXPECT_EQ(record_failure("something broke"), 1);
    auto expected = earlier_state();
    expected.phase = UpdatePhase::Failed;
    expected.last_error = "something broke";
    EXPECT_EQ(load_update_state(), expected);
}

// Containment compares whole path components. "Updates2" and "Update" are not inside "Updates",
// while subfolders are. The drive letter compares without case, but the rest is case-sensitive, so
// "users" is outside "Users". A trailing separator on the folder is accepted.
TEST(UpdaterStaging, ContainmentComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    // Written with "/"; run with the platform's separator.
    const Case cases[] = {
        {"//?/C:/Users/a/Orvik Remote/Updates/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", true},
        {"//?/C:/Users/a/Orvik Remote/Updates/Recovery/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", true},
        {"//?/c:/Users/a/Orvik Remote/Updates/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", true},
        {"//?/C:/Users/a/Orvik Remote/Updates2/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", false},
        {"//?/C:/Users/a/Orvik Remote/Update/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", false},
        {"//?/C:/Users/a/Orvik Remote/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", false},
        {"//?/C:/users/a/Orvik Remote/Updates/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", false},
        {"//?/D:/Users/a/Orvik Remote/Updates/p.msi", "//?/C:/Users/a/Orvik Remote/Updates", false},
        // A folder path as built, without the final-path prefix, never holds a final path.
        {"//?/C:/Users/a/Orvik Remote/Updates/p.msi", "C:/Users/a/Orvik Remote/Updates", false},
        {"/home/a/Orvik Remote/Updates/p.msi", "/home/a/Orvik Remote/Updates", true},
        {"/home/a/Orvik Remote/Updates/p.msi", "/home/a/Orvik Remote/Updates/", true},
        {"home/a/Orvik Remote/Updates/p.msi", "/home/a/Orvik Remote/Updates", false},
        {"/home/a/Orvik Remote/Updates/p.msi", "home/a/Orvik Remote/Updates", false},
        {"/home/a/Orvik Remote/Updates/p.msi", "", false},
    };
    for (const auto& c : cases) {
        std::string path = c.path, folder = c.folder;
        // On platforms whose separator is '/', this replacement changes nothing.
        std::ranges::replace(path, '/', platform::PATH_SEPARATOR);
        std::ranges::replace(folder, '/', platform::PATH_SEPARATOR);
        EXPECT_EQ(path_is_inside(path, folder), c.inside) << path << " in " << folder;
    }
}

TEST(UpdaterInstaller, ArgumentsAndExitTexts) {
    // The argument list is "/i", the path exactly as given, two fixed options and EXPECTEDVERSION
    // set to the version. The last one is present even when the version is empty, as the next line
    // checks.
    EXPECT_EQ(msiexec_arguments("\\\\?\\C:\\Users\\a\\AppData\\Local\\Orvik Remote\\Updates\\p.msi", "1.2.3"),
              (std::vector<std::string>{"/i", "\\\\?\\C:\\Users\\a\\AppData\\Local\\Orvik Remote\\Updates\\p.msi", "/qb",
                                        "REBOOT=ReallySuppress", "EXPECTEDVERSION=1.2.3"}));
    EXPECT_EQ(msiexec_arguments("p", ""), (std::vector<std::string>{"/i", "p", "/qb", "REBOOT=ReallySuppress",
                                                                     "EXPECTEDVERSION="}));
    struct Case {
        std::uint32_t code;
        const char* text;
    };
    // The code is shown as a signed 32-bit value inside "Some(...)". Traced, 2147483648u becomes
    // -2147483648 and 0xFFFFFFFF becomes -1.
    const Case cases[] = {{1603, "Some(1603)"},
                          {3010, "Some(3010)"},
                          {1, "Some(1)"},
                          {2147483647u, "Some(2147483647)"},
                          {2147483648u, "Some(-2147483648)"},
                          {0xFFFFFFFFu, "Some(-1)"}};
    for (const auto& c : cases) EXPECT_EQ(installer_exit_text(static_cast<int>(c.code)), c.text);
}

// Exit code 0 succeeds whatever the signature status. Any other code, 3010 included, fails. On
// success, phase, current_version, candidate_version and last_error change and the rest is kept.
// On failure, only phase and last_error change.
TEST(UpdaterApply, InstallerOutcomesAreRecorded) {
    struct Case {
        const char* what;
        AuthenticodeStatus status;
        std::uint32_t installer_exit;
        std::optional<std::string> error;  // of apply_staged_msi
    };
    const Case cases[] = {
        {"unsigned, installed", AuthenticodeStatus::Unsigned, 0, std::nullopt},
        {"valid, installed", AuthenticodeStatus::Valid, 0, std::nullopt},
        {"installer failure", AuthenticodeStatus::Unsigned, 1603, "msiexec failed: Some(1603)"},
        {"reboot required counts as failure", AuthenticodeStatus::Valid, 3010, "msiexec failed: Some(3010)"},
        {"high exit code", AuthenticodeStatus::Unsigned, 0xC0000005u, "msiexec failed: Some(-1073741819)"},
    };
    for (const auto& c : cases) {
        Staging staging;
        ASSERT_TRUE(save_update_state(earlier_state()).has_value());
        const std::string package = staging.stage("p.msi");
        // canonical is the resolved final path of the staged file. Both doubles must receive it
        // rather than the path as passed.
        const std::string canonical = *platform::final_path(package);
        FakeParties parties;
        parties.status = c.status;
        parties.installer_result = static_cast<int>(c.installer_exit);

        auto result = apply_staged_msi(package, "2.0.1", parties.environment());
        EXPECT_EQ(result.has_value(), !c.error) << c.what;
        if (c.error && !result) {
            EXPECT_EQ(result.error(), *c.error) << c.what;
        }
        // The signature is checked exactly once, on the resolved path, including rows whose
        // install then fails.
        EXPECT_EQ(parties.verified, std::vector<std::string>{canonical}) << c.what;
        ASSERT_EQ(parties.installer_runs.size(), 1u) << c.what;
        EXPECT_EQ(parties.installer_runs[0], msiexec_arguments(canonical, "2.0.1")) << c.what;
        // The package stays where it was staged.
        EXPECT_EQ(test::read_text(package), "package bytes") << c.what;

        auto expected = earlier_state();
        if (!c.error) {
            expected.phase = UpdatePhase::AwaitingFirstStart;
            expected.current_version = "2.0.1";
            expected.candidate_version = "2.0.1";
            expected.last_error.reset();
        } else {
            expected.phase = UpdatePhase::Failed;
            // The record stores "msiexec exit " plus the code text, a different wording from the
            // error apply_staged_msi returns.
            expected.last_error = "msiexec exit " + installer_exit_text(static_cast<int>(c.installer_exit));
        }
        EXPECT_EQ(load_update_state(), expected) << c.what;

        // Through the whole program a failure is recorded once more, with the final message.
        if (c.error) {
            // The record is reset first, so the main run's result is compared against the same
            // base.
            ASSERT_TRUE(save_update_state(earlier_state()).has_value());
            EXPECT_EQ(updater_main(argv({"--apply-msi", package.c_str(), "--expected-version", "2.0.1"}),
                                   parties.environment()),
                      1);
            // updater_main records the returned message over the one apply stored, so only
            // last_error differs from the previous expectation.
            expected.last_error = *c.error;
            EXPECT_EQ(load_update_state(), expected) << c.what;
        }
    }
}

// Each refusal must come before any installer run and leave the state file's bytes unchanged. Only
// updater_main then records Failed with that refusal text.
TEST(UpdaterApply, RefusalsComeBeforeTheInstallerAndLeaveTheStateToTheCaller) {
    struct Case {
        const char* what;
        // Each row's function builds its own situation under the given Staging and returns the
        // path to pass.
        std::function<std::string(const Staging&)> package;  // makes the package, returns the path to pass
        AuthenticodeStatus status;
        std::string error;
    };
    const Case cases[] = {
        {"missing", [](const Staging& s) { return s.updates() + SEP + "absent.msi"; }, AuthenticodeStatus::Unsigned,
         "msi not found"},
        {"a folder",
         [](const Staging& s) {
             std::filesystem::create_directories(test::fs_path(s.updates() + SEP + "folder.msi"));
             return s.updates() + SEP + "folder.msi";
         },
         AuthenticodeStatus::Unsigned, "msi not found"},
        {"next to the staging folder",
         [](const Staging& s) {
             const std::string path = s.product() + SEP + "Updates2" + SEP + "p.msi";
             std::filesystem::create_directories(test::fs_path(s.product() + SEP + "Updates2"));
             test::write_text(path, "x");
             return path;
         },
         AuthenticodeStatus::Unsigned, "msi outside update staging"},
        {"in the product folder",
         [](const Staging& s) {
             const std::string path = s.product() + SEP + "p.msi";
             test::write_text(path, "x");
             return path;
         },
         AuthenticodeStatus::Unsigned, "msi outside update staging"},
        {"an invalid signature", [](const Staging& s) { return s.stage("p.msi"); }, AuthenticodeStatus::Invalid,
         "Authenticode check failed (Invalid); refusing apply"},
    };
    for (const auto& c : cases) {
        Staging staging;
        ASSERT_TRUE(save_update_state(earlier_state()).has_value());
        // The bytes are captured before the package is made, so any write to the state file during
        // the refusal would show.
        const std::string before = test::read_text(staging.state_file());
        const std::string package = c.package(staging);
        FakeParties parties;
        parties.status = c.status;
        auto result = apply_staged_msi(package, "2.0.1", parties.environment());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_TRUE(parties.installer_runs.empty()) << c.what;
        EXPECT_EQ(test::read_text(staging.state_file()), before) << c.what;

        // The full program must turn the same refusal into exit code 1 and a Failed record.
        EXPECT_EQ(updater_main(argv({"--apply-msi", package.c_str(), "--expected-version", "2.0.1"}),
                               parties.environment()),
                  1);
        auto expected = earlier_state();
        expected.phase = UpdatePhase::Failed;
        expected.last_error = c.error;
        EXPECT_EQ(load_update_state(), expected) << c.what;
    }
}

// A package in a subfolder of Updates counts as inside and is installed.
TEST(UpdaterApply, PackagesInSubFoldersOfTheStagingFolderAreAccepted) {
    Staging staging;
    const std::string package = staging.stage("Recovery" + SEP + "p.msi");
    FakeParties parties;
    ASSERT_TRUE(apply_staged_msi(package, "1", parties.environment()).has_value());
    EXPECT_EQ(parties.installer_runs.size(), 1u);
}

// With the Updates folder removed, a package that exists in the product folder is refused as
// outside, not as missing.
TEST(UpdaterApply, AStagingFolderThatDoesNotExistHoldsNothing) {
    Staging staging;
    std::filesystem::remove_all(test::fs_path(staging.updates()));
    const std::string package = staging.product() + SEP + "p.msi";
    test::write_text(package, "x");
    FakeParties parties;
    auto result = apply_staged_msi(package, "1", parties.environment());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "msi outside update staging");
}

// An installer that cannot be started gives its error text back unchanged and leaves the state
// file as it was. A non-zero exit, by contrast, records Failed.
TEST(UpdaterApply, InstallerThatCannotRunIsAnErrorWithoutASave) {
    Staging staging;
    ASSERT_TRUE(save_update_state(earlier_state()).has_value());
    const std::string before = test::read_text(staging.state_file());
    const std::string package = staging.stage("p.msi");
    FakeParties parties;
    parties.installer_result = std::unexpected(std::string("program not found"));
    auto result = apply_staged_msi(package, "1", parties.environment());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "program not found");
    EXPECT_EQ(test::read_text(staging.state_file()), before);
}

// Containment is expected on the resolved target. A link inside Updates pointing out is refused,
// and a dangling link is not found. A link outside pointing into Updates is accepted, and the
// installer gets the target's final path.
TEST(UpdaterApply, LinksAreResolvedBeforeTheContainmentCheck) {
    Staging staging;
    // The outside folder sits under base, next to the product folder, so it is reachable but not
    // inside Updates.
    const std::string outside_dir = staging.base.path() + SEP + "elsewhere";
    std::filesystem::create_directories(test::fs_path(outside_dir));
    test::write_text(outside_dir + SEP + "p.msi", "x");
    const std::string inside_target = staging.stage("real.msi");

    struct Case {
        const char* what;
        std::string link;
        std::string target;
        bool directory;
        std::string error;  // "" for accepted
    };
    const Case cases[] = {
        {"file link out of the staging folder", staging.updates() + SEP + "out.msi", outside_dir + SEP + "p.msi", false,
         "msi outside update staging"},
        {"folder link out of the staging folder", staging.updates() + SEP + "sub", outside_dir, true,
         "msi outside update staging"},
        {"dangling link", staging.updates() + SEP + "dangling.msi", staging.updates() + SEP + "gone.msi", false,
         "msi not found"},
        {"link from outside into the staging folder", outside_dir + SEP + "in.msi", inside_target, false, ""},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        if (c.directory)
            std::filesystem::create_directory_symlink(test::fs_path(c.target), test::fs_path(c.link), ec);
        else
            std::filesystem::create_symlink(test::fs_path(c.target), test::fs_path(c.link), ec);
        // GTEST_SKIP returns from the whole test function, so once one link cannot be made, the
        // later rows do not run either.
        if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
        // For the folder link the package is reached through the link: the link path plus "p.msi".
        const std::string passed = c.directory ? c.link + SEP + "p.msi" : c.link;
        FakeParties parties;
        auto result = apply_staged_msi(passed, "1", parties.environment());
        if (c.error.empty()) {
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
            ASSERT_EQ(parties.installer_runs.size(), 1u) << c.what;
            // Element 1 of the installer arguments is the package path, following "/i".
            EXPECT_EQ(parties.installer_runs[0][1], *platform::final_path(inside_target)) << c.what;
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
            EXPECT_TRUE(parties.installer_runs.empty()) << c.what;
        }
    }
}

TEST(UpdaterApply, TheInstallerGetsTheCheckedPathUnchanged) {
    // A file name that is not valid Unicode: bytes that are not UTF-8 on Linux, a lone surrogate
    // on Windows. The installer must be handed the very file that was checked, not a look-alike
    // with a replacement character in its name.
    Staging staging;
#ifdef _WIN32
    const std::wstring name = L"p\xD800.msi";
    const std::filesystem::path file = test::fs_path(staging.updates()) / name;
    // narrow gives the narrow form of the name that apply_staged_msi is handed; the file itself is
    // made from the wide name.
    const std::string passed = staging.updates() + SEP + platform::win32::narrow(name);
#else
    const std::string passed = staging.updates() + SEP + "p\xFF.msi";
    const std::filesystem::path file = passed;
#endif
    {
        std::error_code ec;
        // Any file left by an earlier run is removed first; its error is kept in ec so a missing
        // file does not throw.
        std::filesystem::remove(file, ec);
        FILE* f = nullptr;
#ifdef _WIN32
        // The C runtime open call is given the path's native c_str, so the name reaches the file
        // system as built.
        f = _wfopen(file.c_str(), L"wb");
#else
        f = std::fopen(file.c_str(), "wb");
#endif
        // If the file system refuses such a name, the test is skipped rather than failed.
        if (f == nullptr) GTEST_SKIP() << "such a file name cannot be made here";
        std::fclose(f);
    }
    FakeParties parties;
    ASSERT_TRUE(apply_staged_msi(passed, "1", parties.environment()).has_value());
    ASSERT_EQ(parties.installer_runs.size(), 1u);
    const std::string canonical = *platform::final_path(passed);
    EXPECT_EQ(parties.installer_runs[0][1], canonical);
    EXPECT_EQ(parties.verified, std::vector<std::string>{canonical});
    // The path given to the installer must still lead to the file on disk.
    EXPECT_TRUE(platform::metadata_exists(parties.installer_runs[0][1]));
}
