/*
 * Shared test helpers: paths and environment variables with defaults, temporary folders removed
 * with all their contents, polling until a condition holds, file text in and out, framed IPC
 * bytes, and environment changes undone at scope exit. ChildProcess starts a program with input
 * from the null device, and one reader thread per stream drains standard output and error into
 * strings under a mutex. wait_for reaps the exit code and then finish_output joins the readers, so
 * output read after a successful wait is complete, or cut off after a 10 s bound. The destructor
 * ends a child that is still running before that same finish.
 */
#include "support/test_support.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"

#ifdef _WIN32
#include <windows.h>
#include "platform/command_line.hpp"
#include "platform/win32/wide.hpp"
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace orvik::test {

namespace fs = std::filesystem;

// On Windows the UTF-8 text is widened first, so non-ASCII names are not read in the local code
// page.
fs::path fs_path(const std::string& utf8) {
#ifdef _WIN32
    return fs::path(platform::win32::widen(utf8));
#else
    return fs::path(utf8);
#endif
}

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    return platform::win32::narrow(path.native());
#else
    return path.native();
#endif
}

std::string env_or(const char* name, const std::string& fallback) {
    const platform::EnvVar v = platform::read_env(name);
    return v.is_set() ? v.value : fallback;
}

std::string bin_dir() { return env_or("ORVIK_BIN_DIR", "."); }
std::string source_dir() { return env_or("ORVIK_SOURCE_DIR", "."); }

std::string program_path(const std::string& name) {
#ifdef _WIN32
    return bin_dir() + "/" + name + ".exe";
#else
    return bin_dir() + "/" + name;
#endif
}

namespace {

std::string test_tmp_base() {
    std::string base = env_or("ORVIK_TEST_TMP", "");
    // Where CTest points it: the programs' folder is <build>/bin, this <build>/test-tmp.
    if (base.empty()) base = bin_dir() + "/../test-tmp";
    return base;
}

// Short, so that the paths the tests build in the folder stay short too.
std::string random_name() {
    std::random_device rd;
    // Two draws: for instance 123456789 and 4242 give "t123456789242".
    return "t" + std::to_string(rd()) + std::to_string(rd() % 1000);
}

}  // namespace

TempDir::TempDir() : TempDir(test_tmp_base(), random_name) {}

TempDir::TempDir(const std::string& base) : TempDir(base, random_name) {}

TempDir::TempDir(const std::string& base, const std::function<std::string()>& next_name) {
    std::error_code ec;
    // The base may not exist yet; create_directories makes every missing level.
    fs::create_directories(fs_path(base), ec);
    if (ec) throw std::runtime_error("cannot make the folder for temporary folders " + base + ": " + ec.message());
    // Random names collide seldom; a run of taken names this long means something else is wrong.
    constexpr int TRIES = 100;
    for (int i = 0; i < TRIES; ++i) {
        const fs::path candidate = fs_path(base) / fs_path(next_name());
        // create_directory returns false without an error when the name already exists, and the
        // loop then tries the next name.
        if (fs::create_directory(candidate, ec)) {
            path_ = path_text(candidate);
            return;
        }
        // No error: a folder of that name exists. A file of that name gives "exists" too.
        if (ec && ec != std::errc::file_exists)
            throw std::runtime_error("cannot make the temporary folder " + path_text(candidate) + ": " + ec.message());
    }
    throw std::runtime_error("cannot make a temporary folder in " + base + ": " + std::to_string(TRIES) +
                             " names in a row were taken");
}

// Removes the folder and everything a test left in it.
TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::file(const std::string& name) const { return path_text(fs_path(path_) / fs_path(name)); }

#ifndef _WIN32
std::string socket_tmp_base() { return "/tmp"; }

// Builds path to exactly length bytes from segments of 'd' names, each at most DEEP_NAME_MAX,
// creating every level on the way. With base "/tmp" and length 10, left is 5, and if DEEP_NAME_MAX
// is at least 5 the result is "/tmp/ddddd".
std::string make_folder_of_length(const std::string& base, std::size_t length) {
    // A name of at least one byte, after its separator.
    if (length < base.size() + 2)
        throw std::invalid_argument("no folder of " + std::to_string(length) + " bytes fits under " + base);
    std::string path = base;
    while (path.size() < length) {
        const std::size_t left = length - path.size() - 1;
        // Never leave a rest too short for a separator and one more name.
        std::size_t take = std::min(left, DEEP_NAME_MAX);
        // If left is one more than DEEP_NAME_MAX, a full name would leave 1 byte, too few for a
        // separator and a name. Taking 2 less leaves 3 bytes, which the next pass fills with
        // "/dd".
        if (left > take && left - take < 2) take -= 2;
        path += '/';
        path.append(take, 'd');
        std::error_code ec;
        fs::create_directory(path, ec);
        if (ec) throw std::runtime_error("cannot make the folder " + path + ": " + ec.message());
    }
    return path;
}

std::string make_folder_of_length_at_least(const std::string& base, std::size_t length) {
    // Raises length to the shortest path that still has room for one separator and a one-byte
    // name.
    return make_folder_of_length(base, std::max(length, base.size() + 2));
}
#endif

void remove_tree(const std::string& path) {
    const fs::path root = fs_path(path);
    std::error_code ec;
    // Owner permissions are added to the root and to every entry first, so read-only folders and
    // files a test left behind do not stop remove_all. Errors are ignored; the first one ends the
    // permission pass.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

std::string ipc_frame_with_length(std::string_view body, std::uint32_t length) {
    // A six-byte header, then the given length as four bytes, least significant first, then the
    // body. A length of 258 gives 02 01 00 00, whether or not it matches the body's real size.
    std::string m("OIPC\x01\x00", 6);
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    m.append(body);
    return m;
}

// A file that cannot be read comes back empty.
std::string read_text(const std::string& path) { return platform::read_file(path).value_or(std::string()); }

void write_text(const std::string& path, const std::string& text) {
    if (auto written = platform::write_file(path, text); !written)
        ADD_FAILURE() << "cannot write " << path << ": " << written.error();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step) {
    // The condition is tested before the deadline is checked, so it runs at least once even with a
    // zero deadline. A true answer can come up to one step plus one evaluation after the deadline.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

#ifdef _WIN32
HeldSave save_while_held(const std::string& target, std::chrono::milliseconds hold,
                         const std::function<std::optional<std::string>()>& save) {
    HeldSave result;
    // Opened without FILE_SHARE_DELETE, so other opens that need delete access, as a rename or
    // replace does, are refused while the handle is open.
    HANDLE h = CreateFileW(platform::win32::widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return result;
    result.held = true;
    std::mutex mutex;
    std::condition_variable wake;
    bool save_done = false;
    // Set just before the handle closes: a save that returns while it is still false did so with
    // the target held.
    std::atomic<bool> released{false};
    // The holder closes the handle after hold, or earlier once the save has returned, whichever
    // comes first.
    std::thread holder([&] {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, hold, [&] { return save_done; });
        released.store(true);
        CloseHandle(h);
    });
    const auto start = std::chrono::steady_clock::now();
    result.error = save();
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Read before save_done is set, so it tells whether the holder's timeout, rather than the end
    // of the save, released the target.
    result.after_release = released.load();
    {
        std::lock_guard lock(mutex);
        save_done = true;
    }
    wake.notify_all();
    holder.join();
    std::printf("save with the target held for up to %lld ms: returned after %lld ms, %s, %s the release\n",
                static_cast<long long>(hold.count()), static_cast<long long>(result.took.count()),
                result.error ? result.error->c_str() : "saved", result.after_release ? "after" : "before");
    return result;
}
#endif

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // The C runtime's copy first (it cannot hold an empty value and removes the variable from the
    // process environment then), then the Win32 environment, which is what the product reads.
    _wputenv_s(platform::win32::widen(name).c_str(), value ? platform::win32::widen(*value).c_str() : L"");
    SetEnvironmentVariableW(platform::win32::widen(name).c_str(),
                            value ? platform::win32::widen(*value).c_str() : nullptr);
#else
    // With no value the variable is removed, not set to empty.
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
#endif
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // old_ stays empty when the variable was unset, so the destructor removes it again instead of
    // leaving the new value.
    if (const auto old = platform::read_env(name_.c_str()); old.is_set()) old_ = old.value;
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

// ---------------------------------------------------------------------------------------------

struct ChildProcess::Impl {
    std::mutex mutex;
    std::string out, err;
    std::thread out_reader, err_reader;
    std::optional<int> exit_code;
    std::string start_error;
    // A program the child started may hold its output open long after the child has exited; the
    // readers give up on it once told to, so that waiting for a child is always bounded.
    std::atomic<bool> abandon{false};
    // One count per reader thread; each pump takes 1 off when its pipe ends, so 0 means both
    // streams ended.
    std::atomic<int> pumping{2};

    void append(std::string& sink, const char* data, std::size_t n) {
        std::lock_guard lock(mutex);
        sink.append(data, n);
    }

    // After the child has exited: its output until the end, or until 10 s have passed.
    void finish_output() {
        // The 10 s wait is for the streams to reach their end; after it, abandon makes each reader
        // stop at its next idle moment even if a writer is still alive.
        wait_until([&] { return pumping.load() == 0; }, std::chrono::milliseconds(10000), std::chrono::milliseconds(2));
        abandon.store(true);
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    }
#ifdef _WIN32
    HANDLE process = nullptr;
    DWORD pid = 0;
    static void pump(Impl& impl, HANDLE h, std::string& sink) {
        char buf[4096];
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break;  // every writer is gone
            if (available == 0) {
                if (impl.abandon.load()) break;
                Sleep(2);
                continue;
            }
            DWORD got = 0;
            // Reading no more than is available keeps ReadFile from blocking, so the abandon check
            // is reached again.
            if (!ReadFile(h, buf, std::min<DWORD>(available, sizeof buf), &got, nullptr) || got == 0) break;
            impl.append(sink, buf, got);
        }
        CloseHandle(h);
        impl.pumping.fetch_sub(1);
    }
#else
    pid_t pid = -1;
    static void pump(Impl& impl, int fd, std::string& sink) {
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A 20 ms poll timeout is how often an idle reader checks abandon.
            const int ready = ::poll(&p, 1, 20);
            if (ready == 0) {
                if (impl.abandon.load()) break;
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                impl.append(sink, buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 is end of stream: every write end has been closed.
            break;
        }
        ::close(fd);
        impl.pumping.fetch_sub(1);
    }
#endif
};

#ifdef _WIN32

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                           const std::string& cwd)
    : impl_(std::make_unique<Impl>()) {
    using platform::win32::widen;
    // Handles made with these attributes are inheritable, which the child's standard handles need.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    if (!CreatePipe(&out_r, &out_w, &sa, 0)) {
        impl_->start_error = "CreatePipe: " + platform::last_os_error_text();
        return;
    }
    if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
        impl_->start_error = "CreatePipe: " + platform::last_os_error_text();
        CloseHandle(out_r);
        CloseHandle(out_w);
        return;
    }
    // Only the write ends go to the child; read ends kept out of it cannot hold the pipes open.
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    // The child's standard input is the null device, so a child that reads input gets end of file
    // at once.
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

    // The environment block: this process's variables with the changes applied.
    std::vector<std::pair<std::wstring, std::wstring>> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry(p);
            // Searching from position 1 keeps names that begin with '=' whole instead of splitting
            // them at their first character.
            auto eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : env) {
        std::wstring wname = widen(name);
        // Windows variable names ignore case, so an old entry in any case is replaced; a change
        // with no value only removes it.
        std::erase_if(vars, [&](const auto& v) { return _wcsicmp(v.first.c_str(), wname.c_str()) == 0; });
        if (value) vars.emplace_back(wname, widen(*value));
    }
    std::wstring block;
    for (const auto& [n, v] : vars) block += n + L"=" + v + L'\0';
    // A second terminator ends the block.
    block += L'\0';

    std::wstring cmd = widen(platform::windows_command_line(program, args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    PROCESS_INFORMATION pi{};
    std::wstring wcwd = widen(cwd);
    if (CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), cwd.empty() ? nullptr : wcwd.c_str(),
                       &si, &pi)) {
        CloseHandle(pi.hThread);
        impl_->process = pi.hProcess;
        impl_->pid = pi.dwProcessId;
    } else {
        impl_->start_error = "CreateProcessW: " + platform::last_os_error_text();
    }
    // The parent's write ends must be closed: otherwise the pipes never lose their last writer and
    // the readers could only stop by abandoning.
    CloseHandle(out_w);
    CloseHandle(err_w);
    CloseHandle(null_in);
    // The readers start even when CreateProcessW failed. Their pipes then have no writer left, so
    // they end at once and finish_output returns without waiting.
    impl_->out_reader = std::thread(Impl::pump, std::ref(*impl_), out_r, std::ref(impl_->out));
    impl_->err_reader = std::thread(Impl::pump, std::ref(*impl_), err_r, std::ref(impl_->err));
}

bool ChildProcess::started() const { return impl_->process != nullptr; }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    // A reaped exit code is cached and returned by later calls; a child that never started gives
    // -1.
    if (impl_->exit_code) return impl_->exit_code;
    if (!impl_->process) return -1;
    if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(impl_->process, &code);
    impl_->exit_code = static_cast<int>(code);
    impl_->finish_output();
    return impl_->exit_code;
}

void ChildProcess::terminate() {
    if (impl_->process && !impl_->exit_code) TerminateProcess(impl_->process, 1);
}

// Windows has no gentler stop here: both end the process with code 1.
void ChildProcess::kill() { terminate(); }

long ChildProcess::pid() const { return static_cast<long>(impl_->pid); }

ChildProcess::~ChildProcess() {
    if (impl_->process) {
        if (!impl_->exit_code) {
            TerminateProcess(impl_->process, 1);
            wait_for(std::chrono::milliseconds(10000));
        }
        CloseHandle(impl_->process);
    }
    impl_->finish_output();
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                           const std::string& cwd)
    : impl_(std::make_unique<Impl>()) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these ends out of any other program started meanwhile; the dup2 file actions
    // give the child clear-on-exec copies as its standard output and error.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        impl_->start_error = "pipe2: " + platform::last_os_error_text();
        return;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        impl_->start_error = "pipe2: " + platform::last_os_error_text();
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        bool changed = false;
        // Every inherited entry whose name a change mentions is dropped; changes with a value are
        // then appended, so a change with no value removes the variable.
        for (const auto& change : env)
            if (change.first == name) changed = true;
        if (!changed) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) env_strings.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // A non-standard glibc extension to posix_spawn.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    // posix_spawn takes program as a path and does not search PATH.
    if (const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()); rc == 0)
        impl_->pid = pid;
    else
        impl_->start_error = "posix_spawn: " + platform::os_error_text(rc);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    impl_->out_reader = std::thread(Impl::pump, std::ref(*impl_), out_pipe[0], std::ref(impl_->out));
    impl_->err_reader = std::thread(Impl::pump, std::ref(*impl_), err_pipe[0], std::ref(impl_->err));
}

bool ChildProcess::started() const { return impl_->pid > 0; }

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (impl_->exit_code) return impl_->exit_code;
    if (impl_->pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(impl_->pid, &status, WNOHANG);
        if (r == impl_->pid) {
            // A signal gives 128 plus its number, as shells report it: SIGTERM (15) gives 143,
            // SIGKILL (9) gives 137.
            impl_->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            impl_->finish_output();
            return impl_->exit_code;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::terminate() {
    if (impl_->pid > 0 && !impl_->exit_code) ::kill(impl_->pid, SIGTERM);
}

void ChildProcess::kill() {
    if (impl_->pid > 0 && !impl_->exit_code) ::kill(impl_->pid, SIGKILL);
}

long ChildProcess::pid() const { return impl_->pid; }

// Waits until the child has a handler for SIGTERM, so a terminate() sent after a true result
// reaches that handler rather than the default action, which ends the process. An unreadable
// status file keeps the answer false until the deadline.
bool wait_for_stop_handler(const ChildProcess& process, std::chrono::milliseconds deadline) {
    const std::string status = "/proc/" + std::to_string(process.pid()) + "/status";
    return wait_until(
        [&] {
            // SigCgt is the hexadecimal mask of the signals the process has handlers for.
            const auto text = read_text(status);
            const auto at = text.find("SigCgt:");
            if (at == std::string::npos) return false;
            const auto mask = std::stoull(text.substr(at + 7), nullptr, 16);
            // Bit n-1 stands for signal n; SIGTERM (15) is bit 14, mask 0x4000.
            return (mask & (1ULL << (SIGTERM - 1))) != 0;
        },
        deadline);
}

// A child still running is killed outright, then reaped, so the readers can finish.
ChildProcess::~ChildProcess() {
    if (impl_->pid > 0 && !impl_->exit_code) {
        ::kill(impl_->pid, SIGKILL);
        wait_for(std::chrono::milliseconds(10000));
    }
    impl_->finish_output();
}

#endif

const std::string& ChildProcess::start_error() const { return impl_->start_error; }

std::string ChildProcess::stdout_text() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->out;
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(impl_->mutex);
    // What tests show of the error output of a child that never ran says why first.
    if (!impl_->start_error.empty()) return "[the process did not start: " + impl_->start_error + "]\n" + impl_->err;
    return impl_->err;
}

}  // namespace orvik::test
