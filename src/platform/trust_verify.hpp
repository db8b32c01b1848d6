#pragma once
// Authenticode signature check of a file, the way the operating system judges it.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::platform {

enum class AuthenticodeStatus : std::uint8_t {
    Valid = 0,     // a signature that the system trusts
    Invalid = 1,   // a signature that fails, an untrusted one, or a file the check cannot judge
    Unsigned = 2,  // no signature at all
};

constexpr std::string_view fmt_authenticode_status(AuthenticodeStatus status) {
    switch (status) {
        case AuthenticodeStatus::Valid: return "Valid";
        case AuthenticodeStatus::Invalid: return "Invalid";
        case AuthenticodeStatus::Unsigned: return "Unsigned";
    }
    return "Invalid";
}

// Checks the file's signature without any user interface and without revocation checks. The
// signer is not examined beyond the system's own trust decision.
AuthenticodeStatus verify_authenticode(const std::string& path);

}  // namespace orvik::platform
