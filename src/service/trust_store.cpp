/*
 * Stores the unattended-trust record as JSON. Two field tables describe the device and root
 * records for the shared JSON reader, and serialize_trust_config writes the same keys by hand in
 * the same order, so a saved record parses back equal. load_trust_config turns a missing file into
 * the default record and any other failure into an Io or Corrupt TrustError. save_trust_config
 * serializes the record, writes a sibling named by with_tmp_extension, then replaces the target in
 * one rename. No state is held between calls.
 */
#include "service/trust_store.hpp"

#include <nlohmann/json.hpp>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/path.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace orvik::service {

namespace {

using json::Presence;

// The reading table for one device, in the file's key order. Entries marked Optional or Defaulted
// may be missing from the file; the header gives file_send and file_receive as false in that case.
constexpr json::Field<TrustedDevice> DEVICE_FIELDS[] = {
    json::field<&TrustedDevice::public_key_b64>("public_key_b64"),
    json::field<&TrustedDevice::device_id>("device_id"),
    json::field<&TrustedDevice::display_id>("display_id"),
    json::field<&TrustedDevice::label>("label", Presence::Optional),
    json::field<&TrustedDevice::screen_view>("screen_view"),
    json::field<&TrustedDevice::screen_control>("screen_control"),
    json::field<&TrustedDevice::clipboard>("clipboard"),
    json::field<&TrustedDevice::file_send>("file_send", Presence::Defaulted),
    json::field<&TrustedDevice::file_receive>("file_receive", Presence::Defaulted),
    json::field<&TrustedDevice::created_unix>("created_unix"),
};
// Keys the store does not know are skipped with any well-formed value (within the usual depth
// limit): refusing a valid file over them would turn unattended access off and refuse every trust
// change until someone edits the file by hand.
constexpr json::RecordSpec<TrustedDevice> DEVICE_RECORD{
    .expecting = "struct TrustedDevice",
    .fields = DEVICE_FIELDS,
    .unknown_values = json::UnknownValues::WellFormed,
};

// The root table. The three host values may be missing from the file and then stay unset; the
// serializer always writes them, as null when unset.
constexpr json::Field<UnattendedConfig> CONFIG_FIELDS[] = {
    json::field<&UnattendedConfig::enabled>("enabled"),
    json::field<&UnattendedConfig::trust_generation>("trust_generation"),
    json::field<&UnattendedConfig::devices>("devices"),
    json::field<&UnattendedConfig::host_public_key_b64>("host_public_key_b64", Presence::Optional),
    json::field<&UnattendedConfig::host_device_id>("host_device_id", Presence::Optional),
    json::field<&UnattendedConfig::host_display_id>("host_display_id", Presence::Optional),
};
// Uses the same unknown-key policy as the device record, for the same reason.
constexpr json::RecordSpec<UnattendedConfig> CONFIG_RECORD{
    .expecting = "struct UnattendedConfig",
    .fields = CONFIG_FIELDS,
    .unknown_values = json::UnknownValues::WellFormed,
};

// An unset optional is written as JSON null rather than left out, so the written form always holds
// every key.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Both the platform separator and '/' split path components, so a forward-slash path is split the
// same way on every platform.
bool is_separator(char c) { return c == platform::PATH_SEPARATOR || c == '/'; }

}  // namespace

// A kind outside the four enumerators falls through the switch to an empty string.
std::string fmt_trust_error(const TrustError& error) {
    switch (error.kind) {
        case TrustError::Kind::Io: return "io: " + error.detail;
        case TrustError::Kind::Corrupt: return "corrupt trust store: " + error.detail;
        case TrustError::Kind::Dpapi: return "dpapi: " + error.detail;
        case TrustError::Kind::NotFound: return "not found";
    }
    return {};
}

// Both overloads read one record at the reader's cursor with the same tables parse_trust_config
// uses, so a record reads the same when it is embedded in another format.
json::Result<void> read_value(json::Reader& reader, TrustedDevice& out) {
    return json::read_record(reader, DEVICE_RECORD, out);
}

json::Result<void> read_value(json::Reader& reader, UnattendedConfig& out) {
    return json::read_record(reader, CONFIG_RECORD, out);
}

json::Result<UnattendedConfig> parse_trust_config(std::string_view text) {
    return json::parse_record(text, CONFIG_RECORD);
}

// Keys are assigned in the same order as the field tables, and ordered_json keeps insertion order.
// A device therefore always comes out with public_key_b64 first and created_unix last.
std::string serialize_trust_config(const UnattendedConfig& config) {
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const TrustedDevice& d : config.devices) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["public_key_b64"] = d.public_key_b64;
        item["device_id"] = d.device_id;
        item["display_id"] = d.display_id;
        item["label"] = optional_text(d.label);
        item["screen_view"] = d.screen_view;
        item["screen_control"] = d.screen_control;
        item["clipboard"] = d.clipboard;
        item["file_send"] = d.file_send;
        item["file_receive"] = d.file_receive;
        item["created_unix"] = d.created_unix;
        devices.push_back(std::move(item));
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["enabled"] = config.enabled;
    root["trust_generation"] = config.trust_generation;
    root["devices"] = std::move(devices);
    root["host_public_key_b64"] = optional_text(config.host_public_key_b64);
    root["host_device_id"] = optional_text(config.host_device_id);
    root["host_display_id"] = optional_text(config.host_display_id);
    return json::dump_pretty(root);
}

// Checks run in the order existence, read, UTF-8, parse. Only the parse step gives Corrupt, so a
// file with invalid bytes is reported as Io.
std::expected<UnattendedConfig, TrustError> load_trust_config(const std::string& path) {
    // No file yet (or no way to look at it): the default record, silently.
    if (!platform::metadata_exists(path)) return UnattendedConfig{};
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(TrustError::io(std::move(text.error())));
    if (!platform::is_valid_utf8(*text)) return std::unexpected(TrustError::io("stream did not contain valid UTF-8"));
    auto config = parse_trust_config(*text);
    if (!config) return std::unexpected(TrustError::corrupt(config.error().to_text()));
    return std::move(*config);
}

// A bare file name has an empty parent and skips directory creation. A failed write of the
// temporary file leaves the target untouched; only the final replace changes it.
std::expected<void, TrustError> save_trust_config(const std::string& path, const UnattendedConfig& config) {
    const std::string parent = parent_path(path);
    if (!parent.empty()) {
        if (auto r = platform::create_directories(parent); !r) return std::unexpected(TrustError::io(std::move(r.error())));
    }
    const std::string bytes = serialize_trust_config(config);
    const std::string tmp = with_tmp_extension(path);
    if (auto r = platform::write_file(tmp, bytes); !r) return std::unexpected(TrustError::io(std::move(r.error())));
    // One replacing rename: readers see the old file or the new one, never a mix.
    if (auto r = platform::replace_file(tmp, path); !r) return std::unexpected(TrustError::io(std::move(r.error())));
    return {};
}

// Trailing separators are dropped first, then the last component is taken as the name. For
// example, data/unattended_trust.json gives data/unattended_trust.tmp, a.b.c gives a.b.tmp,
// .hidden gives .hidden.tmp, and dir/ gives dir.tmp.
std::string with_tmp_extension(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !is_separator(path[start - 1])) --start;
    const std::string_view name = path.substr(start, end - start);
    // No file name to give an extension to.
    if (name.empty() || name == "." || name == "..") return std::string(path);
    const std::size_t dot = name.rfind('.');
    const std::size_t stem_end = (dot == std::string_view::npos || dot == 0) ? end : start + dot;
    std::string out(path.substr(0, stem_end));
    out += ".tmp";
    return out;
}

}  // namespace orvik::service
