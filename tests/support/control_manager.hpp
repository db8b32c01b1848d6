#pragma once
// The service program under the service control manager, as the tests drive it: registered with
// sc, started with net start, stopped with net stop, its state and exit code read from the control
// manager. Only Windows has one (the tests run under Wine's); elsewhere
// `control_manager_available` is false and the tests that need it skip.
//
// The service runs with the control manager's environment, not the test's: its data folder lies
// under the control manager's ProgramData (Wine gives its services C:\users\Public, Windows
// C:\ProgramData), found by a first start, and its signaling URL is the default one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// The output (standard output and error together) and exit code of one run of a tool.
struct ToolRun {
    int code = -1;
    std::string out;
};

// How long net may take to answer at all. One that has not answered by then is stuck, not slow.
inline constexpr std::chrono::milliseconds NET_ANSWER_WAIT{30000};

// The most of net's own start-up that a timed stop may leave out of the service's time. The
// start-up is the machine's, but it is measured on one run of net and stands in for the next, and
// two starts of one program differ by a share of what they take: the longer the start-up, the
// longer the wait on a peer that could hide in that difference. Under Wine, net starts, asks the
// control manager and ends in 70 to 180 ms beside other builds, and in 95 to 220 ms with every
// core busy three times over. A second, the whole of what a stop of the service may take, is
// several times that: a machine that needs longer merely to start a program is one on which the
// stop's time cannot be judged, and the test says so instead of stretching its bound.
inline constexpr std::chrono::milliseconds NET_START_UP_CAP{1000};

// True where sc and net drive a service control manager.
bool control_manager_available();

// Runs sc or net (found as the system finds its programs) and waits for it.
ToolRun run_system_tool(const std::string& tool, const std::vector<std::string>& args);

// The service's state as `sc query` reports it: "RUNNING", "STOPPED", "START_PENDING",
// "STOP_PENDING", or the whole output when it names none (not registered, for instance).
std::string service_state();

// Where the service's log may be: "<ProgramData>\Orvik Remote\service.log" for the ProgramData
// values the control manager may give it.
std::vector<std::string> service_log_candidates();

// The service registered for one test and removed again afterwards.
class ManagedService {
public:
    // Removes a registration left behind, registers the program, and starts and stops it once to
    // learn which data folder it uses. Call `install` inside the test (it asserts).
    ManagedService() = default;
    // Stops the service, removes the files the test gave it and deletes the registration.
    ~ManagedService();
    ManagedService(const ManagedService&) = delete;
    ManagedService& operator=(const ManagedService&) = delete;

    void install();
    bool installed() const { return !folder_.empty(); }

    const std::string& data_folder() const { return folder_; }
    std::string log() const;
    bool wait_log(const std::string& line, std::size_t n = 1,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

    // net start (retried while a new prefix settles), then waits for RUNNING.
    void start();

    struct Stopped {
        bool reached = false;           // STOPPED was reported within the deadline
        std::chrono::milliseconds took{};  // from just before net stop started to STOPPED
        // How long net took, just before, to start, ask the control manager to stop a service
        // that is not registered, and end: its own start-up, which the machine decides and
        // the service does not. Valid only when net answered within NET_ANSWER_WAIT.
        std::chrono::milliseconds net_start_up{};
        bool net_answered = false;
        std::uint32_t exit_code = 0;    // the exit code in the STOPPED report
        ToolRun net;                    // net stop's own outcome
    };
    // net stop, timed to the STOPPED report. The state is read in this process every few
    // milliseconds, so only net's own start-up adds to the stop; it is measured first.
    Stopped stop();

    // Removes the identity and trust files a test wrote into the data folder.
    void remove_test_files() const;

private:
    std::string folder_;
};

}  // namespace orvik::test
