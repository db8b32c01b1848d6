#pragma once
// Finding and running other programs, and the process's own command line.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// Looks a program up by name. Windows: the program's own folder, the system folder, the Windows
// folder, then PATH, with ".exe" appended. Linux: the program's own folder, then PATH.
std::optional<std::string> find_program(const std::string& name);

struct RunOptions {
    // Standard input empty; standard output and error captured, read to their end and discarded.
    bool discard_output = false;
};

// Starts the program with the arguments (not including the program itself), waits for it without
// a time limit and returns its exit code.
std::expected<int, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                             const RunOptions& options = {});

// Starts the program at `application` under the name `name` (its first argument; on Windows the
// command line is `name` in double quotes followed by the arguments in C-runtime quoting) and
// waits for it without a time limit. The child inherits this process's current folder,
// environment, console and standard handles; no creation flags are set. Returns the exit code
// (on Windows the 32-bit code read as signed).
std::expected<int, std::string> run_inheriting_and_wait(const std::string& application, std::string_view name,
                                                        const std::vector<std::string>& args);

// The process's command-line arguments, the program path first. An argument that is not valid
// Unicode is nullopt.
std::vector<std::optional<std::string>> command_line_args();

}  // namespace orvik::platform
