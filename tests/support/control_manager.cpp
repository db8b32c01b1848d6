/*
 * Drives the service program as a registered service through the Windows control manager. It
 * registers with sc, starts with net start, stops with net stop and learns its state, either from
 * sc query output or, when timing a stop, from QueryServiceStatus in this process. install must
 * run first: it clears any earlier registration, registers the program and starts it once. That
 * start finds the data folder from whichever candidate log gains the "running" line, and the
 * folder is stored in folder_. log, wait_log, remove_test_files and the destructor all work from
 * folder_, so before install they find nothing to read or remove.
 */
#include "support/control_manager.hpp"

#include <gtest/gtest.h>

#include "common/constants.hpp"
#include "common/path.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/console_service.hpp"
#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvik::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A std::string copy of SERVICE_NAME, so it can be concatenated into sc and net arguments and
// widened for OpenServiceW.
const std::string NAME(SERVICE_NAME);

#ifdef _WIN32
// The state and exit code the control manager holds for the service, read in this process.
struct Status {
    DWORD state = 0;
    DWORD exit_code = 0;
};

// Opens the manager with connect rights only and the service with query rights only. It gives
// nullopt when either open or the query fails, for instance while the service is not registered,
// and it closes both handles on every path.
std::optional<Status> query_status() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return std::nullopt;
    std::optional<Status> out;
    const std::wstring name(NAME.begin(), NAME.end());
    if (SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) out = Status{status.dwCurrentState, status.dwWin32ExitCode};
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return out;
}
#endif

}  // namespace

// A backslash path separator stands for Windows here; sc and net must also be found.
bool control_manager_available() {
    return platform::PATH_SEPARATOR == '\\' && platform::find_program("sc") && platform::find_program("net");
}

// A tool that is not found, or that runs past 60 s, gives code -1. In the first case out holds the
// reason; in the second it holds whatever output came so far.
ToolRun run_system_tool(const std::string& tool, const std::vector<std::string>& args) {
    const auto program = platform::find_program(tool);
    if (!program) return {-1, tool + " not found"};
    ChildProcess p(*program, args);
    const auto code = p.wait_for(60s);
    return {code.value_or(-1), p.stdout_text() + p.stderr_text()};
}

// Tests each state word in turn against the output. Anything else, such as an error for an
// unregistered service, comes back whole, so a comparison with "STOPPED" is false for it.
std::string service_state() {
    const auto r = run_system_tool("sc", {"query", NAME});
    for (const char* state : {"RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"})
        if (r.out.find(state) != std::string::npos) return state;
    return r.out;
}

// ProgramData is read from this test process's environment. The two fixed paths cover what the
// control manager may give the service even where this process's value differs.
std::vector<std::string> service_log_candidates() {
    std::vector<std::string> out;
    const auto data = platform::read_env("ProgramData");
    if (data.state == platform::EnvVar::State::Set) out.push_back(join_path(data.value, PRODUCT_FOLDER, "service.log"));
    out.push_back("C:\\ProgramData\\Orvik Remote\\service.log");
    out.push_back("C:\\users\\Public\\Orvik Remote\\service.log");
    return out;
}

void ManagedService::install() {
    ASSERT_TRUE(control_manager_available());
    (void)run_system_tool("sc", {"delete", NAME});
    // Old logs are removed so that the "running" line searched for below can only come from this
    // install's start.
    for (const auto& log : service_log_candidates()) (void)platform::remove_file(log);
    // On a prefix that is still settling, the control manager may not list a new service at
    // once: create until it is listed.
    ToolRun created;
    ASSERT_TRUE(wait_until(
        [&] {
            // A service that is created but not yet started reports STOPPED, so this ends the loop
            // once the registration is listed; created keeps the last sc output for the failure
            // message.
            if (service_state() == "STOPPED") return true;
            created = run_system_tool("sc", {"create", NAME, "binPath=", program_path("OrvikRemoteService")});
            return false;
        },
        30s, 500ms))
        << created.out;

    // One plain start shows which data folder the control manager's environment gives it.
    start();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& log : service_log_candidates())
                if (read_text(log).find(" INFO Orvik Remote Service running\n") != std::string::npos) {
                    // The folder holding the first log that shows the running line becomes the
                    // data folder for everything after.
                    folder_ = parent_path(log);
                    return true;
                }
            return false;
        },
        30s, 100ms));
    const Stopped stopped = stop();
    ASSERT_TRUE(stopped.reached) << service_state();
    remove_test_files();
}

ManagedService::~ManagedService() {
    if (!control_manager_available()) return;
    // Stopping an already stopped service would only make net report an error, so it is skipped.
    if (service_state() != "STOPPED") (void)stop();
    remove_test_files();
    (void)run_system_tool("sc", {"delete", NAME});
}

std::string ManagedService::log() const { return folder_.empty() ? "" : read_text(join_path(folder_, "service.log")); }

bool ManagedService::wait_log(const std::string& line, std::size_t n, std::chrono::milliseconds deadline) const {
    return wait_until([&] { return occurrences(log(), line) >= n; }, deadline, 20ms);
}

void ManagedService::start() {
    // A new prefix's service database may stay locked for a while, and the first starts of a
    // program can outrun the control manager's start timeout: retry.
    ToolRun started;
    ASSERT_TRUE(wait_until(
        [&] {
            started = run_system_tool("net", {"start", NAME});
            // net may fail while the service still came up, so a RUNNING state also ends the
            // retries.
            return started.code == 0 || service_state() == "RUNNING";
        },
        90s, 1000ms))
        << started.out;
    // net start can return while the service is START_PENDING; this waits for RUNNING itself.
    ASSERT_TRUE(wait_until([&] { return service_state() == "RUNNING"; }, 20s, 100ms)) << service_state();
}

// Off Windows nothing runs and the defaults come back, reached false among them.
ManagedService::Stopped ManagedService::stop() {
    Stopped out;
#ifdef _WIN32
    const std::string net_program = *platform::find_program("net");
    {
        const auto started = Clock::now();
        // Stopping a name that is not registered costs net its start-up and one question to the
        // manager without touching the service. Its time is kept only as a reference for the real
        // stop.
        ChildProcess reference(net_program, {"stop", NAME + "NotRegistered"});
        out.net_answered = reference.wait_for(NET_ANSWER_WAIT).has_value();
        out.net_start_up = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }
    const auto before = Clock::now();
    ChildProcess net(net_program, {"stop", NAME});
    // Polling in-process every 2 ms, rather than through sc, keeps a second program's start-up out
    // of took.
    out.reached = wait_until(
        [&] {
            const auto status = query_status();
            if (!status || status->state != SERVICE_STOPPED) return false;
            out.exit_code = status->exit_code;
            return true;
        },
        30s, 2ms);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    // net is waited for only after STOPPED was seen, so its exit never delays the timing above.
    out.net.code = net.wait_for(60s).value_or(-1);
    out.net.out = net.stdout_text() + net.stderr_text();
#endif
    return out;
}

void ManagedService::remove_test_files() const {
    if (folder_.empty()) return;
    for (const char* name : {"unattended_trust.json", "device_identity.json", "device_secret.dpapi"})
        (void)platform::remove_file(join_path(folder_, name));
}

}  // namespace orvik::test
