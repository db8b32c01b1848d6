#include "platform/command_line.hpp"

namespace orvik::platform {

void append_windows_arg(std::string& cmd, std::string_view arg, bool force_quotes) {
    const bool quote = force_quotes || arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    if (quote) cmd.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') {
                // Backslashes before a quote are doubled, and the quote itself escaped.
                cmd.append(backslashes + 1, '\\');
            }
            backslashes = 0;
        }
        cmd.push_back(c);
    }
    if (quote) {
        // Trailing backslashes would escape the closing quote: double them.
        cmd.append(backslashes, '\\');
        cmd.push_back('"');
    }
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string cmd;
    cmd.push_back('"');
    cmd.append(program);
    cmd.push_back('"');
    for (const auto& arg : args) {
        cmd.push_back(' ');
        append_windows_arg(cmd, arg);
    }
    return cmd;
}

}  // namespace orvik::platform
