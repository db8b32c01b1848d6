// The Windows build under the real service control manager: registered with sc, started with
// net start, stopped with net stop. Linux has no control manager, so there it is skipped.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace orvik;
using namespace std::chrono_literals;

#ifdef _WIN32

namespace {

std::string system_tool(const std::string& name) {
    char dir[MAX_PATH];
    GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir) + "\\" + name + ".exe";
}

struct RunResult {
    int code;
    std::string out;
};

RunResult run(const std::string& tool, const std::vector<std::string>& args) {
    test::ChildProcess p(system_tool(tool), args);
    auto code = p.wait_for(60s);
    return {code.value_or(-1), p.stdout_text() + p.stderr_text()};
}

std::string query_state() {
    auto r = run("sc", {"query", "OrvikRemote"});
    for (const char* state : {"RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"})
        if (r.out.find(state) != std::string::npos) return state;
    return r.out;
}

// The service gets the control manager's environment, not ours: Wine gives its services a
// ProgramData of C:\users\Public, Windows C:\ProgramData.
std::vector<std::string> service_log_candidates() {
    std::vector<std::string> out;
    char base[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("ProgramData", base, MAX_PATH);
    if (n > 0 && n < MAX_PATH) out.push_back(std::string(base, n) + "\\Orvik Remote\\service.log");
    out.push_back("C:\\ProgramData\\Orvik Remote\\service.log");
    out.push_back("C:\\users\\Public\\Orvik Remote\\service.log");
    return out;
}

}  // namespace

TEST(WindowsService, StartsAndStopsUnderTheControlManager) {
    const std::string exe = test::program_path("OrvikRemoteService");
    (void)run("sc", {"delete", "OrvikRemote"});
    for (const auto& path : service_log_candidates()) DeleteFileA(path.c_str());

    // On a prefix that is still settling, the control manager may not see a new service at
    // once: create until it is listed.
    RunResult created{};
    ASSERT_TRUE(test::wait_until(
        [&] {
            if (query_state() == "STOPPED") return true;
            created = run("sc", {"create", "OrvikRemote", "binPath=", exe});
            return false;
        },
        30s, 500ms))
        << created.out;

    // A new Wine prefix is slow to settle: its service database stays locked for a while, and
    // the first starts of a program can outrun the control manager's start timeout. Retry.
    RunResult started{};
    EXPECT_TRUE(test::wait_until(
        [&] {
            started = run("net", {"start", "OrvikRemote"});
            return started.code == 0 || query_state() == "RUNNING";
        },
        90s, 1000ms));
    EXPECT_EQ(started.code, 0) << started.out;
    EXPECT_TRUE(test::wait_until([] { return query_state() == "RUNNING"; }, 20s, 100ms)) << query_state();

    const auto before = std::chrono::steady_clock::now();
    auto stopped = run("net", {"stop", "OrvikRemote"});
    EXPECT_EQ(stopped.code, 0) << stopped.out;
    EXPECT_TRUE(test::wait_until([] { return query_state() == "STOPPED"; }, 20s, 100ms)) << query_state();
    const auto took = std::chrono::steady_clock::now() - before;
    std::printf("net stop to STOPPED: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    std::string log;
    for (const auto& path : service_log_candidates())
        if (log.empty()) log = test::read_text(path);
    const auto running = log.find(" INFO Orvik Remote Service running\n");
    const auto stopped_line = log.find(" INFO Orvik Remote Service stopped\n");
    EXPECT_NE(running, std::string::npos) << log;
    EXPECT_NE(stopped_line, std::string::npos) << log;
    EXPECT_LT(running, stopped_line) << log;

    auto deleted = run("sc", {"delete", "OrvikRemote"});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
}

#else

TEST(WindowsService, StartsAndStopsUnderTheControlManager) {
    GTEST_SKIP() << "no service control manager on Linux: console mode and SIGTERM stand in for it";
}

#endif
