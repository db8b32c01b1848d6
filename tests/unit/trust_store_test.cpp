// The trust store: reading the file in its read form, writing it in its written form through a
// temporary sibling, and the error texts.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/path.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "service/trust_store.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using service::TrustedDevice;
using service::TrustError;
using service::UnattendedConfig;

namespace {

// Tests of the trust store's file handling: load_trust_config reads a file into an
// UnattendedConfig, serialize_trust_config gives the exact written text, save_trust_config writes
// that text to a temporary sibling and renames it over the target, and fmt_trust_error turns a
// TrustError into text. Records come from device() and full_record(), and the two WRITTEN_
// constants are their expected written forms, so one set of values serves both the load and the
// save tests. Loading is tested from a table of file contents, saving for exact output, round
// trips and failures at each step. Two tests replace the file while another party holds or reads
// it, one of them only on Windows.
const std::string SEP(1, platform::PATH_SEPARATOR);

// Sets key, ids, screen_view and creation time; label, screen_control, clipboard and both file
// flags keep their defaults, which the second device of WRITTEN_FULL shows as null and false. The
// default creation time matches the one in the hand-written device JSON below.
TrustedDevice device(std::string key, std::uint64_t created = 1700000000) {
    TrustedDevice d;
    d.public_key_b64 = std::move(key);
    d.device_id = "dev-1";
    d.display_id = "123 456 789";
    d.screen_view = true;
    d.created_unix = created;
    return d;
}

// A record in the written form, as the writer produces it.
const std::string WRITTEN_FULL =
    "{\n"
    "  \"enabled\": true,\n"
    "  \"trust_generation\": 42,\n"
    "  \"devices\": [\n"
    "    {\n"
    "      \"public_key_b64\": \"AAAA+/==\",\n"
    "      \"device_id\": \"dev-1\",\n"
    "      \"display_id\": \"123 456 789\",\n"
    "      \"label\": \"Caf\xc3\xa9 \\\"laptop\\\"\\n\",\n"
    "      \"screen_view\": true,\n"
    "      \"screen_control\": false,\n"
    "      \"clipboard\": true,\n"
    "      \"file_send\": false,\n"
    "      \"file_receive\": true,\n"
    "      \"created_unix\": 18446744073709551615\n"
    "    },\n"
    "    {\n"
    "      \"public_key_b64\": \"BBBB\",\n"
    "      \"device_id\": \"dev-1\",\n"
    "      \"display_id\": \"123 456 789\",\n"
    "      \"label\": null,\n"
    "      \"screen_view\": true,\n"
    "      \"screen_control\": false,\n"
    "      \"clipboard\": false,\n"
    "      \"file_send\": false,\n"
    "      \"file_receive\": false,\n"
    "      \"created_unix\": 0\n"
    "    }\n"
    "  ],\n"
    "  \"host_public_key_b64\": \"hostkey\",\n"
    "  \"host_device_id\": null,\n"
    "  \"host_display_id\": \"987 654 321\"\n"
    "}";

// The text serialize_trust_config gives for a default UnattendedConfig: disabled, generation 1, no
// devices, and all three host fields null. It has eight lines and no final newline, which the
// "trailing text" case counts on.
const std::string WRITTEN_DEFAULT =
    "{\n"
    "  \"enabled\": false,\n"
    "  \"trust_generation\": 1,\n"
    "  \"devices\": [],\n"
    "  \"host_public_key_b64\": null,\n"
    "  \"host_device_id\": null,\n"
    "  \"host_display_id\": null\n"
    "}";

// Field for field the record behind WRITTEN_FULL. The creation time 18446744073709551615 is the
// largest u64, so it must be written as an integer and not through a double. The label's UTF-8
// letter is written as raw bytes while its quotes and newline are escaped. host_device_id stays
// unset and so is written as null.
UnattendedConfig full_record() {
    UnattendedConfig c;
    c.enabled = true;
    c.trust_generation = 42;
    TrustedDevice a = device("AAAA+/==", 18446744073709551615ull);
    a.label = "Caf\xc3\xa9 \"laptop\"\n";
    a.clipboard = true;
    a.file_receive = true;
    TrustedDevice b = device("BBBB", 0);
    c.devices = {a, b};
    c.host_public_key_b64 = "hostkey";
    c.host_display_id = "987 654 321";
    return c;
}

}  // namespace

// Each case writes the content, loads it and compares either the record or the formatted error.
// The error text carries the reader's line and column, so the cases pin down positions as well as
// kinds.
TEST(TrustStore, LoadsTheReadForm) {
    // Outcome: the record read, or the error's text form.
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nothing: no file at all
        std::string expected_error;          // empty: loads
        std::optional<UnattendedConfig> expected = std::nullopt;
    };
    // Only three keys, given in a different order: the host fields may be absent and load as
    // unset.
    UnattendedConfig three_keys;
    three_keys.enabled = true;
    three_keys.trust_generation = 5;

    UnattendedConfig with_device;
    with_device.trust_generation = 2;
    // enabled is left false, as every file built on this record states it.
    with_device.devices = {device("K")};

    // The record may also be read positionally, as an array of its six fields in order.
    UnattendedConfig array_form;
    array_form.enabled = true;
    array_form.trust_generation = 7;

    // A device without file_send, file_receive and label loads with the flags false and the label
    // unset.
    const std::string device_without_flags =
        R"({"enabled":false,"trust_generation":2,"devices":[{"public_key_b64":"K","device_id":"dev-1",)"
        R"("display_id":"123 456 789","screen_view":true,"screen_control":false,"clipboard":false,"created_unix":1700000000}]})";

    // with_device's file with more keys: at the top (before the record's own) and in the device.
    auto with_unknown = [](const std::string& top, const std::string& in_device) {
        // Inserts top before "enabled" and in_device before "display_id", adding a comma only when
        // the text is non-empty. With two empty strings this is exactly with_device's file.
        return "{" + (top.empty() ? "" : top + ",") +
               R"("enabled":false,"trust_generation":2,"devices":[{"public_key_b64":"K","device_id":"dev-1",)" +
               (in_device.empty() ? "" : in_device + ",") +
               R"("display_id":"123 456 789","screen_view":true,"screen_control":false,"clipboard":false,"created_unix":1700000000}]})";
    };

    const std::vector<Case> cases = {
        {"no file", std::nullopt, "", UnattendedConfig{}},
        {"empty file", "", "corrupt trust store: EOF while parsing a value at line 1 column 0"},
        {"whitespace only", "  \r\n\t", "corrupt trust store: EOF while parsing a value at line 2 column 1"},
        {"empty object", "{}", "corrupt trust store: missing field `enabled` at line 1 column 2"},
        {"three keys", R"({"devices":[],"trust_generation":5,"enabled":true})", "", three_keys},
        {"device without file flags", device_without_flags, "", with_device},
        {"unknown keys at both levels",
         R"({"x":{"y":[1,2.5,null]},"enabled":false,"trust_generation":2,"devices":[{"public_key_b64":"K","device_id":"dev-1",)"
         R"("display_id":"123 456 789","screen_view":true,"screen_control":false,"clipboard":false,"created_unix":1700000000,"zz":"q"}]})",
         "", with_device},
        // An unknown key's value needs only to be well-formed JSON: numbers of any magnitude and
        // surrogate escapes that do not pair, at the top and inside a device, and in the key itself.
        {"unknown number beyond a double", with_unknown(R"("x":1e400)", ""), "", with_device},
        {"unknown numbers beyond a double in a device", with_unknown("", R"("x":-1e999,"y":[1e400],"z":{"y":[0.5e309]})"),
         "", with_device},
        {"unknown long number", with_unknown(R"("x":123456789012345678901234567890e300)", ""), "", with_device},
        {"unknown lone leading surrogate", with_unknown(R"("x":"\ud800")", R"("x":"\ud800")"), "", with_device},
        {"unknown lone trailing surrogate deep inside", with_unknown(R"("x":{"a":["\udc00x"]})", ""), "", with_device},
        {"unknown key that is a lone surrogate", with_unknown(R"("\udc00":1)", R"("\ud800":{"\udc00":2})"), "",
         with_device},
        // ... within the depth limit every reader has, and by the grammar.
        {"unknown value nested 127 levels", with_unknown(R"("x":)" + std::string(126, '[') + std::string(126, ']'), ""),
         "", with_device},
        {"unknown value nested 128 levels", with_unknown(R"("x":)" + std::string(127, '[') + std::string(127, ']'), ""),
         "corrupt trust store: recursion limit exceeded at line 1 column 132"},
        {"unknown value that is not a number", with_unknown(R"("x":01)", ""), "corrupt trust store: invalid number at line 1 column 7"},
        {"unknown value with a bad escape", with_unknown("", R"("x":"\q")"), "corrupt trust store: invalid escape at line 1 column 98"},
        // The store's own fields keep their rules.
        {"generation beyond a double", R"({"enabled":true,"trust_generation":1e400,"devices":[]})",
         "corrupt trust store: number out of range at line 1 column 40"},
        {"label with a lone surrogate", with_unknown("", R"("label":"\ud800")"),
         "corrupt trust store: unexpected end of hex escape at line 1 column 107"},
        {"repeated enabled", R"({"enabled":true,"enabled":false,"trust_generation":1,"devices":[]})",
         "corrupt trust store: duplicate field `enabled` at line 1 column 25"},
        {"six-element array", "[true, 7, [], null, null, null]", "", array_form},
        {"short array", "[true,7,[]]",
         "corrupt trust store: invalid length 3, expected struct UnattendedConfig with 6 elements at line 1 column 11"},
        {"long array", "[true,7,[],null,null,null,1]", "corrupt trust store: trailing characters at line 1 column 27"},
        {"device array", R"({"enabled":false,"trust_generation":2,"devices":[["K","dev-1","123 456 789",null,true,false,false,false,false,1700000000]]})",
         "", with_device},
        {"short device array", R"({"enabled":false,"trust_generation":2,"devices":[["K","dev-1","123 456 789",null,true,false,false]]})",
         "corrupt trust store: invalid length 9, expected struct TrustedDevice with 10 elements at line 1 column 98"},
        {"trailing text", WRITTEN_DEFAULT + "\nx", "corrupt trust store: trailing characters at line 9 column 1"},
        {"trailing newlines", WRITTEN_DEFAULT + "\n\r\n", "", UnattendedConfig{}},
        {"not UTF-8", "{\"enabled\":false,\"x\":\"\xff\"}", "io: stream did not contain valid UTF-8"},
        {"byte-order mark", "\xef\xbb\xbf" + WRITTEN_DEFAULT, "corrupt trust store: expected value at line 1 column 1"},
        {"wrong type", R"({"enabled":7})", "corrupt trust store: invalid type: integer `7`, expected a boolean at line 1 column 12"},
        {"null flag", R"({"enabled":null})", "corrupt trust store: invalid type: null, expected a boolean at line 1 column 15"},
        {"negative generation", R"({"enabled":true,"trust_generation":-1})",
         "corrupt trust store: invalid value: integer `-1`, expected u64 at line 1 column 37"},
        {"generation beyond 64 bits", R"({"enabled":true,"trust_generation":18446744073709551616})",
         "corrupt trust store: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 55"},
        {"devices not a list", R"({"enabled":true,"trust_generation":1,"devices":{}})",
         "corrupt trust store: invalid type: map, expected a sequence at line 1 column 47"},
        {"device not a record", R"({"enabled":true,"trust_generation":1,"devices":[5]})",
         "corrupt trust store: invalid type: integer `5`, expected struct TrustedDevice at line 1 column 49"},
        {"not a record", "\"text\"", "corrupt trust store: invalid type: string \"text\", expected struct UnattendedConfig at line 1 column 6"},
        {"host value of the wrong type", R"({"enabled":true,"trust_generation":1,"devices":[],"host_device_id":1})",
         "corrupt trust store: invalid type: integer `1`, expected a string at line 1 column 68"},
    };
    // A fresh folder for each case, so a file from one case never leaks into the next. With no
    // content the file is simply not written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("unattended_trust.json");
        if (c.content) test::write_text(path, *c.content);
        auto loaded = service::load_trust_config(path);
        if (c.expected_error.empty()) {
            // The error text is printed only when the load fails, so an unexpected error shows its
            // reason.
            ASSERT_TRUE(loaded) << service::fmt_trust_error(loaded.error());
            if (c.expected) {
                EXPECT_EQ(*loaded, *c.expected);
            }
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(service::fmt_trust_error(loaded.error()), c.expected_error);
        }
    }
}

// A missing file and a missing parent folder both give the default record, not an error:
// generation 1, disabled, no devices, no host fields.
TEST(TrustStore, MissingFileOrFolderGivesTheDefaultRecord) {
    test::TempDir dir;
    for (const std::string& path : {dir.file("unattended_trust.json"), join_path(dir.path(), "absent", "unattended_trust.json")}) {
        auto loaded = service::load_trust_config(path);
        ASSERT_TRUE(loaded) << path;
        EXPECT_FALSE(loaded->enabled);
        EXPECT_EQ(loaded->trust_generation, 1u);
        EXPECT_TRUE(loaded->devices.empty());
        EXPECT_FALSE(loaded->host_public_key_b64 || loaded->host_device_id || loaded->host_display_id);
    }
}

TEST(TrustStore, AFileThatCannotBeReadIsAnIoError) {
    test::TempDir dir;
    // A folder in the file's place: its metadata is there, its contents cannot be read.
    const std::string path = dir.file("unattended_trust.json");
    ASSERT_TRUE(platform::create_directories(path));
    auto loaded = service::load_trust_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, TrustError::Kind::Io);
    EXPECT_EQ(service::fmt_trust_error(loaded.error()).rfind("io: ", 0), 0u);
}

// Exact text comparison: two-space indent, fixed key order and no final newline. Any change in the
// writer's layout fails here.
TEST(TrustStore, WritesTheWrittenFormExactly) {
    EXPECT_EQ(service::serialize_trust_config(UnattendedConfig{}), WRITTEN_DEFAULT);
    EXPECT_EQ(service::serialize_trust_config(full_record()), WRITTEN_FULL);
}

// Both missing folders, one of them with a space in its name, are created. After the rename, no
// unattended_trust.tmp is left beside the target.
TEST(TrustStore, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const std::string folder = join_path(dir.path(), "Orvik Remote", "nested");
    const std::string path = join_path(folder, "unattended_trust.json");
    ASSERT_TRUE(service::save_trust_config(path, full_record()));
    EXPECT_EQ(test::read_text(path), WRITTEN_FULL);
    EXPECT_FALSE(platform::metadata_exists(join_path(folder, "unattended_trust.tmp")));
    auto loaded = service::load_trust_config(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, full_record());
}

// Loading and saving a file in the written form gives the same bytes back, so the written form is
// a fixed point of load followed by save.
TEST(TrustStore, LoadThenSaveKeepsTheFileByteForByte) {
    for (const std::string& text : {WRITTEN_FULL, WRITTEN_DEFAULT}) {
        test::TempDir dir;
        const std::string path = dir.file("unattended_trust.json");
        test::write_text(path, text);
        auto loaded = service::load_trust_config(path);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(service::save_trust_config(path, *loaded));
        EXPECT_EQ(test::read_text(path), text);
    }
}

// Values that would be rejected in the store's own fields (1e400, lone surrogates) are accepted
// under an unknown key and are not written back. The saved text equals WRITTEN_DEFAULT because
// every known field is at its default.
TEST(TrustStore, SaveWritesEveryKeyAndDropsUnknownOnes) {
    test::TempDir dir;
    const std::string path = dir.file("unattended_trust.json");
    for (const std::string unknown : {R"({"a":1})", "1e400", R"("\ud800")", R"({"a":["\udc00x"]})"}) {
        test::write_text(path, R"({"enabled":false,"trust_generation":1,"devices":[],"unknown":)" + unknown + "}");
        auto loaded = service::load_trust_config(path);
        ASSERT_TRUE(loaded) << unknown;
        ASSERT_TRUE(service::save_trust_config(path, *loaded));
        EXPECT_EQ(test::read_text(path), WRITTEN_DEFAULT) << unknown;
    }

    // A device read without its file flags is written with both.
    test::write_text(path, R"({"enabled":true,"trust_generation":3,"devices":[{"public_key_b64":"K","device_id":"d",)"
                           R"("display_id":"p","screen_view":false,"screen_control":true,"clipboard":false,"created_unix":9,"x":null}]})");
    auto loaded = service::load_trust_config(path);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(service::save_trust_config(path, *loaded));
    const std::string saved = test::read_text(path);
    // Both file flags appear as false, in this order, right after clipboard.
    EXPECT_NE(saved.find("\"file_send\": false,\n      \"file_receive\": false,"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"label\": null,"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("\"x\""), std::string::npos) << saved;
}

TEST(TrustStore, AFailedSaveLeavesTheOldFile) {
    test::TempDir dir;
    const std::string path = dir.file("unattended_trust.json");
    const std::string tmp = dir.file("unattended_trust.tmp");
    test::write_text(path, WRITTEN_DEFAULT);

    // The temporary file cannot be written: a folder stands in its place.
    ASSERT_TRUE(platform::create_directories(join_path(tmp, "inside")));
    auto saved = service::save_trust_config(path, full_record());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, TrustError::Kind::Io);
    EXPECT_EQ(service::fmt_trust_error(saved.error()).rfind("io: ", 0), 0u);
    EXPECT_NE(service::fmt_trust_error(saved.error()).find("(os error "), std::string::npos);
    EXPECT_EQ(test::read_text(path), WRITTEN_DEFAULT);
    // Clears the blocking folder so that it does not stay in the shared folder for the next steps.
    test::remove_tree(tmp);

    // The rename cannot replace the target: a folder with contents stands in its place. The
    // temporary file stays behind and the next save overwrites it.
    const std::string blocked = dir.file("blocked.json");
    // Here the temporary file is written but cannot be renamed over a non-empty folder.
    // blocked.tmp holds the complete WRITTEN_FULL, so the whole text is written before the rename
    // is tried.
    ASSERT_TRUE(platform::create_directories(join_path(blocked, "inside")));
    saved = service::save_trust_config(blocked, full_record());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, TrustError::Kind::Io);
    EXPECT_TRUE(platform::is_directory(blocked));
    EXPECT_EQ(test::read_text(dir.file("blocked.tmp")), WRITTEN_FULL);

    // The parent folder cannot be created: a file stands in its place.
    const std::string file_as_folder = dir.file("plain");
    // A regular file where a parent folder is needed, so creating the folders fails with an Io
    // error.
    test::write_text(file_as_folder, "x");
    saved = service::save_trust_config(join_path(file_as_folder, "unattended_trust.json"), full_record());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, TrustError::Kind::Io);
}

#ifdef _WIN32
// save_while_held keeps the file open for the given time while the save runs, and reports whether
// it was held, the save's error, whether the save ended after the release, and how long it took.
TEST(TrustStore, ASaveOutlastsAReaderThatHoldsTheFileBriefly) {
    test::TempDir dir;
    const std::string path = dir.file("unattended_trust.json");
    UnattendedConfig other;
    other.trust_generation = 2;
    other.devices = {device("K")};
    ASSERT_TRUE(service::save_trust_config(path, full_record()));
    auto save = [&](const UnattendedConfig& config) -> std::optional<std::string> {
        auto saved = service::save_trust_config(path, config);
        if (saved) return std::nullopt;
        return service::fmt_trust_error(saved.error());
    };

    // Held for about 100 ms: the save waits for the reader to let go, then goes through.
    const auto brief = test::save_while_held(path, std::chrono::milliseconds(100), [&] { return save(other); });
    // A save that waits for the reader ends after the release, with other's record in the file and
    // the temporary file removed.
    ASSERT_TRUE(brief.held);
    EXPECT_EQ(brief.error, std::nullopt);
    EXPECT_TRUE(brief.after_release) << "the replacement got past a reader without delete sharing";
    EXPECT_EQ(service::load_trust_config(path).value(), other);
    EXPECT_FALSE(platform::metadata_exists(dir.file("unattended_trust.tmp")));

    // Held past the bound: the save fails as an I/O error and the file keeps its contents ...
    const auto held = test::save_while_held(path, std::chrono::seconds(60), [&] { return save(full_record()); });
    ASSERT_TRUE(held.held);
    ASSERT_TRUE(held.error.has_value());
    EXPECT_EQ(held.error->rfind("io: ", 0), 0u) << *held.error;
    // Either system code is accepted; 5 is the code shown in ErrorTexts as "Access is denied."
    EXPECT_TRUE(held.error->ends_with("(os error 5)") || held.error->ends_with("(os error 32)")) << *held.error;
    EXPECT_FALSE(held.after_release);
    // The save gives up no sooner than REPLACE_RETRY_BOUND and within HELD_SAVE_SLACK of it, well
    // before the 60 s hold ends.
    EXPECT_GE(held.took, platform::REPLACE_RETRY_BOUND);
    EXPECT_LT(held.took, platform::REPLACE_RETRY_BOUND + test::HELD_SAVE_SLACK)
        << "the save went on trying past its bound";
    // The failed save left the file as the 100 ms test wrote it.
    EXPECT_EQ(test::read_text(path), service::serialize_trust_config(other));
    // ... and the next save works.
    ASSERT_TRUE(service::save_trust_config(path, full_record()));
    EXPECT_EQ(test::read_text(path), WRITTEN_FULL);
}
#endif

// While saves alternate between b and a, a reader thread loads in a loop, and every load must give
// exactly a or b. A moment with no file at the path would load the default record, which equals
// neither, so it would also count as bad.
TEST(TrustStore, ReadersSeeTheOldFileOrTheNewOneWhileSavesReplaceIt) {
    test::TempDir dir;
    const std::string path = dir.file("unattended_trust.json");
    const UnattendedConfig a = full_record();
    UnattendedConfig b;
    b.trust_generation = 2;
    b.devices = {device("K")};
    ASSERT_TRUE(service::save_trust_config(path, a));

    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    std::atomic<int> bad_loads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto loaded = service::load_trust_config(path);
            // A failed load or a partial or mixed record both count as bad.
            if (!loaded || (*loaded != a && *loaded != b)) ++bad_loads;
            ++loads;
        }
    });
    int saves = 0;
    int refused_saves = 0;
    std::string other_failure;
    // Keep replacing the file until the reader has loaded it many times (bounded by a deadline).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // At least 200 saves, and more until the reader has loaded 200 times, but never past the 60 s
    // deadline. Even i saves b and odd i saves a.
    for (int i = 0; (i < 200 || loads.load() < 200) && std::chrono::steady_clock::now() < deadline; ++i, ++saves) {
        auto saved = service::save_trust_config(path, i % 2 == 0 ? b : a);
        if (saved) continue;
        // A file system that refuses to replace a file another thread holds open (Wine has no
        // rename with POSIX semantics) fails the save as an I/O error and keeps the old file.
        ++refused_saves;
        // Refused saves are allowed only as Io errors; any other kind is kept and fails the check
        // below.
        if (saved.error().kind != TrustError::Kind::Io) other_failure = service::fmt_trust_error(saved.error());
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad_loads.load(), 0);
    EXPECT_GE(loads.load(), 200);
    EXPECT_EQ(other_failure, "");
    // The counts go into the test report, showing how often the file system refused a replacement.
    RecordProperty("refused_saves", refused_saves);
    RecordProperty("saves", saves);

    // With no reader left, the save goes through.
    ASSERT_TRUE(service::save_trust_config(path, b));
    EXPECT_EQ(service::load_trust_config(path).value(), b);
}

TEST(TrustStore, ErrorTexts) {
    // Each kind has its own prefix before the message. not_found has no message and prints as its
    // name alone.
    EXPECT_EQ(service::fmt_trust_error(TrustError::io("Access is denied. (os error 5)")), "io: Access is denied. (os error 5)");
    EXPECT_EQ(service::fmt_trust_error(TrustError::corrupt("trailing characters at line 1 column 3")),
              "corrupt trust store: trailing characters at line 1 column 3");
    EXPECT_EQ(service::fmt_trust_error(TrustError::dpapi("CryptUnprotectData failed")), "dpapi: CryptUnprotectData failed");
    EXPECT_EQ(service::fmt_trust_error(TrustError::not_found()), "not found");
}

// The text after the last dot of the final path component is replaced by tmp, or .tmp is appended
// when there is no dot. A dot in a folder name, the leading dot of ".hidden" and an empty path add
// nothing to replace. A trailing dot becomes ".tmp", and "/" works as a separator on every
// platform.
TEST(TrustStore, TemporaryPathReplacesTheExtension) {
    struct Case {
        std::string path, expected;
    };
    const std::vector<Case> cases = {
        {"data" + SEP + "unattended_trust.json", "data" + SEP + "unattended_trust.tmp"},
        {"unattended_trust.json", "unattended_trust.tmp"},
        {"archive.tar.gz", "archive.tar.tmp"},
        {"noext", "noext.tmp"},
        {".hidden", ".hidden.tmp"},
        {"dir.d" + SEP + "file", "dir.d" + SEP + "file.tmp"},
        {"name.", "name.tmp"},
        {"a/b.json", "a/b.tmp"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(service::with_tmp_extension(c.path), c.expected) << c.path;
}
