/*
 * Reads pipe requests and writes responses as JSON. A request is parsed in two stages. The first
 * stage accepts either an object or an array form. It finds the "type" tag and keeps the other
 * values as raw byte ranges, because in object form the tag may come after the fields that depend
 * on it. The second stage uses the tag's index to pick, from a table, a builder for that
 * alternative of IpcRequest::Kind. The builder fills the struct from its field spec. Responses are
 * built with ordered_json, so keys come out in insertion order with "type" first.
 */
#include "service/ipc/messages.hpp"

#include <array>
#include <span>
#include <utility>

#include "common/json/value.hpp"

namespace orvik::service::ipc {

namespace {

using json::Error;
using json::Presence;
using json::Reader;
using json::Result;

// Used as the expected text when the body is neither an object nor an array.
constexpr std::string_view REQUEST_EXPECTING = "internally tagged enum IpcRequest";
constexpr std::string_view TAG_EXPECTING = "variant identifier";
// Also the key that serialize_ipc_response writes first.
constexpr std::string_view TAG_KEY = "type";

// The order must match ClientKind's values: wire_string turns the enum into an index here, and
// deserialize_client_kind turns an index back into the enum.
constexpr std::array<std::string_view, 2> CLIENT_KINDS = {"interactive_app", "session_host"};

// --- Records ----------------------------------------------------------------------------------

constexpr json::Field<TrustedDeviceInfo> DEVICE_FIELDS[] = {
    json::field<&TrustedDeviceInfo::public_key_b64>("public_key_b64"),
    json::field<&TrustedDeviceInfo::device_id>("device_id"),
    json::field<&TrustedDeviceInfo::display_id>("display_id"),
    json::field<&TrustedDeviceInfo::label>("label", Presence::Optional),
    json::field<&TrustedDeviceInfo::screen_view>("screen_view"),
    json::field<&TrustedDeviceInfo::screen_control>("screen_control"),
    json::field<&TrustedDeviceInfo::clipboard>("clipboard"),
    json::field<&TrustedDeviceInfo::file_send>("file_send", Presence::Defaulted),
    json::field<&TrustedDeviceInfo::file_receive>("file_receive", Presence::Defaulted),
    json::field<&TrustedDeviceInfo::created_unix>("created_unix"),
};
// Used both when a device is read on its own and as the nested "device" of AddTrusted.
constexpr json::RecordSpec<TrustedDeviceInfo> DEVICE{"struct TrustedDeviceInfo", DEVICE_FIELDS};

constexpr json::Field<IpcHello> HELLO_FIELDS[] = {
    json::field<&IpcHello::version>("version"),
    json::field<&IpcHello::client_kind>("client_kind"),
};
constexpr json::RecordSpec<IpcHello> HELLO{"struct IpcHello", HELLO_FIELDS};

using R = IpcRequest;

constexpr json::Field<R::GetStatus> GET_STATUS_FIELDS[] = {json::field<&R::GetStatus::request_id>("request_id")};
constexpr json::Field<R::SetUnattended> SET_UNATTENDED_FIELDS[] = {
    json::field<&R::SetUnattended::request_id>("request_id"),
    json::field<&R::SetUnattended::enabled>("enabled"),
};
constexpr json::Field<R::ListTrusted> LIST_TRUSTED_FIELDS[] = {json::field<&R::ListTrusted::request_id>("request_id")};
constexpr json::Field<R::AddTrusted> ADD_TRUSTED_FIELDS[] = {
    json::field<&R::AddTrusted::request_id>("request_id"),
    json::field<&R::AddTrusted::device>("device"),
};
constexpr json::Field<R::RemoveTrusted> REMOVE_TRUSTED_FIELDS[] = {
    json::field<&R::RemoveTrusted::request_id>("request_id"),
    json::field<&R::RemoveTrusted::public_key_b64>("public_key_b64"),
};
constexpr json::Field<R::SpawnSessionHelper> SPAWN_FIELDS[] = {
    json::field<&R::SpawnSessionHelper::request_id>("request_id")};
constexpr json::Field<R::RequestSas> SAS_FIELDS[] = {json::field<&R::RequestSas::request_id>("request_id")};
constexpr json::Field<R::PostOutboundSignal> POST_FIELDS[] = {
    json::field<&R::PostOutboundSignal::request_id>("request_id"),
    json::field<&R::PostOutboundSignal::session_id>("session_id"),
    json::field<&R::PostOutboundSignal::payload>("payload"),
    json::field<&R::PostOutboundSignal::client_kind>("client_kind"),
};
constexpr json::Field<R::PollInboundSignals> POLL_FIELDS[] = {
    json::field<&R::PollInboundSignals::request_id>("request_id"),
    json::field<&R::PollInboundSignals::session_id>("session_id"),
    json::field<&R::PollInboundSignals::client_kind>("client_kind"),
};
constexpr json::Field<R::TakeRelayGrant> TAKE_FIELDS[] = {
    json::field<&R::TakeRelayGrant::request_id>("request_id"),
    json::field<&R::TakeRelayGrant::session_id>("session_id"),
    json::field<&R::TakeRelayGrant::client_kind>("client_kind"),
};

template <class V>
struct VariantSpec;
// Defines each request struct's RecordSpec under the name that appears in its error texts.
#define ORVIK_IPC_VARIANT(TYPE, NAME, FIELDS)                                        \
    template <>                                                                      \
    struct VariantSpec<R::TYPE> {                                                    \
        static constexpr json::RecordSpec<R::TYPE> spec{"struct variant IpcRequest::" NAME, FIELDS}; \
    };
ORVIK_IPC_VARIANT(GetStatus, "GetStatus", GET_STATUS_FIELDS)
ORVIK_IPC_VARIANT(SetUnattended, "SetUnattended", SET_UNATTENDED_FIELDS)
ORVIK_IPC_VARIANT(ListTrusted, "ListTrusted", LIST_TRUSTED_FIELDS)
ORVIK_IPC_VARIANT(AddTrusted, "AddTrusted", ADD_TRUSTED_FIELDS)
ORVIK_IPC_VARIANT(RemoveTrusted, "RemoveTrusted", REMOVE_TRUSTED_FIELDS)
ORVIK_IPC_VARIANT(SpawnSessionHelper, "SpawnSessionHelper", SPAWN_FIELDS)
ORVIK_IPC_VARIANT(RequestSas, "RequestSas", SAS_FIELDS)
ORVIK_IPC_VARIANT(PostOutboundSignal, "PostOutboundSignal", POST_FIELDS)
ORVIK_IPC_VARIANT(PollInboundSignals, "PollInboundSignals", POLL_FIELDS)
ORVIK_IPC_VARIANT(TakeRelayGrant, "TakeRelayGrant", TAKE_FIELDS)
#undef ORVIK_IPC_VARIANT

template <>
struct VariantSpec<IpcHello> {
    // Gives IpcHello a VariantSpec, so build_variant can look it up like the request structs.
    static constexpr const json::RecordSpec<IpcHello>& spec = HELLO;
};

// --- First stage ------------------------------------------------------------------------------

// What the first stage keeps: the tag and the other entries (object form) or the elements after
// the tag (array form), all as byte ranges of the body.
struct Kept {
    // The index into REQUEST_TAGS, which build_request also uses as the variant alternative.
    std::size_t tag = 0;
    // Chooses which container build_variant reads: entries for the object form, elements for the
    // array form.
    bool array_form = false;
    json::RawEntries entries;
    std::vector<std::string_view> elements;
};

// The tag: a string naming a request, checked as soon as it has been read.
Result<std::size_t> read_tag(Reader& reader) {
    // The tag's type is checked before it is read, so a non-string tag gets an invalid-type error
    // naming TAG_EXPECTING.
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != json::Kind::String) return std::unexpected(reader.invalid_type(TAG_EXPECTING));
    auto text = reader.read_string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto index = json::find_name(REQUEST_TAGS, *text);
    if (!index)
        return std::unexpected(reader.error_here(json::unknown_variant_text(*text, REQUEST_TAGS, std::size(REQUEST_TAGS))));
    return *index;
}

Result<void> read_object_form(Reader& reader, Kept& kept) {
    if (auto b = reader.begin_object(REQUEST_EXPECTING); !b) return b;
    std::optional<std::size_t> tag;
    std::string escaped_key;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // The tag may appear anywhere among the keys; every other entry is kept raw until the tag
        // is known.
        if (**key == TAG_KEY) {
            if (tag) {
                // Refused before its value is looked at; the place is after the key and any
                // whitespace behind it.
                (void)reader.peek_byte();
                return std::unexpected(reader.error_here(json::duplicate_field_text(TAG_KEY)));
            }
            if (auto c = reader.colon(); !c) return c;
            auto t = read_tag(reader);
            if (!t) return std::unexpected(std::move(t.error()));
            tag = *t;
            continue;
        }
        // A key that held escapes lives in the reader's scratch space, which reading the value
        // may reuse.
        std::string_view name = **key;
        if (!reader.in_input(name)) {
            escaped_key.assign(name);
            name = escaped_key;
        }
        if (auto c = reader.colon(); !c) return c;
        auto raw = reader.capture_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        // Each value is stored unparsed, as a byte range, for the second stage to read against the
        // chosen spec.
        kept.entries.add(reader, name, *raw);
    }
    if (auto e = reader.end_object(); !e) return e;
    // A missing tag is reported only after the closing brace, so a malformed object still fails
    // first with its syntax error.
    if (!tag) return std::unexpected(reader.error_here(json::missing_field_text(TAG_KEY)));
    kept.tag = *tag;
    return {};
}

Result<void> read_array_form(Reader& reader, Kept& kept) {
    if (auto b = reader.begin_array(REQUEST_EXPECTING); !b) return b;
    kept.array_form = true;
    auto first = reader.next_element();
    if (!first) return std::unexpected(std::move(first.error()));
    // For an empty array, it is closed first, then "type" is reported missing at the position
    // after the closing bracket.
    if (!*first) {
        if (auto e = reader.end_array(); !e) return e;
        return std::unexpected(reader.error_here(json::missing_field_text(TAG_KEY)));
    }
    // In array form the tag must be the first element; the elements that follow are the fields,
    // matched by position.
    auto tag = read_tag(reader);
    if (!tag) return std::unexpected(std::move(tag.error()));
    kept.tag = *tag;
    for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto raw = reader.capture_value();
        if (!raw) return std::unexpected(std::move(raw.error()));
        // The elements are kept unparsed and are given their meaning only by the variant's field
        // order.
        kept.elements.push_back(*raw);
    }
    return reader.end_array();
}

// --- Second stage -----------------------------------------------------------------------------

template <class V>
Result<IpcRequest> build_variant(const Kept& kept) {
    // Starts from a value-initialized struct, so fields that the spec lets the input leave out
    // keep that initial value.
    V value{};
    const auto& spec = VariantSpec<V>::spec;
    Result<void> r = kept.array_form ? json::read_record_elements(std::span(kept.elements), spec, value)
                                     : json::read_record_entries(kept.entries.entries(), spec, value);
    if (!r) return std::unexpected(std::move(r.error()));
    return IpcRequest{std::move(value)};
}

template <std::size_t... I>
Result<IpcRequest> build_request(const Kept& kept, std::index_sequence<I...>) {
    using Builder = Result<IpcRequest> (*)(const Kept&);
    // One builder per alternative, in variant order. kept.tag indexes this table directly, which
    // relies on REQUEST_TAGS listing the tags in the same order as IpcRequest::Kind.
    static constexpr Builder builders[] = {&build_variant<std::variant_alternative_t<I, IpcRequest::Kind>>...};
    return builders[kept.tag](kept);
}

// --- Writing ----------------------------------------------------------------------------------

nlohmann::ordered_json status_json(const IpcStatus& s) {
    // ordered_json keeps insertion order, so these keys always appear on the wire in the order
    // written here.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["service_running"] = s.service_running;
    o["unattended_enabled"] = s.unattended_enabled;
    o["trust_count"] = s.trust_count;
    o["trust_generation"] = s.trust_generation;
    o["active_sessions"] = s.active_sessions;
    o["helper_running"] = s.helper_running;
    o["presence_owner"] = s.presence_owner;
    o["sas_available"] = s.sas_available;
    o["secure_desktop_available"] = s.secure_desktop_available;
    o["service_version"] = s.service_version;
    return o;
}

struct ResponseWriter {
    // Refers to the object that already holds "type"; each overload adds that response's fields
    // after it.
    nlohmann::ordered_json& o;

    void operator()(const IpcResponse::HelloOk& r) const {
        o["version"] = r.version;
        o["service_build"] = r.service_build;
    }
    void operator()(const IpcResponse::Status& r) const {
        o["request_id"] = r.request_id;
        o["status"] = status_json(r.status);
    }
    void operator()(const IpcResponse::Ok& r) const { o["request_id"] = r.request_id; }
    void operator()(const IpcResponse::TrustedList& r) const {
        o["request_id"] = r.request_id;
        auto devices = nlohmann::ordered_json::array();
        for (const auto& d : r.devices) devices.push_back(serialize_trusted_device_info(d));
        o["devices"] = std::move(devices);
    }
    void operator()(const IpcResponse::InboundSignals& r) const {
        o["request_id"] = r.request_id;
        auto payloads = nlohmann::ordered_json::array();
        // Generic objects keep their keys in ascending order through the conversion.
        for (const auto& p : r.payloads) payloads.push_back(nlohmann::ordered_json(p));
        o["payloads"] = std::move(payloads);
    }
    void operator()(const IpcResponse::RelayGrant& r) const {
        o["request_id"] = r.request_id;
        o["relay_endpoint"] = r.relay_endpoint;
        o["token"] = r.token;
    }
    void operator()(const IpcResponse::Error& r) const {
        o["request_id"] = r.request_id;
        o["code"] = r.code;
        o["message"] = r.message;
    }
};

}  // namespace

// The enum's value is the index into CLIENT_KINDS, so the two must be kept in the same order.
std::string_view wire_string(ClientKind kind) { return CLIENT_KINDS[static_cast<std::size_t>(kind)]; }

// REQUEST_TAGS must follow the order of IpcRequest::Kind's alternatives.
std::string_view request_tag(const IpcRequest& request) { return REQUEST_TAGS[request.kind.index()]; }

std::string_view response_tag(const IpcResponse& response) {
    static constexpr std::string_view TAGS[] = {"hello_ok",        "status",      "ok",   "trusted_list",
                                                "inbound_signals", "relay_grant", "error"};
    // Only the count is checked; the names must also follow the order of IpcResponse::Kind's
    // alternatives.
    static_assert(std::size(TAGS) == std::variant_size_v<IpcResponse::Kind>);
    return TAGS[response.kind.index()];
}

json::Result<void> deserialize_client_kind(json::Reader& reader, ClientKind& out) {
    auto index = json::read_unit_variant(reader, CLIENT_KINDS);
    if (!index) return std::unexpected(std::move(index.error()));
    // read_unit_variant returns a position in CLIENT_KINDS, which maps straight to the enum value.
    out = static_cast<ClientKind>(*index);
    return {};
}

json::Result<void> deserialize_trusted_device_info(json::Reader& reader, TrustedDeviceInfo& out) {
    return json::read_record(reader, DEVICE, out);
}

json::Result<void> read_value(json::Reader& reader, ClientKind& out) { return deserialize_client_kind(reader, out); }
json::Result<void> read_value(json::Reader& reader, TrustedDeviceInfo& out) {
    return deserialize_trusted_device_info(reader, out);
}
json::Result<void> read_value(json::Reader& reader, IpcHello& out) { return json::read_record(reader, HELLO, out); }

std::expected<IpcRequest, std::string> deserialize_ipc_request(std::string_view body) {
    Reader reader(body);
    Kept kept;
    // The first token picks the form, and anything else, such as a bare string or number, fails as
    // an invalid type.
    auto kind = reader.peek_kind();
    if (!kind) return std::unexpected(kind.error().to_text());
    Result<void> first;
    if (*kind == json::Kind::Object)
        first = read_object_form(reader, kept);
    else if (*kind == json::Kind::Array)
        first = read_array_form(reader, kept);
    else
        first = std::unexpected(reader.invalid_type(REQUEST_EXPECTING));
    if (!first) return std::unexpected(first.error().to_text());

    // One builder per alternative of IpcRequest::Kind, from 0 to its variant size minus 1.
    auto request = build_request(kept, std::make_index_sequence<std::variant_size_v<IpcRequest::Kind>>{});
    if (!request) return std::unexpected(request.error().to_text());

    // Only after the request is built: a request that is incomplete and also followed by other
    // bytes reports what it misses.
    if (auto f = reader.finish(); !f) return std::unexpected(f.error().to_text());
    // Every error leaves this function as text through to_text, so callers see a plain string.
    return std::move(*request);
}

nlohmann::ordered_json serialize_trusted_device_info(const TrustedDeviceInfo& d) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["public_key_b64"] = d.public_key_b64;
    o["device_id"] = d.device_id;
    o["display_id"] = d.display_id;
    // An absent label is written as null, so the key is always present in the output.
    o["label"] = d.label ? nlohmann::ordered_json(*d.label) : nlohmann::ordered_json(nullptr);
    o["screen_view"] = d.screen_view;
    o["screen_control"] = d.screen_control;
    o["clipboard"] = d.clipboard;
    o["file_send"] = d.file_send;
    o["file_receive"] = d.file_receive;
    o["created_unix"] = d.created_unix;
    return o;
}

std::string serialize_ipc_response(const IpcResponse& response) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // Written before the visitor runs, so "type" is always the first key, for example
    // {"type":"ok","request_id":...}.
    o["type"] = std::string(response_tag(response));
    std::visit(ResponseWriter{o}, response.kind);
    return json::dump_compact(o);
}

}  // namespace orvik::service::ipc
