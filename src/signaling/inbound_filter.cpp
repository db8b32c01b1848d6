/*
 * Rewrites, in place, the opcode of each inbound WebSocket text frame to binary, and keeps its
 * position between calls so that a handshake terminator, a frame header or a payload may be split
 * across buffers at any byte. A small state machine reads the handshake response up to its blank
 * line, then alternates between collecting one frame header and skipping that frame's payload.
 */
#include "signaling/inbound_filter.hpp"

#include <algorithm>

namespace orvik::signaling {

namespace {

constexpr unsigned char OPCODE_TEXT = 0x1;
constexpr unsigned char OPCODE_BINARY = 0x2;

}  // namespace

void InboundOpcodeFilter::pass(unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        switch (phase_) {
            case Phase::HttpHead: {
                // The response ends at its first blank line; a 101 response has no body.
                static constexpr char END[] = "\r\n\r\n";
                const char c = static_cast<char>(data[i++]);
                if (c == END[head_end_matched_])
                    ++head_end_matched_;
                else
                    head_end_matched_ = c == '\r' ? 1 : 0;
                if (head_end_matched_ == 4) phase_ = Phase::FrameHeader;
                break;
            }
            case Phase::FrameHeader: {
                // Only a frame's first header byte holds the opcode, so the byte is relabelled
                // once, before it is stored.
                if (header_size_ == 0 && (data[i] & 0x0F) == OPCODE_TEXT)
                    data[i] = static_cast<unsigned char>((data[i] & 0xF0) | OPCODE_BINARY);
                header_[header_size_++] = data[i++];
                if (header_size_ == 2) {
                    const unsigned length7 = header_[1] & 0x7F;
                    // Two more bytes for length code 126, eight for 127, and four for a mask key;
                    // e.g. a masked frame with code 126 needs 8 header bytes.
                    header_need_ = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
                }
                if (header_size_ < header_need_) break;
                const unsigned length7 = header_[1] & 0x7F;
                std::uint64_t length = length7;
                if (length7 >= 126) {
                    const std::size_t bytes = length7 == 126 ? 2 : 8;
                    length = 0;
                    for (std::size_t k = 0; k < bytes; ++k) length = (length << 8) | header_[2 + k];
                }
                payload_left_ = length;
                header_size_ = 0;
                header_need_ = 2;
                // A zero-length frame skips the Payload phase and the next byte starts a new
                // header.
                if (payload_left_ != 0) phase_ = Phase::Payload;
                break;
            }
            case Phase::Payload: {
                const std::uint64_t take = std::min<std::uint64_t>(payload_left_, size - i);
                i += static_cast<std::size_t>(take);
                payload_left_ -= take;
                if (payload_left_ == 0) phase_ = Phase::FrameHeader;
                break;
            }
        }
    }
}

}  // namespace orvik::signaling
