/*
 * Finds programs by name, starts them with posix_spawn and waits for them, and reads this
 * process's own command line. find_program takes a name containing a slash as a path and checks
 * only that path. Otherwise it tries the executable's own folder, then each PATH entry in order,
 * and accepts only regular files this process may execute. Both run functions build a
 * null-terminated argv, retry waitpid across EINTR, and turn a signal death into 128 plus the
 * signal number. command_line_args splits /proc/self/cmdline at NUL bytes.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace orvik::platform {

static bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    auto own = current_exe_dir() + "/" + name;
    if (is_executable_file(own)) return own;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        // PATH "/usr/bin:/bin" yields "/usr/bin", then "/bin" with no colon left, which ends the
        // loop; a trailing colon yields a final empty entry that is skipped.
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        // An empty entry would mean the current folder, which is never searched.
        if (!dir.empty()) {
            auto candidate = dir + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                             const RunOptions& options) {
    std::vector<char*> argv;
    // The program path doubles as argv[0], so args must not repeat it.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out_pipe[2] = {-1, -1};
    if (options.discard_output) {
        // Both ends are close-on-exec; dup2 onto descriptors 1 and 2 clears that flag on the
        // copies, so the child keeps only its standard output and error.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return std::unexpected(last_os_error_text());
        }
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the read loop would never see end
    // of file.
    if (options.discard_output) ::close(out_pipe[1]);
    if (rc != 0) {
        if (options.discard_output) ::close(out_pipe[0]);
        return std::unexpected(os_error_text(rc));
    }
    if (options.discard_output) {
        char buf[4096];
        // Draining keeps the child from blocking on a full pipe; the loop stops at end of file or
        // at any error other than EINTR.
        for (;;) {
            ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(out_pipe[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_os_error_text());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) yields 137; a status that is neither an exit nor a signal
    // yields 128.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::expected<int, std::string> run_inheriting_and_wait(const std::string& application, std::string_view name,
                                                        const std::vector<std::string>& args) {
    std::string argv0(name);
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // With no file actions, the child shares every inheritable descriptor, and argv[0] is `name`
    // rather than the application path.
    const int rc = posix_spawn(&pid, application.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(os_error_text(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_os_error_text());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::vector<std::optional<std::string>> command_line_args() {
    std::vector<std::optional<std::string>> out;
    // An unreadable file gives an empty list.
    auto raw = read_file("/proc/self/cmdline");
    if (!raw) return out;
    std::string_view rest(*raw);
    // The kernel ends each argument with a NUL, so "a\0b\0" yields "a", then "b", and leaves
    // nothing for an empty third entry.
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string arg(rest.substr(0, nul));
        // Invalid UTF-8 keeps its position as nullopt, so indexes still match the real arguments.
        if (is_valid_utf8(arg))
            out.emplace_back(std::move(arg));
        else
            out.emplace_back(std::nullopt);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return out;
}

}  // namespace orvik::platform
