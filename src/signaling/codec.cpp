#include "signaling/codec.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/json/record.hpp"

namespace orvik::signaling {

namespace {

std::unexpected<SignalingWireError> json_error(const json::Error& error) {
    return std::unexpected(SignalingWireError{SignalingWireError::Json{error.to_text()}});
}

}  // namespace

std::string fmt_signaling_wire_error(const SignalingWireError& error) {
    struct Text {
        std::string operator()(const SignalingWireError::UnsupportedVersion& e) const {
            return fmt::format("unsupported protocol version {}", e.version);
        }
        std::string operator()(const SignalingWireError::TooLarge&) const { return "message too large"; }
        std::string operator()(const SignalingWireError::Invalid& e) const {
            return fmt::format("invalid message: {}", e.text);
        }
        std::string operator()(const SignalingWireError::Json& e) const {
            return fmt::format("json error: {}", e.description);
        }
    };
    return std::visit(Text{}, error.kind);
}

std::expected<Envelope, SignalingWireError> read_envelope(std::string_view bytes) {
    // Checked before anything is parsed, so an oversized message costs no parse.
    if (bytes.size() > SIGNALING_MAX_MESSAGE_BYTES) return std::unexpected(SignalingWireError{SignalingWireError::TooLarge{}});

    // First stage: `v` is read at once; every other entry is checked and kept as its bytes until
    // the object has closed and the tag, which may stand anywhere, is known.
    json::Reader reader(bytes);
    if (auto b = reader.begin_object("struct Envelope"); !b) return json_error(b.error());
    std::optional<std::uint16_t> version;
    json::RawEntries entries;
    std::string escaped_key;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return json_error(key.error());
        if (!*key) break;
        if (**key == "v") {
            if (version) {
                reader.peek_byte();  // the position follows the key and the whitespace after it
                return json_error(reader.error_here(json::duplicate_field_text("v")));
            }
            if (auto c = reader.colon(); !c) return json_error(c.error());
            std::uint16_t v = 0;
            if (auto r = json::read_value(reader, v); !r) return json_error(r.error());
            version = v;
            continue;
        }
        // A key that held escapes lives in the reader's scratch space, which reading the value
        // may reuse.
        std::string_view name = **key;
        if (!reader.in_input(name)) {
            escaped_key.assign(name);
            name = escaped_key;
        }
        if (auto c = reader.colon(); !c) return json_error(c.error());
        auto raw = reader.capture_value();
        if (!raw) return json_error(raw.error());
        entries.add(reader, name, *raw);
    }
    if (auto e = reader.end_object(); !e) return json_error(e.error());

    // Second stage. Its errors have no place of their own: they point just past the closing brace.
    if (!version) return json_error(reader.error_here(json::missing_field_text("v")));
    auto message = deserialize_server_message(entries.entries());
    if (!message) return json_error(reader.error_here(std::move(message.error().message)));

    if (auto f = reader.finish(); !f) return json_error(f.error());
    return Envelope{*version, std::move(*message)};
}

std::expected<std::string, SignalingWireError> write_envelope(const ClientMessage& message, std::uint16_t v) {
    try {
        nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
        envelope["v"] = v;
        write_client_message(message, envelope);
        // Compact, escaped like every other JSON the system writes, but strict about UTF-8: a text
        // that is not valid UTF-8 is refused rather than sent altered.
        return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(SignalingWireError{SignalingWireError::Json{e.what()}});
    }
}

std::expected<ServerMessage, std::string> decode_server_message(std::string_view bytes) {
    auto envelope = read_envelope(bytes);
    if (!envelope) return std::unexpected(fmt_signaling_wire_error(envelope.error()));
    // Checked last: a message of another version that does not decode is a JSON error.
    if (envelope->v != SIGNALING_PROTOCOL_VERSION)
        return std::unexpected(fmt_signaling_wire_error(
            SignalingWireError{SignalingWireError::UnsupportedVersion{envelope->v}}));
    return std::move(envelope->message);
}

std::expected<std::string, std::string> encode_client_message(const ClientMessage& message) {
    auto text = write_envelope(message);
    if (!text) return std::unexpected(fmt_signaling_wire_error(text.error()));
    if (text->size() > SIGNALING_MAX_MESSAGE_BYTES)
        return std::unexpected(fmt_signaling_wire_error(SignalingWireError{SignalingWireError::TooLarge{}}));
    return std::move(*text);
}

}  // namespace orvik::signaling
