/*
 * Finds executables and runs child processes on Windows, and reads this process's own command line
 * as UTF-8. find_program checks a name that holds a separator as given. It searches for a bare
 * name in this executable's directory, then the system directory, the Windows directory and the
 * PATH entries, taking the first hit. run_and_wait and run_inheriting_and_wait both block until
 * the child exits and return its exit code or the OS error text. With discard_output, run_and_wait
 * gives the child NUL as input and a pipe for output that it reads and throws away while it polls.
 * run_inheriting_and_wait hands the child inheritable copies of this process's standard handles.
 */
#include <windows.h>
#include <shellapi.h>

#include <thread>

#include "platform/command_line.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

using win32::narrow;
using win32::widen;

// True only when the path exists and is not a directory; a failed attribute query counts as not a
// file.
static bool is_file(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// An empty directory yields the name alone, and a trailing slash or backslash is not doubled:
// "C:\bin" and "x.exe" give "C:\bin\x.exe", as does "C:\bin\".
static std::wstring join(const std::wstring& dir, const std::wstring& name) {
    if (dir.empty()) return name;
    if (dir.back() == L'\\' || dir.back() == L'/') return dir + name;
    return dir + L"\\" + name;
}

std::optional<std::string> find_program(const std::string& name) {
    std::wstring file = widen(name);
    // Case-insensitive check of the last four characters: "tool" becomes "tool.exe", "Tool.EXE"
    // stays, and "a.bat" becomes "a.bat.exe".
    if (file.size() < 4 || _wcsicmp(file.c_str() + file.size() - 4, L".exe") != 0) file += L".exe";
    // Any separator makes the name a path, relative or absolute, and it is checked there and
    // nowhere else.
    if (file.find_first_of(L"\\/") != std::wstring::npos) {
        if (is_file(file)) return narrow(file);
        return std::nullopt;
    }
    std::vector<std::wstring> dirs;
    dirs.push_back(widen(current_exe_dir()));
    wchar_t buf[MAX_PATH + 1];
    // A result of MAX_PATH or more means the buffer was too small, and 0 means failure; either way
    // that directory is skipped.
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) dirs.emplace_back(buf, n);
    n = GetWindowsDirectoryW(buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) dirs.emplace_back(buf, n);
    // Called with no buffer, this returns the length needed including the terminating zero.
    DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (needed > 0) {
        std::wstring path(needed, L'\0');
        DWORD got = GetEnvironmentVariableW(L"PATH", path.data(), needed);
        // On success the count excludes the terminator and is below needed; if PATH grew between
        // the two calls, got is not below needed and the whole value is dropped.
        path.resize(got < needed ? got : 0);
        std::size_t start = 0;
        // Using <= lets a trailing ';' yield an empty last piece, which is skipped like the empty
        // pieces of ";;".
        while (start <= path.size()) {
            std::size_t semi = path.find(L';', start);
            std::wstring dir = path.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
            if (!dir.empty()) dirs.push_back(dir);
            if (semi == std::wstring::npos) break;
            start = semi + 1;
        }
    }
    for (const auto& dir : dirs) {
        auto candidate = join(dir, file);
        if (is_file(candidate)) return narrow(candidate);
    }
    return std::nullopt;
}

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                             const RunOptions& options) {
    // The program path also goes to CreateProcessW as the application name, so the command line
    // serves only as the child's arguments.
    std::wstring cmd = widen(windows_command_line(program, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    HANDLE read_end = nullptr, write_end = nullptr, null_in = nullptr;
    if (options.discard_output) {
        // Both pipe ends and the NUL handle are created inheritable; the read end is made
        // non-inheritable right after, so only this process reads it.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        if (!CreatePipe(&read_end, &write_end, &sa, 0)) return std::unexpected(last_os_error_text());
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = null_in;
        si.hStdOutput = write_end;
        si.hStdError = write_end;
    }
    PROCESS_INFORMATION pi{};
    // Handles are inherited only when discard_output is set; otherwise the child gets no handle
    // settings from here.
    BOOL ok = CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, options.discard_output ? TRUE : FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Taken at once, because the CloseHandle calls below may change the last error.
    DWORD create_err = GetLastError();
    // This process's copies of the child's write end and NUL input are closed, so the pipe's write
    // ends are held only by the child and what it starts.
    if (write_end) CloseHandle(write_end);
    if (null_in && null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!ok) {
        if (read_end) CloseHandle(read_end);
        return std::unexpected(os_error_text(static_cast<int>(create_err)));
    }
    CloseHandle(pi.hThread);
    if (read_end) {
        // Drain the output while the program runs, and what is left once it has exited. Waiting
        // for the end of the pipe instead would hang whenever a process the program started
        // (a console host, say) inherited the write end and outlives it.
        char buf[4096];
        auto drain = [&] {
            DWORD avail = 0, got = 0;
            while (PeekNamedPipe(read_end, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
                   ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) {
            }
        };
        while (WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT) drain();
        drain();
        CloseHandle(read_end);
    }
    // After the drain loop this returns at once; without discard_output it is the only wait.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// application is the executable that runs, while name becomes the first word of its command line,
// so the two may differ.
std::expected<int, std::string> run_inheriting_and_wait(const std::string& application, std::string_view name,
                                                        const std::vector<std::string>& args) {
    std::wstring cmd = widen(windows_command_line(name, args));
    // The child gets this process's standard handles; inheritable copies make them valid in it.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* slots[] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    // Each standard handle is duplicated as inheritable; when it is absent or duplication fails,
    // the original value, null or not, goes in its slot.
    for (int i = 0; i < 3; ++i) {
        HANDLE own = GetStdHandle(ids[i]);
        HANDLE copy = nullptr;
        if (own != nullptr && own != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
            *slots[i] = copy;
        else
            *slots[i] = own;
    }
    // Closes only the duplicates: a slot still equal to this process's own standard handle is left
    // open.
    auto close_copies = [&] {
        for (int i = 0; i < 3; ++i)
            if (*slots[i] != GetStdHandle(ids[i]) && *slots[i] != nullptr) CloseHandle(*slots[i]);
    };
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(widen(application).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &si, &pi);
    // Read before close_copies can change the last error; the copies are closed whether or not the
    // child started.
    const DWORD create_err = GetLastError();
    close_copies();
    if (!ok) return std::unexpected(os_error_text(static_cast<int>(create_err)));
    CloseHandle(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_FAILED) {
        auto err = last_os_error_text();
        CloseHandle(pi.hProcess);
        return std::unexpected(err);
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(pi.hProcess, &code)) {
        auto err = last_os_error_text();
        CloseHandle(pi.hProcess);
        return std::unexpected(err);
    }
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// Gives one entry per argument, the program name first; an argument that is not valid UTF-16
// becomes nullopt so positions stay aligned, and a failed parse gives an empty vector.
std::vector<std::optional<std::string>> command_line_args() {
    std::vector<std::optional<std::string>> out;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return out;
    for (int i = 0; i < argc; ++i) {
        std::wstring_view arg(argv[i]);
        if (win32::is_valid_utf16(arg))
            out.emplace_back(narrow(arg));
        else
            out.emplace_back(std::nullopt);
    }
    // CommandLineToArgvW returns the whole array as one allocation, freed here in one call.
    LocalFree(argv);
    return out;
}

}  // namespace orvik::platform
