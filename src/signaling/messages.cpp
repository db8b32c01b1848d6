/*
 * Converts signaling messages to and from their wire forms and gives server messages and
 * enumerations a readable text form for debugging. Each enumeration and each server message kind
 * has a table row, found by the enumerator's underlying value or the variant's index, that holds
 * its wire string and its display name. These tables drive the tag and name lookups, the
 * enumeration readers and the decoder. Decoding first finds the single "type" entry and turns it
 * into a kind index, then calls that kind's reader, which fills the alternative from the field
 * list of that kind. Client messages are written into an insertion-ordered JSON object, with the
 * tag first and then the kind's fields.
 */
#include "signaling/messages.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/escape.hpp"

namespace orvik::signaling {

namespace {

// Merges several lambdas into one visitor for std::visit, with one call operator per alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its base classes from the lambdas it is given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One row per enumeration value, in declaration order.
struct EnumName {
    // The string sent and received in JSON messages.
    std::string_view wire;
    // The enumerator's name as shown in the debug text form.
    std::string_view text;
};

// Indexed with std::to_underlying, so row i must belong to the enumerator whose value is i; a row
// out of order prints or decodes the wrong value.
constexpr std::array<EnumName, 6> ERROR_CODE_NAMES{{
    {"unauthorized", "Unauthorized"},
    {"invalid_message", "InvalidMessage"},
    {"rate_limited", "RateLimited"},
    {"conflict", "Conflict"},
    {"internal", "Internal"},
    {"unsupported_version", "UnsupportedVersion"},
}};
constexpr std::array<EnumName, 4> DENY_REASON_NAMES{{
    {"declined", "Declined"},
    {"timed_out", "TimedOut"},
    {"busy", "Busy"},
    {"cancelled", "Cancelled"},
}};
constexpr std::array<EnumName, 3> UNAVAILABLE_REASON_NAMES{{
    {"invalid_id", "InvalidId"},
    {"not_found", "NotFound"},
    {"offline", "Offline"},
}};
constexpr std::array<EnumName, 2> SESSION_ROLE_NAMES{{
    {"caller", "Caller"},
    {"callee", "Callee"},
}};

// One row per alternative of ServerMessage::Kind: its wire tag and its display name.
struct KindName {
    std::string_view tag;
    std::string_view name;
};

// Indexed by the variant's active index, so the rows follow the order of the alternatives; a row's
// position is also the numeric tag the decoder accepts.
constexpr std::array<KindName, SERVER_MESSAGE_KINDS> SERVER_KIND_NAMES{{
    {"auth_challenge", "AuthChallenge"},
    {"registered", "Registered"},
    {"device_resolved", "DeviceResolved"},
    {"device_unavailable", "DeviceUnavailable"},
    {"incoming_connection_request", "IncomingConnectionRequest"},
    {"connection_accepted", "ConnectionAccepted"},
    {"connection_denied", "ConnectionDenied"},
    {"session_established", "SessionEstablished"},
    {"peer_disconnected", "PeerDisconnected"},
    {"peer_signal", "PeerSignal"},
    {"relay_grant", "RelayGrant"},
    {"protocol_error", "ProtocolError"},
}};

// Sized from the client variant; an alternative added without a tag gets an empty string_view at
// the end, not a compile error.
constexpr std::array<std::string_view, std::variant_size_v<ClientMessage::Kind>> CLIENT_TAGS{
    "register",           "auth_response",       "heartbeat",  "lookup_device",
    "connection_request", "connection_response", "disconnect", "peer_signal",
};

// ---- Text form ---------------------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view text) {
    // Wraps the text in double quotes and escapes quote, backslash, newline, carriage return, tab
    // and NUL with a backslash, e.g. a"b becomes "a\"b".
    out.push_back('"');
    // The index is also advanced inside the body: when append_control_escape consumes several
    // bytes, i moves by taken - 1 and the loop's ++i adds the last one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // Other controls, the two-byte C1 ones included, as \u{hex}; everything else as it is.
        if (const auto taken = append_control_escape(out, text, i))
            i += taken - 1;
        else
            out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
}

// Builds "Name { key: value, key: value }" one field at a time.
class DebugStruct {
public:
    // Starts with the name and an opening brace; with no fields the result is "Name {  }", with
    // two spaces.
    explicit DebugStruct(std::string_view name) : out_(name) { out_ += " { "; }

    // The value is quoted and escaped by append_quoted.
    DebugStruct& text(std::string_view key, std::string_view value) {
        begin(key);
        append_quoted(out_, value);
        return *this;
    }
    // A present value shows as Some("...") and an absent one as None.
    DebugStruct& optional_text(std::string_view key, const std::optional<std::string>& value) {
        begin(key);
        if (value) {
            out_ += "Some(";
            append_quoted(out_, *value);
            out_ += ')';
        } else {
            out_ += "None";
        }
        return *this;
    }
    // Quoted items separated by ", "; an empty vector gives [].
    DebugStruct& list(std::string_view key, const std::vector<std::string>& values) {
        begin(key);
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out_ += ", ";
            append_quoted(out_, values[i]);
        }
        out_ += ']';
        return *this;
    }
    // Appends the value unquoted; numbers, booleans and enumeration names all go through here.
    DebugStruct& plain(std::string_view key, std::string_view value) {
        begin(key);
        out_ += value;
        return *this;
    }
    // Written in decimal through fmt.
    DebugStruct& number(std::string_view key, std::uint64_t value) { return plain(key, fmt::format("{}", value)); }
    DebugStruct& boolean(std::string_view key, bool value) { return plain(key, value ? "true" : "false"); }

    // Rvalue-qualified so the buffer is moved out rather than copied; the builder is spent
    // afterwards, so callers write std::move(d).finish().
    std::string finish() && {
        out_ += " }";
        return std::move(out_);
    }

private:
    // Puts ", " before every field but the first; any_ records whether a field came before.
    void begin(std::string_view key) {
        if (any_) out_ += ", ";
        any_ = true;
        out_ += key;
        out_ += ": ";
    }
    std::string out_;
    bool any_ = false;
};

}  // namespace

// ---- Enumerations --------------------------------------------------------------------------------

std::string_view wire_string(SignalingErrorCode code) { return ERROR_CODE_NAMES[std::to_underlying(code)].wire; }
// Every lookup here indexes a table with the enumerator's underlying value, so the enumerators
// must run from zero in table order.
std::string_view wire_string(DenyReason reason) { return DENY_REASON_NAMES[std::to_underlying(reason)].wire; }
std::string_view wire_string(UnavailableReason reason) {
    return UNAVAILABLE_REASON_NAMES[std::to_underlying(reason)].wire;
}
std::string_view wire_string(SessionRole role) { return SESSION_ROLE_NAMES[std::to_underlying(role)].wire; }

// The display column, used for enumeration fields in fmt_server_message; the wire column stays for
// the JSON messages.
std::string_view fmt_signaling_error_code(SignalingErrorCode code) {
    return ERROR_CODE_NAMES[std::to_underlying(code)].text;
}
std::string_view fmt_deny_reason(DenyReason reason) { return DENY_REASON_NAMES[std::to_underlying(reason)].text; }
std::string_view fmt_unavailable_reason(UnavailableReason reason) {
    return UNAVAILABLE_REASON_NAMES[std::to_underlying(reason)].text;
}
std::string_view fmt_session_role(SessionRole role) { return SESSION_ROLE_NAMES[std::to_underlying(role)].text; }

// ---- Server messages -----------------------------------------------------------------------------

std::string_view server_message_tag(const ServerMessage& message) {
    // The active index picks the row; e.g. the kind at index 10 gives "relay_grant".
    return SERVER_KIND_NAMES[message.kind.index()].tag;
}

std::string_view server_message_name(const ServerMessage& message) {
    return SERVER_KIND_NAMES[message.kind.index()].name;
}

// Names the struct after the active kind and lists its fields in declaration order, e.g. a
// PeerDisconnected gives PeerDisconnected { session_id: "s1" }.
std::string fmt_server_message(const ServerMessage& message) {
    DebugStruct d(server_message_name(message));
    std::visit(Overloaded{
                   [&](const ServerMessage::AuthChallenge& m) {
                       d.text("challenge_id", m.challenge_id).text("nonce", m.nonce);
                   },
                   [&](const ServerMessage::Registered& m) {
                       d.text("display_id", m.display_id).text("device_id", m.device_id);
                   },
                   [&](const ServerMessage::DeviceResolved& m) {
                       d.text("correlation_id", m.correlation_id)
                           .text("display_id", m.display_id)
                           .text("device_id", m.device_id)
                           .text("public_key", m.public_key)
                           .boolean("online", m.online);
                   },
                   [&](const ServerMessage::DeviceUnavailable& m) {
                       // The enumeration shows as its display name, unquoted, through plain.
                       d.text("correlation_id", m.correlation_id)
                           .text("display_id", m.display_id)
                           .plain("reason", fmt_unavailable_reason(m.reason));
                   },
                   [&](const ServerMessage::IncomingConnectionRequest& m) {
                       // The label shows as None when absent; the capability list is printed even
                       // when empty.
                       d.text("request_id", m.request_id)
                           .text("from_display_id", m.from_display_id)
                           .text("from_device_id", m.from_device_id)
                           .text("from_public_key", m.from_public_key)
                           .optional_text("from_label", m.from_label)
                           .list("capabilities", m.capabilities)
                           .number("created_at_unix_ms", m.created_at_unix_ms);
                   },
                   [&](const ServerMessage::ConnectionAccepted& m) {
                       d.text("request_id", m.request_id)
                           .text("session_id", m.session_id)
                           .text("peer_display_id", m.peer_display_id)
                           .text("peer_device_id", m.peer_device_id)
                           .text("peer_public_key", m.peer_public_key)
                           .list("capabilities", m.capabilities);
                   },
                   [&](const ServerMessage::ConnectionDenied& m) {
                       d.text("request_id", m.request_id).plain("reason", fmt_deny_reason(m.reason));
                   },
                   [&](const ServerMessage::SessionEstablished& m) {
                       d.text("session_id", m.session_id)
                           .text("peer_display_id", m.peer_display_id)
                           .text("peer_device_id", m.peer_device_id)
                           .text("peer_public_key", m.peer_public_key)
                           .plain("role", fmt_session_role(m.role))
                           .list("capabilities", m.capabilities);
                   },
                   [&](const ServerMessage::PeerDisconnected& m) { d.text("session_id", m.session_id); },
                   [&](const ServerMessage::PeerSignal& m) {
                       // The payload shows as its compact JSON: a debug line, read by people.
                       d.text("session_id", m.session_id)
                           .text("from_device_id", m.from_device_id)
                           .plain("payload", m.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                   },
                   [&](const ServerMessage::RelayGrant& m) {
                       d.text("session_id", m.session_id)
                           .text("relay_endpoint", m.relay_endpoint)
                           .text("token", m.token)
                           .number("expires_at_unix_ms", m.expires_at_unix_ms);
                   },
                   [&](const ServerMessage::ProtocolError& m) {
                       // The error code is shown by its display name; the server's message text is
                       // quoted and escaped.
                       d.plain("code", fmt_signaling_error_code(m.code)).text("message", m.message);
                   },
               },
               message.kind);
    return std::move(d).finish();
}

// ---- Decoding -------------------------------------------------------------------------------------

// The enumerations as message fields: the wire string, or a map with the wire string as its only
// key. Found by the record readers through argument-dependent lookup.
namespace {

// Copies only the wire column, the form that read_unit_variant takes, at compile time.
template <std::size_t N>
constexpr std::array<std::string_view, N> wire_names(const std::array<EnumName, N>& names) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = names[i].wire;
    return out;
}

constexpr auto ERROR_CODE_WIRE = wire_names(ERROR_CODE_NAMES);
constexpr auto DENY_REASON_WIRE = wire_names(DENY_REASON_NAMES);
constexpr auto UNAVAILABLE_REASON_WIRE = wire_names(UNAVAILABLE_REASON_NAMES);
constexpr auto SESSION_ROLE_WIRE = wire_names(SESSION_ROLE_NAMES);

// The tag column of SERVER_KIND_NAMES, built at compile time by an immediately invoked lambda;
// read_tag looks names up in it and passes it to the unknown-tag error text.
constexpr std::array<std::string_view, SERVER_MESSAGE_KINDS> SERVER_TAGS = [] {
    std::array<std::string_view, SERVER_MESSAGE_KINDS> out{};
    for (std::size_t i = 0; i < SERVER_MESSAGE_KINDS; ++i) out[i] = SERVER_KIND_NAMES[i].tag;
    return out;
}();

// read_unit_variant gives the position of the matched name, which is cast straight to the
// enumeration, so position i must be the enumerator with value i.
template <class E, std::size_t N>
json::Result<void> read_enum(json::Reader& reader, E& out, const std::array<std::string_view, N>& names) {
    auto index = json::read_unit_variant(reader, names);
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
}

}  // namespace

// Each overload passes its own enumeration's wire column; a failure from read_unit_variant is
// returned unchanged.
json::Result<void> read_value(json::Reader& reader, SignalingErrorCode& out) {
    return read_enum(reader, out, ERROR_CODE_WIRE);
}
json::Result<void> read_value(json::Reader& reader, DenyReason& out) { return read_enum(reader, out, DENY_REASON_WIRE); }
json::Result<void> read_value(json::Reader& reader, UnavailableReason& out) {
    return read_enum(reader, out, UNAVAILABLE_REASON_WIRE);
}
json::Result<void> read_value(json::Reader& reader, SessionRole& out) {
    return read_enum(reader, out, SESSION_ROLE_WIRE);
}

namespace {

using json::field;
using json::Presence;
using SM = ServerMessage;

// The fields of each kind, in field order: the order decides which missing key is reported first.
constexpr json::Field<SM::AuthChallenge> AUTH_CHALLENGE_FIELDS[] = {
    field<&SM::AuthChallenge::challenge_id>("challenge_id"),
    field<&SM::AuthChallenge::nonce>("nonce"),
};
constexpr json::Field<SM::Registered> REGISTERED_FIELDS[] = {
    field<&SM::Registered::display_id>("display_id"),
    field<&SM::Registered::device_id>("device_id"),
};
constexpr json::Field<SM::DeviceResolved> DEVICE_RESOLVED_FIELDS[] = {
    field<&SM::DeviceResolved::correlation_id>("correlation_id"),
    field<&SM::DeviceResolved::display_id>("display_id"),
    field<&SM::DeviceResolved::device_id>("device_id"),
    field<&SM::DeviceResolved::public_key>("public_key"),
    field<&SM::DeviceResolved::online>("online"),
};
constexpr json::Field<SM::DeviceUnavailable> DEVICE_UNAVAILABLE_FIELDS[] = {
    field<&SM::DeviceUnavailable::correlation_id>("correlation_id"),
    field<&SM::DeviceUnavailable::display_id>("display_id"),
    field<&SM::DeviceUnavailable::reason>("reason"),
};
// from_label alone is marked Optional; the fields without a presence argument are the required
// ones, as the payload note below says.
constexpr json::Field<SM::IncomingConnectionRequest> INCOMING_CONNECTION_REQUEST_FIELDS[] = {
    field<&SM::IncomingConnectionRequest::request_id>("request_id"),
    field<&SM::IncomingConnectionRequest::from_display_id>("from_display_id"),
    field<&SM::IncomingConnectionRequest::from_device_id>("from_device_id"),
    field<&SM::IncomingConnectionRequest::from_public_key>("from_public_key"),
    field<&SM::IncomingConnectionRequest::from_label>("from_label", Presence::Optional),
    field<&SM::IncomingConnectionRequest::capabilities>("capabilities"),
    field<&SM::IncomingConnectionRequest::created_at_unix_ms>("created_at_unix_ms"),
};
// capabilities is marked Defaulted here and in SessionEstablished, while IncomingConnectionRequest
// gives its list no presence argument.
constexpr json::Field<SM::ConnectionAccepted> CONNECTION_ACCEPTED_FIELDS[] = {
    field<&SM::ConnectionAccepted::request_id>("request_id"),
    field<&SM::ConnectionAccepted::session_id>("session_id"),
    field<&SM::ConnectionAccepted::peer_display_id>("peer_display_id"),
    field<&SM::ConnectionAccepted::peer_device_id>("peer_device_id"),
    field<&SM::ConnectionAccepted::peer_public_key>("peer_public_key"),
    field<&SM::ConnectionAccepted::capabilities>("capabilities", Presence::Defaulted),
};
constexpr json::Field<SM::ConnectionDenied> CONNECTION_DENIED_FIELDS[] = {
    field<&SM::ConnectionDenied::request_id>("request_id"),
    field<&SM::ConnectionDenied::reason>("reason"),
};
constexpr json::Field<SM::SessionEstablished> SESSION_ESTABLISHED_FIELDS[] = {
    field<&SM::SessionEstablished::session_id>("session_id"),
    field<&SM::SessionEstablished::peer_display_id>("peer_display_id"),
    field<&SM::SessionEstablished::peer_device_id>("peer_device_id"),
    field<&SM::SessionEstablished::peer_public_key>("peer_public_key"),
    field<&SM::SessionEstablished::role>("role"),
    field<&SM::SessionEstablished::capabilities>("capabilities", Presence::Defaulted),
};
constexpr json::Field<SM::PeerDisconnected> PEER_DISCONNECTED_FIELDS[] = {
    field<&SM::PeerDisconnected::session_id>("session_id"),
};
constexpr json::Field<SM::PeerSignal> PEER_SIGNAL_FIELDS[] = {
    field<&SM::PeerSignal::session_id>("session_id"),
    field<&SM::PeerSignal::from_device_id>("from_device_id"),
    // Required even though null is a valid payload: null given counts as present.
    field<&SM::PeerSignal::payload>("payload"),
};
constexpr json::Field<SM::RelayGrant> RELAY_GRANT_FIELDS[] = {
    field<&SM::RelayGrant::session_id>("session_id"),
    field<&SM::RelayGrant::relay_endpoint>("relay_endpoint"),
    field<&SM::RelayGrant::token>("token"),
    field<&SM::RelayGrant::expires_at_unix_ms>("expires_at_unix_ms"),
};
constexpr json::Field<SM::ProtocolError> PROTOCOL_ERROR_FIELDS[] = {
    field<&SM::ProtocolError::code>("code"),
    field<&SM::ProtocolError::message>("message"),
};

// Links each kind's type to its record spec, so read_kind can find the spec from the variant
// alternative alone.
template <class K>
struct KindSpec;
// The spec's name reads e.g. "struct variant ServerMessage::Registered", and the same trailing
// false is passed for every kind.
#define ORVIK_KIND_SPEC(Kind, FIELDS)                                                              \
    template <>                                                                                  \
    struct KindSpec<SM::Kind> {                                                                  \
        static constexpr json::RecordSpec<SM::Kind> spec{"struct variant ServerMessage::" #Kind, \
                                                         FIELDS, false};                         \
    };
// One specialization per alternative; a kind without one fails to compile, because KIND_READERS
// instantiates read_kind for every index.
ORVIK_KIND_SPEC(AuthChallenge, AUTH_CHALLENGE_FIELDS)
ORVIK_KIND_SPEC(Registered, REGISTERED_FIELDS)
ORVIK_KIND_SPEC(DeviceResolved, DEVICE_RESOLVED_FIELDS)
ORVIK_KIND_SPEC(DeviceUnavailable, DEVICE_UNAVAILABLE_FIELDS)
ORVIK_KIND_SPEC(IncomingConnectionRequest, INCOMING_CONNECTION_REQUEST_FIELDS)
ORVIK_KIND_SPEC(ConnectionAccepted, CONNECTION_ACCEPTED_FIELDS)
ORVIK_KIND_SPEC(ConnectionDenied, CONNECTION_DENIED_FIELDS)
ORVIK_KIND_SPEC(SessionEstablished, SESSION_ESTABLISHED_FIELDS)
ORVIK_KIND_SPEC(PeerDisconnected, PEER_DISCONNECTED_FIELDS)
ORVIK_KIND_SPEC(PeerSignal, PEER_SIGNAL_FIELDS)
ORVIK_KIND_SPEC(RelayGrant, RELAY_GRANT_FIELDS)
ORVIK_KIND_SPEC(ProtocolError, PROTOCOL_ERROR_FIELDS)
#undef ORVIK_KIND_SPEC

template <std::size_t I>
json::Result<ServerMessage> read_kind(std::span<const json::RawEntry> entries) {
    using K = std::variant_alternative_t<I, ServerMessage::Kind>;
    // Starts from a value-initialized kind, which the record reader fills field by field from the
    // entries.
    K kind{};
    // The tag's own entries are not fields of any kind, so they are passed over like unknown keys.
    if (auto r = json::read_record_entries(entries, KindSpec<K>::spec, kind); !r)
        return std::unexpected(std::move(r.error()));
    // in_place_index chooses the alternative by its position I, not by its type.
    return ServerMessage{ServerMessage::Kind(std::in_place_index<I>, std::move(kind))};
}

using KindReader = json::Result<ServerMessage> (*)(std::span<const json::RawEntry>);

// Expands to one function pointer per index, so entry i reads kind i.
template <std::size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_kind_readers(std::index_sequence<I...>) {
    return {&read_kind<I>...};
}
// Has SERVER_MESSAGE_KINDS entries, and read_tag returns only indexes below that count, so the
// call in deserialize_server_message stays inside the table.
constexpr auto KIND_READERS = make_kind_readers(std::make_index_sequence<SERVER_MESSAGE_KINDS>{});

// The tag names a kind by its string, or by its position in the catalogue as a plain unsigned
// integer.
json::Result<std::size_t> read_tag(json::Reader& reader) {
    // Peeks first so the value is read by the reader that matches its type; anything other than a
    // string or a number is an invalid type.
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == json::Kind::String) {
        auto text = reader.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        // A known tag gives its row position; an unknown string fails with a message built from
        // the text and the full tag list.
        if (auto index = json::find_name(SERVER_TAGS, *text)) return *index;
        return std::unexpected(json::Error{
            json::unknown_variant_text(*text, SERVER_TAGS.data(), SERVER_TAGS.size()), std::nullopt});
    }
    if (*kind == json::Kind::Number) {
        auto number = reader.read_number();
        if (!number) return std::unexpected(std::move(number.error()));
        // A number the reader does not type as unsigned is reported as an invalid type, not as an
        // out-of-range value.
        if (number->type != json::Number::Type::Unsigned)
            return std::unexpected(
                json::Error{json::invalid_type_text(json::describe_number(*number), "variant identifier"), std::nullopt});
        // The upper bound is exclusive; e.g. with twelve kinds, 11 is the last index accepted and
        // 12 fails as an invalid value.
        if (number->u >= SERVER_MESSAGE_KINDS)
            return std::unexpected(json::Error{
                json::invalid_value_text(json::describe_unsigned(number->u),
                                         fmt::format("variant index 0 <= i < {}", SERVER_MESSAGE_KINDS)),
                std::nullopt});
        return static_cast<std::size_t>(number->u);
    }
    return std::unexpected(reader.invalid_type("variant identifier"));
}

}  // namespace

// Scans every entry for "type" before any field is read, so the tag may stand anywhere in the
// object; a second "type" fails as a duplicate and a missing one fails as missing.
json::Result<ServerMessage> deserialize_server_message(std::span<const json::RawEntry> entries) {
    std::optional<std::size_t> tag;
    for (const json::RawEntry& entry : entries) {
        if (entry.key != "type") continue;
        if (tag) return std::unexpected(json::Error{json::duplicate_field_text("type"), std::nullopt});
        // The entry's value is read with read_tag, and its error is returned as it is.
        auto index = json::read_kept(entry.value, read_tag);
        if (!index) return std::unexpected(std::move(index.error()));
        tag = *index;
    }
    if (!tag) return std::unexpected(json::Error{json::missing_field_text("type"), std::nullopt});
    // The whole entry list, tag included, goes to the kind's reader.
    return KIND_READERS[*tag](entries);
}

// ---- Client messages -----------------------------------------------------------------------------

std::string_view client_message_tag(const ClientMessage& message) { return CLIENT_TAGS[message.kind.index()]; }

// Writes "type" before the kind's fields, so in the insertion-ordered object the tag comes first
// in the output.
void write_client_message(const ClientMessage& message, nlohmann::ordered_json& e) {
    e["type"] = std::string(client_message_tag(message));
    std::visit(Overloaded{
                   [&](const ClientMessage::Register& m) {
                       e["display_id"] = m.display_id;
                       e["device_id"] = m.device_id;
                       e["public_key"] = m.public_key;
                       // label is always written, as null when absent, whereas
                       // granted_capabilities below is left out when absent.
                       e["label"] = m.label ? nlohmann::ordered_json(*m.label) : nlohmann::ordered_json(nullptr);
                   },
                   [&](const ClientMessage::AuthResponse& m) {
                       e["challenge_id"] = m.challenge_id;
                       e["signature"] = m.signature;
                   },
                   [&](const ClientMessage::Heartbeat&) {},
                   [&](const ClientMessage::LookupDevice& m) {
                       e["display_id"] = m.display_id;
                       e["correlation_id"] = m.correlation_id;
                   },
                   [&](const ClientMessage::ConnectionRequest& m) {
                       e["request_id"] = m.request_id;
                       e["target_display_id"] = m.target_display_id;
                       // Set to an empty array first so that an empty capability list is written
                       // as [] and not as null.
                       e["capabilities"] = nlohmann::ordered_json::array();
                       for (const auto& c : m.capabilities) e["capabilities"].push_back(c);
                   },
                   [&](const ClientMessage::ConnectionResponse& m) {
                       e["request_id"] = m.request_id;
                       e["accept"] = m.accept;
                       if (m.granted_capabilities) {
                           // A present but empty list gives []; an absent one leaves the key out.
                           auto& list = e["granted_capabilities"] = nlohmann::ordered_json::array();
                           for (const auto& c : *m.granted_capabilities) list.push_back(c);
                       }
                   },
                   [&](const ClientMessage::Disconnect& m) { e["session_id"] = m.session_id; },
                   [&](const ClientMessage::PeerSignal& m) {
                       e["session_id"] = m.session_id;
                       // The generic value's objects are sorted maps, so copying them into the
                       // insertion-ordered value keeps their keys in ascending order.
                       e["payload"] = nlohmann::ordered_json(m.payload);
                   },
               },
               message.kind);
}

}  // namespace orvik::signaling
