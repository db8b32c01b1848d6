#pragma once
// The signaling protocol's messages: what the server sends the device (`ServerMessage`), what the
// device sends the server (`ClientMessage`), the enumerations inside them, the decoder of a server
// message from its envelope's entries, the writer of a client message, and the text forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.hpp"

namespace orvik::signaling {

// ---- Enumerations ---------------------------------------------------------------------------

enum class SignalingErrorCode : std::uint8_t {
    Unauthorized,
    InvalidMessage,
    RateLimited,
    Conflict,
    Internal,
    UnsupportedVersion,
};

enum class DenyReason : std::uint8_t { Declined, TimedOut, Busy, Cancelled };

enum class UnavailableReason : std::uint8_t { InvalidId, NotFound, Offline };

enum class SessionRole : std::uint8_t { Caller, Callee };

// Wire strings ("rate_limited", "timed_out", "not_found", "caller", ...).
std::string_view wire_string(SignalingErrorCode code);
std::string_view wire_string(DenyReason reason);
std::string_view wire_string(UnavailableReason reason);
std::string_view wire_string(SessionRole role);

// Text forms ("RateLimited", "TimedOut", "NotFound", "Caller", ...). The role's text form is also
// what the session hand-off file carries.
std::string_view fmt_signaling_error_code(SignalingErrorCode code);
std::string_view fmt_deny_reason(DenyReason reason);
std::string_view fmt_unavailable_reason(UnavailableReason reason);
std::string_view fmt_session_role(SessionRole role);

// The enumerations as fields of a JSON record: the wire string, or a map whose only key is the
// wire string and whose value is null or {}.
json::Result<void> read_value(json::Reader& reader, SignalingErrorCode& out);
json::Result<void> read_value(json::Reader& reader, DenyReason& out);
json::Result<void> read_value(json::Reader& reader, UnavailableReason& out);
json::Result<void> read_value(json::Reader& reader, SessionRole& out);

// ---- Server to device -----------------------------------------------------------------------

struct ServerMessage {
    struct AuthChallenge {
        std::string challenge_id;
        std::string nonce;
        bool operator==(const AuthChallenge&) const = default;
    };
    struct Registered {
        std::string display_id;
        std::string device_id;
        bool operator==(const Registered&) const = default;
    };
    struct DeviceResolved {
        std::string correlation_id;
        std::string display_id;
        std::string device_id;
        std::string public_key;
        bool online = false;
        bool operator==(const DeviceResolved&) const = default;
    };
    struct DeviceUnavailable {
        std::string correlation_id;
        std::string display_id;
        UnavailableReason reason{};
        bool operator==(const DeviceUnavailable&) const = default;
    };
    struct IncomingConnectionRequest {
        std::string request_id;
        std::string from_display_id;
        std::string from_device_id;
        std::string from_public_key;
        std::optional<std::string> from_label;
        std::vector<std::string> capabilities;
        std::uint64_t created_at_unix_ms = 0;
        bool operator==(const IncomingConnectionRequest&) const = default;
    };
    struct ConnectionAccepted {
        std::string request_id;
        std::string session_id;
        std::string peer_display_id;
        std::string peer_device_id;
        std::string peer_public_key;
        std::vector<std::string> capabilities;
        bool operator==(const ConnectionAccepted&) const = default;
    };
    struct ConnectionDenied {
        std::string request_id;
        DenyReason reason{};
        bool operator==(const ConnectionDenied&) const = default;
    };
    struct SessionEstablished {
        std::string session_id;
        std::string peer_display_id;
        std::string peer_device_id;
        std::string peer_public_key;
        SessionRole role{};
        std::vector<std::string> capabilities;
        bool operator==(const SessionEstablished&) const = default;
    };
    struct PeerDisconnected {
        std::string session_id;
        bool operator==(const PeerDisconnected&) const = default;
    };
    struct PeerSignal {
        std::string session_id;
        std::string from_device_id;
        nlohmann::json payload;
        bool operator==(const PeerSignal&) const = default;
    };
    struct RelayGrant {
        std::string session_id;
        std::string relay_endpoint;
        std::string token;
        std::uint64_t expires_at_unix_ms = 0;
        bool operator==(const RelayGrant&) const = default;
    };
    struct ProtocolError {
        SignalingErrorCode code{};
        std::string message;
        bool operator==(const ProtocolError&) const = default;
    };

    // The alternatives stand in the order of their variant index on the wire.
    using Kind = std::variant<AuthChallenge, Registered, DeviceResolved, DeviceUnavailable,
                              IncomingConnectionRequest, ConnectionAccepted, ConnectionDenied,
                              SessionEstablished, PeerDisconnected, PeerSignal, RelayGrant, ProtocolError>;
    Kind kind;

    bool operator==(const ServerMessage&) const = default;
};

inline constexpr std::size_t SERVER_MESSAGE_KINDS = std::variant_size_v<ServerMessage::Kind>;

// The tag of each kind ("auth_challenge", ...) and its name in the text form ("AuthChallenge", ...).
std::string_view server_message_tag(const ServerMessage& message);
std::string_view server_message_name(const ServerMessage& message);

// Decodes a server message from its envelope's entries other than `v` (kept as byte ranges of the
// message text), in the order they stood, repeated keys included. The error carries no position:
// the envelope's reader places it.
json::Result<ServerMessage> deserialize_server_message(std::span<const json::RawEntry> entries);

// The debug form of a message, one line: `PeerDisconnected { session_id: "" }`.
std::string fmt_server_message(const ServerMessage& message);

// ---- Device to server -----------------------------------------------------------------------

struct ClientMessage {
    struct Register {
        std::string display_id;
        std::string device_id;
        std::string public_key;
        std::optional<std::string> label;  // always written; null when absent
        bool operator==(const Register&) const = default;
    };
    struct AuthResponse {
        std::string challenge_id;
        std::string signature;
        bool operator==(const AuthResponse&) const = default;
    };
    struct Heartbeat {
        bool operator==(const Heartbeat&) const = default;
    };
    struct LookupDevice {
        std::string display_id;
        std::string correlation_id;
        bool operator==(const LookupDevice&) const = default;
    };
    struct ConnectionRequest {
        std::string request_id;
        std::string target_display_id;
        std::vector<std::string> capabilities;
        bool operator==(const ConnectionRequest&) const = default;
    };
    struct ConnectionResponse {
        std::string request_id;
        bool accept = false;
        std::optional<std::vector<std::string>> granted_capabilities;  // left out when absent
        bool operator==(const ConnectionResponse&) const = default;
    };
    struct Disconnect {
        std::string session_id;
        bool operator==(const Disconnect&) const = default;
    };
    struct PeerSignal {
        std::string session_id;
        nlohmann::json payload;
        bool operator==(const PeerSignal&) const = default;
    };

    using Kind = std::variant<Register, AuthResponse, Heartbeat, LookupDevice, ConnectionRequest,
                              ConnectionResponse, Disconnect, PeerSignal>;
    Kind kind;

    bool operator==(const ClientMessage&) const = default;
};

std::string_view client_message_tag(const ClientMessage& message);

// Appends "type" and the kind's keys, in their fixed order, to `envelope` (an object that holds
// `v` already). The payload's objects keep their keys in ascending byte order.
void write_client_message(const ClientMessage& message, nlohmann::ordered_json& envelope);

}  // namespace orvik::signaling
