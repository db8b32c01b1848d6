/*
 * Frames and unframes pipe messages. A 10-byte header is written, made of the magic, a version and
 * a little-endian body length, followed by the body. Incoming frames pass one shared check_header,
 * which returns the body length. decode_ipc_request then hands the body to the request parser.
 * frame_body also demands that nothing follows the body. On the way out, encode_ipc_response
 * serializes and size-checks before adding the header.
 */
#include "service/ipc/frame.hpp"

#include <exception>

#include <fmt/format.h>

namespace orvik::service::ipc {

namespace {

std::uint16_t read_le16(std::string_view b, std::size_t at) {
    // Bytes are read low byte first: bytes 01 00 at at give version 1.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t read_le32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    // Byte i is shifted left by 8*i: bytes 05 00 01 00 give 0x00010005 = 65541.
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

void append_header(std::string& out, std::size_t body_len) {
    out.append(IPC_MAGIC);
    out.push_back(static_cast<char>(IPC_VERSION & 0xFF));
    out.push_back(static_cast<char>(IPC_VERSION >> 8));
    // Only the low 32 bits of body_len are written; the callers keep bodies within IPC_MAX_BODY.
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>((body_len >> (8 * i)) & 0xFF));
}

// The header's checks; the body's length when they pass.
std::expected<std::size_t, std::string> check_header(std::string_view message) {
    // With fewer than 10 bytes, the magic, version and length fields cannot all be read.
    if (message.size() < IPC_HEADER_LEN) return std::unexpected(std::string("ipc truncated"));
    if (message.substr(0, IPC_MAGIC.size()) != IPC_MAGIC) return std::unexpected(std::string("bad ipc magic"));
    if (const auto version = read_le16(message, 4); version != IPC_VERSION)
        return std::unexpected(fmt::format("unsupported ipc version {}", version));
    const std::uint32_t len = read_le32(message, 6);
    // The size limit is tested first, so the sum cannot overflow. With a length of 5 and a message
    // of 14 bytes, 10+5 = 15 > 14, and the frame is rejected.
    if (len > IPC_MAX_BODY || IPC_HEADER_LEN + len > message.size())
        return std::unexpected(std::string("ipc length invalid"));
    return len;
}

}  // namespace

std::string fmt_ipc_error(const IpcError& error) {
    struct Text {
        std::string operator()(const IpcError::Pipe& e) const { return "pipe: " + e.text; }
        std::string operator()(const IpcError::Protocol& e) const { return "protocol: " + e.text; }
        std::string operator()(const IpcError::NotConnected&) const { return "not connected"; }
    };
    // Each alternative of the variant is turned into its prefixed text by the matching overload.
    return std::visit(Text{}, error.kind);
}

std::expected<IpcRequest, std::string> decode_ipc_request(std::string_view message) {
    auto len = check_header(message);
    if (!len) return std::unexpected(std::move(len.error()));
    // Only the declared len bytes after the header are parsed; anything beyond them in the message
    // is never looked at.
    return deserialize_ipc_request(message.substr(IPC_HEADER_LEN, *len));
}

std::expected<std::string, std::string> encode_ipc_response(const IpcResponse& response) {
    std::string body;
    try {
        // Any std::exception thrown while building the JSON text becomes the error text instead of
        // leaving this function.
        body = serialize_ipc_response(response);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // The body is checked against the limit before the frame is built, so no frame larger than
    // IPC_MAX_FRAME is produced.
    if (body.size() > IPC_MAX_BODY) return std::unexpected(std::string("ipc body too large"));
    std::string frame;
    frame.reserve(IPC_HEADER_LEN + body.size());
    append_header(frame, body.size());
    frame.append(body);
    return frame;
}

std::string encode_ipc_frame(std::string_view body) {
    std::string frame;
    frame.reserve(IPC_HEADER_LEN + body.size());
    append_header(frame, body.size());
    frame.append(body);
    return frame;
}

std::expected<std::string_view, std::string> frame_body(std::string_view frame) {
    auto len = check_header(frame);
    if (!len) return std::unexpected(std::move(len.error()));
    // Unlike decode_ipc_request, trailing bytes are refused: a 10-byte header declaring 3 bytes
    // requires a frame of exactly 13 bytes.
    if (IPC_HEADER_LEN + *len != frame.size()) return std::unexpected(std::string("ipc length invalid"));
    return frame.substr(IPC_HEADER_LEN, *len);
}

}  // namespace orvik::service::ipc
