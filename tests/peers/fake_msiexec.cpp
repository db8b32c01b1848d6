// A stand-in for the Windows installer, for the updater's tests. It records how it was started
// and ends with the exit code the test chose:
//   ORVIK_FAKE_MSIEXEC_LOG   file to write the record to (JSON: "command_line" on Windows,
//                            "args" with the program name first, "cwd")
//   ORVIK_FAKE_MSIEXEC_EXIT  exit code, a decimal number read as 32 bits (default 0)
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>
#include "platform/win32/wide.hpp"
#endif

int main() {
    nlohmann::json record = nlohmann::json::object();
#ifdef _WIN32
    record["command_line"] = orvik::platform::win32::narrow(GetCommandLineW());
#endif
    nlohmann::json args = nlohmann::json::array();
    for (const auto& arg : orvik::platform::command_line_args()) args.push_back(arg ? nlohmann::json(*arg) : nullptr);
    record["args"] = args;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
#ifdef _WIN32
    // As UTF-8, like every path the updater hands on: the narrow form would be in the ANSI code page.
    record["cwd"] = orvik::platform::win32::narrow(cwd.native());
#else
    record["cwd"] = cwd.native();
#endif

    if (const auto log = orvik::platform::read_env("ORVIK_FAKE_MSIEXEC_LOG"); log.is_set())
        (void)orvik::platform::write_file(log.value,
                                          record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::int64_t code = 0;
    if (const auto exit = orvik::platform::read_env("ORVIK_FAKE_MSIEXEC_EXIT"); exit.is_set())
        code = std::strtoll(exit.value.c_str(), nullptr, 10);
#ifdef _WIN32
    ExitProcess(static_cast<UINT>(static_cast<std::uint32_t>(code)));
#else
    return static_cast<int>(static_cast<std::uint32_t>(code) & 0xFF);
#endif
}
