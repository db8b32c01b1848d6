#pragma once
// Secret bytes that must not outlive their owner in memory: wiped when the owner goes away or
// hands them on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvik::signaling {

// Overwrites the bytes with zeros through a volatile pointer, so the stores are not dropped as dead
// writes to memory that is about to be freed.
inline void secure_wipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// The device's 32-byte Ed25519 signing seed. Not copyable, so no stray copy is left behind; moving
// it leaves zeros in the source.
class MachineSecret {
public:
    static constexpr std::size_t SIZE = 32;

    MachineSecret() = default;
    explicit MachineSecret(std::span<const std::uint8_t, SIZE> bytes) {
        for (std::size_t i = 0; i < SIZE; ++i) bytes_[i] = bytes[i];
    }
    MachineSecret(MachineSecret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    MachineSecret& operator=(MachineSecret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    MachineSecret(const MachineSecret&) = delete;
    MachineSecret& operator=(const MachineSecret&) = delete;
    ~MachineSecret() { wipe(); }

    std::span<const std::uint8_t, SIZE> bytes() const { return bytes_; }
    void wipe() { secure_wipe(bytes_.data(), bytes_.size()); }

private:
    std::array<std::uint8_t, SIZE> bytes_{};
};

}  // namespace orvik::signaling
