/*
 * Carries out the file helpers on POSIX calls, turning each errno into text that ends with the
 * number. A whole-file read, a truncating write, a rename, a remove and folder creation that makes
 * parents first each open and close their own descriptor. write_all, which keeps going through
 * short and interrupted writes, serves write_file, AppendFile::write and write_stderr. AppendFile
 * owns one descriptor, which moves with the object and is closed by its destructor.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace orvik::platform {

// The system's message, then the number in parentheses; callers build error strings only through
// this or last_os_error_text.
std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Reads errno as it is now, so it must run straight after the failing call; the error paths below
// take this text before close() can change errno.
std::string last_os_error_text() { return os_error_text(errno); }

// An empty path or an existing folder is success, and an existing non-folder gives EEXIST text.
// Otherwise the parent is made first: for "/a/b//c" the last slash is at 5 and backs off to 4, so
// the parent is "/a/b". A slash at index 0 ends the recursion at the root.
std::expected<void, std::string> create_directories(const std::string& path) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error_text(EEXIST));
    }
    // Create the ancestors first.
    auto slash = path.find_last_of('/');
    while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
    if (slash != std::string::npos && slash > 0) {
        if (auto r = create_directories(path.substr(0, slash)); !r) return r;
    }
    // EEXIST is accepted because the folder may appear between the stat above and this call; the
    // 0777 mode is further narrowed by the umask.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_os_error_text());
    return {};
}

bool metadata_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads 64 KiB at a time until read returns 0, retrying on EINTR; an empty file gives an empty
// string.
std::expected<std::string, std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error_text());
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = last_os_error_text();
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Loops over partial writes; on false, errno holds the cause for the caller.
static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // No progress would loop for ever: report it as a failed write.
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Truncates an existing file first, so a failed write leaves it shorter or partly written. The
// result of close is checked as well.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error_text());
    if (!write_all(fd, bytes)) {
        auto err = last_os_error_text();
        ::close(fd);
        return std::unexpected(err);
    }
    if (::close(fd) != 0) return std::unexpected(last_os_error_text());
    return {};
}

// rename replaces `to` in a single step when both paths are on the same file system.
std::expected<void, std::string> replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error_text());
    return {};
}

// A file that is already gone counts as removed, so repeated calls succeed.
std::expected<void, std::string> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error_text());
    return {};
}

// With a null buffer realpath allocates the result, which is copied and freed; a missing path is
// an error.
std::expected<std::string, std::string> final_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_os_error_text());
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// A chmod failure is ignored.
void restrict_data_folder(const std::string& path) {
    // Only the owner writes, everyone reads.
    (void)::chmod(path.c_str(), 0755);
}

std::string current_exe_path() {
    char buf[PATH_MAX + 1];
    // readlink adds no closing zero, so the string is built from the returned length; a failure
    // gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string current_exe_dir() {
    auto p = current_exe_path();
    auto slash = p.find_last_of('/');
    // An empty or slash-free path gives ".".
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

AppendFile::~AppendFile() {
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }

// The self-move check keeps the descriptor from being closed while it is still owned.
AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = INVALID;
    }
    return *this;
}

std::expected<AppendFile, std::string> AppendFile::open(const std::string& path) {
    // O_APPEND puts every write at the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error_text());
    AppendFile f;
    f.handle_ = fd;
    return f;
}

std::expected<void, std::string> AppendFile::write(std::string_view bytes) {
    if (!write_all(static_cast<int>(handle_), bytes)) return std::unexpected(last_os_error_text());
    return {};
}

// Errors are dropped: there is nowhere left to report them.
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace orvik::platform
