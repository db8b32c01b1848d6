#pragma once
// User sessions of the machine, and starting a program in one of them.
//
// Windows: the terminal services session API and CreateProcessAsUserW with the session user's
// token, falling back to a plain CreateProcessW in the caller's own context when no token can be
// had. Linux stand-in: logged-in sessions from utmp; a start as the session's user when running
// as root (the stand-in for holding a user token), else a plain posix_spawn.
//
// The rules around these calls (naming states, picking, the command-line text, error texts) are
// the caller's; this layer only translates.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvik::platform {

// Connect states as the terminal services API numbers them.
inline constexpr std::uint32_t SESSION_STATE_ACTIVE = 0;
inline constexpr std::uint32_t SESSION_STATE_CONNECTED = 1;
inline constexpr std::uint32_t SESSION_STATE_DISCONNECTED = 4;
inline constexpr std::uint32_t SESSION_STATE_LISTEN = 6;

struct UserSession {
    std::uint32_t id = 0;
    std::uint32_t connect_state = 0;
    // The logged-on user's name; empty when it could not be queried or is empty.
    std::string user;
    // The session attached to the physical console.
    bool is_console = false;
};

// The sessions in the order the system enumerates them, without session 0 (the services'
// session). Empty when the enumeration fails.
std::vector<UserSession> enumerate_user_sessions();

// Outcome of start_in_session.
struct SessionStartOk {
    std::uint32_t pid;
};
// The start with the user's token failed; `error` is the Win32 error code (Linux: errno).
struct SessionStartAsUserFailed {
    std::uint32_t error;
};
// The fallback start in the caller's own context failed; `error` is the OS error code.
struct SessionStartFallbackFailed {
    int error;
};
using SessionStart = std::variant<SessionStartOk, SessionStartAsUserFailed, SessionStartFallbackFailed>;

// Starts `exe` in the session without a window and without waiting for it.
// With the session user's token: `command_line` as given (UTF-8), creation flags
// CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, the caller's environment and current folder.
// Without a token: `exe` with `args`, quoted by the C runtime's convention, CREATE_NO_WINDOW,
// the caller's standard handles, environment and current folder.
SessionStart start_in_session(const std::string& exe, const std::string& command_line,
                              const std::vector<std::string>& args, std::uint32_t session_id);

// The system's message for an HRESULT, without trailing line breaks; empty when it has none.
std::string hresult_message(std::uint32_t hresult);

}  // namespace orvik::platform
