// The service program run as a real process: its command-line modes, its data folder and log,
// (on Linux) the console mode's stop by SIGTERM, the stand-in for a service STOP, and (on
// Windows) the version resource the built program carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/console_service.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include "support/version_resource.hpp"
#endif

using namespace orvik;
using namespace std::chrono_literals;

namespace {

std::string data_folder(const test::TempDir& base) {
    return test::path_text(test::fs_path(base.path()) / "Orvik Remote");
}
std::string log_of(const test::TempDir& base) { return test::read_text(data_folder(base) + "/service.log"); }

}  // namespace

TEST(ServiceProgram, UsageAndDispatcherModes) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string stderr_prefix;
    };
    const std::string usage = "Use: OrvikRemote.exe --install-service (elevated)\n";
    const Case cases[] = {
        {{"install"}, 2, usage},
        {{"run-console", "install"}, 2, usage},
        {{"install", "run-console"}, 2, usage},
        // Not the exact words: the dispatcher is tried, which fails outside the control manager.
        {{"INSTALL"}, 1, "Error: "},
        {{"--install-service"}, 1, "Error: "},
        {{}, 1, "Error: "},
    };
    for (const auto& c : cases) {
        test::TempDir base;
        test::ChildProcess p(test::program_path("OrvikRemoteService"), c.args, {{"ProgramData", base.path()}});
        ASSERT_TRUE(p.started()) << p.start_error();
        const auto began = std::chrono::steady_clock::now();
        auto code = p.wait_for(30s);
        const auto ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        std::printf("%s: ended after %lld ms\n", c.args.empty() ? "(no arguments)" : c.args[0].c_str(),
                    static_cast<long long>(ended_after.count()));
        ASSERT_TRUE(code.has_value()) << "still running after " << ended_after.count() << " ms";
        EXPECT_EQ(*code, c.exit_code) << (c.args.empty() ? "" : c.args[0]);
        const auto err = p.stderr_text();
        EXPECT_TRUE(err.starts_with(c.stderr_prefix)) << err;
        if (c.exit_code == 2) {
            EXPECT_EQ(err, usage);
        } else {
            // The diagnostic names the Windows error of a start outside the control manager.
            EXPECT_NE(err.find("1063"), std::string::npos) << err;
            EXPECT_TRUE(err.ends_with("\n"));
        }
        // Every mode makes the data folder and opens the log before looking at the command line.
        EXPECT_TRUE(std::filesystem::is_directory(test::fs_path(data_folder(base))));
        EXPECT_TRUE(std::filesystem::exists(test::fs_path(data_folder(base) + "/service.log")));
        EXPECT_EQ(log_of(base), "");
    }
}

#ifndef _WIN32

TEST(ServiceProgram, ConsoleModeStopsCleanlyOnSigterm) {
    test::TempDir base;
    test::ChildProcess p(test::program_path("OrvikRemoteService"), {"run-console"},
                         {{"ProgramData", base.path()}, {"RUST_LOG", std::nullopt}});
    ASSERT_TRUE(p.started()) << p.start_error();
    ASSERT_TRUE(test::wait_for_stop_handler(p, 10s));
    // Still running: nothing but a stop ends console mode.
    EXPECT_FALSE(p.wait_for(300ms).has_value());
    const auto before = std::chrono::steady_clock::now();
    p.terminate();
    auto code = p.wait_for(10s);
    const auto took = std::chrono::steady_clock::now() - before;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    std::printf("SIGTERM to exit: %lld ms\n", static_cast<long long>(took_ms.count()));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    // The fixed polls the stop may wait out, and the allowance for its own work.
    EXPECT_LT(took_ms, test::SERVICE_STOP_POLLS + test::SERVICE_STOP_WORK_ALLOWANCE)
        << took_ms.count() << " ms, of which up to " << test::SERVICE_STOP_POLLS.count() << " ms are fixed polls";
    const auto log = log_of(base);
    EXPECT_TRUE(log.ends_with(" INFO Orvik Remote Service stopped\n")) << log;
    EXPECT_EQ(std::filesystem::status(data_folder(base)).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
}

TEST(ServiceProgram, EmptyFilterWritesNothing) {
    test::TempDir base;
    test::ChildProcess p(test::program_path("OrvikRemoteService"), {"run-console"},
                         {{"ProgramData", base.path()}, {"RUST_LOG", ""}});
    ASSERT_TRUE(test::wait_for_stop_handler(p, 10s));
    p.terminate();
    ASSERT_EQ(p.wait_for(10s), 0);
    EXPECT_EQ(log_of(base), "");
}

TEST(ServiceProgram, UnusableDataFolderLogsToStandardError) {
    test::TempDir base;
    // A file where the base folder should be: the data folder cannot be made.
    test::write_text(base.file("blocked"), "x");
    test::ChildProcess p(test::program_path("OrvikRemoteService"), {"run-console"},
                         {{"ProgramData", base.file("blocked")}, {"RUST_LOG", std::nullopt}});
    ASSERT_TRUE(test::wait_for_stop_handler(p, 10s));
    EXPECT_FALSE(p.wait_for(300ms).has_value());
    p.terminate();
    ASSERT_EQ(p.wait_for(10s), 0);
    EXPECT_NE(p.stderr_text().find(" INFO Orvik Remote Service stopped\n"), std::string::npos) << p.stderr_text();
}

TEST(ServiceProgram, HardensTheDataFolderWithIcacls) {
    // A stand-in icacls early on PATH records the arguments it gets, in a file beside itself. It
    // lies beside the built programs, where programs surely may run: a temporary folder may be on a
    // file system mounted noexec, as /tmp is on many hardened machines. No path is written into the
    // script: the checkout's would break its quoting where it holds a '.
    test::TempDir base;
    test::TempDir tools(test::bin_dir() + "/../test-tools");
    const auto record = tools.file("icacls.args");
    test::write_text(tools.file("icacls"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"${0%/*}/icacls.args\"\n"
                                           "echo noise; echo noise >&2; exit 3\n");
    std::filesystem::permissions(tools.file("icacls"), std::filesystem::perms(0755));
    test::ChildProcess p(test::program_path("OrvikRemoteService"), {"install"},
                         {{"ProgramData", base.path()}, {"PATH", tools.path() + ":" + std::getenv("PATH")}});
    ASSERT_EQ(p.wait_for(30s), 2);
    EXPECT_EQ(test::read_text(record), data_folder(base) +
                                           "\n/inheritance:r\n/grant:r\nSYSTEM:(OI)(CI)F\n/grant:r\n"
                                           "Administrators:(OI)(CI)F\n/grant:r\nAuthenticated Users:(OI)(CI)R\n");
    // Its output is swallowed, its failure ignored.
    EXPECT_EQ(p.stdout_text(), "");
    EXPECT_EQ(p.stderr_text(), "Use: OrvikRemote.exe --install-service (elevated)\n");
}

#else  // _WIN32

TEST(ServiceProgramWine, CarriesItsVersionResource) {
    test::expect_version_resource("OrvikRemoteService", "Orvik Remote Service");
}

#endif  // _WIN32
