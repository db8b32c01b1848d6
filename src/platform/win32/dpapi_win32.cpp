#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <limits>

#include "platform/dpapi.hpp"

namespace orvik::platform {

namespace {

// Copies the system's output buffer out and releases it, wiping it first: it may hold the seed.
std::vector<std::uint8_t> take_output(DATA_BLOB& out) {
    std::vector<std::uint8_t> bytes(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return bytes;
}

DATA_BLOB input_blob(std::span<const std::uint8_t> bytes) {
    DATA_BLOB in{};
    in.cbData = static_cast<DWORD>(bytes.size());
    // The API does not write through the input blob; its declaration only lacks the const.
    in.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(bytes.data()));
    return in;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> unprotect_local_machine(std::span<const std::uint8_t> blob) {
    if (blob.size() > std::numeric_limits<DWORD>::max()) return std::unexpected(std::string(UNPROTECT_FAILED));
    DATA_BLOB in = input_blob(blob);
    DATA_BLOB out{};
    const BOOL ok = CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out);
    if (!ok || out.pbData == nullptr) return std::unexpected(std::string(UNPROTECT_FAILED));
    return take_output(out);
}

std::expected<std::vector<std::uint8_t>, std::string> protect_local_machine(std::span<const std::uint8_t> data) {
    if (data.size() > std::numeric_limits<DWORD>::max()) return std::unexpected(std::string(PROTECT_FAILED));
    DATA_BLOB in = input_blob(data);
    DATA_BLOB out{};
    const BOOL ok = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok || out.pbData == nullptr) return std::unexpected(std::string(PROTECT_FAILED));
    return take_output(out);
}

}  // namespace orvik::platform
