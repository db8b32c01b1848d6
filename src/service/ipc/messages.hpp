#pragma once
// The JSON messages of the pipe: the requests a client sends (IpcRequest) and the responses the
// service writes back (IpcResponse). Both are internally tagged: the key "type" names the kind
// and the kind's fields sit beside it in the same object.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.hpp"

namespace orvik::service::ipc {

// Which program is asking, as it declares itself. Only a session host may use the signal bridge.
enum class ClientKind : std::uint8_t { InteractiveApp, SessionHost };

// "interactive_app", "session_host".
std::string_view wire_string(ClientKind kind);

// One trusted device as the pipe carries it: the trust file's ten keys, in its order.
struct TrustedDeviceInfo {
    std::string public_key_b64;
    std::string device_id;
    std::string display_id;
    std::optional<std::string> label;  // written as null when absent
    bool screen_view = false;
    bool screen_control = false;
    bool clipboard = false;
    bool file_send = false;     // false when absent
    bool file_receive = false;  // false when absent
    std::uint64_t created_unix = 0;

    friend bool operator==(const TrustedDeviceInfo&, const TrustedDeviceInfo&) = default;
};

// What a hello request carries beside its tag.
struct IpcHello {
    std::uint16_t version = 0;
    ClientKind client_kind = ClientKind::InteractiveApp;

    friend bool operator==(const IpcHello&, const IpcHello&) = default;
};

struct IpcRequest {
    using Hello = IpcHello;
    struct GetStatus {
        std::string request_id;
        friend bool operator==(const GetStatus&, const GetStatus&) = default;
    };
    struct SetUnattended {
        std::string request_id;
        bool enabled = false;
        friend bool operator==(const SetUnattended&, const SetUnattended&) = default;
    };
    struct ListTrusted {
        std::string request_id;
        friend bool operator==(const ListTrusted&, const ListTrusted&) = default;
    };
    struct AddTrusted {
        std::string request_id;
        TrustedDeviceInfo device;
        friend bool operator==(const AddTrusted&, const AddTrusted&) = default;
    };
    struct RemoveTrusted {
        std::string request_id;
        std::string public_key_b64;
        friend bool operator==(const RemoveTrusted&, const RemoveTrusted&) = default;
    };
    struct SpawnSessionHelper {
        std::string request_id;
        friend bool operator==(const SpawnSessionHelper&, const SpawnSessionHelper&) = default;
    };
    struct RequestSas {
        std::string request_id;
        friend bool operator==(const RequestSas&, const RequestSas&) = default;
    };
    struct PostOutboundSignal {
        std::string request_id;
        std::string session_id;
        nlohmann::json payload;
        ClientKind client_kind = ClientKind::InteractiveApp;
        friend bool operator==(const PostOutboundSignal&, const PostOutboundSignal&) = default;
    };
    struct PollInboundSignals {
        std::string request_id;
        std::string session_id;
        ClientKind client_kind = ClientKind::InteractiveApp;
        friend bool operator==(const PollInboundSignals&, const PollInboundSignals&) = default;
    };
    struct TakeRelayGrant {
        std::string request_id;
        std::string session_id;
        ClientKind client_kind = ClientKind::InteractiveApp;
        friend bool operator==(const TakeRelayGrant&, const TakeRelayGrant&) = default;
    };

    // In the order of the tags in REQUEST_TAGS.
    using Kind = std::variant<Hello, GetStatus, SetUnattended, ListTrusted, AddTrusted, RemoveTrusted,
                              SpawnSessionHelper, RequestSas, PostOutboundSignal, PollInboundSignals, TakeRelayGrant>;
    Kind kind;

    friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
};

inline constexpr std::string_view REQUEST_TAGS[] = {
    "hello",        "get_status",           "set_unattended", "list_trusted",         "add_trusted",
    "remove_trusted", "spawn_session_helper", "request_sas",    "post_outbound_signal", "poll_inbound_signals",
    "take_relay_grant",
};
static_assert(std::size(REQUEST_TAGS) == std::variant_size_v<IpcRequest::Kind>);

std::string_view request_tag(const IpcRequest& request);

// The object under the key `status`, keys in this order.
struct IpcStatus {
    bool service_running = true;
    bool unattended_enabled = false;
    std::uint32_t trust_count = 0;
    std::uint64_t trust_generation = 1;
    std::uint32_t active_sessions = 0;
    bool helper_running = false;
    std::string presence_owner;
    bool sas_available = false;
    bool secure_desktop_available = false;
    std::string service_version;

    friend bool operator==(const IpcStatus&, const IpcStatus&) = default;
};

struct IpcResponse {
    struct HelloOk {
        std::uint16_t version = 0;
        std::string service_build;
        friend bool operator==(const HelloOk&, const HelloOk&) = default;
    };
    struct Status {
        std::string request_id;
        IpcStatus status;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Ok {
        std::string request_id;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct TrustedList {
        std::string request_id;
        std::vector<TrustedDeviceInfo> devices;
        friend bool operator==(const TrustedList&, const TrustedList&) = default;
    };
    struct InboundSignals {
        std::string request_id;
        std::vector<nlohmann::json> payloads;
        friend bool operator==(const InboundSignals&, const InboundSignals&) = default;
    };
    struct RelayGrant {
        std::string request_id;
        std::string relay_endpoint;
        std::string token;
        friend bool operator==(const RelayGrant&, const RelayGrant&) = default;
    };
    struct Error {
        std::string request_id;
        std::string code;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    using Kind = std::variant<HelloOk, Status, Ok, TrustedList, InboundSignals, RelayGrant, Error>;
    Kind kind;

    friend bool operator==(const IpcResponse&, const IpcResponse&) = default;
};

// "hello_ok", "status", "ok", "trusted_list", "inbound_signals", "relay_grant", "error".
std::string_view response_tag(const IpcResponse& response);

// Reads one request from the body of a frame. The error is the reader's text, with " at line L
// column C" where the position belongs (the tag, the JSON syntax, the nesting limit and what
// follows the value); the errors of the kind's own fields carry none.
std::expected<IpcRequest, std::string> deserialize_ipc_request(std::string_view body);

// The response as compact JSON: "type" first, then every key of the kind in its order.
std::string serialize_ipc_response(const IpcResponse& response);

// The parts, for the requests' fields and the responses' lists.
json::Result<void> deserialize_client_kind(json::Reader& reader, ClientKind& out);
json::Result<void> deserialize_trusted_device_info(json::Reader& reader, TrustedDeviceInfo& out);
nlohmann::ordered_json serialize_trusted_device_info(const TrustedDeviceInfo& device);

// Found by the record readers through argument-dependent lookup.
json::Result<void> read_value(json::Reader& reader, ClientKind& out);
json::Result<void> read_value(json::Reader& reader, TrustedDeviceInfo& out);
json::Result<void> read_value(json::Reader& reader, IpcHello& out);

}  // namespace orvik::service::ipc
