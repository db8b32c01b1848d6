#pragma once
// Helpers for tests: the programs under test, temporary folders, child processes with captured
// output and a controlled environment, and waiting for a condition with a deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::test {

// The folder holding the built programs, and a program's path in it (".exe" added on Windows).
std::string bin_dir();
std::string program_path(const std::string& name);
std::string source_dir();

// Paths are UTF-8 text here, as in the programs. A std::filesystem path made from a narrow string
// goes through the ANSI code page on Windows, which mangles every letter beyond it; these two go
// through the wide form there, as the programs' own file calls do.
std::filesystem::path fs_path(const std::string& utf8);
std::string path_text(const std::filesystem::path& path);

// A variable of this process's environment as UTF-8 text (read as the programs read it), or
// `fallback` when it is unset.
std::string env_or(const char* name, const std::string& fallback);

// A new empty folder, removed with its contents when the object goes away. It is made in
// ORVIK_TEST_TMP (test-tmp beside the programs' folder when unset), or in `base`, under random
// names or the names that `next_name` gives. The tests copy programs into these folders and run
// them, so they lie in the build tree: a system temporary folder may be mounted noexec. Only a
// name that is taken already makes it try the next one; any other failure to make the folder, or
// its base, throws std::runtime_error naming the folder and the system's error, so that the test
// fails at once instead of trying new names until its time-out.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& base);
    TempDir(const std::string& base, const std::function<std::string()>& next_name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

#ifndef _WIN32
// Linux: a folder for sockets whose path must be short enough to fit a socket address as it is,
// and that every user may pass through: /tmp, whatever the depth and modes of the build tree.
// Nothing may be run from a folder made there.
std::string socket_tmp_base();

// Linux: makes a folder under `base` whose path ("<base>/<name>/<name>...") is exactly `length`
// bytes long, and the folders on the way; returns its path. Each name is at most DEEP_NAME_MAX
// bytes, well within what one name may be on any file system. Throws std::invalid_argument when
// `length` leaves no room for one name under `base`, and std::runtime_error naming the folder and
// the system's error when a folder cannot be made.
inline constexpr std::size_t DEEP_NAME_MAX = 200;
std::string make_folder_of_length(const std::string& base, std::size_t length);
// Linux: a folder whose path is at least `length` bytes: of that length, or one name deeper than
// `base` where `base` is already that long (the tests' folder lies in the build tree, as deep as
// the checkout is).
std::string make_folder_of_length_at_least(const std::string& base, std::size_t length);
#endif

void remove_tree(const std::string& path);
std::string read_text(const std::string& path);  // "" when missing
void write_text(const std::string& path, const std::string& text);

// A pipe message with the header's length field set to `length`, whatever the body's real size,
// so that tests can send frames whose header lies.
std::string ipc_frame_with_length(std::string_view body, std::uint32_t length);

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
                 const std::string& cwd = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    // Why the process did not start: the system's error text ("" once it has started).
    const std::string& start_error() const;
    // The exit code, or nullopt when the process is still running after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Linux: SIGTERM, the stand-in for a service STOP. Windows: ends the process.
    void terminate();
    void kill();
    // Everything the process wrote so far (complete once it has exited).
    std::string stdout_text() const;
    std::string stderr_text() const;
    long pid() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether this build runs under the address or thread sanitizer, whose allocators and slowdown
// make memory and time figures meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool UNDER_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool UNDER_SANITIZER = true;
#else
inline constexpr bool UNDER_SANITIZER = false;
#endif
#else
inline constexpr bool UNDER_SANITIZER = false;
#endif

// Polls `condition` until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

#ifndef _WIN32
// Waits until the process catches SIGTERM, so that a terminate() reaches its stop handler rather
// than killing it outright.
bool wait_for_stop_handler(const ChildProcess& process, std::chrono::milliseconds deadline);
#endif

#ifdef _WIN32
// What became of a save made while another handle held its target open for reading without delete
// sharing, as a file scanner, a backup tool or an editor may.
struct HeldSave {
    bool held = false;                 // the holder had the target open when the save began
    std::optional<std::string> error;  // the save's error; nothing when it succeeded
    bool after_release = false;        // the save returned only after the holder had let go
    std::chrono::milliseconds took{0};
};
// How long past its retry bound a save refused for good may take to give up: its last pause and
// try, with room for a slow machine, yet far short of a hold that lasts until the holder lets go.
inline constexpr std::chrono::seconds HELD_SAVE_SLACK{3};
// Opens `target` so, runs `save`, and lets go once `hold` has passed or the save has returned,
// whichever comes first.
HeldSave save_while_held(const std::string& target, std::chrono::milliseconds hold,
                         const std::function<std::optional<std::string>()>& save);
#endif

// Sets or removes a variable in this process for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace orvik::test
