// The relabelling of the server's text frames below the WebSocket library: only the first byte of
// each text frame changes, wherever the connection's bytes happen to be cut into reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "signaling/inbound_filter.hpp"

using orvik::signaling::InboundOpcodeFilter;
using Bytes = std::vector<unsigned char>;

namespace {

// One frame as a server sends it (unmasked unless a key is given), with the shortest length form.
Bytes frame(unsigned char first, std::size_t length, unsigned char fill, const Bytes& mask_key = {}) {
    Bytes out{first};
    const unsigned char mask_bit = mask_key.empty() ? 0 : 0x80;
    if (length < 126) {
        out.push_back(static_cast<unsigned char>(mask_bit | length));
    } else if (length <= 0xFFFF) {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<unsigned char>(length >> 8));
        out.push_back(static_cast<unsigned char>(length));
    } else {
        out.push_back(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(std::uint64_t{length} >> shift));
    }
    out.insert(out.end(), mask_key.begin(), mask_key.end());
    out.insert(out.end(), length, fill);
    return out;
}

struct Stream {
    Bytes input;
    Bytes expected;
    void add(const Bytes& in, const Bytes& out) {
        input.insert(input.end(), in.begin(), in.end());
        expected.insert(expected.end(), out.begin(), out.end());
    }
    void add_frame(unsigned char first, unsigned char relabelled, std::size_t length, unsigned char fill,
                   const Bytes& mask_key = {}) {
        add(frame(first, length, fill, mask_key), frame(relabelled, length, fill, mask_key));
    }
};

// A handshake response followed by every kind of frame. Payloads are filled with bytes that look
// like frame starts (0x81) or like the end of the HTTP head, so a filter that lost its place would
// change them.
Stream sample() {
    Stream s;
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: abc=\r\n\r\n";
    s.add(Bytes(head.begin(), head.end()), Bytes(head.begin(), head.end()));
    s.add_frame(0x81, 0x82, 5, 0x81);        // a text frame: relabelled
    s.add_frame(0x82, 0x82, 3, 0x81);        // a binary frame: unchanged
    s.add_frame(0x01, 0x02, 4, '\r');        // the first fragment of a text message
    s.add_frame(0x89, 0x89, 2, 0x01);        // a ping between the fragments
    s.add_frame(0x80, 0x80, 4, '\n');        // the last fragment (continuation): unchanged
    s.add_frame(0x81, 0x82, 0, 0);           // an empty text frame
    s.add_frame(0xC1, 0xC2, 1, 0x81);        // reserved bits are kept
    s.add_frame(0x81, 0x82, 300, 0x81);      // 16-bit length
    s.add_frame(0x81, 0x82, 70000, 0x81);    // 64-bit length
    s.add_frame(0x81, 0x82, 7, 0x81, {1, 2, 3, 4});  // a masked frame (refused later by the library)
    s.add_frame(0x8A, 0x8A, 0, 0);           // a pong
    s.add_frame(0x88, 0x88, 2, 0x03);        // a close frame
    return s;
}

Bytes run_in_pieces(const Bytes& input, const std::vector<std::size_t>& cuts) {
    Bytes data = input;
    InboundOpcodeFilter filter;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        filter.pass(data.data() + from, cut - from);
        from = cut;
    }
    filter.pass(data.data() + from, data.size() - from);
    return data;
}

}  // namespace

TEST(InboundOpcodeFilter, RelabelsOnlyTextFramesInOneRead) {
    const Stream s = sample();
    EXPECT_EQ(run_in_pieces(s.input, {}), s.expected);
}

TEST(InboundOpcodeFilter, AnyCutIntoTwoReadsGivesTheSameBytes) {
    const Stream s = sample();
    // Every cut in the head and the first frames, then every 97th one through the long payloads.
    for (std::size_t cut = 0; cut <= s.input.size(); cut += cut < 400 ? 1 : 97) {
        ASSERT_EQ(run_in_pieces(s.input, {cut}), s.expected) << "cut at " << cut;
    }
}

TEST(InboundOpcodeFilter, ReadsOfOneByteOrOfRandomSizesGiveTheSameBytes) {
    const Stream s = sample();
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < s.input.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(run_in_pieces(s.input, every_byte), s.expected);

    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            at += 1 + rng() % 40;
            if (at >= s.input.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(run_in_pieces(s.input, cuts), s.expected) << "round " << round;
    }
}

TEST(InboundOpcodeFilter, TheHeadEndsAtTheFirstBlankLineOnly) {
    // "\r\n\r" followed by something else is not the end: a 0x81 there still belongs to the head.
    const std::string head = "HTTP/1.1 101 OK\r\nX: a\r\n\r\x81\r\n\r\n";
    Stream s;
    s.add(Bytes(head.begin(), head.end()), Bytes(head.begin(), head.end()));
    s.add_frame(0x81, 0x82, 2, 'x');
    EXPECT_EQ(run_in_pieces(s.input, {}), s.expected);
}
