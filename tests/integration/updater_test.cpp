// OrvikRemoteUpdater run as a real process: its command line and exit codes, the apply of a
// staged package with a fake installer (found by the updater's own program lookup), and, under
// Wine, the apply with the real Windows installer and the program's resources.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "bin/updater/updater.hpp"
#include "common/constants.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#include "platform/win32/wide.hpp"
#include "support/version_resource.hpp"
#endif

using namespace orvik;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The platform's path separator as a one-character string, so paths joined here take the same form
// as those the platform code builds.
const std::string SEP(1, platform::PATH_SEPARATOR);

#ifdef _WIN32
// Suffix of program file names: on Linux it is empty, so "msiexec" + EXE names the bare program.
const std::string EXE = ".exe";
#else
const std::string EXE;
#endif

// The peer programs and test packages sit in a "peers" folder beside the folder that holds the
// test binaries.
std::string peers_dir() { return test::bin_dir() + "/../peers"; }
// Test packages live under peers/updater; for example package_path("unsigned.msi") gives bin_dir +
// "/../peers/updater/unsigned.msi".
std::string package_path(const std::string& name) { return peers_dir() + "/updater/" + name; }

struct RunResult {
    // Stays -1, with empty output, when run returns the default value because the child did not
    // end in time.
    int exit_code = -1;
    std::string out, err;
};

// Starts the program with the given environment changes and an optional current folder, then waits
// up to 180 seconds. A failed start or a timeout is recorded as a test failure. A run that never
// ends returns the default RunResult, so the caller's exit-code checks fail instead of reading
// partial output.
RunResult run(const std::string& program, const std::vector<std::string>& args, const test::EnvChanges& env,
        const std::string& cwd = {}) {
    test::ChildProcess p(program, args, env, cwd);
    EXPECT_TRUE(p.started()) << program << ": " << p.start_error();
    auto code = p.wait_for(180s);
    EXPECT_TRUE(code.has_value()) << program << " did not end";
    if (!code) return {};
    return {*code, p.stdout_text(), p.stderr_text()};
}

// A user's local application data with the staging folder, and the state file in it. The local
// application data is the base folder itself, or the folder `local` names under it.
struct UserFolder {
    // A temporary folder, so every UserFolder starts empty and each case's state file is its own.
    test::TempDir base;
    // A path relative to the base. When it is empty, LOCALAPPDATA is the base itself.
    std::string local;
    std::string local_app_data() const { return local.empty() ? base.path() : base.path() + SEP + local; }
    std::string product() const { return local_app_data() + SEP + "Orvik Remote"; }
    std::string updates() const { return product() + SEP + "Updates"; }
    // The state file the updater is expected to write; the tests read it back through state().
    std::string state_file() const { return product() + SEP + "update_state.json"; }
    // Copies a test package into the Updates folder under the name `as`, creating the folders
    // first, and returns the full path of the copy. It overwrites, so staging again under the same
    // name replaces the earlier copy.
    std::string stage(const std::string& package, const std::string& as) const {
        fs::create_directories(test::fs_path(updates()));
        const std::string target = updates() + SEP + as;
        fs::copy_file(test::fs_path(package_path(package)), test::fs_path(target),
                      fs::copy_options::overwrite_existing);
        return target;
    }
    // Parses with exceptions off. Bad JSON comes back as a discarded value that is already flagged
    // as a failure, so later field checks fail too instead of throwing.
    nlohmann::json state() const {
        const std::string text = test::read_text(state_file());
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }
};

// A prior state with every field set, so a test can see which fields an apply rewrites and which
// it keeps. The success case below expects staged_msi, last_accepted_version and updated_unix 1234
// unchanged.
const std::string EARLIER_STATE = R"({"phase":"downloaded","current_version":"1.0.0","candidate_version":"1.1.0",)"
                                  R"("staged_msi":"staged.msi","last_error":"an earlier error",)"
                                  R"("last_accepted_version":"0.9.0","updated_unix":1234})";

// The updater and the fake installer side by side in a folder of their own: the updater's
// lookup searches its own folder first.
struct UpdaterWithFakeInstaller {
    test::TempDir dir;
    // The folder is new, so copy_file needs no overwrite option. The updater copy is what the
    // tests run, so its own-folder lookup finds this fake msiexec.
    UpdaterWithFakeInstaller() {
        fs::copy_file(test::fs_path(test::program_path("OrvikRemoteUpdater")), test::fs_path(updater()));
        fs::copy_file(test::fs_path(peers_dir() + "/msiexec" + EXE), test::fs_path(dir.file("msiexec" + EXE)));
    }
    std::string updater() const { return dir.file("OrvikRemoteUpdater" + EXE); }
    // The fake installer writes its record here only when ORVIK_FAKE_MSIEXEC_LOG names the file.
    // The file therefore exists only if an installer ran, and the tampered-package test relies on
    // that.
    std::string log() const { return dir.file("msiexec-run.json"); }
};

#ifndef _WIN32
// Windows reads a package's signature itself; elsewhere the updater asks osslsigncode.
bool osslsigncode_present() { return platform::find_program("osslsigncode").has_value(); }
#endif

}  // namespace

// Runs the built updater, which has no fake installer beside it, once per case. Each run gets a
// fresh user folder that serves as both LOCALAPPDATA and current folder. Each case checks the exit
// code, the exact standard error, the empty standard output, and the state file left behind.
TEST(UpdaterProgram, CommandLinesAndWhatTheyLeave) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
        std::optional<std::string> phase;  // nullopt: no state file
        std::optional<std::string> last_error;
    };
    // Help output goes to standard error with exit code 0.
    const std::string usage(updater::UPDATER_USAGE);
    // The cases show an option's value is the next word whatever it is. "--apply-msi
    // --expected-version 1.2" makes "--expected-version" the package, so "1.2" is unknown. A
    // trailing "--apply-msi" with no value counts as missing. A help flag exits 0 without writing
    // state. "--mark-awaiting-first-start" succeeds without examining the words after it, but
    // words before it are still checked, as "--bogus" shows.
    const Case cases[] = {
        {{}, 1, "updater error: missing --apply-msi\n", "failed", "missing --apply-msi"},
        {{"--apply-msi", "p.msi", "-h"}, 0, usage, std::nullopt, std::nullopt},
        {{"--expected-version", "--help"}, 0, usage, std::nullopt, std::nullopt},
        {{"--apply-msi", "--expected-version", "1.2"}, 1, "updater error: unknown arg: 1.2\n", "failed",
         "unknown arg: 1.2"},
        {{"--apply-msi", "--expected-version"}, 1, "updater error: missing --expected-version\n", "failed",
         "missing --expected-version"},
        {{"--apply-msi", "a.msi", "--expected-version", "1.2", "--apply-msi"}, 1,
         "updater error: missing --apply-msi\n", "failed", "missing --apply-msi"},
        {{"--expected-version", "1.2", "--bogus", "--mark-awaiting-first-start"}, 1,
         "updater error: unknown arg: --bogus\n", "failed", "unknown arg: --bogus"},
        {{"--mark-awaiting-first-start", "--bogus"}, 0, "", "awaiting_first_start", std::nullopt},
        {{"--apply-msi", "x.msi", "--mark-awaiting-first-start"}, 0, "", "awaiting_first_start", std::nullopt},
        {{"--apply-msi", "no such.msi", "--expected-version", "1.2"}, 1, "updater error: msi not found\n", "failed",
         "msi not found"},
    };
    for (const auto& c : cases) {
        UserFolder user;
        std::string shown;
        // Arguments are bracketed so empty ones and ones with spaces, such as [no such.msi], show
        // clearly in failure messages.
        for (const auto& a : c.args) shown += "[" + a + "] ";
        // The current folder is the base, so a relative package name like "no such.msi" is looked
        // up there.
        const RunResult r = run(test::program_path("OrvikRemoteUpdater"), c.args, {{"LOCALAPPDATA", user.base.path()}},
                          user.base.path());
        EXPECT_EQ(r.exit_code, c.exit_code) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // Help cases must leave no state file at all.
        if (!c.phase) {
            EXPECT_FALSE(fs::exists(test::fs_path(user.state_file()))) << shown;
            continue;
        }
        const auto state = user.state();
        EXPECT_EQ(state["phase"], *c.phase) << shown;
        // A state created from nothing takes current_version from the build's SERVICE_VERSION.
        EXPECT_EQ(state["current_version"], std::string(SERVICE_VERSION)) << shown;
        // A case without last_error expects JSON null in that field.
        EXPECT_EQ(state["last_error"], c.last_error ? nlohmann::json(*c.last_error) : nlohmann::json()) << shown;
    }
}

TEST(UpdaterProgram, AppliesAStagedPackageWithTheInstaller) {
    struct Case {
        std::uint32_t installer_exit;
        int seen_exit;  // the code as the updater sees it
    };
    // On Windows the 32-bit code comes back as an int, so 2147483648 is seen as INT_MIN. It is
    // written as -2147483647 - 1 because 2147483648 does not fit an int literal. On Linux only the
    // low byte survives: 1603 becomes 67 and 3010 becomes 194.
    std::vector<Case> cases = {{0, 0},
#ifdef _WIN32
                               {1603, 1603},
                               {3010, 3010},
                               {2147483648u, -2147483647 - 1},
#else
                               // A Linux exit status carries only the low eight bits.
                               {1603, 1603 & 0xFF},
                               {3010, 3010 & 0xFF},
                               {1, 1},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("installer exit " + std::to_string(c.installer_exit));
        // A new tools folder per case, so each installer log belongs to this run alone.
        UpdaterWithFakeInstaller tools;
        UserFolder user;
        // The staged name contains a space, so the path must reach the installer as a single
        // argument.
        const std::string staged = user.stage("unsigned.msi", "p 2.0.1.msi");
        test::write_text(user.state_file(), EARLIER_STATE);
        // The resolved final path. The installer's recorded third argument must equal this, not
        // the path as given on the command line.
        const std::string canonical = *platform::final_path(staged);
        // A current folder separate from the staging folder, to show the installer inherits the
        // updater's current folder.
        test::TempDir cwd;

        const RunResult r = run(tools.updater(), {"--apply-msi", staged, "--expected-version", "2.0.1"},
                          {{"LOCALAPPDATA", user.base.path()},
                           {"ORVIK_FAKE_MSIEXEC_LOG", tools.log()},
                           {"ORVIK_FAKE_MSIEXEC_EXIT", std::to_string(c.installer_exit)}},
                          cwd.path());
        // The expected text comes from the updater's own formatting of the code as it sees it.
        const std::string code_text = updater::installer_exit_text(c.seen_exit);
        // Any nonzero installer code, 3010 included, makes the updater exit with 1.
        EXPECT_EQ(r.exit_code, c.installer_exit == 0 ? 0 : 1);
        EXPECT_EQ(r.err, c.installer_exit == 0 ? "" : "updater error: msiexec failed: " + code_text + "\n");
        EXPECT_EQ(r.out, "");

        // The installer got its five arguments, the resolved package path among them, and the
        // updater's current folder.
        const auto installer = nlohmann::json::parse(test::read_text(tools.log()), nullptr, false);
        ASSERT_FALSE(installer.is_discarded()) << test::read_text(tools.log());
        // The fake records the program name first. The expected version is passed to the installer
        // as EXPECTEDVERSION, taken from --expected-version.
        EXPECT_EQ(installer["args"], nlohmann::json({"msiexec", "/i", canonical, "/qb", "REBOOT=ReallySuppress",
                                                     "EXPECTEDVERSION=2.0.1"}));
#ifdef _WIN32
        // In the raw Windows command line, only the program name and the package path are quoted.
        EXPECT_EQ(installer["command_line"],
                  "\"msiexec\" /i \"" + canonical + "\" /qb REBOOT=ReallySuppress EXPECTEDVERSION=2.0.1");
#endif
        // fs::equivalent compares the folders the paths name, so a different spelling of the same
        // folder still matches.
        EXPECT_TRUE(fs::equivalent(test::fs_path(installer["cwd"].get<std::string>()), test::fs_path(cwd.path())));

        // The staged package is never removed.
        EXPECT_EQ(test::read_text(staged), test::read_text(package_path("unsigned.msi")));

        const auto state = user.state();
        if (c.installer_exit == 0) {
            // On success the whole state is compared. The phase and both versions are rewritten
            // and last_error is cleared, while the other EARLIER_STATE fields are kept.
            EXPECT_EQ(state, nlohmann::json::parse(R"({"phase":"awaiting_first_start","current_version":"2.0.1",)"
                                                   R"("candidate_version":"2.0.1","staged_msi":"staged.msi",)"
                                                   R"("last_error":null,"last_accepted_version":"0.9.0","updated_unix":1234})"));
        } else {
            // On failure the earlier current_version and updated_unix remain as they were.
            EXPECT_EQ(state["phase"], "failed");
            EXPECT_EQ(state["last_error"], "msiexec failed: " + code_text);
            EXPECT_EQ(state["current_version"], "1.0.0");
            EXPECT_EQ(state["updated_unix"], 1234);
        }
    }
}

// With the current folder at the base, the relative path "Orvik Remote/Updates/p.msi" names the
// staged file, and the installer receives its resolved full path. No exit code is set, so the fake
// installer exits 0.
TEST(UpdaterProgram, ARelativePackagePathIsTakenFromTheCurrentFolder) {
    UpdaterWithFakeInstaller tools;
    UserFolder user;
    const std::string staged = user.stage("unsigned.msi", "p.msi");
    const RunResult r = run(tools.updater(),
                      {"--apply-msi", "Orvik Remote" + SEP + "Updates" + SEP + "p.msi", "--expected-version", "3"},
                      {{"LOCALAPPDATA", user.base.path()}, {"ORVIK_FAKE_MSIEXEC_LOG", tools.log()}}, user.base.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto installer = nlohmann::json::parse(test::read_text(tools.log()), nullptr, false);
    ASSERT_FALSE(installer.is_discarded());
    EXPECT_EQ(installer["args"][2], *platform::final_path(staged));
    EXPECT_EQ(user.state()["phase"], "awaiting_first_start");
}

// A user's profile folder often holds spaces and letters beyond ASCII, and the updater works in
// the local application data under it: it finds its staged package there, hands the installer
// the package's path unchanged and saves its state there, whether the folder is named by
// LOCALAPPDATA or follows from the profile folder.
TEST(UpdaterProgram, WorksInAProfileFolderNamedBeyondAscii) {
    // The first two entries of USER_LOCAL_DATA_FOLDERS, joined, give the local data path below a
    // profile folder.
    const std::string local_under_profile = std::string(platform::USER_LOCAL_DATA_FOLDERS[0]) + SEP +
                                            std::string(platform::USER_LOCAL_DATA_FOLDERS[1]);
    struct Case {
        std::string profile;  // the profile folder's name
        bool local_app_data_set;
    };
    const Case cases[] = {
        {"Jürgen Müller", true},
        {"Jürgen Müller", false},
        {"Юрий 田中", true},  // letters outside the Windows ANSI code page
        {"Юрий 田中", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile + (c.local_app_data_set ? " with LOCALAPPDATA" : " without LOCALAPPDATA"));
        UpdaterWithFakeInstaller tools;
        // The local data sits under the profile folder. Whether LOCALAPPDATA names it or it is
        // derived from the profile variable, the expected state file and staging folder are the
        // same.
        UserFolder user{.local = c.profile + SEP + local_under_profile};
        const std::string staged = user.stage("unsigned.msi", "p 2.0.1.msi");
        const std::string canonical = *platform::final_path(staged);
        test::EnvChanges env = {{"ORVIK_FAKE_MSIEXEC_LOG", tools.log()},
                                {platform::USER_PROFILE_VAR, user.base.path() + SEP + c.profile}};
        // In the cases traced "without LOCALAPPDATA", the variable is given no value, so the
        // updater has only the profile variable to go by.
        env.emplace_back("LOCALAPPDATA", c.local_app_data_set ? std::optional(user.local_app_data()) : std::nullopt);

        // No current folder is given, so the updater inherits the test's.
        const RunResult r = run(tools.updater(), {"--apply-msi", staged, "--expected-version", "2.0.1"}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto installer = nlohmann::json::parse(test::read_text(tools.log()), nullptr, false);
        ASSERT_FALSE(installer.is_discarded()) << test::read_text(tools.log());
        EXPECT_EQ(installer["args"][2], canonical);
        // The resolved path must still contain the profile name letter for letter.
        EXPECT_NE(canonical.find(c.profile), std::string::npos) << canonical;
        EXPECT_EQ(user.state()["phase"], "awaiting_first_start");
        EXPECT_EQ(user.state()["current_version"], "2.0.1");

        // Nothing was made under another name beside the profile folder.
        std::vector<std::string> listed;
        // The base must hold only the profile folder. A name spelled differently on its way
        // through the updater would show up here as a second entry.
        for (const auto& entry : fs::directory_iterator(test::fs_path(user.base.path())))
            listed.push_back(test::path_text(entry.path().filename()));
        EXPECT_EQ(listed, std::vector<std::string>{c.profile});
    }
}

TEST(UpdaterProgram, ATamperedPackageIsRefusedBeforeAnyInstallerRuns) {
#ifndef _WIN32
    // Without osslsigncode, the Linux check sees no signature, so a tampered package could not be
    // told apart.
    if (!osslsigncode_present()) GTEST_SKIP() << "osslsigncode is not installed: the Linux check sees no signature";
#endif
    UpdaterWithFakeInstaller tools;
    UserFolder user;
    const std::string staged = user.stage("tampered.msi", "p.msi");
    const RunResult r = run(tools.updater(), {"--apply-msi", staged, "--expected-version", "2.0.1"},
                      {{"LOCALAPPDATA", user.base.path()}, {"ORVIK_FAKE_MSIEXEC_LOG", tools.log()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "updater error: Authenticode check failed (Invalid); refusing apply\n");
    // No installer log means the fake installer never started.
    EXPECT_FALSE(fs::exists(test::fs_path(tools.log())));
    EXPECT_EQ(user.state()["phase"], "failed");
    EXPECT_EQ(user.state()["last_error"], "Authenticode check failed (Invalid); refusing apply");
    // A refused package is left in place.
    EXPECT_TRUE(fs::exists(test::fs_path(staged)));
}

#ifndef _WIN32

// Runs the updater from the build folder, where no fake installer sits beside it, so only PATH can
// supply msiexec.
TEST(UpdaterProgram, InstallerLookupOnLinux) {
    UserFolder user;
    const std::string staged = user.stage("unsigned.msi", "p.msi");
    test::TempDir empty;
    {
        // Not in the updater's own folder: PATH is searched.
        test::TempDir log_dir;
        // PATH lists an empty folder first and then the peers folder, so the fake installer is
        // found in the second entry.
        const RunResult r = run(test::program_path("OrvikRemoteUpdater"), {"--apply-msi", staged, "--expected-version", "1"},
                          {{"LOCALAPPDATA", user.base.path()},
                           {"PATH", empty.path() + ":" + peers_dir()},
                           {"ORVIK_FAKE_MSIEXEC_LOG", log_dir.file("run.json")}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(fs::exists(test::fs_path(log_dir.file("run.json"))));
    }
    {
        // With only the empty folder on PATH, the lookup fails and the failure is also saved as
        // last_error.
        const RunResult r = run(test::program_path("OrvikRemoteUpdater"), {"--apply-msi", staged, "--expected-version", "1"},
                          {{"LOCALAPPDATA", user.base.path()}, {"PATH", empty.path()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "updater error: program not found\n");
        EXPECT_EQ(user.state()["last_error"], "program not found");
    }
}

#else  // _WIN32

namespace {

// Reads ProgramFiles(x86). When that is unset (a return of 0) or too long for the buffer (n >=
// MAX_PATH), it falls back to ProgramFiles, read into the same MAX_PATH buffer.
std::string program_files_x86() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ProgramFiles(x86)", buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) n = GetEnvironmentVariableW(L"ProgramFiles", buf, MAX_PATH);
    return platform::win32::narrow(std::wstring_view(buf, n));
}

// Wine's own installer, removing the test package whatever state an earlier run left; what it
// said, for a package left in place. It is handed the package's final path ("\\?\Z:\...\x.msi"),
// as the updater hands it the staged one: given a path without a backslash (the test's own
// "Z:/.../bin/../peers/..."), Wine's installer writes the current folder in front of it into a
// buffer of MAX_PATH characters, and a deep enough checkout overflows it and crashes msiexec.
RunResult uninstall(const std::string& msiexec, const std::string& package) {
    const auto path = platform::final_path(package);
    // When the path cannot be resolved, the failure is returned as exit code -1 with the reason,
    // so the caller's message shows it.
    if (!path) return {.exit_code = -1, .err = package + ": " + path.error()};
    // /x removes the package and /qn shows no UI. The caller judges success by the installed file,
    // not by this exit code.
    return run(msiexec, {"/x", *path, "/qn"}, {});
}

}  // namespace

// Installs the unsigned test package with Wine's own msiexec through the updater. The installed
// marker file shows whether anything was put in place.
TEST(UpdaterProgramWine, InstallsWithTheRealInstaller) {
    const auto msiexec = platform::find_program("msiexec");
    ASSERT_TRUE(msiexec.has_value());
    const std::string installed = program_files_x86() + "\\Orvik Update Test\\installed.txt";
    // Removes any earlier install first; the assertion stops the test if the marker file survives.
    const RunResult removed = uninstall(*msiexec, package_path("unsigned.msi"));
    ASSERT_FALSE(fs::exists(test::fs_path(installed)))
        << installed << " is left by an earlier run; msiexec /x exited with " << removed.exit_code << ": "
        << removed.err;

    // One user folder serves both applies, so the second apply starts from the failed state the
    // first left and must clear its last_error.
    UserFolder user;
    {
        // A broken signature stops the apply before the installer could put anything in place.
        const std::string staged = user.stage("tampered.msi", "tampered.msi");
        const RunResult r = run(test::program_path("OrvikRemoteUpdater"), {"--apply-msi", staged, "--expected-version", "1.2.3"},
                          {{"LOCALAPPDATA", user.base.path()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "updater error: Authenticode check failed (Invalid); refusing apply\n");
        EXPECT_FALSE(fs::exists(test::fs_path(installed)));
        EXPECT_EQ(user.state()["last_error"], "Authenticode check failed (Invalid); refusing apply");
    }
    {
        // An unsigned package is installed.
        const std::string staged = user.stage("unsigned.msi", "unsigned.msi");
        const RunResult r = run(test::program_path("OrvikRemoteUpdater"), {"--apply-msi", staged, "--expected-version", "1.2.3"},
                          {{"LOCALAPPDATA", user.base.path()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        // The marker file's content shows the test package's installer actually ran.
        EXPECT_EQ(test::read_text(installed), "installed by the Orvik updater test package\n");
        const auto state = user.state();
        EXPECT_EQ(state["phase"], "awaiting_first_start");
        EXPECT_EQ(state["current_version"], "1.2.3");
        EXPECT_EQ(state["candidate_version"], "1.2.3");
        EXPECT_EQ(state["last_error"], nullptr);
        EXPECT_TRUE(fs::exists(test::fs_path(staged)));
    }
    // Removes the install again, so the next run starts clean.
    const RunResult removed_after = uninstall(*msiexec, package_path("unsigned.msi"));
    EXPECT_FALSE(fs::exists(test::fs_path(installed)))
        << "msiexec /x exited with " << removed_after.exit_code << ": " << removed_after.err;
}

TEST(UpdaterProgramWine, CarriesItsManifestIconAndVersionResource) {
    const std::wstring exe = platform::win32::widen(test::program_path("OrvikRemoteUpdater"));

    // A console program.
    {
        // Reads the program file raw and takes its NT headers, as 64-bit headers, at the offset
        // e_lfanew gives. A console subsystem is expected.
        const std::string bytes = test::read_text(test::program_path("OrvikRemoteUpdater"));
        ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + dos->e_lfanew);
        EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
    }

    // Loaded as a data file and image resource, so its resources can be read without running any
    // of its code.
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    {
        // The manifest is the RT_MANIFEST resource with id 1. Each fragment below must appear in
        // its text.
        HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
        ASSERT_NE(res, nullptr);
        const char* data = static_cast<const char*>(LockResource(LoadResource(image, res)));
        const std::string manifest(data, SizeofResource(image, res));
        for (const char* part : {R"(<assemblyIdentity name="OrvikRemote" version="1.0.0.0" type="win32"/>)",
                                 R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)", ">true/pm</dpiAware>",
                                 ">PerMonitorV2</dpiAwareness>"})
            EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
    }
    {
        int icons = 0;
        // The callback adds one to the int that the last argument points to for each group icon,
        // and TRUE keeps the enumeration going. Exactly one icon is expected.
        EnumResourceNamesW(
            image, RT_GROUP_ICON,
            [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
                ++*reinterpret_cast<int*>(count);
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&icons));
        EXPECT_EQ(icons, 1);
    }
    FreeLibrary(image);

    // The version resource is checked by a shared helper against the given description.
    test::expect_version_resource("OrvikRemoteUpdater", "Orvik Remote Updater");
}

#endif  // _WIN32
