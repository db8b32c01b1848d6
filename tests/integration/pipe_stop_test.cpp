// A stop of the service while a client holds its pipe: the service ends within a second. On
// Linux the console mode's SIGTERM stands for the stop; on Windows, whose console mode has no stop,
// the service runs under the control manager (so this test runs alone).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifndef _WIN32

// SIGTERM to the console-mode service stands in for the stop; the test passes only if the service
// exits with 0 in under a second while a client still holds its pipe, and its log ends with the
// stop line.
TEST(PipeServiceStop, StopWhileAClientHoldsThePipe) {
    test::TempDir base;
    // Both folders point into the temporary base, so the data folder "Orvik Remote" and its
    // service.log are made there, where the check at the end reads them.
    const test::EnvChanges env{{"ProgramData", base.path()}, {"ProgramFiles", base.path()}};
    test::ChildProcess service(test::program_path("OrvikRemoteService"), {"run-console"}, env);
    ASSERT_TRUE(service.started());
    // The hello probe gives the service up to 20 s to answer, so the holder below connects only to
    // a service that is already serving.
    test::ChildProcess hello_probe(test::program_path("orvik-pipe-client"),
                                   {"--timeout", "20000", R"({"type":"hello","version":1,"client_kind":"session_host"})"},
                                   env);
    ASSERT_EQ(hello_probe.wait_for(30s), 0) << hello_probe.stderr_text();

    test::ChildProcess holder(test::program_path("orvik-pipe-client"), {"--timeout", "20000", "--hold"}, env);
    // The client prints "connected" once it holds the pipe; stopping before that line appears
    // would not test a held pipe.
    ASSERT_TRUE(test::wait_until([&] { return holder.stdout_text().starts_with("connected\n"); }, 10s));

    // The clock starts before the signal, so the measured time covers signal, shutdown and exit
    // together.
    const auto before = Clock::now();
    service.terminate();
    auto code = service.wait_for(10s);
    const auto took = Clock::now() - before;
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_LT(took, 1s);
    // The holder must end cleanly too, once the service lets it go.
    EXPECT_EQ(holder.wait_for(10s), 0) << holder.stderr_text();
    const std::string log = test::read_text((std::filesystem::path(base.path()) / "Orvik Remote" / "service.log").string());
    EXPECT_TRUE(log.ends_with(" INFO Orvik Remote Service stopped\n")) << log;
}

#else

namespace {

// The code stays -1 when the tool has not ended within its wait.
struct Reply {
    int code = -1;
    std::string out;
    std::string err;
};

// Builds the full path in the system directory, for example the path of sc.exe, so the search path
// plays no part.
std::string system_tool(const std::string& name) {
    char dir[MAX_PATH];
    GetSystemDirectoryA(dir, MAX_PATH);
    return std::string(dir) + "\\" + name + ".exe";
}

Reply run_tool(const std::string& tool, const std::vector<std::string>& args) {
    test::ChildProcess p(system_tool(tool), args);
    auto code = p.wait_for(60s);
    return {code.value_or(-1), p.stdout_text(), p.stderr_text()};
}

// Returns the first of the four state words found in sc's output, or the raw output otherwise, for
// example when the service does not exist.
std::string service_state() {
    auto r = run_tool("sc", {"query", "OrvikRemote"});
    for (const char* state : {"RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"})
        if (r.out.find(state) != std::string::npos) return state;
    return r.out;
}

}  // namespace

TEST(PipeServiceStop, StopWhileAClientHoldsThePipe) {
    // Console mode on Windows has no stop: the service runs under the control manager here.
    const std::string exe = test::program_path("OrvikRemoteService");
    (void)run_tool("sc", {"delete", "OrvikRemote"});
    // After the delete, create is retried every half second until the query reports STOPPED,
    // meaning a freshly created service that has not been started.
    ASSERT_TRUE(test::wait_until(
        [&] {
            if (service_state() == "STOPPED") return true;
            (void)run_tool("sc", {"create", "OrvikRemote", "binPath=", exe});
            return false;
        },
        30s, 500ms));
    auto started = run_tool("net", {"start", "OrvikRemote"});
    ASSERT_EQ(started.code, 0) << started.out;

    test::ChildProcess probe(test::program_path("orvik-pipe-client"),
                             {"--timeout", "20000", R"({"type":"hello","version":1,"client_kind":"session_host"})"});
    EXPECT_EQ(probe.wait_for(30s), 0) << probe.stderr_text();

    test::ChildProcess holder(test::program_path("orvik-pipe-client"), {"--timeout", "20000", "--hold"});
    ASSERT_TRUE(test::wait_until([&] { return holder.stdout_text().starts_with("connected"); }, 10s));

    // The stop is asked for directly, as net stop would, and the state followed until STOPPED.
    const auto before = Clock::now();
    // Only the rights to stop and query are asked for.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, L"OrvikRemote", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    // Polling every 5 ms keeps the measured time close to the moment the state turns STOPPED.
    EXPECT_TRUE(test::wait_until(
        [&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }, 10s, 5ms));
    const auto took = Clock::now() - before;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    std::printf("stop to STOPPED with a client holding the pipe: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 1s);
    EXPECT_EQ(holder.wait_for(10s), 0) << holder.stderr_text();
    // The service is removed at the end, and that removal must succeed.
    auto deleted = run_tool("sc", {"delete", "OrvikRemote"});
    EXPECT_EQ(deleted.code, 0) << deleted.out;
}

#endif
