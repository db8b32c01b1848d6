#pragma once
// Random bytes from the operating system's own cryptographic generator, for secrets (the device's
// signing seed) and for identifiers that must not repeat across machines.
//
// Windows: BCryptGenRandom with the system-preferred generator. Linux: getrandom(2).
//
// The system's generator, not a library's own pool: on Windows the pool of a portable library
// (libgcrypt's) seeds itself by reading a broad snapshot of the machine, every handle of every
// process included, which is slow there and which Wine 8's server does not survive while another
// process is starting.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvik::platform {

// Fills `out` entirely (an empty span succeeds at once). Error: the system's error text; `out`
// may then hold anything and must not be used.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);

}  // namespace orvik::platform
