#pragma once
// Machine-scope protection of small secrets: the device's signing seed is kept on disk only in
// this protected form.
//
// Windows: the data protection API with the local-machine flag, so that the service (running as
// SYSTEM) and an elevated provisioning tool on the same machine can read the blob, and no other
// machine can.
//
// Linux stand-in: the data protection API does not exist there, so the blob is a format of ours
// that only these two functions read and write. It is NOT protection: anyone who can read the file
// can recover the data. It exists so that the service's reading path (a blob in, exactly the
// plaintext out, a foreign or damaged blob refused) runs the same on both targets:
//
//   offset  size  content
//   0       8     magic, the ASCII bytes "ORVKDPS1"
//   8       4     n, the length of the data, unsigned 32-bit little-endian
//   12      n     the data, each byte i XORed with STANDIN_MASK[i % 16]
//   12+n    4     FNV-1a (32-bit) of the plain data, little-endian
//
// The blob is exactly 16 + n bytes long; anything else is refused.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// The single text both directions fail with; the system's error code is not consulted.
inline constexpr std::string_view UNPROTECT_FAILED = "CryptUnprotectData failed";
inline constexpr std::string_view PROTECT_FAILED = "CryptProtectData failed";

// The plaintext of a blob made on this machine (Windows: CryptUnprotectData with
// CRYPTPROTECT_LOCAL_MACHINE). Error: UNPROTECT_FAILED.
std::expected<std::vector<std::uint8_t>, std::string> unprotect_local_machine(std::span<const std::uint8_t> blob);

// A blob holding `data` that unprotect_local_machine on this machine gives back (Windows:
// CryptProtectData with CRYPTPROTECT_LOCAL_MACHINE, no prompt). Error: PROTECT_FAILED. Used by the
// provisioning tool and the tests; the service itself never writes a blob.
std::expected<std::vector<std::uint8_t>, std::string> protect_local_machine(std::span<const std::uint8_t> data);

}  // namespace orvik::platform
