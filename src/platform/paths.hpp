#pragma once
// Platform path conventions: separator and the default bases of the per-machine folders.
#include <string_view>

namespace orvik::platform {

#ifdef _WIN32
inline constexpr char PATH_SEPARATOR = '\\';
inline constexpr std::string_view DEFAULT_PROGRAM_DATA = "C:\\ProgramData";
inline constexpr std::string_view DEFAULT_PROGRAM_FILES = "C:\\Program Files";
#else
// Linux stand-ins for the Windows folders.
inline constexpr char PATH_SEPARATOR = '/';
inline constexpr std::string_view DEFAULT_PROGRAM_DATA = "/var/lib";
inline constexpr std::string_view DEFAULT_PROGRAM_FILES = "/opt";
#endif

}  // namespace orvik::platform
