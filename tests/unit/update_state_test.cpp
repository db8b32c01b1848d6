// The per-user update state: folder chain, the record's file format, loading (any problem gives
// the default record) and saving through the temporary file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "bin/updater/update_state.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::updater;
using namespace std::chrono_literals;

namespace {

// SEP is the platform separator as a one-character string, so expected paths can be built by
// concatenation and compared as plain text on every platform.
const std::string SEP(1, platform::PATH_SEPARATOR);

#ifdef _WIN32
// On Windows the fallback for the user data folder is the profile variable plus this suffix. The
// leading separator matters: the "empty profile" case below strips it with substr(1) to get the
// relative path expected when the profile is set but empty.
const std::string PROFILE_VAR = "USERPROFILE";
const std::string LOCAL_DATA_UNDER_PROFILE = "\\AppData\\Local";
#else
// Off Windows, HOME and the folder below it take the same roles in the fallback chain, and the
// suffix again starts with the separator.
const std::string PROFILE_VAR = "HOME";
const std::string LOCAL_DATA_UNDER_PROFILE = "/.local/share";
#endif

// A temporary LOCALAPPDATA for the duration of a test.
struct StateFolder {
    // base must be declared before local_app_data. Members are built in declaration order, and the
    // initializer of local_app_data reads base.path(). If the order were reversed, it would read a
    // TempDir that has not been constructed yet.
    test::TempDir base;
    test::ScopedEnv local_app_data{"LOCALAPPDATA", base.path()};
    // Built from base by hand instead of through user_data_dir. A wrong result from that function
    // therefore shows up as a mismatch rather than being copied into the expectation.
    std::string product() const { return base.path() + SEP + "Orvik Remote"; }
    std::string state_file() const { return product() + SEP + "update_state.json"; }
    // The product folder is created first, so a record can be planted before any save has made the
    // folder. The text is written exactly as given, which lets the tests plant malformed or oddly
    // spaced files.
    void write_state(const std::string& text) const {
        std::filesystem::create_directories(test::fs_path(product()));
        test::write_text(state_file(), text);
    }
};

// True when `state` is the default record built between the two clock readings.
::testing::AssertionResult is_default(const UpdateStateFile& state, std::uint64_t before, std::uint64_t after) {
    // The expected record keeps every other field as default-constructed and copies updated_unix
    // from the state under test. The equality check therefore covers every field but the time. The
    // time is then checked on its own. For example, with before=100 and after=101, the values 100
    // and 101 pass and 99 fails, which shows the time was read from the clock during the call.
    UpdateStateFile expected;
    expected.phase = UpdatePhase::Idle;
    expected.current_version = "0.1.0";
    expected.updated_unix = state.updated_unix;
    // The failure message carries the whole serialised record, so every differing field is visible
    // at once.
    if (state != expected) return ::testing::AssertionFailure() << "not the default record:\n" << serialize_update_state(state);
    if (state.updated_unix < before || state.updated_unix > after)
        return ::testing::AssertionFailure() << "updated_unix " << state.updated_unix << " not in [" << before << ", "
                                             << after << "]";
    return ::testing::AssertionSuccess();
}

// Every field is set except last_error, which is explicitly left empty. One record therefore
// exercises both a present and a null optional. RollbackRequired also covers a phase whose wire
// name contains an underscore.
UpdateStateFile sample_record() {
    UpdateStateFile s;
    s.phase = UpdatePhase::RollbackRequired;
    s.current_version = "1.0.0";
    s.candidate_version = "1.1.0";
    s.staged_msi = "C:\\staged\\p.msi";
    s.last_error = std::nullopt;
    s.last_accepted_version = "0.9.0";
    s.updated_unix = 1700000000;
    return s;
}

}  // namespace

// The paths are expected to be worked out from the environment on every call. Each row changes the
// variables and then calls the functions again, so a result cached from an earlier row would fail.
TEST(UpdateStatePaths, FollowTheEnvironmentChainAtEveryCall) {
    // In each row, nullopt means the variable is unset and an empty string means it is set but
    // empty; the chain treats these two cases differently.
    struct Case {
        const char* what;
        std::optional<std::string> local_app_data;
        std::optional<std::string> profile;
        std::string expected_user_dir;
    };
    // "C:" here is only text, used on every platform. The rows check how the pieces are joined,
    // not whether the folder exists.
    const std::string users_a = "C:" + SEP + "Users" + SEP + "a";
    const std::string local = users_a + SEP + "AppData" + SEP + "Local";
    // Traced rows: an empty but set LOCALAPPDATA still wins and yields the bare relative product
    // name, so presence decides, not emptiness. With neither variable set, the result falls back
    // to ".". For "trailing separator", "base/" gives "base/" plus the product name with one
    // separator, not two.
    const Case cases[] = {
        {"LOCALAPPDATA set", local, users_a, local + SEP + "Orvik Remote"},
        {"only the profile", std::nullopt, users_a, users_a + LOCAL_DATA_UNDER_PROFILE + SEP + "Orvik Remote"},
        {"empty LOCALAPPDATA wins over the profile", std::string(), users_a, "Orvik Remote"},
        {"neither", std::nullopt, std::nullopt, "." + SEP + "Orvik Remote"},
        {"empty profile", std::nullopt, std::string(),
         LOCAL_DATA_UNDER_PROFILE.substr(1) + SEP + "Orvik Remote"},
        {"trailing separator", "base" + SEP, std::nullopt, "base" + SEP + "Orvik Remote"},
    };
    // The ScopedEnv objects live inside the loop body, so each row sets both variables afresh and
    // no row inherits the previous row's environment.
    for (const auto& c : cases) {
        test::ScopedEnv lad("LOCALAPPDATA", c.local_app_data);
        test::ScopedEnv profile(PROFILE_VAR, c.profile);
        // All three paths are checked per row because the state file and the Updates folder are
        // both expected directly under the same user folder.
        EXPECT_EQ(user_data_dir(), c.expected_user_dir) << c.what;
        EXPECT_EQ(update_state_path(), c.expected_user_dir + SEP + "update_state.json") << c.what;
        EXPECT_EQ(updates_dir(), c.expected_user_dir + SEP + "Updates") << c.what;
    }
}

// The cast from an index to UpdatePhase relies on the enum values running from 0 in the same order
// as UPDATE_PHASE_NAMES. Each name is formatted and then parsed back to the same phase.
TEST(UpdatePhaseNames, ExactLowerCaseWireStringsOnly) {
    for (std::size_t i = 0; i < UPDATE_PHASE_NAMES.size(); ++i) {
        const auto phase = static_cast<UpdatePhase>(i);
        auto parsed = update_phase_from_name(update_phase_name(phase));
        ASSERT_TRUE(parsed.has_value()) << UPDATE_PHASE_NAMES[i];
        EXPECT_EQ(*parsed, phase);
    }
    // A round trip alone would accept a wrong but consistent spelling, so the two multi-word names
    // are pinned to their exact lower-case, underscore form.
    EXPECT_EQ(update_phase_name(UpdatePhase::AwaitingFirstStart), "awaiting_first_start");
    EXPECT_EQ(update_phase_name(UpdatePhase::RollbackRequired), "rollback_required");
    // The refused texts show that matching is exact. There is no case folding, no trimming of
    // surrounding spaces, and no hyphen variant, and an empty name is refused too.
    for (std::string_view refused : {"Idle", "FAILED", "", "idle ", " idle", "awaiting-first-start", "Healthy"}) {
        auto parsed = update_phase_from_name(refused);
        ASSERT_FALSE(parsed.has_value()) << refused;
        // The error text is pinned exactly, including the order of all seven accepted names.
        // Adding, renaming or reordering a phase changes this expectation.
        EXPECT_EQ(parsed.error(), "unknown variant `" + std::string(refused) +
                                      "`, expected one of `idle`, `downloaded`, `applying`, `awaiting_first_start`, "
                                      "`healthy`, `rollback_required`, `failed`");
    }
}

// The expected default serialisation is nine lines: the two braces plus seven fields in
// declaration order. Fields use a two-space indent and ": " after each key, and unset optionals
// appear as null. The closing brace has no newline after it.
TEST(UpdateStateFormat, DefaultRecordIsNineLinesInFieldOrder) {
    // The clock is read on both sides of the call so is_default can confirm the default's time was
    // taken during the call.
    const auto before = unix_time_now();
    const auto state = default_update_state();
    const auto after = unix_time_now();
    EXPECT_TRUE(is_default(state, before, after));
    // The expected text takes updated_unix from the state itself because that value comes from the
    // clock and cannot be known in advance.
    EXPECT_EQ(serialize_update_state(state), "{\n"
                                             "  \"phase\": \"idle\",\n"
                                             "  \"current_version\": \"0.1.0\",\n"
                                             "  \"candidate_version\": null,\n"
                                             "  \"staged_msi\": null,\n"
                                             "  \"last_error\": null,\n"
                                             "  \"last_accepted_version\": null,\n"
                                             "  \"updated_unix\": " +
                                                 std::to_string(state.updated_unix) + "\n}");
}

TEST(UpdateStateFormat, TextsAreEscapedOnlyWhereJsonRequires) {
    UpdateStateFile s = sample_record();
    s.last_error = std::string("q\" b\\ \b\t\n\f\r \x01\x1f / \xC3\xA9 \xE2\x82\xAC");
    // 18446744073709551615 is 2^64-1, the largest uint64_t. It must be printed in full and read
    // back exactly, so any path that loses precision would fail.
    s.updated_unix = 18446744073709551615ull;
    EXPECT_EQ(serialize_update_state(s), "{\n"
                                         "  \"phase\": \"rollback_required\",\n"
                                         "  \"current_version\": \"1.0.0\",\n"
                                         "  \"candidate_version\": \"1.1.0\",\n"
                                         "  \"staged_msi\": \"C:\\\\staged\\\\p.msi\",\n"
                                         "  \"last_error\": \"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \xC3\xA9 \xE2\x82\xAC\",\n"
                                         "  \"last_accepted_version\": \"0.9.0\",\n"
                                         "  \"updated_unix\": 18446744073709551615\n"
                                         "}");
    // What is written reads back the same.
    auto back = parse_update_state(serialize_update_state(s));
    // Parsing the serialised text must give back an equal record, escapes and the largest time
    // included.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);
}

// Rows with a record must read to it; rows with nullopt must yield the default. Reading follows
// these rules. Only phase, current_version and updated_unix are required, and keys may come in any
// order. Unknown keys are skipped with their whole values. Any repeated known key fails, and so do
// a trailing comma, a byte-order mark or text after the object. The time must be a plain
// non-negative integer of at most 2^64-1, so 42.0 and 4e1 are refused.
TEST(UpdateStateLoad, FilesThatReadAndFilesThatGiveTheDefault) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<UpdateStateFile> expected;  // nullopt: the default record
    };
    // minimal holds only the three required keys. failed and max_time each differ from it in one
    // field, so a failing row points at that field.
    UpdateStateFile minimal;
    minimal.phase = UpdatePhase::Idle;
    minimal.current_version = "2.0.0";
    minimal.updated_unix = 42;
    UpdateStateFile failed = minimal;
    failed.phase = UpdatePhase::Failed;
    UpdateStateFile full = sample_record();
    UpdateStateFile max_time = minimal;
    max_time.updated_unix = 18446744073709551615ull;

    // The same record as sample_record in positional form: the seven values in field order, with
    // null in the last_error slot. Six or eight elements, or a missing slot, are refused below.
    const std::string full_array =
        R"(["rollback_required","1.0.0","1.1.0","C:\\staged\\p.msi",null,"0.9.0",1700000000])";
    // The phase may also be written as an object with a single key whose value is null. An object
    // value, or a second key, is refused.
    const Case cases[] = {
        {"the three required keys", R"({"phase":"idle","current_version":"2.0.0","updated_unix":42})", minimal},
        {"every key, any order, null optional",
         R"({"updated_unix":1700000000,"last_accepted_version":"0.9.0","last_error":null,"staged_msi":"C:\\staged\\p.msi",)"
         R"("candidate_version":"1.1.0","current_version":"1.0.0","phase":"rollback_required"})",
         full},
        {"as written by a save", serialize_update_state(full), full},
        {"unknown keys with nested values skipped",
         R"({"extra":{"a":[1,{"b":null}],"c":"d"},"phase":"idle","current_version":"2.0.0","updated_unix":42,"more":-1.5e3})",
         minimal},
        {"trailing newline", R"({"phase":"idle","current_version":"2.0.0","updated_unix":42})" "\n", minimal},
        {"whitespace around", " \t\r\n{\"phase\":\"idle\",\"current_version\":\"2.0.0\",\"updated_unix\":42} \r\n\t",
         minimal},
        {"phase as a single-key map", R"({"phase":{"failed":null},"current_version":"2.0.0","updated_unix":42})", failed},
        {"largest time", R"({"phase":"idle","current_version":"2.0.0","updated_unix":18446744073709551615})", max_time},
        {"seven-element array", full_array, full},

        {"missing updated_unix", R"({"phase":"idle","current_version":"2.0.0"})", std::nullopt},
        {"missing phase", R"({"current_version":"2.0.0","updated_unix":42})", std::nullopt},
        {"null current_version", R"({"phase":"idle","current_version":null,"updated_unix":42})", std::nullopt},
        {"capitalised phase", R"({"phase":"Idle","current_version":"2.0.0","updated_unix":42})", std::nullopt},
        {"upper-case phase", R"({"phase":"FAILED","current_version":"2.0.0","updated_unix":42})", std::nullopt},
        {"unknown phase", R"({"phase":"done","current_version":"2.0.0","updated_unix":42})", std::nullopt},
        {"phase map with a value", R"({"phase":{"failed":{}},"current_version":"2.0.0","updated_unix":42})",
         std::nullopt},
        {"phase map with two keys", R"({"phase":{"failed":null,"idle":null},"current_version":"2.0.0","updated_unix":42})",
         std::nullopt},
        {"phase as a number", R"({"phase":6,"current_version":"2.0.0","updated_unix":42})", std::nullopt},
        {"phase twice", R"({"phase":"idle","phase":"idle","current_version":"2.0.0","updated_unix":42})", std::nullopt},
        {"optional key twice",
         R"({"phase":"idle","last_error":null,"last_error":null,"current_version":"2.0.0","updated_unix":42})",
         std::nullopt},
        {"trailing comma", R"({"phase":"idle","current_version":"2.0.0","updated_unix":42,})", std::nullopt},
        {"text after the object", R"({"phase":"idle","current_version":"2.0.0","updated_unix":42}x)", std::nullopt},
        {"second value", R"({"phase":"idle","current_version":"2.0.0","updated_unix":42}{})", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF" R"({"phase":"idle","current_version":"2.0.0","updated_unix":42})",
         std::nullopt},
        {"time beyond 64 bits", R"({"phase":"idle","current_version":"2.0.0","updated_unix":18446744073709551616})",
         std::nullopt},
        {"negative time", R"({"phase":"idle","current_version":"2.0.0","updated_unix":-1})", std::nullopt},
        {"time with a fraction", R"({"phase":"idle","current_version":"2.0.0","updated_unix":42.0})", std::nullopt},
        {"time with an exponent", R"({"phase":"idle","current_version":"2.0.0","updated_unix":4e1})", std::nullopt},
        {"time as a string", R"({"phase":"idle","current_version":"2.0.0","updated_unix":"42"})", std::nullopt},
        {"version as a number", R"({"phase":"idle","current_version":2,"updated_unix":42})", std::nullopt},
        {"optional text as a number", R"({"phase":"idle","current_version":"2.0.0","staged_msi":1,"updated_unix":42})",
         std::nullopt},
        {"six-element array", R"(["idle","2.0.0",null,null,null,null])", std::nullopt},
        {"eight-element array", R"(["idle","2.0.0",null,null,null,null,42,null])", std::nullopt},
        {"array missing an optional", R"(["idle","2.0.0",null,null,null,42])", std::nullopt},
        {"invalid UTF-8 in a text", "{\"phase\":\"idle\",\"current_version\":\"\xFF\",\"updated_unix\":42}",
         std::nullopt},
        {"empty file", "", std::nullopt},
        {"a bare string", R"("idle")", std::nullopt},
        {"deep nesting in an unknown key",
         "{\"x\":" + std::string(200, '[') + std::string(200, ']') +
             R"(,"phase":"idle","current_version":"2.0.0","updated_unix":42})",
         minimal},
    };
    // One StateFolder serves every row. Each row overwrites the file before loading, so no row
    // depends on what an earlier row left behind.
    StateFolder folder;
    for (const auto& c : cases) {
        folder.write_state(c.text);
        // A clock reading on each side of every load lets the default rows check that their time
        // is fresh.
        const auto before = unix_time_now();
        const auto state = load_update_state();
        const auto after = unix_time_now();
        if (c.expected) {
            // On a mismatch the serialised record is printed, so every field of the wrong result
            // can be seen.
            EXPECT_EQ(state, *c.expected) << c.what << "\n" << serialize_update_state(state);
        } else {
            EXPECT_TRUE(is_default(state, before, after)) << c.what;
        }
        // A load never repairs or rewrites the file.
        EXPECT_EQ(test::read_text(folder.state_file()), c.text) << c.what;
    }
}

// Unknown values are skipped under looser rules than the record's own values. They may nest a
// million levels deep and contain lone surrogate escapes. They may also hold numbers outside the
// range of a double. However, any syntax fault anywhere inside them still makes the whole file
// give the default.
TEST(UpdateStateLoad, AnUnknownKeyIsSkippedWhateverWellFormedValueItHolds) {
    // arrays(n, inner) wraps inner in n brackets; for example arrays(2, "x") gives [[x]].
    auto arrays = [](std::size_t levels, const std::string& inner = "") {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    // objects(n, inner) wraps inner in n single-key objects; for example objects(2) gives
    // {"k":{"k":0}}.
    auto objects = [](std::size_t levels, const std::string& inner = "0") {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += "{\"k\":";
        return s + inner + std::string(levels, '}');
    };
    // mixed uses arrays at even depths and objects at odd ones, closing them in reverse. Traced,
    // mixed(3) gives [{"k":[null]}], so every closer matches its opener.
    auto mixed = [](std::size_t levels) {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
        s += "null";
        // i-- > 0 tests before decrementing, so the body sees levels-1 down to 0. The loop stops
        // when i reaches 0, even though i is unsigned.
        for (std::size_t i = levels; i-- > 0;) s += i % 2 == 0 ? "]" : "}";
        return s;
    };
    // The full record with one more key between its own, so that reading must go on after it.
    auto with_extra = [](const std::string& key, const std::string& value) {
        // The extra key sits between current_version and candidate_version, so a skip that
        // consumes too much or too little breaks the later fields. The key is passed with its
        // quotes, so a key with escapes can be tested too.
        return R"({"phase":"rollback_required","current_version":"1.0.0",)" + key + ":" + value +
               R"(,"candidate_version":"1.1.0","staged_msi":"C:\\staged\\p.msi","last_error":null,)"
               R"("last_accepted_version":"0.9.0","updated_unix":1700000000})";
    };
    struct Case {
        const char* what;
        std::string text;
        bool reads;  // false: the default record
    };
    // x is the quoted key text used for the extra member in most rows.
    const std::string x = "\"x\"";
    // Rows run just below, at, and far beyond 128 levels. Arrays, objects and the alternation each
    // reach a million levels, all inside a skipped value.
    const Case cases[] = {
        {"127 nested arrays", with_extra(x, arrays(127)), true},
        {"128 nested arrays", with_extra(x, arrays(128)), true},
        {"1000 nested arrays", with_extra(x, arrays(1000)), true},
        {"1,000,000 nested arrays", with_extra(x, arrays(1'000'000)), true},
        {"128 nested objects", with_extra(x, objects(128)), true},
        {"1,000,000 nested objects", with_extra(x, objects(1'000'000)), true},
        {"arrays and objects in turn", with_extra(x, mixed(100'001)), true},
        {"every kind of value, deep down", with_extra(x, arrays(300, R"({"a":[true,false,null,-0.5e-3,"s",{},[]]})")), true},
        {"a lone trailing surrogate", with_extra(x, R"("\udc00")"), true},
        {"a lone leading surrogate", with_extra(x, R"("\ud800")"), true},
        {"a leading surrogate before a letter", with_extra(x, R"("\ud800\u0041")"), true},
        {"surrogates in keys inside the value",
         with_extra(x, R"({"\udc00":1,"\ud800":{"\ud800\u0041":["\udc00\ud800"]}})"), true},
        {"surrogates under deep nesting", with_extra(x, objects(5000, R"("\udc00")")), true},
        {"the unknown key itself", with_extra(R"("\udc00")", "1"), true},
        {"a number beyond a double", with_extra(x, "1e400"), true},
        {"a negative number beyond a double", with_extra(x, "-1e999"), true},
        {"a number beyond a double in an array", with_extra(x, "[1e400]"), true},
        {"a number beyond a double in an object", with_extra(x, R"({"y":[0.5e309]})"), true},
        {"a long number beyond a double", with_extra(x, "123456789012345678901234567890e300"), true},
        {"a number too small for a double", with_extra(x, "1e-400"), true},
        {"numbers beyond a double deep down", with_extra(x, arrays(5000, "1e400,-1e400")), true},

        {"an unclosed bracket", with_extra(x, std::string(1000, '[') + std::string(999, ']')), false},
        {"an unclosed bracket at the end", R"({"phase":"idle","current_version":"1.0.0","updated_unix":1,"x":[[])", false},
        {"a mismatched bracket", with_extra(x, "[}"), false},
        {"a mismatched bracket deep down", with_extra(x, arrays(500, "{]")), false},
        {"an unknown escape", with_extra(x, R"("\x")"), false},
        {"too few hexadecimal digits", with_extra(x, R"("\u12")"), false},
        {"too few digits after a surrogate", with_extra(x, R"("\ud800\u12")"), false},
        {"a bad escape in a key inside", with_extra(x, R"({"\q":1})"), false},
        {"a raw control character", with_extra(x, "\"a\x01" "b\""), false},
        {"invalid UTF-8", with_extra(x, "\"\xff\""), false},
        {"a surrogate encoded as raw bytes", with_extra(x, "\"\xed\xa0\x80\""), false},
        {"a trailing comma in an array", with_extra(x, "[1,]"), false},
        {"a trailing comma in an object", with_extra(x, R"({"a":1,})"), false},
        {"a missing colon", with_extra(x, R"({"a" 1})"), false},
        {"a bad number", with_extra(x, "[01]"), false},
        {"an exponent without digits", with_extra(x, "1e"), false},
        {"a fraction without digits", with_extra(x, "1.e400"), false},
        {"a bad literal", with_extra(x, "[nul]"), false},
        {"a fault at the bottom of deep nesting", with_extra(x, arrays(1'000'000, "tru")), false},
        // The record's own values keep their rules.
        {"a lone surrogate in a text of the record",
         R"({"phase":"idle","current_version":"1.0.0","last_error":"\udc00","updated_unix":1})", false},
        {"a time beyond a double", R"({"phase":"idle","current_version":"1.0.0","updated_unix":1e400})", false},
    };
    // Every readable row must give sample_record exactly, since with_extra only adds a key to it.
    StateFolder folder;
    const UpdateStateFile expected = sample_record();
    for (const auto& c : cases) {
        folder.write_state(c.text);
        const auto before = unix_time_now();
        const auto state = load_update_state();
        const auto after = unix_time_now();
        // Default rows stop here; the save check below applies only to records that were read.
        if (!c.reads) {
            EXPECT_TRUE(is_default(state, before, after)) << c.what;
            continue;
        }
        // ASSERT_EQ ends the test on a mismatch, so the save below never writes a wrong record.
        ASSERT_EQ(state, expected) << c.what << "\n" << serialize_update_state(state);
        // The next save keeps every field and drops only the unknown key.
        ASSERT_TRUE(save_update_state(state).has_value()) << c.what;
        // The saved text must equal the canonical serialisation, so the unknown key and all
        // spacing from the planted file are gone.
        EXPECT_EQ(test::read_text(folder.state_file()), serialize_update_state(expected)) << c.what;
        EXPECT_EQ(load_update_state(), expected) << c.what;
    }
}

// A missing file is treated like an unreadable one.
TEST(UpdateStateLoad, MissingFileGivesAFreshDefaultAndCreatesNothing) {
    StateFolder folder;
    const auto before = unix_time_now();
    const auto first = load_update_state();
    EXPECT_TRUE(is_default(first, before, unix_time_now()));
    // Loading writes nothing, so the product folder must not exist afterwards.
    EXPECT_FALSE(std::filesystem::exists(test::fs_path(folder.product())));

    // Each failed load builds its default anew: once the clock has moved on, so has the time.
    ASSERT_TRUE(test::wait_until([&] { return unix_time_now() > first.updated_unix; }, 5s));
    const auto second = load_update_state();
    EXPECT_GT(second.updated_unix, first.updated_unix);
    // Copying first's time into second shows the two defaults differ in nothing but the time.
    UpdateStateFile same_time = second;
    same_time.updated_unix = first.updated_unix;
    EXPECT_EQ(same_time, first);
}

// Saving creates the product folder and also the Updates, Updates/Recovery and CrashReports
// folders.
TEST(UpdateStateSave, WritesTheFileAndItsFolders) {
    StateFolder folder;
    const auto state = default_update_state();
    ASSERT_TRUE(save_update_state(state).has_value());
    EXPECT_EQ(test::read_text(folder.state_file()), serialize_update_state(state));
    // Each folder is checked as a directory, not just as an existing path.
    for (const std::string& dir : {std::string("Updates"), "Updates" + SEP + "Recovery", std::string("CrashReports")})
        EXPECT_TRUE(std::filesystem::is_directory(test::fs_path(folder.product() + SEP + dir))) << dir;
    // The temporary file is the state file's name plus ".tmp". After a successful save it must be
    // gone, whether it was renamed into place or removed.
    EXPECT_FALSE(std::filesystem::exists(test::fs_path(folder.state_file() + ".tmp")));
    EXPECT_EQ(load_update_state(), state);

    // A key the record does not have is dropped by the next load-and-save; the time is kept as
    // given, never refreshed by the save.
    folder.write_state(R"({"phase":"healthy","current_version":"3.0.0","updated_unix":7,"extra":[1,2]})");
    // The time 7 comes back unchanged after load and save, while the unknown "extra" key is
    // dropped.
    ASSERT_TRUE(save_update_state(load_update_state()).has_value());
    EXPECT_EQ(test::read_text(folder.state_file()), "{\n"
                                                    "  \"phase\": \"healthy\",\n"
                                                    "  \"current_version\": \"3.0.0\",\n"
                                                    "  \"candidate_version\": null,\n"
                                                    "  \"staged_msi\": null,\n"
                                                    "  \"last_error\": null,\n"
                                                    "  \"last_accepted_version\": null,\n"
                                                    "  \"updated_unix\": 7\n"
                                                    "}");
}

// Each blocker occupies a path the save needs, so one step fails. The three folders replaced by
// files block folder creation, and for those rows no temporary file may be left. In the last row
// the temporary path is itself a folder, so it may still exist afterwards.
TEST(UpdateStateSave, AFailedStepIsReportedAndLeavesTheFileAlone) {
    struct Case {
        const char* what;
        std::string blocker;      // a path under the product folder made a file or a folder
        bool blocker_is_folder;
        bool temporary_may_remain;
    };
    const Case cases[] = {
        {"Updates is a file", "Updates", false, false},
        {"Recovery is a file", "Updates" + SEP + "Recovery", false, false},
        {"CrashReports is a file", "CrashReports", false, false},
        {"the temporary file is a folder", "update_state.json.tmp", true, true},
    };
    const std::string previous = R"({"phase":"idle","current_version":"0.0.1","updated_unix":1})";
    for (const auto& c : cases) {
        // A new StateFolder for each row, so blockers from earlier rows do not add up.
        StateFolder folder;
        folder.write_state(previous);
        const std::string blocker = folder.product() + SEP + c.blocker;
        // The blocker's parent is created first, so the Recovery row has Updates as a real folder
        // above it.
        std::filesystem::create_directories(test::fs_path(blocker).parent_path());
        if (c.blocker_is_folder)
            std::filesystem::create_directories(test::fs_path(blocker));
        else
            test::write_text(blocker, "in the way");
        auto result = save_update_state(sample_record());
        ASSERT_FALSE(result.has_value()) << c.what;
        // The message is expected to include "(os error " followed by the system code.
        EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
        // The earlier state file keeps its exact bytes, so a failed save never touches the real
        // file.
        EXPECT_EQ(test::read_text(folder.state_file()), previous) << c.what;
        if (!c.temporary_may_remain) {
            EXPECT_FALSE(std::filesystem::exists(test::fs_path(folder.state_file() + ".tmp"))) << c.what;
        }
    }
}

// The state file's own path is a folder, so the final replacement step has to fail.
TEST(UpdateStateSave, ARenameOntoAFolderFails) {
    StateFolder folder;
    std::filesystem::create_directories(test::fs_path(folder.state_file()));
    auto result = save_update_state(sample_record());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    // The folder must survive the failed save.
    EXPECT_TRUE(std::filesystem::is_directory(test::fs_path(folder.state_file())));
}

TEST(UpdateStateSave, ReplacesAnExistingFile) {
    StateFolder folder;
    // The planted file is 5000 bytes longer than the new record. An exact text match after the
    // save shows no tail of the old content remains.
    folder.write_state(std::string(5000, ' ') + R"({"phase":"idle","current_version":"0.0.1","updated_unix":1})");
    const auto state = sample_record();
    ASSERT_TRUE(save_update_state(state).has_value());
    EXPECT_EQ(test::read_text(folder.state_file()), serialize_update_state(state));
    EXPECT_EQ(load_update_state(), state);
}

#ifdef _WIN32
// save_while_held keeps the state file open for the given time while it runs the save. It reports
// whether the hold was taken and any error. It also reports whether the save ended after the
// release and how long the save took.
TEST(UpdateStateSave, OutlastsAReaderThatHoldsTheFileBriefly) {
    StateFolder folder;
    const UpdateStateFile first = sample_record();
    UpdateStateFile second = sample_record();
    second.phase = UpdatePhase::AwaitingFirstStart;
    second.current_version = "1.1.0";
    ASSERT_TRUE(save_update_state(first).has_value());
    // Turns the expected result into an optional error text, empty on success, which is the form
    // held.error and brief.error are checked in.
    auto save = [](const UpdateStateFile& state) -> std::optional<std::string> {
        auto saved = save_update_state(state);
        if (saved) return std::nullopt;
        return saved.error();
    };

    // Held for about 100 ms: the save waits for the reader to let go, then goes through.
    const auto brief = test::save_while_held(folder.state_file(), 100ms, [&] { return save(second); });
    ASSERT_TRUE(brief.held);
    // A 100 ms hold ends inside the retry bound, so the save must succeed and must finish only
    // after the release.
    EXPECT_EQ(brief.error, std::nullopt);
    EXPECT_TRUE(brief.after_release) << "the replacement got past a reader without delete sharing";
    EXPECT_EQ(load_update_state(), second);
    EXPECT_FALSE(std::filesystem::exists(test::fs_path(folder.state_file() + ".tmp")));

    // Held past the bound: the save fails and the file keeps its contents ...
    const auto held = test::save_while_held(folder.state_file(), 60s, [&] { return save(first); });
    ASSERT_TRUE(held.held);
    ASSERT_TRUE(held.error.has_value());
    // Only these two OS error codes are accepted as the reason the replacement gave up.
    EXPECT_TRUE(held.error->ends_with("(os error 5)") || held.error->ends_with("(os error 32)")) << *held.error;
    EXPECT_FALSE(held.after_release);
    // The time must reach REPLACE_RETRY_BOUND, which shows the save retried for the whole bound.
    // It must stay under the bound plus HELD_SAVE_SLACK, which shows it then stopped.
    EXPECT_GE(held.took, platform::REPLACE_RETRY_BOUND);
    EXPECT_LT(held.took, platform::REPLACE_RETRY_BOUND + test::HELD_SAVE_SLACK)
        << "the save went on trying past its bound";
    // The failed replacement leaves the file with the second record, the last one that was saved.
    EXPECT_EQ(test::read_text(folder.state_file()), serialize_update_state(second));
    // ... and the next save works.
    ASSERT_TRUE(save_update_state(first).has_value());
    EXPECT_EQ(load_update_state(), first);
}
#endif
