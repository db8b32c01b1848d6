/*
 * Lists user sessions and starts a program inside one. enumerate_user_sessions skips session 0 and
 * records each session's state, user name and whether it holds the console. start_in_session takes
 * the session user's token and launches with CreateProcessAsUserW using the caller's command line
 * verbatim. If no token can be had, it falls back to start_in_own_context, which runs the program
 * under this process's identity with a command line rebuilt from exe and args. Both return a
 * SessionStart holding the pid or their own failure kind with the error code.
 */
#include <windows.h>
#include <wtsapi32.h>

#include "platform/command_line.hpp"
#include "platform/sessions.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

using win32::narrow;
using win32::widen;

namespace {

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view text) {
    // Example: 'a', 0xD800, 'b' becomes 'a', U+FFFD, 'b', while a proper pair such as 0xD83D
    // 0xDE00 is kept.
    std::wstring clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // A high surrogate followed by a low one is copied as a pair, and i skips past the low
        // half.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            clean.push_back(c);
            clean.push_back(text[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            clean.push_back(static_cast<wchar_t>(0xFFFD));
        } else {
            clean.push_back(c);
        }
    }
    return narrow(clean);
}

std::string session_user_name(DWORD session_id) {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    // A failed query or a null buffer gives an empty name rather than an error.
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSUserName, &buffer, &bytes)) return {};
    if (buffer == nullptr) return {};
    // The byte count includes the terminating zero.
    const std::size_t units = bytes < 2 ? 0 : bytes / 2 - 1;
    std::string name = narrow_lossy(std::wstring_view(buffer, units));
    WTSFreeMemory(buffer);
    return name;
}

// An inheritable duplicate of one of this process's standard handles, or null when it has none.
HANDLE inheritable_std_handle(DWORD which) {
    HANDLE h = GetStdHandle(which);
    // A missing handle or a failed duplicate gives null, which the caller skips when closing.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

SessionStart start_with_token(HANDLE token, const std::string& exe, const std::string& command_line) {
    std::wstring application = widen(exe);
    std::wstring cmd = widen(command_line);
    // Everything zero but the size: the new process gets the session's default desktop.
    STARTUPINFOW startup{};
    // Pins the structure size, so the build fails on a target where it differs.
    static_assert(sizeof(STARTUPINFOW) == 104);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    constexpr DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;  // 0x08000400
    static_assert(flags == 0x08000400);
    // No handles are inherited, and command_line is used as given rather than rebuilt from
    // arguments.
    if (!CreateProcessAsUserW(token, application.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                              nullptr, &startup, &info))
        return SessionStartAsUserFailed{GetLastError()};
    // Both handles are closed and only the pid is returned, so the caller cannot wait on the child
    // through this call.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return SessionStartOk{info.dwProcessId};
}

SessionStart start_in_own_context(const std::string& exe, const std::vector<std::string>& args) {
    std::wstring application = widen(exe);
    std::wstring cmd = widen(windows_command_line(exe, args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable_std_handle(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable_std_handle(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable_std_handle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const BOOL ok = CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &startup, &info);
    // Read before the CloseHandle calls; the duplicates are closed whether or not the child
    // started.
    const DWORD err = GetLastError();
    for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (h != nullptr) CloseHandle(h);
    if (!ok) return SessionStartFallbackFailed{static_cast<int>(err)};
    const DWORD pid = GetProcessId(info.hProcess);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return SessionStartOk{pid};
}

}  // namespace

std::vector<UserSession> enumerate_user_sessions() {
    std::vector<UserSession> out;
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // Reserved must be 0 and version 1.
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) return out;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD id = sessions[i].SessionId;
        // Session id 0 is never reported.
        if (id == 0) continue;
        UserSession session;
        session.id = id;
        // The connect state is kept as its numeric value.
        session.connect_state = static_cast<std::uint32_t>(sessions[i].State);
        session.user = session_user_name(id);
        // Asked anew for every entry: the console may move between sessions meanwhile.
        session.is_console = id == WTSGetActiveConsoleSessionId();
        out.push_back(std::move(session));
    }
    WTSFreeMemory(sessions);
    return out;
}

SessionStart start_in_session(const std::string& exe, const std::string& command_line,
                              const std::vector<std::string>& args, std::uint32_t session_id) {
    HANDLE token = nullptr;
    // Any failure to get the user's token leads to the fallback start in this process's own
    // context.
    if (!WTSQueryUserToken(session_id, &token)) return start_in_own_context(exe, args);
    SessionStart result = start_with_token(token, exe, command_line);
    // start_with_token does not take ownership, so the token is closed here.
    CloseHandle(token);
    return result;
}

std::string hresult_message(std::uint32_t hresult) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, hresult, 0,
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string message;
    if (n > 0 && buffer != nullptr) {
        std::wstring_view text(buffer, n);
        // Strips the trailing CR, LF and spaces of system messages: "Access is denied.\r\n"
        // becomes "Access is denied.", keeping the period.
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
            text.remove_suffix(1);
        message = narrow_lossy(text);
    }
    // An unknown code gives an empty string.
    if (buffer != nullptr) LocalFree(buffer);
    return message;
}

}  // namespace orvik::platform
