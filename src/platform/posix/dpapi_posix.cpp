// Linux stand-in for the data protection API: the blob format described in platform/dpapi.hpp.
#include <array>
#include <cstring>

#include "platform/dpapi.hpp"

namespace orvik::platform {

namespace {

// A blob is these 8 bytes, the data length in 4 little-endian bytes, the masked data, then a
// 4-byte hash of the unmasked data: 4 data bytes make a blob of 8 + 4 + 4 + 4 = 20 bytes.
constexpr std::array<std::uint8_t, 8> MAGIC = {'O', 'R', 'V', 'K', 'D', 'P', 'S', '1'};
constexpr std::size_t HEADER_BYTES = MAGIC.size() + 4;
constexpr std::size_t TRAILER_BYTES = 4;

// A fixed mask: it keeps the data from lying in the file as plain bytes, nothing more.
constexpr std::array<std::uint8_t, 16> STANDIN_MASK = {0x5a, 0xc3, 0x17, 0x8e, 0x2b, 0xf4, 0x61, 0x9d,
                                                        0x36, 0xa8, 0x0f, 0xe2, 0x74, 0xbb, 0x49, 0xd0};

// 32-bit FNV-1a over the plain bytes, with unsigned multiplication wrapping mod 2^32. It is stored
// in the trailer, and unprotect compares it again after unmasking, so changed blob bytes fail the
// check.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t b : bytes) {
        hash ^= b;
        hash *= 16777619u;
    }
    return hash;
}

// Least significant byte first, the order get_u32 reads back: 0x00000102 becomes 02 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> unprotect_local_machine(std::span<const std::uint8_t> blob) {
    auto failed = [] { return std::unexpected(std::string(UNPROTECT_FAILED)); };
    if (blob.size() < HEADER_BYTES + TRAILER_BYTES) return failed();
    if (std::memcmp(blob.data(), MAGIC.data(), MAGIC.size()) != 0) return failed();
    const std::uint32_t n = get_u32(blob.data() + MAGIC.size());
    // Cannot underflow after the size check above. The stated length must equal the bytes between
    // header and trailer exactly, so extra or missing bytes fail; a 20-byte blob needs n = 4.
    if (blob.size() - HEADER_BYTES - TRAILER_BYTES != n) return failed();

    std::vector<std::uint8_t> data(n);
    // XOR is its own inverse, so the same mask byte at index i mod 16 that protect applied
    // restores the data.
    for (std::size_t i = 0; i < n; ++i) data[i] = blob[HEADER_BYTES + i] ^ STANDIN_MASK[i % STANDIN_MASK.size()];
    if (fnv1a(data) != get_u32(blob.data() + HEADER_BYTES + n)) {
        // Clears the unmasked bytes before a rejected result is dropped; every failure returns the
        // same UNPROTECT_FAILED text.
        std::memset(data.data(), 0, data.size());
        return failed();
    }
    return data;
}

std::expected<std::vector<std::uint8_t>, std::string> protect_local_machine(std::span<const std::uint8_t> data) {
    // The length has to fit the 4-byte header field.
    if (data.size() > UINT32_MAX) return std::unexpected(std::string(PROTECT_FAILED));
    std::vector<std::uint8_t> blob(MAGIC.begin(), MAGIC.end());
    blob.reserve(HEADER_BYTES + data.size() + TRAILER_BYTES);
    put_u32(blob, static_cast<std::uint32_t>(data.size()));
    for (std::size_t i = 0; i < data.size(); ++i) blob.push_back(data[i] ^ STANDIN_MASK[i % STANDIN_MASK.size()]);
    put_u32(blob, fnv1a(data));
    return blob;
}

}  // namespace orvik::platform
