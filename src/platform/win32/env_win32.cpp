/*
 * Reads an environment variable through the wide API, telling unset, empty and set apart, and
 * marks a value that is not valid UTF-16 as NotUnicode while still returning its narrowed text.
 */
#include <windows.h>

#include "platform/env.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

EnvVar read_env(const char* name) {
    const std::wstring wname = win32::widen(name);
    // Cleared first so that a stale error from an earlier call is not read as not found after a
    // zero return.
    SetLastError(ERROR_SUCCESS);
    DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (needed == 0) {
        // Zero with ERROR_ENVVAR_NOT_FOUND is unset; zero otherwise is an empty value.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
        return {EnvVar::State::Set, {}};
    }
    std::wstring value;
    for (;;) {
        value.assign(needed, L'\0');
        DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
        if (got == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
            return {EnvVar::State::Set, {}};
        }
        // On success the call returns the length without the terminator, so got < needed; a return
        // of needed or more is the size now required, terminator included.
        if (got < needed) {
            value.resize(got);
            break;
        }
        needed = got;  // the value grew in between
    }
    const auto state = win32::is_valid_utf16(value) ? EnvVar::State::Set : EnvVar::State::NotUnicode;
    return {state, win32::narrow(value)};
}

}  // namespace orvik::platform
