/*
 * Compile-time names for the product's folder, service and session-host executable, and the
 * service's version text.
 */
#pragma once
// The product's fixed names.
#include <string_view>

namespace orvik {

inline constexpr std::string_view PRODUCT_FOLDER = "Orvik Remote";
inline constexpr std::string_view SERVICE_NAME = "OrvikRemote";
inline constexpr std::string_view SERVICE_VERSION = "0.1.0";
inline constexpr std::string_view SESSION_HOST_EXE = "OrvikSessionHost.exe";

}  // namespace orvik
