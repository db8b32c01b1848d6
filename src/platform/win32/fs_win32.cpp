/*
 * Windows file-system helpers: paths arrive as UTF-8 and are widened for the wide API, and
 * failures come back as text from os_error_text, which is the system message with the numeric code
 * appended. Files are opened with read, write and delete sharing, so other programs can still use
 * them. write_all carries both whole-file writes and AppendFile's appends. replace_file retries a
 * refused move with doubling pauses until REPLACE_RETRY_BOUND, and its try_replace falls back to a
 * POSIX-semantics rename when the plain move gets access denied.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/fs.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

using win32::narrow;
using win32::widen;

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer through
// the argument, hence &buf cast to wchar_t*; the buffer is freed with LocalFree once it exists.
std::string os_error_text(int code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string msg;
    if (n > 0 && buf != nullptr) {
        std::wstring w(buf, n);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
        msg = narrow(w);
    } else {
        msg = "Unknown error";
    }
    if (buf != nullptr) LocalFree(buf);
    return msg + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

static bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

std::expected<void, std::string> create_directories(const std::string& path) {
    // An empty path has nothing to create and counts as success.
    if (path.empty()) return {};
    std::wstring w = widen(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        // A file, not a folder, already holds the name; the text reported is that of
        // ERROR_ALREADY_EXISTS.
        return std::unexpected(os_error_text(ERROR_ALREADY_EXISTS));
    }
    // Trailing separators are skipped before the last one is sought, so "C:\a\b\" and "C:\a\b"
    // both give the parent "C:\a".
    std::size_t end = w.size();
    while (end > 0 && is_sep(w[end - 1])) --end;
    std::size_t sep = end;
    while (sep > 0 && !is_sep(w[sep - 1])) --sep;
    // sep > 1 keeps a path with a leading separator from producing an empty parent; the recursion
    // creates each missing ancestor before this folder, from the top down.
    if (sep > 1) {
        std::wstring parent = w.substr(0, sep - 1);
        // Stop at a drive root such as "C:".
        if (!(parent.size() == 2 && parent[1] == L':')) {
            if (auto r = create_directories(narrow(parent)); !r) return r;
        }
    }
    // ERROR_ALREADY_EXISTS is accepted because the folder may have appeared between the attribute
    // check and this call.
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return std::unexpected(last_os_error_text());
    return {};
}

bool metadata_exists(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
    // GetFileAttributesExW reports on the link itself; opening it without
    // FILE_FLAG_OPEN_REPARSE_POINT follows it, so a link whose target is gone gives false, and
    // backup semantics lets a folder be opened as well.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Follow the link: the target must exist too.
        HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
    }
    return true;
}

bool is_directory(const std::string& path) {
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    std::string out;
    // Reads 64 KiB at a time until ReadFile returns zero bytes, the end of file for a synchronous
    // handle; the handle is closed on both the error and the success path.
    std::vector<char> buf(65536);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
            auto err = last_os_error_text();
            CloseHandle(h);
            return std::unexpected(err);
        }
        if (got == 0) break;
        out.append(buf.data(), got);
    }
    CloseHandle(h);
    return out;
}

static bool write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        // Each chunk is at most 1 GiB so its size fits a DWORD; 3 GiB goes out in three calls, and
        // a short write carries on from where it stopped.
        DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return false;
        if (written == 0) {
            // No progress would loop for ever: report it as a failed write.
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
    // CREATE_ALWAYS truncates an existing file, so a write that fails partway leaves it with only
    // part of the new bytes.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    if (!write_all(h, bytes)) {
        auto err = last_os_error_text();
        CloseHandle(h);
        return std::unexpected(err);
    }
    CloseHandle(h);
    return {};
}

namespace {

// One attempt at the replacing move: ERROR_SUCCESS, or why it failed.
DWORD try_replace(const std::wstring& wfrom, const std::wstring& wto) {
    // MOVEFILE_REPLACE_EXISTING overwrites the target in one step; any refusal other than access
    // denied is returned as it came.
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED) return err;

    // A reader holding the target open refuses the plain move: rename with POSIX semantics.
    HANDLE h = CreateFileW(wfrom.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err;
    const std::size_t name_bytes = wto.size() * sizeof(wchar_t);
    // FileName is a trailing array, so the buffer holds the structure, the name's bytes and a
    // terminating wide zero, which the memcpy below copies together.
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS, given through the
    // flags member that FileRenameInfoEx reads.
    *reinterpret_cast<DWORD*>(&info->ReplaceIfExists) = 0x1 | 0x2;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, wto.c_str(), name_bytes + sizeof(wchar_t));
    constexpr auto FileRenameInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const BOOL ok = SetFileInformationByHandle(h, FileRenameInfoExClass, info, static_cast<DWORD>(buf.size()));
    CloseHandle(h);
    // A system without POSIX-semantics renames (Wine among them) refuses the call itself; the
    // caller learns why the replacement failed, which is the access denied of the plain move.
    return ok ? ERROR_SUCCESS : err;
}

// Refusals that come from another program having the target or the temporary file open without
// delete sharing (a scanner, a backup tool, an editor), or from a system that cannot replace a
// file that is open at all: they pass once that program lets go.
bool refused_while_in_use(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }

}  // namespace

std::expected<void, std::string> replace_file(const std::string& from, const std::string& to) {
    const std::wstring wfrom = widen(from);
    const std::wstring wto = widen(to);
    // Readers hold the file for far less than the bound; past it the refusal is reported as it
    // came, and the target keeps its old contents.
    const auto deadline = std::chrono::steady_clock::now() + REPLACE_RETRY_BOUND;
    // Pauses double from 1 ms (1, 2, 4, 8 ...) up to REPLACE_RETRY_MAX_PAUSE_MS, and each is cut
    // to the time left before the deadline.
    DWORD pause_ms = 1;
    for (;;) {
        const DWORD err = try_replace(wfrom, wto);
        if (err == ERROR_SUCCESS) return {};
        const auto now = std::chrono::steady_clock::now();
        // Only access denied and sharing violations are retried; any other error, or either of
        // them once the deadline has passed, is reported with its own code.
        if (!refused_while_in_use(err) || now >= deadline) return std::unexpected(os_error_text(static_cast<int>(err)));
        // Rounding up means 0.4 ms left still sleeps 1 ms rather than 0, so the loop does not spin
        // just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        Sleep(static_cast<DWORD>(std::min<long long>(pause_ms, left)));
        pause_ms = std::min<DWORD>(pause_ms * 2, REPLACE_RETRY_MAX_PAUSE_MS);
    }
}

std::expected<void, std::string> remove_file(const std::string& path) {
    if (!DeleteFileW(widen(path).c_str())) {
        DWORD err = GetLastError();
        // A file or folder path that is already gone counts as removed, so removing twice
        // succeeds.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return std::unexpected(os_error_text(static_cast<int>(err)));
    }
    return {};
}

std::expected<std::string, std::string> final_path(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    // Starts at MAX_PATH; a return not below the buffer size is the size needed, so the buffer
    // grows to n + 1 and the call is repeated.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0) {
            auto err = last_os_error_text();
            CloseHandle(h);
            return std::unexpected(err);
        }
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.assign(n + 1, L'\0');
    }
    CloseHandle(h);
    // The normalized name from GetFinalPathNameByHandleW carries the "\\?\" prefix, and links on
    // the way are resolved.
    return narrow(buf);
}

// Does nothing here; the path argument is ignored.
void restrict_data_folder(const std::string&) {
    // On Windows the folder is hardened with icacls by the caller.
}

std::string current_exe_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        // A path that was cut returns the full buffer size, so n < size means complete; otherwise
        // the buffer doubles, 260 then 520 and so on, and a zero return yields an empty string.
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.assign(buf.size() * 2, L'\0');
    }
}

std::string current_exe_dir() {
    auto p = current_exe_path();
    auto sep = p.find_last_of("\\/");
    // With no separator in the path (including the empty path from a failed lookup) the folder is
    // ".".
    return sep == std::string::npos ? std::string(".") : p.substr(0, sep);
}

// AppendFile owns one handle, INVALID when it holds none; a move leaves the source INVALID so that
// only one object closes it.
AppendFile::~AppendFile() {
    if (handle_ != INVALID) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = other.handle_;
        other.handle_ = INVALID;
    }
    return *this;
}

// FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the current end of file, even
// with other writers; OPEN_ALWAYS creates the file when it is missing.
std::expected<AppendFile, std::string> AppendFile::open(const std::string& path) {
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error_text());
    AppendFile f;
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    return f;
}

std::expected<void, std::string> AppendFile::write(std::string_view bytes) {
    if (!write_all(reinterpret_cast<HANDLE>(handle_), bytes)) return std::unexpected(last_os_error_text());
    return {};
}

// Writes nothing when the process has no standard error handle, and a failed write is ignored.
void write_stderr(std::string_view text) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    (void)write_all(h, text);
}

}  // namespace orvik::platform
