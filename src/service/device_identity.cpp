/*
 * Loads this device's signaling identity from two files in the data folder. The JSON identity file
 * supplies the ids and the public key text, with the trust configuration filling in a missing
 * display id or key. The secret file is unprotected through DPAPI to get the seed. The seed is
 * wiped on every way out of load_signaling_identity. Each failure becomes one error string, and
 * the first failing check wins.
 */
#include "service/device_identity.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/value.hpp"
#include "common/path.hpp"
#include "platform/dpapi.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "service/paths.hpp"
#include "signaling/secret.hpp"

namespace orvik::service {

namespace {

// The string under `key`; anything else (absent, null, a number...) counts as absent.
std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
    // A key that is present but holds a non-string value gives nullopt, just as a missing key
    // does, so the callers' fallbacks also cover wrongly typed values.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Wipes a plaintext copy of the seed when it goes out of scope, whatever the path out.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    // The destructor clears the buffer in place before the vector frees it, so any early return
    // after the seed is unprotected still erases the plaintext.
    ~WipedBytes() { signaling::secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

std::string device_identity_path() { return join_path(data_dir(), "device_identity.json"); }

std::string device_secret_path() { return join_path(data_dir(), "device_secret.dpapi"); }

std::expected<std::vector<std::uint8_t>, TrustError> dpapi_unprotect(std::span<const std::uint8_t> bytes) {
    auto plain = platform::unprotect_local_machine(bytes);
    // The DPAPI error text is wrapped as TrustError::dpapi, and fmt_trust_error later turns it
    // into the "dpapi: ..." string.
    if (!plain) return std::unexpected(TrustError::dpapi(std::move(plain.error())));
    return std::move(*plain);
}

std::expected<signaling::SignalingIdentity, std::string> load_signaling_identity(const UnattendedConfig& config) {
    auto text = platform::read_file(device_identity_path());
    if (!text) return std::unexpected(std::move(text.error()));
    // UTF-8 is checked before parsing, so a file with bad bytes fails with this fixed text instead
    // of a parser error.
    if (!platform::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));

    auto value = json::parse_value(*text);
    if (!value) return std::unexpected(value.error().to_text());
    // A top-level value that is not an object, such as an array, is reported as "missing
    // device_id", the same as an object without that key.
    if (!value->is_object()) return std::unexpected(std::string("missing device_id"));

    auto device_id = string_field(*value, "device_id");
    if (!device_id) return std::unexpected(std::string("missing device_id"));
    // The trust file's host_device_id is deliberately no fallback: the device id is the one value
    // the identity file must carry itself.
    auto display_id = string_field(*value, "display_id");
    // The configuration's host_display_id is used only when the file's display_id is absent or not
    // a string, and the same holds for the public key below.
    if (!display_id) display_id = config.host_display_id;
    if (!display_id) return std::unexpected(std::string("missing display_id"));
    auto public_key = string_field(*value, "public_key_b64");
    if (!public_key) public_key = config.host_public_key_b64;
    if (!public_key) return std::unexpected(std::string("missing public_key"));

    // The secret file is read only after every identity field has been found.
    auto blob = platform::read_file(device_secret_path());
    if (!blob) return std::unexpected(std::move(blob.error()));
    // The file's bytes are viewed as unsigned bytes without being copied; blob must outlive
    // blob_bytes, which it does within this function.
    const std::span<const std::uint8_t> blob_bytes(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
    auto plain = dpapi_unprotect(blob_bytes);
    if (!plain) return std::unexpected(fmt_trust_error(plain.error()));
    // From here on, every return, including the length check below, wipes the plaintext through
    // WipedBytes.
    WipedBytes seed{std::move(*plain)};
    // Only a plaintext of exactly MACHINE_SECRET_LEN bytes is accepted, because the fixed-extent
    // span below assumes that length.
    if (seed.bytes.size() != MACHINE_SECRET_LEN) return std::unexpected(std::string("invalid machine secret length"));

    signaling::SignalingIdentity identity;
    identity.display_id = std::move(*display_id);
    identity.device_id = std::move(*device_id);
    identity.public_key_b64 = std::move(*public_key);
    identity.machine_secret =
        signaling::MachineSecret(std::span<const std::uint8_t, MACHINE_SECRET_LEN>(seed.bytes.data(), MACHINE_SECRET_LEN));
    return identity;
}

}  // namespace orvik::service
