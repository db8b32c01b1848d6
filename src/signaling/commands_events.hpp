/*
 * Defines the data passed between presence and the signaling thread. SignalingIdentity is moved
 * into the thread at start, SignalingCommand values travel on the command channel toward the
 * client, and SignalingEvent values travel back. Each message kind is a nested struct held in a
 * std::variant named kind, so one channel type carries every kind. All structs compare memberwise
 * through defaulted operator==.
 */
#pragma once
// What presence and the signaling client exchange: the identity handed over at start, the commands
// presence sends, the events the client reports, and the two unbounded channels that carry them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/channel.hpp"
#include "signaling/messages.hpp"
#include "signaling/secret.hpp"

namespace orvik::signaling {

// The device identity the client registers and authenticates with. Move-only: the secret seed is
// wiped when the record goes away.
struct SignalingIdentity {
    std::string display_id;
    std::string device_id;
    std::string public_key_b64;  // sent unchanged as `public_key`; never derived from the secret
    MachineSecret machine_secret;
};

// LookupDevice's correlation_id reappears in DeviceResolved and DeviceUnavailable, so an answer
// can be matched to its lookup.
struct SignalingCommand {
    struct LookupDevice {
        std::string display_id;
        std::string correlation_id;
        bool operator==(const LookupDevice&) const = default;
    };
    struct ConnectionRequest {
        std::string request_id;
        std::string target_display_id;
        bool operator==(const ConnectionRequest&) const = default;
    };
    struct ConnectionResponse {
        std::string request_id;
        bool accept = false;
        // Unset and an empty list are different values, and operator== tells them apart.
        std::optional<std::vector<std::string>> granted_capabilities;
        bool operator==(const ConnectionResponse&) const = default;
    };
    struct Disconnect {
        std::string session_id;
        bool operator==(const Disconnect&) const = default;
    };
    struct PeerSignal {
        std::string session_id;
        // Passed through as arbitrary JSON; this header puts no shape on it.
        nlohmann::json payload;
        bool operator==(const PeerSignal&) const = default;
    };
    // Queued by stop_signaling before it raises the stop signal; it carries no data.
    struct Shutdown {
        bool operator==(const Shutdown&) const = default;
    };

    using Kind = std::variant<LookupDevice, ConnectionRequest, ConnectionResponse, Disconnect, PeerSignal, Shutdown>;
    Kind kind;

    // Compares through the variant: two commands are equal only when they hold the same kind with
    // equal fields.
    bool operator==(const SignalingCommand&) const = default;
};

// Events the client reports back to presence. Connected and Registered carry no data and only mark
// a step.
struct SignalingEvent {
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Registered {
        bool operator==(const Registered&) const = default;
    };
    struct Disconnected {
        std::string error;
        bool operator==(const Disconnected&) const = default;
    };
    struct DeviceResolved {
        std::string correlation_id;
        std::string display_id;
        std::string device_id;
        std::string public_key;
        std::optional<std::string> label;  // the server sends none, so always empty
        bool operator==(const DeviceResolved&) const = default;
    };
    struct DeviceUnavailable {
        std::string correlation_id;
        std::string display_id;
        // The braces value-initialize the enum members here and in ConnectionDenied and
        // SessionEstablished, so default-constructed events compare equal to each other.
        UnavailableReason reason{};
        bool operator==(const DeviceUnavailable&) const = default;
    };
    struct IncomingConnectionRequest {
        std::string request_id;
        std::string from_display_id;
        std::string from_device_id;
        std::string from_public_key;
        std::optional<std::string> from_label;
        // ConnectionResponse answers this request_id with accept and an optional
        // granted_capabilities list.
        std::vector<std::string> capabilities;
        bool operator==(const IncomingConnectionRequest&) const = default;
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
        std::optional<std::string> peer_label;  // the server sends none, so always empty
        std::vector<std::string> capabilities;
        SessionRole role{};
        bool operator==(const SessionEstablished&) const = default;
    };
    struct PeerDisconnected {
        std::string session_id;
        bool operator==(const PeerDisconnected&) const = default;
    };
    struct PeerSignal {
        std::string session_id;
        // Unlike the command of the same name, the inbound signal also carries the sender's device
        // id.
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
        std::string message;  // the text for the user, not the server's own words
        bool operator==(const ProtocolError&) const = default;
    };

    using Kind = std::variant<Connected, Registered, Disconnected, DeviceResolved, DeviceUnavailable,
                              IncomingConnectionRequest, ConnectionDenied, SessionEstablished, PeerDisconnected,
                              PeerSignal, RelayGrant, ProtocolError>;
    Kind kind;

    // Follows the same memberwise rule as SignalingCommand; payload members compare as
    // nlohmann::json values.
    bool operator==(const SignalingEvent&) const = default;
};

using CommandSender = Sender<SignalingCommand>;
using CommandReceiver = Receiver<SignalingCommand>;
using EventSender = Sender<SignalingEvent>;
using EventReceiver = Receiver<SignalingEvent>;

}  // namespace orvik::signaling
