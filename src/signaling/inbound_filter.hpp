#pragma once
// Marks the server's text frames as binary frames on their way into the WebSocket library.
//
// The library checks every text frame for valid UTF-8 and fails the whole connection (with a close
// frame of its own) when one is not; it has no switch for that. Our protocol hands the message's
// bytes to the JSON reader as they are, for text and binary messages alike, and the reader judges
// the strings itself, so a bad byte becomes the reader's "json error" like any other bad message.
// Relabelling the frames below the library keeps its framing, masking and control-frame handling
// as they are and only takes away the check that does not belong there.
//
// The filter sees the connection's inbound bytes in order, in pieces of any size: first the
// HTTP response of the opening handshake (up to its blank line), then frames. It changes nothing
// but the opcode of a text frame's first byte; continuation and control frames pass untouched.
#include <cstddef>
#include <cstdint>

namespace orvik::signaling {

class InboundOpcodeFilter {
public:
    // Runs over the next `size` inbound bytes, in place.
    void pass(unsigned char* data, std::size_t size);

private:
    enum class Phase : std::uint8_t { HttpHead, FrameHeader, Payload };
    Phase phase_ = Phase::HttpHead;
    unsigned head_end_matched_ = 0;  // bytes of "\r\n\r\n" matched so far
    unsigned char header_[14] = {};  // the frame header read so far
    std::size_t header_size_ = 0;
    std::size_t header_need_ = 2;
    std::uint64_t payload_left_ = 0;
};

}  // namespace orvik::signaling
