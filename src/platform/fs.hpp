#pragma once
// File-system calls. Paths are UTF-8 text. Errors are the platform's text in the form
// "<system message> (os error <code>)".
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace orvik::platform {

// Creates the folder and any missing ancestors; an existing folder is success.
std::expected<void, std::string> create_directories(const std::string& path);

// True when the path's metadata can be queried (links followed).
bool metadata_exists(const std::string& path);
bool is_directory(const std::string& path);

// Reads the whole file (shared for read, write and delete on Windows).
std::expected<std::string, std::string> read_file(const std::string& path);

// Creates or truncates the file and writes all bytes.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes);

// Moves `from` over `to`, replacing it. On Windows a plain replacing move refused with access
// denied is retried as a rename with POSIX semantics, so that a reader holding the target open
// does not block the replacement. Where that is refused too, or the move meets a sharing
// violation, another program has one of the files open in a way that blocks the replacement: the
// move is tried again after pauses of 1 ms, doubling up to REPLACE_RETRY_MAX_PAUSE_MS, until
// REPLACE_RETRY_BOUND has passed since the first try; then the last refusal is returned and the
// target keeps its old contents.
inline constexpr std::chrono::milliseconds REPLACE_RETRY_BOUND{500};
inline constexpr unsigned REPLACE_RETRY_MAX_PAUSE_MS = 64;
std::expected<void, std::string> replace_file(const std::string& from, const std::string& to);

// Removes a file; a missing file is success.
std::expected<void, std::string> remove_file(const std::string& path);

// The canonical, absolute path with links resolved (Windows: the "\\?\" form).
std::expected<std::string, std::string> final_path(const std::string& path);

// Restricts the data folder's access: Linux stand-in for the icacls hardening.
void restrict_data_folder(const std::string& path);

// The path of the running program and its folder.
std::string current_exe_path();
std::string current_exe_dir();

// A file opened for appending, shared for reading, writing and deletion with other openers.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    static std::expected<AppendFile, std::string> open(const std::string& path);
    // One complete write of all bytes.
    std::expected<void, std::string> write(std::string_view bytes);
    bool is_open() const { return handle_ != INVALID; }

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;
};

// Writes text to the process's standard error (a GUI-subsystem program included, when its
// starter provides one). Errors are ignored.
void write_stderr(std::string_view text);

// "<message> (os error <code>)" for the calling thread's last error (errno / GetLastError).
std::string last_os_error_text();
std::string os_error_text(int code);

}  // namespace orvik::platform
