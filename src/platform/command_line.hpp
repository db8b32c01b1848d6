#pragma once
// Windows command-line rules, as pure functions so both targets test them.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// Appends one argument the way the C runtime parses it back: quoted when it is empty or holds a
// space or tab; backslashes before a quote doubled, quotes escaped.
void append_windows_arg(std::string& command_line, std::string_view arg, bool force_quotes = false);

// The program name in double quotes, then each argument after a space.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace orvik::platform
