#pragma once
// The session-host launcher: finds the interactive user session, locates OrvikSessionHost,
// limits how often presence starts it, starts it in the user's session, and writes the hand-off
// file that tells it which signaling session it serves.
//
// The launcher never waits for, watches or stops the session host.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::service {

// Session host looked for beside the service's own executable when it is not installed.
inline constexpr std::string_view SESSION_HOST_FALLBACK_EXE = "orvik-session-host.exe";
// Starts allowed per window.
inline constexpr std::uint32_t SPAWN_BUDGET_MAX = 3;
// A window stays open while fewer than 121 whole seconds have passed since it opened.
inline constexpr std::uint64_t SPAWN_BUDGET_WINDOW_SECS = 120;

// One user session as the service sees it.
struct WtsSession {
    // "active", "connected", "disconnected", "listen" or "other".
    std::string state;
    // The logged-on user; absent when unknown or empty.
    std::optional<std::string> user;
    // Never 0 (the services' session is left out).
    std::uint32_t id = 0;
    bool is_console = false;
    bool operator==(const WtsSession&) const = default;
};

// The state's name for a terminal services connect state value.
std::string_view wts_state_name(std::uint32_t connect_state);

// The machine's user sessions in the order the system lists them; empty when that fails.
std::vector<WtsSession> list_wts_sessions();

// The first console session that is active, else the first active one, else the first connected
// one, else none.
std::optional<WtsSession> pick_interactive_session(const std::vector<WtsSession>& sessions);

// The installed session host if anything exists at its path, else the fallback beside the
// service's executable if that exists, else none.
std::optional<std::string> resolve_session_host_exe();

// Presence's start budget: at most three starts per window, a refused start does not extend it.
struct SpawnBudget {
    // Whole seconds since 1970 at which the window opened; 0 when none has opened yet.
    std::uint64_t window_start_secs = 0;
    std::uint32_t spawns_in_window = 0;
    bool operator==(const SpawnBudget&) const = default;
};

// A budget with its lock; held only for the test and update, never across a start.
struct GuardedSpawnBudget {
    std::mutex mutex;
    SpawnBudget budget;
};

// The process-wide budget, used only from the presence thread.
extern GuardedSpawnBudget SPAWN_BUDGET;

// The budget rule on one record at `now_secs`. Error: "Session Host failed: spawn budget
// exhausted (crash loop)".
std::expected<void, std::string> take_spawn_budget(SpawnBudget& budget, std::uint64_t now_secs);
// The rule on the process-wide budget with the system clock.
std::expected<void, std::string> take_spawn_budget();

// Whole seconds since 1970 from the system clock, 0 when it reads an earlier time.
std::uint64_t unix_time_secs();

// The command line for a start with the user's token: the executable in double quotes, then each
// argument after a space, in double quotes when it holds a space (U+0020) and as it is otherwise.
// Nothing inside an argument is escaped; an empty argument adds only its space.
std::string session_host_command_line(std::string_view exe, const std::vector<std::string>& args);

// HRESULT_FROM_WIN32.
std::uint32_t hresult_from_win32(std::uint32_t error);
// "<message> (0xXXXXXXXX)", or the code alone when there is no message.
std::string hresult_text(std::uint32_t hresult, std::string_view message);

// Starts the executable in the session with the user's token, or without a token in the
// service's own context. Returns the process id. Errors: "CreateProcessAsUserW: <Windows error
// text>", "CreateProcess fallback: <OS error text>".
std::expected<std::uint32_t, std::string> spawn_in_session(const std::string& exe, const std::vector<std::string>& args,
                                                           std::uint32_t session_id);

// INFO "spawned session host" with the fields pid and session.
void log_spawned_session_host(std::uint32_t pid, std::uint32_t session_id);

// The contents of the hand-off file, from one established signaling session.
struct PendingHostSession {
    std::vector<std::string> capabilities;
    std::string peer_device_id;
    std::string peer_display_id;
    std::string peer_public_key_b64;
    // "Caller" or "Callee".
    std::string role;
    std::string session_id;
};

// The hand-off file's bytes: pretty JSON with a two-space indent, keys in the record's order, no
// newline after the closing brace.
std::string pending_host_session_json(const PendingHostSession& session);

// The session host's arguments for presence's hand-off, and for the pipe's plain start.
std::vector<std::string> hand_off_arguments(std::string_view hand_off_path);
std::vector<std::string> session_helper_arguments();

// Text form of a path: sequences that are not Unicode (unpaired surrogates kept as WTF-8, or bytes
// that are not UTF-8) become U+FFFD.
std::string path_to_text(std::string_view path);

// What the hand-off takes from its surroundings; tests replace the session list, the clock and the
// budget so that they run without a real logon and without waiting.
struct LauncherSeam {
    std::function<std::vector<WtsSession>()> list_sessions;
    std::function<std::uint64_t()> now_secs;
    GuardedSpawnBudget* budget = nullptr;
};
// The real session list, the system clock and SPAWN_BUDGET.
LauncherSeam default_launcher_seam();

// Presence's hand-off of one established session: writes the hand-off file, picks the user
// session, finds the executable, takes the budget, starts the session host and logs the start.
// Errors: the OS error text of the write, "no interactive session for session host",
// "OrvikSessionHost.exe missing", the budget's text, or spawn_in_session's text.
std::expected<void, std::string> hand_off_to_session_host(const PendingHostSession& session,
                                                          const LauncherSeam& seam);
std::expected<void, std::string> hand_off_to_session_host(const PendingHostSession& session);

}  // namespace orvik::service
