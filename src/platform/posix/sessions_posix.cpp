// Linux stand-in for the terminal services session API: every logged-in entry of utmp is an active
// session identified by its login process id, and the one on the active virtual terminal is the
// console. Holding a user token stands for running as root, which can start a program as the
// session's user; otherwise the program starts in the caller's own context.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/sessions.hpp"

extern char** environ;

namespace orvik::platform {

namespace {

// The utmp reading functions share one static cursor.
std::mutex g_utmp_mutex;

std::string fixed_field(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

std::string active_virtual_terminal() {
    auto text = read_file("/sys/class/tty/tty0/active");
    if (!text) return {};
    std::string name = std::move(*text);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
}

struct UserIdentity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// The session user's identity, when this process may take it on.
std::optional<UserIdentity> session_user_identity(std::uint32_t session_id) {
    if (::geteuid() != 0) return std::nullopt;
    std::string user;
    for (const auto& session : enumerate_user_sessions())
        if (session.id == session_id) user = session.user;
    if (user.empty()) return std::nullopt;
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    UserIdentity id{found->pw_uid, found->pw_gid, {}};
    int count = 64;
    id.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, id.groups.data(), &count) < 0) {
        id.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, id.groups.data(), &count) < 0) return std::nullopt;
    }
    id.groups.resize(static_cast<std::size_t>(count));
    return id;
}

// Started programs are not waited for, but their exit status must be collected so that they do
// not linger as zombies: each start first reaps the earlier ones that have ended.
std::mutex g_children_mutex;
std::vector<pid_t> g_children;

void reap_ended_children() {
    std::lock_guard lock(g_children_mutex);
    std::erase_if(g_children, [](pid_t pid) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

void remember_child(pid_t pid) {
    std::lock_guard lock(g_children_mutex);
    g_children.push_back(pid);
}

SessionStart start_as_user(const UserIdentity& who, const std::string& exe, char* const* argv) {
    // The child reports a failed exec through a pipe that the exec closes on success.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return SessionStartAsUserFailed{static_cast<std::uint32_t>(errno)};
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return SessionStartAsUserFailed{static_cast<std::uint32_t>(err)};
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::close(report[0]);
        if (::setgroups(who.groups.size(), who.groups.data()) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0)
            ::execve(exe.c_str(), argv, environ);
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return SessionStartAsUserFailed{static_cast<std::uint32_t>(child_error)};
    }
    remember_child(pid);
    return SessionStartOk{static_cast<std::uint32_t>(pid)};
}

SessionStart start_in_own_context(const std::string& exe, char* const* argv) {
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return SessionStartFallbackFailed{rc};
    remember_child(pid);
    return SessionStartOk{static_cast<std::uint32_t>(pid)};
}

}  // namespace

std::vector<UserSession> enumerate_user_sessions() {
    std::vector<UserSession> out;
    // Looked up only once a logged-in entry needs it: the status request lists the sessions every
    // time, and the lookup costs more than the rest of the list.
    std::optional<std::string> console;
    // A container has no logged-in sessions; ORVIK_UTMP_FILE names another utmp file to read, so
    // that a test can give the stand-in sessions of its own.
    const EnvVar utmp_file = read_env("ORVIK_UTMP_FILE");
    std::lock_guard lock(g_utmp_mutex);
    (void)::utmpxname(utmp_file.is_set() && !utmp_file.value.empty() ? utmp_file.value.c_str() : _PATH_UTMPX);
    ::setutxent();
    while (const utmpx* entry = ::getutxent()) {
        if (entry->ut_type != USER_PROCESS || entry->ut_pid <= 0) continue;
        if (!console) console = active_virtual_terminal();
        UserSession session;
        session.id = static_cast<std::uint32_t>(entry->ut_pid);
        session.connect_state = SESSION_STATE_ACTIVE;
        session.user = fixed_field(entry->ut_user, sizeof entry->ut_user);
        session.is_console = !console->empty() && fixed_field(entry->ut_line, sizeof entry->ut_line) == *console;
        out.push_back(std::move(session));
    }
    ::endutxent();
    return out;
}

SessionStart start_in_session(const std::string& exe, const std::string& /*command_line*/,
                              const std::vector<std::string>& args, std::uint32_t session_id) {
    reap_ended_children();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (auto who = session_user_identity(session_id)) return start_as_user(*who, exe, argv.data());
    return start_in_own_context(exe, argv.data());
}

std::string hresult_message(std::uint32_t hresult) {
    // Errors wrapped as Win32 HRESULTs carry an errno here.
    if ((hresult & 0xFFFF0000u) != 0x80070000u) return {};
    return std::strerror(static_cast<int>(hresult & 0xFFFFu));
}

}  // namespace orvik::platform
