// The Windows build under the real service control manager: registered with sc, started with
// net start, stopped with net stop. Linux has no control manager, so there it is skipped.
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/control_manager.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;
using test::run_system_tool;
using test::ToolRun;

#ifdef _WIN32

TEST(WindowsService, StartsAndStopsUnderTheControlManager) {
    const std::string exe = test::program_path("OrvikRemoteService");
    (void)run_system_tool("sc", {"delete", "OrvikRemote"});
    for (const auto& path : test::service_log_candidates()) (void)platform::remove_file(path);

    // On a prefix that is still settling, the control manager may not see a new service at
    // once: create until it is listed.
    ToolRun created;
    ASSERT_TRUE(test::wait_until(
        [&] {
            if (test::service_state() == "STOPPED") return true;
            created = run_system_tool("sc", {"create", "OrvikRemote", "binPath=", exe});
            return false;
        },
        30s, 500ms))
        << created.out;

    // A new Wine prefix is slow to settle: its service database stays locked for a while, and
    // the first starts of a program can outrun the control manager's start timeout. Retry.
    ToolRun started;
    EXPECT_TRUE(test::wait_until(
        [&] {
            started = run_system_tool("net", {"start", "OrvikRemote"});
            return started.code == 0 || test::service_state() == "RUNNING";
        },
        90s, 1000ms));
    EXPECT_EQ(started.code, 0) << started.out;
    EXPECT_TRUE(test::wait_until([] { return test::service_state() == "RUNNING"; }, 20s, 100ms)) << test::service_state();

    const auto before = std::chrono::steady_clock::now();
    auto stopped = run_system_tool("net", {"stop", "OrvikRemote"});
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_TRUE(test::wait_until([] { return test::service_state() == "STOPPED"; }, 20s, 100ms)) << test::service_state();
    const auto took = std::chrono::steady_clock::now() - before;
    std::printf("net stop to STOPPED: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    std::string log;
    for (const auto& path : test::service_log_candidates())
        if (log.empty()) log = test::read_text(path);
    const auto running = log.find(" INFO Orvik Remote Service running\n");
    const auto stopped_line = log.find(" INFO Orvik Remote Service stopped\n");
    EXPECT_NE(running, std::string::npos) << log;
    EXPECT_NE(stopped_line, std::string::npos) << log;
    EXPECT_LT(running, stopped_line) << log;

    auto deleted = run_system_tool("sc", {"delete", "OrvikRemote"});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
}

#else

TEST(WindowsService, StartsAndStopsUnderTheControlManager) {
    GTEST_SKIP() << "no service control manager on Linux: console mode and SIGTERM stand in for it";
}

#endif
