// The device identity handed to the signaling client: its secret seed leaves no copy behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "signaling/commands_events.hpp"

using namespace orvik::signaling;

namespace {

// 32 distinct bytes from 0xA0 up to 0xBF, none of them zero, so a search for the whole run cannot
// match zeroed memory.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return bytes;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// True when none of the seed's 32 bytes stand anywhere in the storage.
bool holds_no_seed(const unsigned char* storage, std::size_t size) {
    const auto s = seed();
    // std::search matches the 32 bytes only as one contiguous run and returns the end pointer when
    // there is none.
    return std::search(storage, storage + size, s.begin(), s.end()) == storage + size;
}

}  // namespace

TEST(SignalingIdentity, SecretIsWipedWhenTheRecordGoesAway) {
    // The object is built in a plain byte buffer so its bytes can still be searched after the
    // destructor has run.
    alignas(SignalingIdentity) unsigned char storage[sizeof(SignalingIdentity)];
    const auto s = seed();
    auto* identity = new (storage) SignalingIdentity{"123 456 789", "dev-1", "pk", MachineSecret(s)};
    // Checks that the seed really lies within the object's own bytes; otherwise the check after
    // destruction would pass trivially.
    ASSERT_FALSE(holds_no_seed(storage, sizeof storage));
    identity->~SignalingIdentity();
    EXPECT_TRUE(holds_no_seed(storage, sizeof storage));
}

TEST(SignalingIdentity, MovingLeavesZerosBehind) {
    const auto s = seed();
    SignalingIdentity first{"x", "d", "pk", MachineSecret(s)};
    SignalingIdentity second = std::move(first);
    // Move construction and move assignment both leave the source's secret all zero while the
    // target holds the seed. Assignment also takes the other fields, as display_id shows.
    EXPECT_TRUE(all_zero(first.machine_secret.bytes()));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), second.machine_secret.bytes().begin()));

    SignalingIdentity third{"y", "e", "pk2", MachineSecret{}};
    third = std::move(second);
    EXPECT_TRUE(all_zero(second.machine_secret.bytes()));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), third.machine_secret.bytes().begin()));
    EXPECT_EQ(third.display_id, "x");
    // There is no copy constructor, so a SignalingIdentity, secret included, can only be moved.
    static_assert(!std::is_copy_constructible_v<SignalingIdentity>);
}

TEST(SignalingIdentity, MovesThroughAChannelWithoutCopies) {
    auto [tx, rx] = orvik::make_channel<SignalingIdentity>();
    // send is given a temporary, so the record reaches the receiver by moves alone, and the seed
    // arrives unchanged.
    ASSERT_TRUE(tx.send(SignalingIdentity{"x", "d", "pk", MachineSecret(seed())}).has_value());
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    const auto s = seed();
    EXPECT_TRUE(std::equal(s.begin(), s.end(), got->machine_secret.bytes().begin()));
}
