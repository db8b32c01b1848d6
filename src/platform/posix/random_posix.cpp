#include <sys/random.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace orvik::platform {

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // Large requests come back in parts, and a signal may cut one short.
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error_text());
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace orvik::platform
