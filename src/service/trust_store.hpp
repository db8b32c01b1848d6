#pragma once
// The trust store: the unattended-access switch, the trust generation, the peer devices trusted
// for unattended access and the host-identity fallbacks, kept in `unattended_trust.json`.
//
// Nothing is kept in memory: every reader loads the file and every writer rewrites it whole,
// through a temporary sibling and one replacing rename, so a reader sees the old file or the new
// one, never a mix.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"

namespace orvik::service {

// One peer device trusted for unattended access; fields in key order of the file.
struct TrustedDevice {
    std::string public_key_b64;  // the device's identity within the store, compared byte for byte
    std::string device_id;
    std::string display_id;
    std::optional<std::string> label;
    bool screen_view = false;     // "session.connect", "screen.view"
    bool screen_control = false;  // "screen.control"
    bool clipboard = false;       // "clipboard.read", "clipboard.write"
    bool file_send = false;       // "file.send"; false when absent from the file
    bool file_receive = false;    // "file.receive"; false when absent from the file
    std::uint64_t created_unix = 0;

    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

// The root record of the file. Default-constructed it is the default record: unattended access
// off, generation 1, no devices, no host values.
struct UnattendedConfig {
    bool enabled = false;
    std::uint64_t trust_generation = 1;
    std::vector<TrustedDevice> devices;
    std::optional<std::string> host_public_key_b64;
    std::optional<std::string> host_device_id;
    std::optional<std::string> host_display_id;

    friend bool operator==(const UnattendedConfig&, const UnattendedConfig&) = default;
};

// The trust store's error union; the text form is fmt_trust_error.
struct TrustError {
    enum class Kind : std::uint8_t { Io, Corrupt, Dpapi, NotFound };
    Kind kind = Kind::Io;
    std::string detail;  // the payload of Io, Corrupt and Dpapi

    static TrustError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static TrustError corrupt(std::string text) { return {Kind::Corrupt, std::move(text)}; }
    static TrustError dpapi(std::string text) { return {Kind::Dpapi, std::move(text)}; }
    static TrustError not_found() { return {Kind::NotFound, {}}; }

    friend bool operator==(const TrustError&, const TrustError&) = default;
};

// "io: {}", "corrupt trust store: {}", "dpapi: {}", "not found".
std::string fmt_trust_error(const TrustError& error);

// Loads the file: the default record when its metadata cannot be queried; Io when it cannot be
// read or is not UTF-8; Corrupt with the reader's text when it is not a valid record.
std::expected<UnattendedConfig, TrustError> load_trust_config(const std::string& path);

// Writes the record in the written form (pretty, two-space indent, every key, field order)
// through `with_tmp_extension(path)` and a replacing rename; parent folders are created.
std::expected<void, TrustError> save_trust_config(const std::string& path, const UnattendedConfig& config);

// The path with its file name's extension replaced by "tmp" (".tmp" appended when the name has
// none; a name whose only dot is its first character has none).
std::string with_tmp_extension(std::string_view path);

// The parser behind load_trust_config: the whole text as an UnattendedConfig (reader's errors).
json::Result<UnattendedConfig> parse_trust_config(std::string_view text);

// The written form of the record, exactly as save_trust_config writes it.
std::string serialize_trust_config(const UnattendedConfig& config);

// Readers of the two records from the reader's cursor, for use inside other formats.
json::Result<void> read_value(json::Reader& reader, TrustedDevice& out);
json::Result<void> read_value(json::Reader& reader, UnattendedConfig& out);

}  // namespace orvik::service
