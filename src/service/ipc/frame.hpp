#pragma once
// The pipe's frame: "OIPC", a 16-bit little-endian version, a 32-bit little-endian body length
// and the JSON body. One frame is one pipe message, in both directions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "service/ipc/messages.hpp"

namespace orvik::service::ipc {

inline constexpr std::string_view IPC_MAGIC = "OIPC";
inline constexpr std::uint16_t IPC_VERSION = 1;
inline constexpr std::size_t IPC_HEADER_LEN = 10;
// The largest body, inclusive.
inline constexpr std::size_t IPC_MAX_BODY = 65536;
// The largest frame, and the size of the server's read buffer.
inline constexpr std::size_t IPC_MAX_FRAME = IPC_HEADER_LEN + IPC_MAX_BODY;

// The error union of the pipe layer.
struct IpcError {
    struct Pipe {
        std::string text;
    };
    struct Protocol {
        std::string text;
    };
    struct NotConnected {};
    std::variant<Pipe, Protocol, NotConnected> kind;

    static IpcError pipe(std::string text) { return {Pipe{std::move(text)}}; }
};

// "pipe: {}", "protocol: {}", "not connected".
std::string fmt_ipc_error(const IpcError& error);

// Reads one request message: the header's checks ("ipc truncated", "bad ipc magic", "unsupported
// ipc version {}", "ipc length invalid"), then the body as JSON. Bytes after the body are ignored.
std::expected<IpcRequest, std::string> decode_ipc_request(std::string_view message);

// The response as one frame: its compact JSON behind the header. Error "ipc body too large" when
// the JSON is longer than IPC_MAX_BODY, or the JSON writer's own text.
std::expected<std::string, std::string> encode_ipc_response(const IpcResponse& response);

// The frame around a body of at most IPC_MAX_BODY bytes (what a client sends).
std::string encode_ipc_frame(std::string_view body);

// The body of a frame the service wrote: the header checked, exactly the body's bytes. Errors
// as decode_ipc_request's header checks, and "ipc length invalid" when bytes follow the body.
std::expected<std::string_view, std::string> frame_body(std::string_view frame);

}  // namespace orvik::service::ipc
