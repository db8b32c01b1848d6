/*
 * Exercises load_signaling_identity against files planted under a temporary ProgramData: a JSON
 * identity file and a secret protected with local-machine DPAPI. Each test builds a DataFolder,
 * writes one or both files through its helpers, then calls the loader with an UnattendedConfig
 * whose host display and key act as fallbacks. It then compares either the loaded fields or the
 * exact error text. Together the tests fix the order of checks: the identity file is read and
 * validated first, then the secret is read, unprotected and checked for length. The last test
 * drives dpapi_unprotect directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dpapi.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "service/device_identity.hpp"
#include "service/paths.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::service;

namespace {

// Gives n bytes counting up from 0xA0, e.g. n = 3 yields A0 A1 A2; the cast would only wrap from n
// = 96, well above the 31 to 33 bytes used here.
std::vector<std::uint8_t> seed_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Checks the size first so the compare offset cannot go below zero.
bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A data folder under a temporary ProgramData, and the two identity files written into it.
struct DataFolder {
    // Declared before program_data, so the directory exists when the variable is pointed into it
    // and is destroyed only after it.
    test::TempDir dir;
    test::ScopedEnv program_data{"ProgramData", dir.file("data")};

    DataFolder() { EXPECT_TRUE(platform::create_directories(data_dir()).has_value()); }

    void identity(const std::string& text) { ASSERT_TRUE(platform::write_file(device_identity_path(), text)); }
    void secret_plaintext(const std::vector<std::uint8_t>& plain) {
        auto blob = platform::protect_local_machine(plain);
        ASSERT_TRUE(blob.has_value()) << blob.error();
        ASSERT_TRUE(platform::write_file(device_secret_path(), as_text(*blob)));
    }
    void secret_raw(const std::string& bytes) { ASSERT_TRUE(platform::write_file(device_secret_path(), bytes)); }
};

// Sets only the three host fields. Display and key are what the loader falls back on when the
// identity file lacks them, while the table shows that device never fills a missing display.
UnattendedConfig hosts(std::optional<std::string> display, std::optional<std::string> key,
                       std::optional<std::string> device = std::nullopt) {
    UnattendedConfig c;
    c.host_display_id = std::move(display);
    c.host_public_key_b64 = std::move(key);
    c.host_device_id = std::move(device);
    return c;
}

// Folds the result into one string, "<loaded>" on success, so success and each failure compare
// with a single EXPECT_EQ.
std::string load_error(const UnattendedConfig& config = {}) {
    auto r = load_signaling_identity(config);
    if (r) return "<loaded>";
    return r.error();
}

// FULL is 75 characters long, which fixes the columns in the trailing-character rows of the table
// below.
const std::string FULL = R"({"device_id":"dev-1","display_id":"111 222 333","public_key_b64":"PUBKEY="})";

}  // namespace

TEST(DeviceIdentity, FilesAreInTheDataFolder) {
    DataFolder f;
    const std::string folder = f.dir.file("data") + platform::PATH_SEPARATOR + "Orvik Remote" + platform::PATH_SEPARATOR;
    EXPECT_EQ(device_identity_path(), folder + "device_identity.json");
    EXPECT_EQ(device_secret_path(), folder + "device_secret.dpapi");
}

TEST(DeviceIdentity, FillsEveryFieldFromBothFiles) {
    DataFolder f;
    f.identity(FULL);
    f.secret_plaintext(seed_bytes(32));
    auto id = load_signaling_identity(hosts("fallback display", "FALLBACK="));
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->device_id, "dev-1");
    EXPECT_EQ(id->display_id, "111 222 333");
    EXPECT_EQ(id->public_key_b64, "PUBKEY=");
    const auto secret = id->machine_secret.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(secret.begin(), secret.end()), seed_bytes(32));
}

// The identity file's own checks, in order; the secret is valid throughout, so only the identity
// file decides.
TEST(DeviceIdentity, IdentityFileTable) {
    struct Row {
        const char* what;
        std::string text;
        UnattendedConfig config;
        std::string expected;  // an error text, or "ok:<display>|<key>"
    };
    const std::vector<Row> rows = {
        {"empty array", "[]", {}, "missing device_id"},
        {"a JSON string", R"("dev-1")", {}, "missing device_id"},
        {"empty object", "{}", {}, "missing device_id"},
        {"device_id a number", R"({"device_id":7,"display_id":"d","public_key_b64":"k"})", {}, "missing device_id"},
        {"device_id null", R"({"device_id":null,"display_id":"d","public_key_b64":"k"})", {}, "missing device_id"},
        {"display from the trust file", R"({"device_id":"x","public_key_b64":"k"})", hosts("host-d", std::nullopt),
         "ok:host-d|k"},
        {"display not a string falls back", R"({"device_id":"x","display_id":123,"public_key_b64":"k"})",
         hosts("host-d", std::nullopt), "ok:host-d|k"},
        {"no display anywhere, host_device_id is no fallback", R"({"device_id":"x","public_key_b64":"k"})",
         hosts(std::nullopt, "hk", "host-dev"), "missing display_id"},
        {"key null and host key null", R"({"device_id":"x","display_id":"d","public_key_b64":null})", hosts("hd", std::nullopt),
         "missing public_key"},
        {"key from the trust file", R"({"device_id":"x","display_id":"d"})", hosts(std::nullopt, "host-key="),
         "ok:d|host-key="},
        {"own values win over the trust file", FULL, hosts("hd", "hk"), "ok:111 222 333|PUBKEY="},
        {"strings taken as they are", R"({"device_id":"","display_id":" d ","public_key_b64":""})", {}, "ok: d |"},
        {"unknown keys ignored", R"({"device_id":"x","display_id":"d","public_key_b64":"k","extra":[1,{"a":2}]})", {},
         "ok:d|k"},
        {"whitespace after the value", FULL + " \n\t\r\n  ", {}, "ok:111 222 333|PUBKEY="},
        {"a second value after it", FULL + " {}", {}, "trailing characters at line 1 column 77"},
        {"a second value on the next line", FULL + "\n1", {}, "trailing characters at line 2 column 1"},
        {"an empty file", "", {}, "EOF while parsing a value at line 1 column 0"},
        {"not JSON", "{device_id}", {}, "key must be a string at line 1 column 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DataFolder f;
        f.identity(row.text);
        f.secret_plaintext(seed_bytes(32));
        auto id = load_signaling_identity(row.config);
        // rfind at position 0 only tests for the "ok:" prefix; success rows rebuild that same
        // shape from the loaded identity.
        if (row.expected.rfind("ok:", 0) == 0) {
            ASSERT_TRUE(id.has_value()) << id.error();
            EXPECT_EQ("ok:" + id->display_id + "|" + id->public_key_b64, row.expected);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), row.expected);
        }
    }
}

TEST(DeviceIdentity, IdentityFileThatCannotBeReadGivesTheIoText) {
    DataFolder f;
    f.secret_plaintext(seed_bytes(32));
    // With no identity file the OS read error comes back as text; only its ending is matched, as
    // its start is not fixed here.
    EXPECT_TRUE(ends_with(load_error(), "(os error 2)")) << load_error();

    // A 0xFF byte never occurs in UTF-8, so reading the file as text fails before JSON parsing and
    // the error carries no position.
    f.identity("{\"device_id\":\"\xff\"}");
    EXPECT_EQ(load_error(), "stream did not contain valid UTF-8");
}

TEST(DeviceIdentity, SecretTable) {
    struct Row {
        const char* what;
        std::optional<std::vector<std::uint8_t>> plaintext;  // protected and written; nullopt: raw bytes below
        std::string raw;
        std::string expected;
    };
    // 31 and 33 bytes unprotect fine yet fail, so the length is checked after unprotecting and
    // only exactly 32 bytes load. Bytes never protected, including an empty file, fail in
    // unprotect with one text.
    const std::vector<Row> rows = {
        {"31 bytes", seed_bytes(31), {}, "invalid machine secret length"},
        {"33 bytes", seed_bytes(33), {}, "invalid machine secret length"},
        {"32 bytes", seed_bytes(32), {}, "<loaded>"},
        {"not a protected blob", std::nullopt, std::string(32, 'x'), "dpapi: CryptUnprotectData failed"},
        {"an empty file", std::nullopt, std::string(), "dpapi: CryptUnprotectData failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DataFolder f;
        f.identity(FULL);
        if (row.plaintext) f.secret_plaintext(*row.plaintext);
        else f.secret_raw(row.raw);
        EXPECT_EQ(load_error(), row.expected);
    }
}

TEST(DeviceIdentity, MissingSecretGivesTheIoTextButOnlyAfterTheIdentityFileIsUsable) {
    DataFolder f;
    f.identity(FULL);
    EXPECT_TRUE(ends_with(load_error(), "(os error 2)")) << load_error();

    // With both files broken, the identity file's check comes first.
    f.identity(R"({"device_id":"x"})");
    // The identity file now lacks display_id and the secret is still missing: the identity error
    // is the one reported, so no secret failure shows before the identity file passes.
    EXPECT_EQ(load_error(), "missing display_id");
    f.secret_raw("garbage");
    EXPECT_EQ(load_error(), "missing display_id");
}

TEST(DeviceIdentity, ACorrectedFileCountsAtTheNextAttempt) {
    DataFolder f;
    f.secret_plaintext(seed_bytes(32));
    f.identity("{}");
    // The loader keeps no result between calls: after the file is rewritten, the next call reads
    // it again and loads.
    EXPECT_EQ(load_error(), "missing device_id");
    f.identity(FULL);
    EXPECT_EQ(load_error(), "<loaded>");
}

TEST(Dpapi, UnprotectGivesTheDataBackAndRefusesWhatItDidNotMake) {
    const auto plain = seed_bytes(32);
    auto blob = platform::protect_local_machine(plain);
    ASSERT_TRUE(blob.has_value()) << blob.error();
    // The blob does not carry the data as it is.
    EXPECT_EQ(std::search(blob->begin(), blob->end(), plain.begin(), plain.end()), blob->end());

    auto back = dpapi_unprotect(*blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);

    // Nothing, the bare data, a cut-off blob, and one whose last byte (where both the system's
    // blob and the stand-in keep their check over the data) was damaged.
    std::vector<std::vector<std::uint8_t>> foreign = {
        {},
        plain,
        std::vector<std::uint8_t>(blob->begin(), blob->end() - 1),
        [&] {
            // XOR with 0x01 flips one bit and keeps the length, so this blob differs from the good
            // one only in content.
            auto b = *blob;
            b[b.size() - 1] ^= 0x01;
            return b;
        }(),
    };
    for (std::size_t i = 0; i < foreign.size(); ++i) {
        SCOPED_TRACE(i);
        // Every foreign input gives the same error value, so callers cannot tell empty, bare,
        // shortened and altered blobs apart.
        auto r = dpapi_unprotect(foreign[i]);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), TrustError::dpapi("CryptUnprotectData failed"));
        EXPECT_EQ(fmt_trust_error(r.error()), "dpapi: CryptUnprotectData failed");
    }
}
