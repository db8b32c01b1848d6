#pragma once
// The signaling envelope and codec: every message in either direction is one JSON object holding
// the protocol version `v` beside the message's own keys, at most SIGNALING_MAX_MESSAGE_BYTES long.
// The operations here turn their errors into text at once; the session ends on any of them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "signaling/messages.hpp"

namespace orvik::signaling {

inline constexpr std::uint16_t SIGNALING_PROTOCOL_VERSION = 1;
// The largest message in bytes, inbound and outbound; this many bytes still pass.
inline constexpr std::size_t SIGNALING_MAX_MESSAGE_BYTES = 16384;

// One inbound message as it travelled: `v` may stand anywhere among the message's own keys, which
// sit beside it in the same object. (Outbound, `v` is always written first.)
struct Envelope {
    std::uint16_t v = SIGNALING_PROTOCOL_VERSION;
    ServerMessage message;
};

struct SignalingWireError {
    struct UnsupportedVersion {
        std::uint16_t version = 0;
    };
    struct TooLarge {};
    struct Invalid {
        std::string text;
    };
    struct Json {
        std::string description;  // the JSON library's text, with its position when reading
    };
    std::variant<UnsupportedVersion, TooLarge, Invalid, Json> kind;
};

// "unsupported protocol version 2", "message too large", "invalid message: ...", "json error: ...".
std::string fmt_signaling_wire_error(const SignalingWireError& error);

// Reads one envelope from a message's bytes: the size first (nothing is parsed when it is too
// long), then the JSON with the message inside it, then what follows the object. The version is
// not checked here.
std::expected<Envelope, SignalingWireError> read_envelope(std::string_view bytes);

// Writes one envelope as compact JSON: `v`, "type", then the kind's keys in their fixed order. No
// size check.
std::expected<std::string, SignalingWireError> write_envelope(const ClientMessage& message,
                                                              std::uint16_t v = SIGNALING_PROTOCOL_VERSION);

// An inbound message: size, JSON, trailing characters, and last the version, which must be
// SIGNALING_PROTOCOL_VERSION. The error is the wire error's text.
std::expected<ServerMessage, std::string> decode_server_message(std::string_view bytes);

// The text of an outbound message with the current version, or the error text when it cannot be
// written or is longer than SIGNALING_MAX_MESSAGE_BYTES; then nothing may be sent.
std::expected<std::string, std::string> encode_client_message(const ClientMessage& message);

}  // namespace orvik::signaling
