// The system's random generator as the identity tool uses it: every requested byte written, of
// any length, and what comes out looks like random bytes. A chance failure of these checks is
// below 2^-100.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/random.hpp"

using orvik::platform::fill_random;

TEST(SystemRandom, FillsEveryByteOfAnyLength) {
    // Lengths around a word and a page, one past the 16-bit boundary, and a megabyte (large
    // requests come back from the system in parts).
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{32}, std::size_t{33},
                                   std::size_t{4096}, std::size_t{65537}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        // Sixteen draws into zeroed memory: a byte that stays zero in all of them was not written
        // (a written byte does so with odds of 2^-128).
        std::vector<bool> written(size, false);
        std::vector<std::uint8_t> buffer;
        for (int draw = 0; draw < 16; ++draw) {
            buffer.assign(size, 0);
            ASSERT_TRUE(fill_random(buffer));
            for (std::size_t i = 0; i < size; ++i)
                if (buffer[i] != 0) written[i] = true;
        }
        const auto first_unwritten = std::find(written.begin(), written.end(), false);
        EXPECT_EQ(first_unwritten, written.end()) << "byte " << (first_unwritten - written.begin()) << " never written";
    }
}

TEST(SystemRandom, AnEmptyRequestSucceeds) {
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(fill_random(none));
}

TEST(SystemRandom, DrawsDifferEveryTimeAndCoverEveryByteValue) {
    std::vector<std::array<std::uint8_t, 32>> draws(64);
    for (auto& d : draws) ASSERT_TRUE(fill_random(d));
    std::sort(draws.begin(), draws.end());
    EXPECT_EQ(std::adjacent_find(draws.begin(), draws.end()), draws.end()) << "two 32-byte draws were equal";

    // 64 KiB hold each of the 256 values about 256 times; a value missing altogether, or one
    // byte value holding a tenth of them all, is no random source.
    std::vector<std::uint8_t> big(65536);
    ASSERT_TRUE(fill_random(big));
    std::array<std::size_t, 256> count{};
    for (auto v : big) ++count[v];
    EXPECT_GT(*std::min_element(count.begin(), count.end()), 0u);
    EXPECT_LT(*std::max_element(count.begin(), count.end()), big.size() / 10);
}
