#pragma once
// Platform path conventions: separator, the default bases of the per-machine folders and the
// fallback of the per-user one.
#include <array>
#include <string_view>

namespace orvik::platform {

#ifdef _WIN32
inline constexpr char PATH_SEPARATOR = '\\';
inline constexpr std::string_view DEFAULT_PROGRAM_DATA = "C:\\ProgramData";
inline constexpr std::string_view DEFAULT_PROGRAM_FILES = "C:\\Program Files";
// The per-user local application data when LOCALAPPDATA is unset: the profile folder named by
// this variable, then these folders under it.
inline constexpr const char* USER_PROFILE_VAR = "USERPROFILE";
inline constexpr std::array<std::string_view, 2> USER_LOCAL_DATA_FOLDERS = {"AppData", "Local"};
#else
// Linux stand-ins for the Windows folders.
inline constexpr char PATH_SEPARATOR = '/';
inline constexpr std::string_view DEFAULT_PROGRAM_DATA = "/var/lib";
inline constexpr std::string_view DEFAULT_PROGRAM_FILES = "/opt";
// The home folder stands in for the Windows profile, ".local/share" for AppData\Local.
inline constexpr const char* USER_PROFILE_VAR = "HOME";
inline constexpr std::array<std::string_view, 2> USER_LOCAL_DATA_FOLDERS = {".local", "share"};
#endif

}  // namespace orvik::platform
