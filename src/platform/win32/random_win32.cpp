/*
 * Fills a buffer from the system-preferred random generator in chunks a ULONG length can describe,
 * stopping at the first failing status.
 */
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace orvik::platform {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
    // The call takes a 32-bit length.
    constexpr std::size_t MAX_CHUNK = std::numeric_limits<ULONG>::max();
    while (!out.empty()) {
        const auto n = std::min(out.size(), MAX_CHUNK);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is an error; an empty span succeeds without any call.
        if (status < 0)
            return std::unexpected(fmt::format("BCryptGenRandom failed (status 0x{:08x})", static_cast<unsigned long>(status)));
        out = out.subspan(n);
    }
    return {};
}

}  // namespace orvik::platform
