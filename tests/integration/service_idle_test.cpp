// What the service costs while it only keeps the device reachable: unattended access on, the
// client registered with the fake signaling server (which keeps the connection and expects nothing
// back for the heartbeats), no pipe clients. Over IDLE_WINDOW it may use at most 1% of one core
// and 20 MiB of resident memory.
//
// Linux only (not built for Windows), from /proc; skipped under the sanitizers, whose run-time costs are not the service's.
// The per-thread figures are printed so that a regression shows which thread spends the time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/console_service.hpp"
#include "support/fake_signaling.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using test::UNDER_SANITIZER;

constexpr auto IDLE_WINDOW = 30s;
constexpr double MAX_CPU_PERCENT = 1.0;
constexpr long MAX_RSS_KIB = 20 * 1024;

const std::string TRUSTED_KEY = "VHJ1c3RlZFBlZXJLZXlGb3JUaGVUZXN0c09ubHkxMjM=";

// utime + stime of a /proc/.../stat line, in clock ticks; the name is "(comm)", which may hold
// blanks, so the fields are counted from its closing parenthesis.
struct StatLine {
    std::string name;
    unsigned long long ticks = 0;
};
std::optional<StatLine> read_stat(const std::string& path) {
    const std::string text = test::read_text(path);
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    StatLine line;
    line.name = text.substr(open + 1, close - open - 1);
    // After ") ": state (field 3) ... utime is field 14, stime field 15.
    const char* p = text.c_str() + close + 2;
    for (int field = 3; field < 14; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return std::nullopt;
        ++p;
    }
    char* rest = nullptr;
    const unsigned long long utime = std::strtoull(p, &rest, 10);
    const unsigned long long stime = std::strtoull(rest, nullptr, 10);
    line.ticks = utime + stime;
    return line;
}

// What each thread spent, by "tid name": clock ticks from stat, and the nanoseconds on a CPU from
// schedstat, which is finer than the ticks and shows where a few ticks went.
struct ThreadSpent {
    unsigned long long ticks = 0;
    unsigned long long ns = 0;
};
std::map<std::string, ThreadSpent> thread_spent(long pid) {
    std::map<std::string, ThreadSpent> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        const std::string dir = entry.path().string();
        if (auto line = read_stat(dir + "/stat")) {
            auto& t = out[entry.path().filename().string() + " " + line->name];
            t.ticks = line->ticks;
            t.ns = std::strtoull(test::read_text(dir + "/schedstat").c_str(), nullptr, 10);
        }
    }
    return out;
}

long status_kib(long pid, const std::string& field) {
    const std::string text = test::read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find(field + ":");
    if (at == std::string::npos) return 0;
    return std::atol(text.c_str() + at + field.size() + 1);
}

}  // namespace

TEST(ServiceIdle, RegisteredAndUnusedCostsAtMostOnePercentAndTwentyMiB) {
    if (UNDER_SANITIZER) GTEST_SKIP() << "the sanitizers' own costs would be measured";

    test::FakeSignalingScenario server(test::registering_scripts());
    test::ConsoleService service(server.url());
    test::provision(service.data_folder());
    test::write_trust(service.data_folder(), true, TRUSTED_KEY);
    service.start();
    ASSERT_TRUE(service.wait_log(" INFO service registered with signaling\n")) << service.log();

    const long pid = service.process().pid();
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const auto before = read_stat(stat);
    ASSERT_TRUE(before.has_value());
    const auto threads_before = thread_spent(pid);
    const auto start = Clock::now();
    // The measured window: nothing to wait for, the service is left alone.
    std::this_thread::sleep_for(IDLE_WINDOW);
    const auto after = read_stat(stat);
    const auto threads_after = thread_spent(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rss = status_kib(pid, "VmRSS");
    const long hwm = status_kib(pid, "VmHWM");
    ASSERT_TRUE(after.has_value());

    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double cpu_percent = 100.0 * static_cast<double>(after->ticks - before->ticks) / hz / seconds;
    std::printf("idle over %.1f s: CPU %.3f%% of one core (%llu ticks at %.0f Hz), RSS %ld KiB, HWM %ld KiB, %zu threads\n",
                seconds, cpu_percent, after->ticks - before->ticks, hz, rss, hwm, threads_after.size());
    double all_ms = 0;
    for (const auto& [thread, now] : threads_after) {
        const auto was = threads_before.find(thread);
        const ThreadSpent then = was == threads_before.end() ? ThreadSpent{} : was->second;
        const double ms = static_cast<double>(now.ns - then.ns) / 1e6;
        all_ms += ms;
        std::printf("  thread %-28s %4llu ticks, %8.2f ms on a CPU (%.3f%%)\n", thread.c_str(), now.ticks - then.ticks, ms,
                    ms / 10.0 / seconds);
    }
    std::printf("  all threads: %.2f ms on a CPU (%.3f%%)\n", all_ms, all_ms / 10.0 / seconds);
    std::fflush(stdout);

    // The connection stayed up the whole time, kept by the heartbeat.
    EXPECT_EQ(server.count("open"), 1u);
    EXPECT_EQ(server.count("close"), 0u);
    EXPECT_GE(server.messages("heartbeat").size(), 1u);

    EXPECT_LE(cpu_percent, MAX_CPU_PERCENT);
    EXPECT_GT(rss, 0);
    EXPECT_LE(rss, MAX_RSS_KIB);
}
