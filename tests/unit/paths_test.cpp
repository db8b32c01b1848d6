/*
 * Checks how the service builds its file and program paths and how it quotes Windows command
 * lines. Expected paths are built with `SEP`, so the same cases hold whichever separator the
 * platform uses. The service path functions are called with `ProgramData` or `ProgramFiles` set,
 * emptied or unset by a `test::ScopedEnv` in its own block, and the results show each call reads
 * the variable anew. The command-line tests go from the icacls argument list down to quoting one
 * argument at a time.
 */
#include <gtest/gtest.h>

#include "common/path.hpp"
#include "platform/command_line.hpp"
#include "platform/paths.hpp"
#include "service/paths.hpp"
#include "support/test_support.hpp"

using namespace orvik;

namespace {
// Built from the platform's separator so that every expected path below matches on both builds.
const std::string SEP(1, platform::PATH_SEPARATOR);
}

// Three rules in four rows: an empty left gives the right alone, a left already ending in the
// platform separator gets none added, and a trailing '/' also counts as an ending separator on
// every build.
TEST(JoinPath, OneSeparatorUnlessLeftIsEmptyOrEndsWithOne) {
    struct Case {
        std::string left, right, expected;
    };
    const Case cases[] = {
        {"", "Orvik Remote", "Orvik Remote"},
        {"base", "x", "base" + SEP + "x"},
        {"base" + SEP, "x", "base" + SEP + "x"},
        {"base/", "x", "base/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.left, c.right), c.expected) << c.left;
}

// Each braced block ends its `ScopedEnv` before the next starts, so every call sees only the one
// variable that its own block changes.
TEST(ServicePaths, FollowTheEnvironmentAtEveryCall) {
    {
        test::ScopedEnv unset("ProgramData", std::nullopt);
        // With the variable unset, the platform's default folder is used in its place.
        EXPECT_EQ(service::data_dir(), std::string(platform::DEFAULT_PROGRAM_DATA) + SEP + "Orvik Remote");
    }
    {
        // Set but empty: a folder relative to the current one.
        test::ScopedEnv empty("ProgramData", "");
        // An empty value adds no leading separator, since `join_path` with an empty left returns
        // the right alone, as the first `JoinPath` case shows.
        EXPECT_EQ(service::data_dir(), "Orvik Remote");
        EXPECT_EQ(service::trust_store_path(), "Orvik Remote" + SEP + "unattended_trust.json");
        EXPECT_EQ(service::pending_host_session_path(), "Orvik Remote" + SEP + "pending_host_session.json");
    }
    {
        test::ScopedEnv relative("ProgramData", "rel");
        EXPECT_EQ(service::log_file_path(), "rel" + SEP + "Orvik Remote" + SEP + "service.log");
    }
    {
        test::ScopedEnv apps("ProgramFiles", "D:" + SEP + "Apps");
        EXPECT_EQ(service::session_host_exe_path(),
                  "D:" + SEP + "Apps" + SEP + "Orvik Remote" + SEP + "OrvikSessionHost.exe");
    }
    {
        test::ScopedEnv unset("ProgramFiles", std::nullopt);
        EXPECT_EQ(service::session_host_exe_path(), std::string(platform::DEFAULT_PROGRAM_FILES) + SEP +
                                                        "Orvik Remote" + SEP + "OrvikSessionHost.exe");
    }
}

// Eight arguments: the folder, `/inheritance:r`, and three `/grant:r` flag and value pairs (1 + 1
// + 3 × 2). Only the folder and the Authenticated Users grant hold a space, so only those two,
// with the program path, are quoted.
TEST(Icacls, CommandLineQuotesArgumentsWithSpaces) {
    const auto args = service::icacls_arguments("C:\\ProgramData\\Orvik Remote");
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(platform::windows_command_line("C:\\Windows\\system32\\icacls.exe", args),
              "\"C:\\Windows\\system32\\icacls.exe\" \"C:\\ProgramData\\Orvik Remote\" /inheritance:r "
              "/grant:r SYSTEM:(OI)(CI)F /grant:r Administrators:(OI)(CI)F /grant:r \"Authenticated Users:(OI)(CI)R\"");
}

// An empty argument becomes a pair of quotes so it is not lost. Backslashes are doubled only
// before a quote or before the closing quote: `q\"x` becomes `q\\\"x`, two for the backslash and
// one escaping the quote.
TEST(WindowsCommandLine, QuotesLikeTheCRuntimeParses) {
    struct Case {
        std::string arg, expected;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\slash"},
        {"dir with space\\", "\"dir with space\\\\\""},
        {"q\\\"x", "q\\\\\\\"x"},
    };
    for (const auto& c : cases) {
        // Starts empty so `out` holds exactly the one quoted argument.
        std::string out;
        platform::append_windows_arg(out, c.arg);
        EXPECT_EQ(out, c.expected) << c.arg;
    }
}
