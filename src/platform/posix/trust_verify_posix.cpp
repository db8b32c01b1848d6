// Linux stand-in for the Windows trust check: osslsigncode judges the signature when it is
// installed. Without it every file counts as unsigned, so the updater goes on as it would with
// an unsigned package.
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/process.hpp"
#include "platform/trust_verify.hpp"

extern char** environ;

namespace orvik::platform {

namespace {

struct VerifyRun {
    int exit_code = -1;
    std::string output;  // standard output and error together
};

std::optional<VerifyRun> run_capturing(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        return std::nullopt;
    }
    VerifyRun run;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0) {
            run.output.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

AuthenticodeStatus verify_authenticode(const std::string& path) {
    const auto tool = find_program("osslsigncode");
    if (!tool) return AuthenticodeStatus::Unsigned;
    const auto run = run_capturing(*tool, {"verify", "-in", path});
    if (!run) return AuthenticodeStatus::Unsigned;
    if (run->exit_code == 0) return AuthenticodeStatus::Valid;
    // The tool fails for a file without a signature too; only its message tells the two apart.
    if (run->output.find("has no signature") != std::string::npos ||
        run->output.find("No signature found") != std::string::npos)
        return AuthenticodeStatus::Unsigned;
    return AuthenticodeStatus::Invalid;
}

}  // namespace orvik::platform
