#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using log::Level;
using log::Target;

namespace {

std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
    using namespace std::chrono;
    auto days = sys_days(year(y) / month(m) / day(d));
    return time_point_cast<system_clock::duration>(days + hours(hh) + minutes(mm) + seconds(ss) + microseconds(us));
}

platform::EnvVar set(std::string v) { return {platform::EnvVar::State::Set, std::move(v)}; }

struct Captured {
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return lines;
    }
};

Captured* capture(log::Filter filter) {
    // Kept for the whole run: a replaced logger may still point at it.
    static std::vector<std::unique_ptr<Captured>> all;
    auto* c = all.emplace_back(std::make_unique<Captured>()).get();
    log::install_for_tests(std::move(filter), [c](std::string_view line) {
        std::lock_guard lock(c->m);
        c->lines.emplace_back(line);
    });
    return c;
}

}  // namespace

TEST(LogLine, LayoutOfTheThreeExamples) {
    const auto when = at(2026, 3, 1, 8, 15, 2, 4211);
    EXPECT_EQ(log::format_line(when, Level::Info, "Orvik Remote Service running", {}),
              "2026-03-01T08:15:02.004211Z  INFO Orvik Remote Service running\n");
    const log::Field warn_fields[] = {{"error", "pipe: CreateNamedPipeW failed"}};
    EXPECT_EQ(log::format_line(when, Level::Warn, "create pipe failed", warn_fields),
              "2026-03-01T08:15:02.004211Z  WARN create pipe failed error=pipe: CreateNamedPipeW failed\n");
    const log::Field toggled[] = {{"enabled", true}};
    EXPECT_EQ(log::format_line(when, Level::Info, "unattended toggled", toggled),
              "2026-03-01T08:15:02.004211Z  INFO unattended toggled enabled=true\n");
}

TEST(LogLine, LevelsNumbersAndTimestamps) {
    const auto when = at(1999, 12, 31, 23, 59, 59, 999999);
    const log::Field fields[] = {{"attempt", std::uint32_t{7}}, {"delta", -3}, {"ok", false}};
    EXPECT_EQ(log::format_line(when, Level::Error, "m", fields),
              "1999-12-31T23:59:59.999999Z ERROR m attempt=7 delta=-3 ok=false\n");
    EXPECT_EQ(log::format_line(when, Level::Debug, "m", {}), "1999-12-31T23:59:59.999999Z DEBUG m\n");
    EXPECT_EQ(log::format_timestamp(at(1970, 1, 1, 0, 0, 0, 0)), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(log::format_timestamp(at(2024, 2, 29, 12, 0, 0, 5)), "2024-02-29T12:00:00.000005Z");
}

TEST(LogLine, TextFromOutsideCannotForgeASecondLine) {
    // A peer's display id or a client's text inside an error may hold line breaks and other
    // controls; each event stays one line.
    const log::Field fields[] = {{"peer_display_id", "evil\n2026-01-01T00:00:00.000000Z  INFO forged"},
                                 {"error", "a\rb\tc\x01" "d\x7f" "e\xc2\x85" "f"}};
    const auto line = log::format_line(at(2026, 1, 1, 0, 0, 0, 0), Level::Info, "msg\nsecond", fields);
    EXPECT_EQ(line,
              "2026-01-01T00:00:00.000000Z  INFO msg\\nsecond peer_display_id=evil\\n2026-01-01T00:00:00.000000Z  "
              "INFO forged error=a\\rb\\tc\\u{1}d\\u{7f}e\\u{85}f\n");
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // Non-ASCII text that is not a control passes unchanged.
    EXPECT_EQ(log::format_line(at(2026, 1, 1, 0, 0, 0, 0), Level::Info, "Zoë 東京", {}),
              "2026-01-01T00:00:00.000000Z  INFO Zoë 東京\n");
}

TEST(LogLine, ControlCharactersAtTheEdges) {
    // A line shows a NUL as \u{0} and leaves quotes and backslashes alone; the C1 range is escaped
    // exactly from U+0080 to U+009F, and a 0xC2 that starts no C1 control passes as it is.
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"NUL", std::string("a\0b", 3), "a\\u{0}b"},
        {"quote and backslash", "a\"b\\c", "a\"b\\c"},
        {"U+001F and DEL", "\x1f\x7f", "\\u{1f}\\u{7f}"},
        {"U+0080 and U+009F", "\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},
        {"U+00A0 is not a control", "\xc2\xa0", "\xc2\xa0"},
        {"lone 0xC2 at the end", "a\xc2", "a\xc2"},
        {"0xC2 before a C1 control", "\xc2\xc2\x85", "\xc2\\u{85}"},
    };
    const auto when = at(2026, 1, 1, 0, 0, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const log::Field fields[] = {{"error", c.text}};
        EXPECT_EQ(log::format_line(when, Level::Info, c.text, fields),
                  "2026-01-01T00:00:00.000000Z  INFO " + c.shown + " error=" + c.shown + "\n");
    }
}

TEST(LogFilter, FromTheEnvironment) {
    const auto ipc = log::target_name(Target::Ipc);
    const auto service = log::target_name(Target::Service);
    struct Case {
        platform::EnvVar var;
        std::string_view target;
        Level level;
        bool expected;
    };
    const Case cases[] = {
        // unset: info
        {{}, service, Level::Info, true},
        {{}, service, Level::Debug, false},
        {{}, ipc, Level::Error, true},
        // not valid Unicode: info
        {{platform::EnvVar::State::NotUnicode, "\xff"}, ipc, Level::Info, true},
        {{platform::EnvVar::State::NotUnicode, "\xff"}, ipc, Level::Debug, false},
        // debug everywhere
        {set("debug"), ipc, Level::Debug, true},
        {set("debug"), ipc, Level::Trace, false},
        // empty, or only commas: no directives, nothing at all
        {set(""), service, Level::Error, false},
        {set(",,"), service, Level::Error, false},
        // a directive that does not parse: info
        {set("not a filter!"), service, Level::Info, true},
        {set("not a filter!"), service, Level::Debug, false},
        // a bare word is a target: everything under "verbose", nothing else
        {set("verbose"), service, Level::Error, false},
        {set("info,orvik_remote=loud"), ipc, Level::Debug, false},
        {set("info,orvik_remote=loud"), ipc, Level::Info, true},
        // target prefixes
        {set("warn,orvik_remote::service::ipc=debug"), ipc, Level::Debug, true},
        {set("warn,orvik_remote::service::ipc=debug"), service, Level::Info, false},
        {set("warn,orvik_remote::service::ipc=debug"), service, Level::Warn, true},
        {set("orvik_remote=debug"), ipc, Level::Debug, true},
        {set("orvik_remote=debug"), log::target_name(Target::SignalingRuntime), Level::Debug, true},
        // a target directive alone says nothing about other targets
        {set("orvik_remote::signaling=trace"), service, Level::Error, false},
        // "orvik_remote" is also a prefix of "orvik_remote_service"
        {set("orvik_remote=error"), service, Level::Warn, false},
        // the more specific directive wins, whatever the order
        {set("orvik_remote::service::ipc=debug,orvik_remote=error"), ipc, Level::Debug, true},
        {set("orvik_remote=error,orvik_remote::service::ipc=off"), ipc, Level::Error, false},
        // levels are case-insensitive and may be numbers
        {set("DEBUG"), service, Level::Debug, true},
        {set("2"), service, Level::Warn, true},
        {set("2"), service, Level::Info, false},
        {set("off"), service, Level::Error, false},
        // span forms parse but only apply inside spans, which are never opened
        {set("info,orvik_remote[conn]=trace"), ipc, Level::Debug, false},
    };
    for (const auto& c : cases) {
        auto filter = log::Filter::from_env(c.var);
        EXPECT_EQ(filter.enabled(c.target, c.level), c.expected)
            << "RUST_LOG=\"" << c.var.value << "\" target " << c.target << " level " << int(c.level);
    }
}

TEST(Logger, InstalledLoggerFiltersAndWritesWholeLines) {
    auto* lines = capture(log::Filter::info());
    log::debug(Target::Ipc, "ipc reject malformed");
    log::info(Target::Service, "Orvik Remote Service running");
    auto got = lines->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].ends_with("  INFO Orvik Remote Service running\n")) << got[0];

    // Two threads logging at once give whole lines, one after the other.
    lines = capture(log::Filter::info());
    auto writer = [](std::string_view who) {
        for (int i = 0; i < 500; ++i) log::info(Target::Presence, "line", {{"who", who}, {"n", i}});
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    got = lines->take();
    ASSERT_EQ(got.size(), 1000u);
    for (const auto& l : got) {
        EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
        EXPECT_NE(l.find(" INFO line who="), std::string::npos) << l;
    }
    log::uninstall_for_tests();
}

TEST(Logger, FirstInstallWins) {
    log::uninstall_for_tests();
    EXPECT_TRUE(log::install(log::Filter::info(), std::nullopt));
    EXPECT_FALSE(log::install(log::Filter::info(), std::nullopt));
    log::uninstall_for_tests();
}

// A failed write loses its line but never silently: each one gives its own notice on standard
// error. The writing runs in a child (this test program again, with only the test below), so that
// its standard error can be read on its own.
namespace {

constexpr const char* CHILD_LOG_FILE = "ORVIK_LOG_TEST_FILE";
constexpr int CHILD_EVENTS = 12;

Target child_target(int event) { return event % 2 == 0 ? Target::Service : Target::Ipc; }

}  // namespace

// The child half of Logger.EveryFailedWriteGivesItsOwnNotice; skipped in an ordinary run.
TEST(LoggerChild, LogsBackToBackToTheFileItIsGiven) {
    const auto file = platform::read_env(CHILD_LOG_FILE);
    if (file.state != platform::EnvVar::State::Set) GTEST_SKIP() << "run by Logger.EveryFailedWriteGivesItsOwnNotice";
    log::uninstall_for_tests();
    auto opened = platform::AppendFile::open(file.value);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(log::install(log::Filter::info(), std::move(*opened)));
    for (int i = 0; i < CHILD_EVENTS; ++i) log::info(child_target(i), "event", {{"n", i}});
    log::uninstall_for_tests();
}

TEST(Logger, EveryFailedWriteGivesItsOwnNotice) {
    // A file whose every write fails for want of space: Linux's /dev/full, which Wine (where the
    // Windows build's tests run) reaches through drive Z: and reports as a full disk.
#ifdef _WIN32
    const std::string full = "Z:\\dev\\full";
    const std::string error = platform::os_error_text(112);  // ERROR_DISK_FULL
#else
    const std::string full = "/dev/full";
    const std::string error = platform::os_error_text(ENOSPC);
#endif
    test::ChildProcess child(platform::current_exe_path(), {"--gtest_filter=LoggerChild.LogsBackToBackToTheFileItIsGiven"},
                             {{CHILD_LOG_FILE, full}});
    ASSERT_TRUE(child.started()) << child.start_error();
    const auto code = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "the child did not end";
    // The program carried on past every failure.
    EXPECT_EQ(*code, 0) << child.stdout_text();
    EXPECT_NE(child.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text();
    // Back to back, all within a second, and none dropped: one whole line each, naming the
    // target's logger and the write error.
    std::string expected;
    for (int i = 0; i < CHILD_EVENTS; ++i)
        expected += "[*** LOG ERROR ***] [" + std::string(log::target_name(child_target(i))) +
                    "] failed writing to the log file: " + error + "\n";
    EXPECT_EQ(child.stderr_text(), expected);
}
