#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"

using orvik::base64_decode;
using orvik::base64_encode;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, RoundTripsTheRfcVectorsAndEveryLengthRemainder) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(base64_encode(bytes(plain)), text);
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes(plain)) << text;
    }
    // Every byte value, and the two characters past "Z", "z" and "9".
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    const auto text = base64_encode(all);
    EXPECT_EQ(base64_decode(text), all);
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(Base64, TheSignatureLengthIsAlways88CharactersEndingInTwoPads) {
    std::vector<std::uint8_t> sig(64, 0xA5);
    const auto text = base64_encode(sig);
    EXPECT_EQ(text.size(), 88u);
    EXPECT_EQ(text.substr(86), "==");
}

TEST(Base64, RefusesEverySpellingButTheCanonicalOne) {
    const char* refused[] = {
        "Zm8",        // three characters without their "="
        "Zg",         // two characters without "=="
        "Zg=",        // one "=" too few
        "Zm9v Zg==",  // a space
        "Zm9v\nZg==", // a line break
        " Zm9v",      // leading space, length a multiple of four
        "Zm9v\r\n",   // trailing line break
        "-_8=",       // the URL-safe alphabet
        "Zm9-",       // "-" alone
        "Zm9_",       // "_" alone
        "Zh==",       // unused bits: only A, Q, g, w may stand before "=="
        "ZB==",
        "Zm9=",       // unused bits: the last character before "=" must leave its low 2 bits clear
        "Zm==Zm9v",   // padding in a group that is not the last
        "Zm=v",       // "=" among the data characters
        "Z===",       // three pads
        "====",
        "Zm9vYg===",  // length not a multiple of four
        "Zm9v\x80===",
    };
    for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << '"' << text << '"';
    // The four characters that leave no bits over before "==", and the four before "=".
    for (const char* text : {"ZA==", "ZQ==", "Zg==", "Zw==", "Zm8=", "Zm0=", "Zms=", "Zmw="})
        EXPECT_TRUE(base64_decode(text)) << text;
}

TEST(Base64, TheEmptyTextIsNoBytes) {
    auto decoded = base64_decode("");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->empty());
}
