// What the service costs while it only keeps the device reachable: unattended access on, the
// client registered with the fake signaling server (which keeps the connection and expects nothing
// back for the heartbeats), no pipe clients.
//
// A fixed share of a core cannot be the bound: what one thread wake costs differs several-fold
// between machines (a virtual machine's wake can cost 100 µs where bare metal's costs 15), and
// the service wakes on a schedule of its own many times a second. So the test bounds what the
// design fixes, and measures the rest against the machine it runs on:
// - wakes: every thread's voluntary context switches over the window, against the schedule of the
//   service's timers;
// - CPU per wake: the service's run time per wake, against a reference in this test that does
//   nothing but wake on the command poll's interval in the same runtime, measured in the same
//   window. The run time is the whole process's, so that a thread that started and ended within
//   the window (whose own counters are gone with it) is counted too; the wakes are those of the
//   threads still there, so such a thread's work shows as a dearer wake. CPU spent without a
//   single wake fails, as does a window without wakes at all: the service's timers wake it;
// - resident memory: at most 20 MiB.
//
// Linux only (not built for Windows), from /proc; skipped under the sanitizers, whose run-time
// costs are not the service's. The per-thread table is printed so that a regression shows which
// thread wakes or spends too much.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/console_service.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using test::UNDER_SANITIZER;

constexpr auto IDLE_WINDOW = 30s;
constexpr long MAX_RSS_KIB = 20 * 1024;

const std::string TRUSTED_KEY = "VHJ1c3RlZFBlZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM=";

// The schedule of an idle, registered service, per second. These are the design's figures, written
// out here rather than taken from the service's constants, so that a build whose timers drifted
// from them fails this test instead of moving its bound.
//
// The signaling loop looks at its command channel every 16 ms. One look costs this runtime two
// thread wakes: the worker waiting in the reactor wakes when the poll's timer expires, and before
// it runs the loop's pass it wakes a second, idle worker to wait in the reactor in its place.
constexpr double COMMAND_POLLS = 1000.0 / 16;
constexpr double WAKES_PER_COMMAND_POLL = 2;
// Presence reads the trust file and drains the client's events every 200 ms: one wake.
constexpr double PRESENCE_PASSES = 1000.0 / 200;
// The service body looks at its stop flag every 400 ms: one wake.
constexpr double STOP_POLLS = 1000.0 / 400;
// A heartbeat every 15 s: the loop's wake for it, and the worker that completes its write, at
// most a few wakes more.
constexpr double HEARTBEATS = 1.0 / 15;
constexpr double WAKES_PER_HEARTBEAT = 4;
constexpr double SCHEDULED_WAKES =
    COMMAND_POLLS * WAKES_PER_COMMAND_POLL + PRESENCE_PASSES + STOP_POLLS + HEARTBEATS * WAKES_PER_HEARTBEAT;
// Room for what a busy machine may add, such as a lock met while its holder was preempted: a
// tenth. A third wake on every poll would already be half again as many.
constexpr double MAX_WAKES_PER_SECOND = SCHEDULED_WAKES * 1.1;

// The reference's wakes are the command poll's own kind: the same timer, reactor and hand-over
// between workers, which is where nearly all of the service's wakes come from. What a wake of the
// service does beyond it is small: the command channel's try under its lock and the heartbeat's
// check on every poll, and presence's read of the trust file on one wake in twenty-six. Measured,
// that comes to 1.1 to 1.3 times the reference, quiet or with every core busy. Twice the reference
// leaves room for that and still fails a wake that does real work, such as a file read and parse
// on every poll or a spin before sleeping.
constexpr double MAX_CPU_PER_WAKE_RATIO = 2.0;

// One thread's counters from /proc/<pid>/task/<tid>.
struct ThreadCounters {
    std::string name;
    unsigned long long run_ns = 0;     // time on a CPU (schedstat), finer than the 100 Hz ticks
    unsigned long long wakes = 0;      // voluntary context switches: the thread slept and woke
    unsigned long long preempted = 0;  // involuntary ones, shown for a busy machine
};

unsigned long long status_field(const std::string& status, const std::string& field) {
    const auto at = status.find("\n" + field + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

ThreadCounters read_thread(const std::string& dir) {
    ThreadCounters t;
    t.name = test::read_text(dir + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.run_ns = std::strtoull(test::read_text(dir + "/schedstat").c_str(), nullptr, 10);
    const std::string status = test::read_text(dir + "/status");
    t.wakes = status_field(status, "voluntary_ctxt_switches");
    t.preempted = status_field(status, "nonvoluntary_ctxt_switches");
    return t;
}

std::map<long, ThreadCounters> read_threads(long pid) {
    std::map<long, ThreadCounters> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out[std::atol(entry.path().filename().c_str())] = read_thread(entry.path().string());
    return out;
}

ThreadCounters difference(const ThreadCounters& after, const ThreadCounters& before) {
    return {after.name, after.run_ns - before.run_ns, after.wakes - before.wakes, after.preempted - before.preempted};
}

// The CPU time of the whole process, threads that have ended included, in nanoseconds: the
// process's CPU clock, which the kernel keeps from the same run times as each thread's schedstat
// (the clock ticks of /proc/<pid>/stat, 10 ms each, are too coarse against a window's few tens of
// milliseconds). The system's error text when the clock cannot be read.
std::expected<unsigned long long, std::string> process_cpu_ns(long pid) {
    clockid_t clock{};
    if (const int error = ::clock_getcpuclockid(static_cast<pid_t>(pid), &clock); error != 0)
        return std::unexpected(std::strerror(error));
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return std::unexpected(std::strerror(errno));
    return static_cast<unsigned long long>(ts.tv_sec) * 1'000'000'000ull + static_cast<unsigned long long>(ts.tv_nsec);
}

long status_kib(long pid, const std::string& field) {
    return static_cast<long>(status_field(test::read_text("/proc/" + std::to_string(pid) + "/status"), field));
}

// The machine's and the runtime's own cost of waking on the command poll's interval: a timer on
// a strand of an io_context with one worker per processor, as the signaling thread runs its loop,
// re-armed every 16 ms and doing nothing else. Its workers are read the same way as the service's
// threads.
class PollReference {
public:
    PollReference() : strand_(boost::asio::make_strand(io_)), timer_(strand_) {
        arm();
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i)
            pool_.emplace_back([this] {
                {
                    std::lock_guard lock(tids_lock_);
                    tids_.push_back(static_cast<long>(::syscall(SYS_gettid)));
                }
                io_.run();
            });
        while (tid_count() < pool_.size()) std::this_thread::yield();
    }
    ~PollReference() {
        stop_.store(true);
        for (auto& t : pool_) t.join();
    }
    PollReference(const PollReference&) = delete;
    PollReference& operator=(const PollReference&) = delete;

    // All workers together.
    ThreadCounters read() const {
        ThreadCounters all{"reference"};
        std::lock_guard lock(tids_lock_);
        for (const long tid : tids_) {
            const ThreadCounters t = read_thread("/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid));
            all.run_ns += t.run_ns;
            all.wakes += t.wakes;
            all.preempted += t.preempted;
        }
        return all;
    }
    unsigned long long ticks() const { return ticks_.load(); }

private:
    std::size_t tid_count() const {
        std::lock_guard lock(tids_lock_);
        return tids_.size();
    }
    void arm() {
        if (stop_.load()) return;  // nothing left to wait for: the workers' run() returns
        timer_.expires_after(std::chrono::milliseconds(16));
        timer_.async_wait(boost::asio::bind_executor(strand_, [this](boost::system::error_code) {
            ticks_.fetch_add(1);
            arm();
        }));
    }

    boost::asio::io_context io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long long> ticks_{0};
    mutable std::mutex tids_lock_;
    std::vector<long> tids_;
    std::vector<std::thread> pool_;
};

// Run time per wake; CPU spent without a single wake costs without bound.
double per_wake_us(const ThreadCounters& t) {
    if (t.wakes == 0) return t.run_ns == 0 ? 0.0 : std::numeric_limits<double>::infinity();
    return static_cast<double>(t.run_ns) / 1e3 / static_cast<double>(t.wakes);
}

}  // namespace

TEST(ServiceIdle, RegisteredAndUnusedWakesOnItsScheduleAndCostsNoMoreThanTheMachineAsksPerWake) {
    if (UNDER_SANITIZER) GTEST_SKIP() << "the sanitizers' own costs would be measured";

    test::FakeSignalingScenario server(test::registering_scripts());
    test::ConsoleService service(server.url());
    test::provision(service.data_folder());
    test::write_trust(service.data_folder(), true, TRUSTED_KEY);
    service.start();
    ASSERT_TRUE(service.wait_log(" INFO service registered with signaling\n")) << service.log();

    const long pid = service.process().pid();
    PollReference reference;
    const auto process_before = process_cpu_ns(pid);
    const auto before = read_threads(pid);
    const ThreadCounters reference_before = reference.read();
    const unsigned long long ticks_before = reference.ticks();
    const auto start = Clock::now();
    // The measured window: nothing to wait for, the service is left alone.
    std::this_thread::sleep_for(IDLE_WINDOW);
    const auto after = read_threads(pid);
    const auto process_after = process_cpu_ns(pid);
    const ThreadCounters reference_spent = difference(reference.read(), reference_before);
    const unsigned long long reference_ticks = reference.ticks() - ticks_before;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rss = status_kib(pid, "VmRSS");
    const long hwm = status_kib(pid, "VmHWM");
    ASSERT_FALSE(after.empty()) << "the service's threads could not be read";
    ASSERT_TRUE(process_before) << "the service's CPU clock could not be read: " << process_before.error();
    ASSERT_TRUE(process_after) << "the service's CPU clock could not be read: " << process_after.error();

    // Threads that started within the window count from zero.
    ThreadCounters all{"all threads"};
    std::printf("idle over %.1f s: RSS %ld KiB, HWM %ld KiB, %zu threads\n", seconds, rss, hwm, after.size());
    std::printf("  %-7s %-16s %8s %8s %10s %9s %8s\n", "tid", "thread", "wakes", "per s", "CPU ms", "µs/wake",
                "preempt");
    auto print = [seconds](const std::string& tid, const ThreadCounters& t) {
        std::printf("  %-7s %-16s %8llu %8.1f %10.2f %9.1f %8llu\n", tid.c_str(), t.name.c_str(), t.wakes,
                    static_cast<double>(t.wakes) / seconds, static_cast<double>(t.run_ns) / 1e6, per_wake_us(t),
                    t.preempted);
    };
    for (const auto& [tid, now] : after) {
        const auto was = before.find(tid);
        const ThreadCounters spent = difference(now, was == before.end() ? ThreadCounters{} : was->second);
        print(std::to_string(tid), spent);
        all.run_ns += spent.run_ns;
        all.wakes += spent.wakes;
        all.preempted += spent.preempted;
    }
    // What the process spent beyond its threads still there: the threads that ended within the
    // window. The process's clock is read just before the threads at the start and just after
    // them at the end, so a wake that runs between the reads (some tens of microseconds, now and
    // then) may land on either side; otherwise the two agree to the nanosecond.
    const long long process_ns = static_cast<long long>(*process_after - *process_before);
    const long long ended_ns = std::max(0ll, process_ns - static_cast<long long>(all.run_ns));
    std::printf("  %-7s %-16s %8s %8s %10.2f\n", "", "(ended)", "-", "-", static_cast<double>(ended_ns) / 1e6);
    const ThreadCounters live = all;
    all.run_ns += static_cast<unsigned long long>(ended_ns);
    print("", all);
    print("ref", reference_spent);
    const double wakes_per_second = static_cast<double>(all.wakes) / seconds;
    const double ratio = per_wake_us(all) / per_wake_us(reference_spent);
    const double reference_wakes_per_tick =
        static_cast<double>(reference_spent.wakes) / static_cast<double>(std::max(1ull, reference_ticks));
    std::printf("  wakes %.1f/s (bound %.1f: %.1f scheduled), CPU %.3f%% of one core, %.2f times the reference's "
                "cost per wake (bound %.1f); the reference took %.2f wakes per tick of its timer\n",
                wakes_per_second, MAX_WAKES_PER_SECOND, SCHEDULED_WAKES,
                static_cast<double>(all.run_ns) / 1e7 / seconds, ratio, MAX_CPU_PER_WAKE_RATIO,
                reference_wakes_per_tick);
    std::fflush(stdout);

    // The connection stayed up the whole time, kept by the heartbeat.
    EXPECT_EQ(server.count("open"), 1u);
    EXPECT_EQ(server.count("close"), 0u);
    EXPECT_GE(server.messages("heartbeat").size(), 1u);

    // The reference woke on its interval, or its cost per wake says nothing.
    ASSERT_GE(reference_ticks, static_cast<unsigned long long>(seconds * 1000.0 / 16 / 2))
        << "the reference's timer hardly fired";
    ASSERT_GT(reference_spent.wakes, 0u);
    ASSERT_GT(reference_spent.run_ns, 0u);
    EXPECT_LE(wakes_per_second, MAX_WAKES_PER_SECOND)
        << "the service wakes more often than its timers ask (the runtime took " << std::fixed << std::setprecision(2)
        << reference_wakes_per_tick
        << " wakes per timer tick here, against the schedule's " << WAKES_PER_COMMAND_POLL << ")";
    EXPECT_GT(all.wakes, 0u) << "the service never woke in " << std::fixed << std::setprecision(1) << seconds
                             << " s, though its timers ask for " << SCHEDULED_WAKES << " wakes a second";
    EXPECT_LE(ratio, MAX_CPU_PER_WAKE_RATIO)
        << (all.wakes == 0 ? "the service spent CPU without a single wake: " : "a wake of the service costs more than its work explains: ")
        << std::fixed << std::setprecision(2) << static_cast<double>(all.run_ns) / 1e6 << " ms of CPU over "
        << all.wakes << " wakes, of which " << static_cast<double>(live.run_ns) / 1e6
        << " ms by the threads still there and " << static_cast<double>(ended_ns) / 1e6
        << " ms by threads that ended within the window";
    EXPECT_GT(rss, 0);
    EXPECT_LE(rss, MAX_RSS_KIB);
}
