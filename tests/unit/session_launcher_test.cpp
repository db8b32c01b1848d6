/*
 * Tests the service's hand-off to the per-user session host. It covers the WTS session-state
 * names, the choice of which session to start in, the rate limit on starts, command-line quoting,
 * error text, the pending-session JSON file, and how the host executable is found. Machine
 * redirects ProgramData and ProgramFiles into a temporary folder and hands out a LauncherSeam with
 * injected sessions, clock and budget, so hand_off_to_session_host runs against test state.
 * End-to-end cases copy a fake session host to the install path. That host writes a JSON record of
 * its arguments and the pending file it read to the path in ORVIK_FAKE_HOST_RECORD, and
 * wait_for_record polls that file. Log lines are collected by one capturing sink.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/path.hpp"
#include "platform/fs.hpp"
#include "platform/sessions.hpp"
#include "service/paths.hpp"
#include "service/session_launcher.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::service;
using namespace std::chrono_literals;

namespace {

// The user name is fixed; only the state text, id and console flag vary between cases.
WtsSession session(std::string state, std::uint32_t id, bool console = false) {
    return WtsSession{std::move(state), std::string("user"), id, console};
}

struct CapturedLog {
    std::mutex m;
    std::vector<std::string> lines;
    // The lines are swapped out under the lock, so each call returns only what arrived since the
    // previous call.
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        return std::exchange(lines, {});
    }
};

// One capturing logger for the whole test program, installed once and never replaced, so nothing
// of it is left unreachable; each test starts by taking (and dropping) what came before.
CapturedLog& captured_log() {
    // The initializer runs once, and C++ guarantees that initializing a static local is
    // thread-safe. The heap object is never deleted, so the pointer the sink captures stays valid
    // for the whole program.
    static CapturedLog* log = [] {
        auto* c = new CapturedLog;
        log::install_for_tests(log::Filter::info(), [c](std::string_view line) {
            std::lock_guard lock(c->m);
            c->lines.emplace_back(line);
        });
        return c;
    }();
    // Dropping earlier lines here means a caller's later take sees only output from its own test.
    log->take();
    return *log;
}

PendingHostSession two_capabilities() {
    // The field order is capabilities, peer device id, peer display id, peer public key, role and
    // session id, as the JSON keys in the ExactBytes test confirm.
    return {{"screen.view", "screen.control"}, "dev-7f3a", "123 456 789", "MCowBQYDK2VwAyEA+/k=", "Caller", "sess-1"};
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& text, std::string_view suffix) {
    // The size check comes first so the subtraction cannot wrap when the suffix is longer than the
    // text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A machine of temporary folders: ProgramData and ProgramFiles point into it, the data folder
// exists, and the hand-off runs with injected sessions, clock and budget.
struct Machine {
    test::TempDir dir;
    // ProgramData and ProgramFiles point at the separate subfolders "data" and "files" of one
    // temporary directory.
    test::ScopedEnv program_data{"ProgramData", dir.file("data")};
    test::ScopedEnv program_files{"ProgramFiles", dir.file("files")};
    GuardedSpawnBudget budget;
    std::vector<WtsSession> sessions{session("active", 7)};
    // A fixed clock value lets budget expectations be written exactly in terms of now.
    std::uint64_t now = 1'700'000'000;

    Machine() { EXPECT_TRUE(platform::create_directories(data_dir()).has_value()); }

    // The lambdas capture this, so changes to sessions or now made after seam() is called are seen
    // by later calls. The seam therefore must not outlive its Machine.
    LauncherSeam seam() {
        return {[this] { return sessions; }, [this] { return now; }, &budget};
    }
    std::string installed_exe() const { return session_host_exe_path(); }
    // Creates the install folder and then copies the built fake_session_host program over the
    // installed path.
    void install_host() {
        ASSERT_TRUE(platform::create_directories(parent_path(installed_exe())).has_value());
        std::filesystem::copy_file(test::fs_path(test::program_path("fake_session_host")),
                                   test::fs_path(installed_exe()), std::filesystem::copy_options::overwrite_existing);
    }
    // Reads the budget under its mutex and returns a copy, for comparison against expected
    // records.
    SpawnBudget budget_now() {
        std::lock_guard lock(budget.mutex);
        return budget.budget;
    }
};

// Waits for the fake session host's record and parses it.
nlohmann::json wait_for_record(const std::string& path, const std::function<bool(const nlohmann::json&)>& done) {
    // Polls every 20 ms for up to 60 s. An empty or half-written file parses as discarded, because
    // the false argument turns off exceptions, and it is simply retried. The done callback lets a
    // caller wait for a later record that overwrites an earlier one at the same path. On timeout,
    // a non-fatal failure is recorded and the last parsed value is returned.
    nlohmann::json record;
    const bool seen = test::wait_until(
        [&] {
            const std::string text = test::read_text(path);
            if (text.empty()) return false;
            record = nlohmann::json::parse(text, nullptr, false);
            return !record.is_discarded() && done(record);
        },
        60s, 20ms);
    EXPECT_TRUE(seen) << "no record from the fake session host at " << path;
    return record;
}

}  // namespace

// Only 0, 1, 4 and 6 have names of their own; every other value, up to the largest uint32, maps to
// "other".
TEST(WtsSessions, StateNames) {
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "active"}, {1, "connected"}, {2, "other"},  {3, "other"},  {4, "disconnected"},
        {5, "other"},  {6, "listen"},    {7, "other"},  {9, "other"},  {0xFFFFFFFF, "other"},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(wts_state_name(value), name) << value;
}

// The cases fix the order of choice: an active console session, otherwise the first active
// session, otherwise the first connected one, otherwise none. State names must match exactly, and
// being the console does not lift a connected session above an active one.
TEST(WtsSessions, PickingOrder) {
    struct Case {
        std::string name;
        std::vector<WtsSession> sessions;
        std::optional<std::uint32_t> picked;
    };
    const Case cases[] = {
        {"active beats a connected console", {session("connected", 1, true), session("active", 2)}, 2},
        {"active console beats an earlier active", {session("active", 1), session("active", 2, true)}, 2},
        {"first active when no console is active", {session("active", 3), session("active", 4)}, 3},
        {"connected when nothing is active", {session("disconnected", 1), session("connected", 5), session("connected", 6)}, 5},
        {"only disconnected", {session("disconnected", 1, true), session("disconnected", 2)}, std::nullopt},
        {"disconnected, listen and other", {session("disconnected", 1), session("listen", 65536), session("other", 3)},
         std::nullopt},
        {"names compared exactly", {session("Active", 1, true), session("active ", 2)}, std::nullopt},
        {"no sessions", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto picked = pick_interactive_session(c.sessions);
        ASSERT_EQ(picked.has_value(), c.picked.has_value()) << c.name;
        // The id is compared only when both sides hold a value; the ASSERT just above ends the
        // test if they disagree.
        if (picked) { EXPECT_EQ(picked->id, *c.picked) << c.name; }
    }
}

// Traced from t0: starts at +0, +10 and +20 fill the window to 3. At +30 and +120 the start is
// refused and the record stays {t0, 3}. At +121 a new window opens at t0 + 121 with a count of 1.
// So a window covers 120 s including its last second, and a refusal never moves window_start_secs.
TEST(SpawnBudget, ThreeStartsPerWindowAndANewWindowAt121Seconds) {
    const std::uint64_t t0 = 1'700'000'000;
    struct Step {
        std::uint64_t at;
        bool allowed;
        SpawnBudget after;
    };
    const Step steps[] = {
        {0, true, {t0, 1}},   {10, true, {t0, 2}},  {20, true, {t0, 3}},
        {30, false, {t0, 3}}, {120, false, {t0, 3}},  // a refused start does not extend the window
        {121, true, {t0 + 121, 1}},
        {121 + 5, true, {t0 + 121, 2}},
    };
    SpawnBudget budget;
    for (const auto& step : steps) {
        auto result = take_spawn_budget(budget, t0 + step.at);
        EXPECT_EQ(result.has_value(), step.allowed) << "at " << step.at;
        if (!result) { EXPECT_EQ(result.error(), "Session Host failed: spawn budget exhausted (crash loop)"); }
        EXPECT_EQ(budget, step.after) << "at " << step.at;
    }
}

// With now at 500, before a window start of 1000, the time is not treated as more than 120 s
// later, so a full budget still refuses instead of resetting. The last line only checks that the
// system clock gives seconds above 1,600,000,000.
TEST(SpawnBudget, ClockGoingBackStaysInTheWindow) {
    SpawnBudget budget{1000, 3};
    EXPECT_FALSE(take_spawn_budget(budget, 500).has_value());
    EXPECT_EQ(budget, (SpawnBudget{1000, 3}));
    EXPECT_GT(unix_time_secs(), 1'600'000'000u);
}

// The no-argument overload takes from the process-wide SPAWN_BUDGET using unix_time_secs. Reading
// the clock before and after the call bounds the recorded window start. The expected count of 1
// holds only if nothing else in the process took from that budget first.
TEST(SpawnBudget, ProcessWideBudgetUsesTheSystemClock) {
    const std::uint64_t before = unix_time_secs();
    ASSERT_TRUE(take_spawn_budget().has_value());
    const std::uint64_t after = unix_time_secs();
    std::lock_guard lock(SPAWN_BUDGET.mutex);
    EXPECT_GE(SPAWN_BUDGET.budget.window_start_secs, before);
    EXPECT_LE(SPAWN_BUDGET.budget.window_start_secs, after);
    EXPECT_EQ(SPAWN_BUDGET.budget.spawns_in_window, 1u);
}

// The exe is always quoted. Each argument is quoted only when it contains U+0020, and pieces are
// joined by single spaces. Quotes and backslashes inside an argument are written unchanged, even a
// trailing backslash inside added quotes, as the last case shows.
TEST(SessionHostCommandLine, QuotesOnlyWhatHoldsASpace) {
    const std::string exe = "C:\\Program Files\\Orvik Remote\\OrvikSessionHost.exe";
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {exe, hand_off_arguments("C:\\ProgramData\\Orvik Remote\\pending_host_session.json"),
         "\"C:\\Program Files\\Orvik Remote\\OrvikSessionHost.exe\" --session-helper --pending-session "
         "\"C:\\ProgramData\\Orvik Remote\\pending_host_session.json\""},
        {exe, session_helper_arguments(), "\"C:\\Program Files\\Orvik Remote\\OrvikSessionHost.exe\" --session-helper"},
        {"host.exe", {}, "\"host.exe\""},
        {"host.exe", {"a\"b"}, "\"host.exe\" a\"b"},           // a quote without a space is not escaped
        {"host.exe", {"", "x"}, "\"host.exe\"  x"},            // an empty argument adds only its space
        {"host.exe", {"tab\there"}, "\"host.exe\" tab\there"},  // only U+0020 counts as a space
        {"host.exe", {"dir with space\\"}, "\"host.exe\" \"dir with space\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(session_host_command_line(c.exe, c.args), c.expected);
}

// Worked values: 5 becomes 0x80070005, and 0x12345 keeps only its low 16 bits to become
// 0x80072345. Zero stays zero, and a value with its top bit already set passes through unchanged.
// hresult_text puts the code in parentheses as eight uppercase hex digits, or gives the bare code
// when the text is empty.
TEST(SessionHostErrors, WindowsErrorTextAsHresult) {
    EXPECT_EQ(hresult_from_win32(5), 0x80070005u);
    EXPECT_EQ(hresult_from_win32(0), 0u);
    EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
    EXPECT_EQ(hresult_from_win32(0x80004005u), 0x80004005u);
    EXPECT_EQ(hresult_text(0x80070005u, "Access is denied."), "Access is denied. (0x80070005)");
    EXPECT_EQ(hresult_text(0x8007000Au, ""), "0x8007000A");
}

// Valid UTF-8, including four-byte sequences, is unchanged. An encoded surrogate or a truncated
// sequence becomes one U+FFFD (EF BF BD), a stray byte becomes one, and each byte of an overlong
// form becomes one, so C0 AF turns into two.
TEST(PathText, NonUnicodeBecomesReplacementCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\ProgramData\\Orvik Remote\\x.json", "C:\\ProgramData\\Orvik Remote\\x.json"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xED\xA0\x80" "b", "a\xEF\xBF\xBD" "b"},  // an unpaired surrogate kept as WTF-8
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"},  // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(path_to_text(in), out);
}

TEST(HandOffFile, ExactBytes) {
    // The output sorts keys alphabetically, indents by two spaces and has no trailing newline. An
    // empty array is written as [], quotes, backslashes and line feeds are escaped, and "/" and
    // non-ASCII text are left as they are.
    EXPECT_EQ(pending_host_session_json(two_capabilities()),
              "{\n"
              "  \"capabilities\": [\n"
              "    \"screen.view\",\n"
              "    \"screen.control\"\n"
              "  ],\n"
              "  \"peer_device_id\": \"dev-7f3a\",\n"
              "  \"peer_display_id\": \"123 456 789\",\n"
              "  \"peer_public_key_b64\": \"MCowBQYDK2VwAyEA+/k=\",\n"
              "  \"role\": \"Caller\",\n"
              "  \"session_id\": \"sess-1\"\n"
              "}");
    EXPECT_EQ(pending_host_session_json({{}, "d", "", "k\"\\\n", "Callee", "s/é"}),
              "{\n"
              "  \"capabilities\": [],\n"
              "  \"peer_device_id\": \"d\",\n"
              "  \"peer_display_id\": \"\",\n"
              "  \"peer_public_key_b64\": \"k\\\"\\\\\\n\",\n"
              "  \"role\": \"Callee\",\n"
              "  \"session_id\": \"s/é\"\n"
              "}");
}

TEST(SessionHostLog, SpawnedLine) {
    auto& log = captured_log();
    log_spawned_session_host(4242, 3);
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], " INFO spawned session host pid=4242 session=3\n")) << lines[0];
}

// The search order is traced here. With nothing present the result is nullopt. A file named
// SESSION_HOST_FALLBACK_EXE beside the test executable is found next. Once anything exists at the
// installed path, that path wins. The up-front assert keeps a stale fallback file from making the
// first expectation pass or fail for the wrong reason.
TEST(ResolveSessionHost, InstalledThenBesideTheServiceThenNone) {
    Machine m;
    const std::string beside = join_path(platform::current_exe_dir(), SESSION_HOST_FALLBACK_EXE);
    ASSERT_FALSE(platform::metadata_exists(beside)) << "left over from an earlier run: " << beside;

    EXPECT_EQ(resolve_session_host_exe(), std::nullopt);

    struct RemovedAtEnd {
        std::string path;
        // The destructor runs on any exit from the test, including an early return from a failed
        // ASSERT, so the fallback file never outlives the test.
        ~RemovedAtEnd() { (void)platform::remove_file(path); }
    } cleanup{beside};
    test::write_text(beside, "");
    EXPECT_EQ(resolve_session_host_exe(), beside);

    // Anything at the installed path wins, even a folder.
    ASSERT_TRUE(platform::create_directories(m.installed_exe()).has_value());
    EXPECT_EQ(resolve_session_host_exe(), m.installed_exe());
}

// Every case fails before a start is attempted, so the budget must still equal a default
// SpawnBudget.
TEST(HandOff, FailuresBeforeTheBudgetCostNothing) {
    struct Case {
        std::string name;
        std::vector<WtsSession> sessions;
        bool install;
        std::string error;
    };
    const Case cases[] = {
        {"only disconnected sessions", {session("disconnected", 2), session("listen", 3)}, true,
         "no interactive session for session host"},
        {"no sessions", {}, true, "no interactive session for session host"},
        {"missing executable", {session("active", 2)}, false, "OrvikSessionHost.exe missing"},
    };
    for (const auto& c : cases) {
        // A fresh Machine per case keeps budgets, environment and files from leaking between
        // cases.
        Machine m;
        m.sessions = c.sessions;
        if (c.install) m.install_host();
        auto result = hand_off_to_session_host(two_capabilities(), m.seam());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(m.budget_now(), SpawnBudget{}) << c.name;
        // The hand-off file is written first, whatever fails after it.
        EXPECT_EQ(test::read_text(pending_host_session_path()), pending_host_session_json(two_capabilities())) << c.name;
    }
}

// A folder at the installed path passes resolution but cannot be started. The budget is charged
// before the start is tried, so one spawn is recorded at m.now. The error prefix shows which of
// the two start paths failed.
TEST(HandOff, FailedStartStillCountsAgainstTheBudget) {
    Machine m;
    // Something exists at the installed path, but it cannot be started.
    ASSERT_TRUE(platform::create_directories(m.installed_exe()).has_value());
    auto result = hand_off_to_session_host(two_capabilities(), m.seam());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(starts_with(result.error(), "CreateProcessAsUserW: ") ||
                starts_with(result.error(), "CreateProcess fallback: "))
        << result.error();
    // The window opens at m.now because the budget was empty before this call.
    EXPECT_EQ(m.budget_now(), (SpawnBudget{m.now, 1}));
}

// Three starts 30 s ago fill the current window; the hand-off still writes its file first and is
// then refused.
TEST(HandOff, ExhaustedBudgetStopsTheStartButNotTheFile) {
    Machine m;
    m.install_host();
    {
        std::lock_guard lock(m.budget.mutex);
        m.budget.budget = {m.now - 30, 3};
    }
    auto result = hand_off_to_session_host(two_capabilities(), m.seam());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Session Host failed: spawn budget exhausted (crash loop)");
    EXPECT_EQ(test::read_text(pending_host_session_path()), pending_host_session_json(two_capabilities()));
}

// A plain file stands where the data folder should be, so writing the hand-off file fails with OS
// error text before any budget is taken. The second ScopedEnv is declared after the Machine, so it
// is destroyed before the Machine's own ScopedEnv members.
TEST(HandOff, UnwritableHandOffFileGivesTheOsError) {
    Machine m;
    m.install_host();
    // The hand-off path's folder is a file: the write fails before anything else is tried.
    test::ScopedEnv broken("ProgramData", m.dir.file("not-a-folder"));
    test::write_text(m.dir.file("not-a-folder"), "");
    auto result = hand_off_to_session_host(two_capabilities(), m.seam());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    EXPECT_EQ(m.budget_now(), SpawnBudget{});
}

TEST(HandOff, WithTheMachinesOwnSessions) {
    // Wine and a container have no user session; a machine with someone logged on is skipped.
    if (pick_interactive_session(list_wts_sessions())) GTEST_SKIP() << "this machine has an interactive session";
    Machine m;
    m.install_host();
    // With no seam, the real session list, system clock and process-wide budget are used. Since
    // the session check fails before the budget is reached, SPAWN_BUDGET is left as it was.
    auto result = hand_off_to_session_host(two_capabilities());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no interactive session for session host");
}

// A disconnected session is listed first, so the pick must skip to active session 7. The fake host
// records the arguments it was given and the contents of the pending file it read.
TEST(HandOff, StartsTheSessionHostWithTheHandOffFile) {
    Machine m;
    m.install_host();
    m.sessions = {session("disconnected", 3), session("active", 7)};
    const std::string record = m.dir.file("record.json");
    test::ScopedEnv record_env("ORVIK_FAKE_HOST_RECORD", record);
    auto& log = captured_log();

    auto first = hand_off_to_session_host(two_capabilities(), m.seam());
    ASSERT_TRUE(first.has_value()) << first.error();
    const std::vector<std::string> expected_args = {"--session-helper", "--pending-session",
                                                    path_to_text(pending_host_session_path())};
    // Any record is accepted for the first start because the record file does not exist until the
    // fake host writes it.
    auto seen = wait_for_record(record, [](const nlohmann::json&) { return true; });
    EXPECT_EQ(seen.value("args", nlohmann::json()), nlohmann::json(expected_args));
    EXPECT_EQ(seen.value("pending_session", nlohmann::json()), pending_host_session_json(two_capabilities()));

    // A second session rewrites the file; the host started for it reads the second one's data.
    PendingHostSession second{{}, "dev-2", "987 654 321", "AAAA", "Callee", "sess-2"};
    // Advancing 5 s keeps the second start inside the same window, so the budget ends at {first
    // start time, 2}.
    m.now += 5;
    auto again = hand_off_to_session_host(second, m.seam());
    ASSERT_TRUE(again.has_value()) << again.error();
    // Waiting for the second payload avoids reading the first host's record, which sits at the
    // same path.
    seen = wait_for_record(record, [&](const nlohmann::json& r) {
        return r.value("pending_session", nlohmann::json()) == pending_host_session_json(second);
    });
    EXPECT_EQ(seen.value("args", nlohmann::json()), nlohmann::json(expected_args));
    EXPECT_EQ(test::read_text(pending_host_session_path()), pending_host_session_json(second));
    EXPECT_EQ(m.budget_now(), (SpawnBudget{m.now - 5, 2}));

    // Exactly two spawn lines are expected, one per start, both naming session 7 and neither with
    // pid 0.
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find(" INFO spawned session host pid="), std::string::npos) << line;
        EXPECT_TRUE(ends_with(line, " session=7\n")) << line;
        EXPECT_EQ(line.find("pid=0 "), std::string::npos) << line;
    }
}

// Only --session-helper is passed, with no pending file, as for a start requested over the pipe.
TEST(SpawnInSession, PlainStartForThePipeRequest) {
    Machine m;
    m.install_host();
    const std::string record = m.dir.file("record.json");
    test::ScopedEnv record_env("ORVIK_FAKE_HOST_RECORD", record);
    auto pid = spawn_in_session(m.installed_exe(), session_helper_arguments(), 7);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_NE(*pid, 0u);
    auto seen = wait_for_record(record, [](const nlohmann::json&) { return true; });
    EXPECT_EQ(seen.value("args", nlohmann::json()), nlohmann::json::array({"--session-helper"}));
    // The default 0 is not null, so is_null proves the record held the key with a null value
    // rather than lacking it.
    EXPECT_TRUE(seen.value("pending_session", nlohmann::json(0)).is_null());
}

// Three error shapes are accepted. The two user-token forms carry the HRESULT for error 2, with or
// without text in front of it. The fallback form carries OS error 2.
TEST(SpawnInSession, MissingProgramGivesTheStartsErrorText) {
    test::TempDir dir;
    auto pid = spawn_in_session(dir.file("absent.exe"), session_helper_arguments(), 7);
    ASSERT_FALSE(pid.has_value());
    const std::string& e = pid.error();
    const bool as_user = starts_with(e, "CreateProcessAsUserW: ") && ends_with(e, "0x80070002)");
    const bool as_user_bare = e == "CreateProcessAsUserW: 0x80070002";
    const bool fallback = starts_with(e, "CreateProcess fallback: ") && ends_with(e, " (os error 2)");
    EXPECT_TRUE(as_user || as_user_bare || fallback) << e;
}
