// orvik-provision-identity: gives a machine a new device identity for the signaling server.
//
//   orvik-provision-identity [--data-dir DIR] [--device-id ID] [--display-id ID] [--force]
//   orvik-provision-identity --help | -h      (prints the usage line on standard output)
//
// Makes a new Ed25519 seed from the system's random generator (platform/random.hpp) and writes,
// into the data folder (default: the service's, under ProgramData):
//   device_identity.json  {"device_id", "display_id", "public_key_b64"}, pretty-printed
//   device_secret.dpapi   the seed protected for this machine (Windows: CryptProtectData with the
//                         local-machine flag, so run it elevated on the machine that will use it;
//                         Linux: the stand-in blob of platform/dpapi.hpp)
// and prints the public key (base64) on standard output. Without --device-id / --display-id it
// makes a random "dev-" plus 16 hex digits and a random "ddd ddd ddd". It refuses to replace an
// existing identity unless --force is given: a replaced seed is a new device to the server.
//
// Exit codes: 0 written (or, with --help, the usage printed); 1 usage or I/O error; 2 an identity
// exists and --force was not given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/json/value.hpp"
#include "common/path.hpp"
#include "platform/dpapi.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "service/paths.hpp"
#include "signaling/ed25519.hpp"
#include "signaling/secret.hpp"

namespace {

using namespace orvik;

constexpr std::string_view USAGE =
    "usage: orvik-provision-identity [--data-dir DIR] [--device-id ID] [--display-id ID] [--force]\n";

struct Options {
    std::string data_dir;
    std::optional<std::string> device_id;
    std::optional<std::string> display_id;
    bool force = false;
    bool help = false;  // --help or -h: print the usage and do nothing else
};

int fail(int code, const std::string& text) {
    platform::write_stderr("orvik-provision-identity: " + text + "\n");
    return code;
}

std::optional<Options> parse(const std::vector<std::optional<std::string>>& args, std::string& error) {
    Options o;
    o.data_dir = service::data_dir();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!args[i]) {
            error = "an argument is not valid Unicode";
            return std::nullopt;
        }
        const std::string& a = *args[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
            return o;
        }
        if (a == "--force") {
            o.force = true;
            continue;
        }
        if (a != "--data-dir" && a != "--device-id" && a != "--display-id") {
            error = "unknown argument " + a;
            return std::nullopt;
        }
        if (i + 1 >= args.size() || !args[i + 1]) {
            error = a + " needs a value";
            return std::nullopt;
        }
        const std::string& v = *args[++i];
        if (a == "--data-dir") o.data_dir = v;
        else if (a == "--device-id") o.device_id = v;
        else o.display_id = v;
    }
    return o;
}

// Random bytes from the system's generator; a tool that cannot have them stops rather than make
// an identity from anything weaker.
void randomize(std::span<std::uint8_t> out) {
    if (auto r = platform::fill_random(out); !r) {
        fail(1, "random bytes: " + r.error());
        std::exit(1);
    }
}

std::string random_device_id() {
    std::uint8_t bytes[8];
    randomize(bytes);
    std::string out = "dev-";
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string random_display_id() {
    std::string out;
    for (int i = 0; i < 9; ++i) {
        if (i > 0 && i % 3 == 0) out += ' ';
        // Bytes from 250 up are drawn again: keeping them would favour the digits 0 to 5.
        std::uint8_t b = 255;
        while (b >= 250) randomize(std::span(&b, 1));
        out += static_cast<char>('0' + b % 10);
    }
    return out;
}

}  // namespace

int main() {
    std::string error;
    const auto options = parse(platform::command_line_args(), error);
    if (!options) {
        platform::write_stderr(std::string(USAGE));
        return fail(1, error);
    }
    if (options->help) {
        std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
        std::fflush(stdout);
        return 0;
    }

    const std::string identity_path = join_path(options->data_dir, "device_identity.json");
    const std::string secret_path = join_path(options->data_dir, "device_secret.dpapi");
    if (!options->force && (platform::metadata_exists(identity_path) || platform::metadata_exists(secret_path)))
        return fail(2, "an identity exists in " + options->data_dir + "; --force replaces it");

    std::vector<std::uint8_t> seed(signaling::MachineSecret::SIZE);
    randomize(seed);
    auto key = signaling::SigningKey::from_seed(std::span<const std::uint8_t, signaling::MachineSecret::SIZE>(
        seed.data(), signaling::MachineSecret::SIZE));
    auto blob = platform::protect_local_machine(seed);
    signaling::secure_wipe(seed.data(), seed.size());
    if (!key) return fail(1, "key: " + key.error());
    if (!blob) return fail(1, "protect: " + blob.error());
    const std::string public_key = base64_encode(key->public_key());

    nlohmann::ordered_json identity = nlohmann::ordered_json::object();
    identity["device_id"] = options->device_id ? *options->device_id : random_device_id();
    identity["display_id"] = options->display_id ? *options->display_id : random_display_id();
    identity["public_key_b64"] = public_key;

    if (auto r = platform::create_directories(options->data_dir); !r) return fail(1, options->data_dir + ": " + r.error());
    // The secret first: an identity file never names a key whose seed is missing.
    const std::string blob_bytes(blob->begin(), blob->end());
    if (auto r = platform::write_file(secret_path, blob_bytes); !r) return fail(1, secret_path + ": " + r.error());
    if (auto r = platform::write_file(identity_path, json::dump_pretty(identity) + "\n"); !r)
        return fail(1, identity_path + ": " + r.error());

    std::fwrite(public_key.data(), 1, public_key.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}
