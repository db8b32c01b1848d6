/*
 * Tests the remote service's entry point: how the command line picks a mode, what the control
 * handler returns and whether it sets the stop flag, the fixed status records, and the service
 * body that run_service drives. The body tests inject ServiceComponents whose presence loop, IPC
 * server start and poll sleep all write into one mutex-guarded journal, which also receives log
 * lines. That lets the order of steps across threads be checked after run_service returns. One
 * shared atomic flag serves twice: run_service watches it, and the injected sleep sets it after a
 * chosen number of polls.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "bin/orvik_remote_service/service_entry.hpp"
#include "common/log.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::service_program;

namespace {

// Builds an argv-like vector whose first element is the program name, so each case lists only the
// arguments after it. A null pointer becomes std::nullopt, which lets cases put an absent argument
// before a real one or use it alone.
std::vector<std::optional<std::string>> args(std::initializer_list<const char*> list) {
    std::vector<std::optional<std::string>> out{std::string("OrvikRemoteService")};
    for (const char* a : list) out.emplace_back(a ? std::optional<std::string>(a) : std::nullopt);
    return out;
}

// Records what the service body does, in order, from every thread.
struct Journal {
    // Guards events, because the presence thread, the body's thread and the log sink can all
    // append at the same time.
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
    }
    // Returns a copy under the lock and leaves the recorded events in place; the tests call it
    // only after run_service has returned.
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return events;
    }
};

}  // namespace

// Only the exact, case-sensitive word "run-console" as the only real argument gives Console.
// "install" alone, or any two real arguments, gives Usage. Everything else gives Service,
// including no arguments. The null cases show that absent arguments are skipped before the count
// is taken: {null, "run-console"} behaves like {"run-console"}.
TEST(ServiceEntry, CommandLineModes) {
    struct Case {
        std::vector<std::optional<std::string>> args;
        Mode mode;
    };
    const Case cases[] = {
        {args({}), Mode::Service},
        {args({"install"}), Mode::Usage},
        {args({"run-console"}), Mode::Console},
        {args({"run-console", "install"}), Mode::Usage},
        {args({"install", "run-console"}), Mode::Usage},
        {args({"INSTALL"}), Mode::Service},
        {args({"Run-Console"}), Mode::Service},
        {args({"--install-service"}), Mode::Service},
        {args({"run-console "}), Mode::Service},
        {args({nullptr, "run-console"}), Mode::Console},
        {args({nullptr}), Mode::Service},
    };
    // The case index is streamed into each failure so a mismatch names its row.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(select_mode(cases[i].args), cases[i].mode) << i;
}

// Stop and shutdown return 0 and set the flag. Interrogate returns 0 and leaves the flag clear.
// Every other control listed, including the user-defined range, returns 120 and leaves the flag
// false.
TEST(ServiceEntry, ControlHandlerTable) {
    struct Case {
        std::uint32_t control;
        std::uint32_t result;
        bool stops;
    };
    const Case cases[] = {
        {platform::CONTROL_STOP, 0, true},
        {platform::CONTROL_SHUTDOWN, 0, true},
        {platform::CONTROL_INTERROGATE, 0, false},
        {platform::CONTROL_PAUSE, 120, false},
        {platform::CONTROL_CONTINUE, 120, false},
        {6 /* PARAMCHANGE */, 120, false},
        {15 /* PRESHUTDOWN */, 120, false},
        {128 /* user-defined */, 120, false},
    };
    for (const auto& c : cases) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // The handler gets the address of this second shared_ptr as its context pointer, while
        // flag stays a separate owner the test can read after the handler has stored into it.
        auto share = flag;
        EXPECT_EQ(service_control_handler(c.control, 0, nullptr, &share), c.result) << c.control;
        EXPECT_EQ(flag->load(), c.stops) << c.control;
    }
}

TEST(ServiceEntry, StatusRecords) {
    // Both records are compared field by field against literals, so a change to any constant's
    // value shows up here.
    EXPECT_EQ(RUNNING_STATUS, (platform::ServiceStatus{0x10, 4, 5, 0, 0, 0, 0}));
    EXPECT_EQ(STOPPED_STATUS, (platform::ServiceStatus{0x10, 1, 0, 0, 0, 0, 0}));
}

// The fixture points ProgramData at a temporary folder so the service's data paths land there. It
// also routes info-level log lines into the same journal as the injected components, so log output
// is ordered against their events.
class ServiceBody : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<test::ScopedEnv>("ProgramData", dir_.path());
        // substr(34, size - 35) starts after the 34-byte prefix and stops one byte short of the
        // end, which drops the final line feed. For a 60-byte line it keeps bytes 34 to 58, which
        // is 25 bytes.
        log::install_for_tests(log::Filter::info(), [this](std::string_view line) {
            // Only the message matters here: drop the timestamp (27 bytes), the level (5) and the
            // line feed.
            journal_.add("log " + std::string(line.substr(34, line.size() - 35)));
        });
    }
    // Uninstalling here stops later tests' log lines from reaching this fixture's journal after
    // the fixture is destroyed.
    void TearDown() override { log::uninstall_for_tests(); }

    // Builds components that only record. Presence spins until its own stop flag is set, then
    // lingers 50 ms before logging its end. The IPC server records its start, and its stop through
    // the returned callable. Sleep records each poll and sets service_stop on the
    // polls_before_stop-th call; with 3, the third poll sets it, so exactly three "sleep" entries
    // appear.
    ServiceComponents recording(std::shared_ptr<std::atomic<bool>> service_stop, int polls_before_stop) {
        ServiceComponents c;
        // The stop flag here is a separate parameter from service_stop, so this loop ends only
        // when the body itself signals presence.
        c.run_presence = [this](const ServiceShared& shared, std::shared_ptr<std::atomic<bool>> stop) {
            journal_.add("presence start " + shared.trust_path);
            while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Ending takes a while: the body must wait for it before its last line.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            journal_.add("presence end");
        };
        c.start_ipc_server = [this](const ServiceShared&) -> std::expected<RunningIpcServer, service::ipc::IpcError> {
            journal_.add("ipc start");
            return RunningIpcServer{[this] { journal_.add("ipc stop"); }};
        };
        // The poll counter lives in a shared_ptr, so every copy of this std::function shares one
        // count. The check inside also pins the poll interval to 400 ms.
        c.sleep = [this, service_stop, polls_before_stop, n = std::make_shared<int>(0)](std::chrono::milliseconds d) {
            EXPECT_EQ(d, std::chrono::milliseconds(400));
            journal_.add("sleep");
            // With polls_before_stop set to 1, the very first sleep sets the flag.
            if (++*n >= polls_before_stop) service_stop->store(true);
        };
        return c;
    }

    test::TempDir dir_;
    std::unique_ptr<test::ScopedEnv> env_;
    Journal journal_;
};

// The expected order shows the body stops the pipe server before waiting on presence. It writes
// its "stopped" line only after presence's 50 ms linger has ended, so presence is awaited rather
// than merely signalled.
TEST_F(ServiceBody, StopsPipeServerThenPresenceThenLogs) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    run_service(stop, recording(stop, 3));
    auto events = journal_.take();
    // Presence starts on its own thread, so its first line may come before or after "ipc start".
    std::erase_if(events, [](const std::string& e) { return e.starts_with("presence start"); });
    const std::vector<std::string> expected{"ipc start", "sleep", "sleep", "sleep", "ipc stop", "presence end",
                                            "log Orvik Remote Service stopped"};
    EXPECT_EQ(events, expected);
}

// A flag already set makes the body skip polling entirely. Presence is still started and awaited,
// and the final log line still comes last.
TEST_F(ServiceBody, StopBeforeTheFirstPollSleepsNotAtAll) {
    auto stop = std::make_shared<std::atomic<bool>>(true);
    run_service(stop, recording(stop, 1));
    auto events = journal_.take();
    EXPECT_EQ(std::count(events.begin(), events.end(), "sleep"), 0);
    EXPECT_EQ(events.back(), "log Orvik Remote Service stopped");
    EXPECT_NE(std::find(events.begin(), events.end(), "presence end"), events.end());
}

// The trust path reaches presence through ServiceShared. It must name unattended_trust.json inside
// the ProgramData folder set by the fixture.
TEST_F(ServiceBody, PresenceGetsTheTrustPathInTheDataFolder) {
    auto stop = std::make_shared<std::atomic<bool>>(true);
    run_service(stop, recording(stop, 1));
    auto events = journal_.take();
    auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("presence start "); });
    ASSERT_NE(it, events.end());
    EXPECT_TRUE(it->ends_with("unattended_trust.json")) << *it;
    EXPECT_NE(it->find(dir_.path()), std::string::npos) << *it;
}

// When the IPC server cannot start, the error is logged with its "pipe: " prefix and presence is
// still stopped and awaited. The run then returns with no poll taken and no "stopped" line
// written.
TEST_F(ServiceBody, PipeServerThatCannotStartStopsPresenceAndReturns) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto c = recording(stop, 1);
    c.start_ipc_server = [](const ServiceShared&) -> std::expected<RunningIpcServer, service::ipc::IpcError> {
        return std::unexpected(service::ipc::IpcError::pipe("Access is denied. (os error 5)"));
    };
    run_service(stop, c);
    auto events = journal_.take();
    std::erase_if(events, [](const std::string& e) { return e.starts_with("presence start"); });
    const std::vector<std::string> expected{"log ipc server failed error=pipe: Access is denied. (os error 5)",
                                            "presence end"};
    EXPECT_EQ(events, expected);
}
