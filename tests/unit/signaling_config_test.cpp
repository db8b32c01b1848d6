// Choosing the signaling URL from the environment, and the guard against a local server in
// production.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platform/env.hpp"
#include "signaling/config.hpp"
#include "support/test_support.hpp"

using namespace orvik;
using namespace orvik::signaling;
using orvik::test::ScopedEnv;

namespace {

using Value = std::optional<std::string>;

// The exact log line of a refusal, up to the URL. The rows append the refused URL and a newline
// and search with find, so whatever the logger writes before ERROR is not part of the match.
const std::string REFUSAL =
    "ERROR refusing localhost signaling URL in production build (set ORVIK_ALLOW_LOCAL_SIGNALING=1 to override) u=";

// Holds the lines written by the logger callback and read by the tests. Both sides lock m, so a
// line written while take() runs lands either in this batch or in the next.
struct Captured {
    std::mutex m;
    std::vector<std::string> lines;
    // Returns everything gathered so far and empties the store. A call before an action discards
    // older lines, and a call after it gives only that action's lines.
    std::vector<std::string> take() {
        std::lock_guard lock(m);
        auto out = lines;
        lines.clear();
        return out;
    }
};

// One capturing logger for the whole run: it stays installed, so nothing of it is ever freed
// while a line may still be on its way.
Captured* captured() {
    // A function-local static is initialised once, even if several threads reach it first. So only
    // one logger is installed, and every fixture instance shares the same Captured.
    static Captured* c = [] {
        auto* out = new Captured;
        log::install_for_tests(*log::Filter::parse("trace"), [out](std::string_view line) {
            std::lock_guard lock(out->m);
            out->lines.emplace_back(line);
        });
        return out;
    }();
    return c;
}

class SignalingConfig : public ::testing::Test {
protected:
    void SetUp() override { captured_ = captured(); }

    // Sets the three variables for one case (nullopt: unset) and gives the URL and the log lines.
    std::pair<std::string, std::vector<std::string>> url_with(Value url, Value env, Value allow) {
        ScopedEnv a("ORVIK_SIGNALING_URL", std::move(url));
        ScopedEnv b("ORVIK_ENV", std::move(env));
        ScopedEnv c("ORVIK_ALLOW_LOCAL_SIGNALING", std::move(allow));
        // The first take() drops lines left by earlier cases, so the second returns only what this
        // signaling_url call logged.
        captured_->take();
        // The call runs while a, b and c are still in scope, so it sees exactly this case's three
        // variables.
        std::string chosen = signaling_url();
        return {chosen, captured_->take()};
    }

    Captured* captured_ = nullptr;
};

const std::string PROD(PRODUCTION_SIGNALING_URL);
const std::string LOCAL(LOCAL_SIGNALING_URL);

}  // namespace

TEST_F(SignalingConfig, Defaults) {
    // The local default is fixed. The production URL is checked only for its shape: a secure
    // scheme, the /ws path, and none of the loopback names the production guard refuses.
    EXPECT_EQ(LOCAL, "ws://127.0.0.1:7701/ws");
    EXPECT_TRUE(PROD.starts_with("wss://"));
    EXPECT_TRUE(PROD.ends_with("/ws"));
    EXPECT_EQ(PROD.find("localhost"), std::string::npos);
    EXPECT_EQ(PROD.find("127.0.0.1"), std::string::npos);
}

TEST_F(SignalingConfig, ProductionIsNamedByOrvikEnv) {
    struct Row {
        Value env;
        bool production;
    };
    // Production is named only by "prod" or "production", written in lower, upper or capitalised
    // form, with no trimming. Spaces, extra characters and prefixes do not count, and unset or
    // empty means not production.
    const std::vector<Row> rows = {
        {std::nullopt, false}, {"", false},          {"prod", true},         {"Prod", true},
        {"PROD", true},        {"production", true}, {"PRODUCTION", true},   {"Production", true},
        {" prod", false},      {"prod ", false},     {"production ", false}, {" PRODUCTION", false},
        {"production1", false}, {"produc", false},   {"pro", false},         {"dev", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.env.value_or("<unset>"));
        ScopedEnv env("ORVIK_ENV", r.env);
        EXPECT_EQ(is_production_env(), r.production);
        // With no URL set, the default that signaling_url falls back to follows is_production_env
        // exactly.
        ScopedEnv url("ORVIK_SIGNALING_URL", std::nullopt);
        EXPECT_EQ(signaling_url(), r.production ? PROD : LOCAL);
    }
}

TEST_F(SignalingConfig, ChoosingTheUrl) {
    struct Row {
        const char* name;
        Value url, env, allow;
        std::string expected;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, LOCAL, false},
        {"empty url counts as unset", "", std::nullopt, std::nullopt, LOCAL, false},
        {"empty url in production", "", "prod", std::nullopt, PROD, false},
        {"outside production: local kept", "ws://localhost:7701/ws", std::nullopt, std::nullopt, "ws://localhost:7701/ws", false},
        {"outside production: anything kept unchecked", " not a url ", "dev", std::nullopt, " not a url ", false},
        {"production: other host kept", "wss://signal.example.net/ws", "production", std::nullopt, "wss://signal.example.net/ws", false},
        {"production: localhost refused", "ws://localhost:7701/ws", "prod", std::nullopt, PROD, true},
        {"production: loopback refused", "ws://127.0.0.1:7701/ws", "PROD", std::nullopt, PROD, true},
        {"production: 127.0.0.10 contains the loopback", "ws://127.0.0.10:7701/ws", "prod", std::nullopt, PROD, true},
        {"production: localhost anywhere", "wss://example.net/ws?via=localhost", "prod", std::nullopt, PROD, true},
        {"production: LOCALHOST not recognised", "ws://LOCALHOST:7701/ws", "prod", std::nullopt, "ws://LOCALHOST:7701/ws", false},
        {"production: [::1] not recognised", "ws://[::1]:7701/ws", "prod", std::nullopt, "ws://[::1]:7701/ws", false},
        {"production: override with 1", "ws://localhost:7701/ws", "prod", "1", "ws://localhost:7701/ws", false},
        {"production: override true refused", "ws://localhost:7701/ws", "prod", "true", PROD, true},
        {"production: override 01 refused", "ws://localhost:7701/ws", "prod", "01", PROD, true},
        {"production: override with a space refused", "ws://localhost:7701/ws", "prod", " 1", PROD, true},
        {"production: override empty refused", "ws://localhost:7701/ws", "prod", "", PROD, true},
        {"override alone changes nothing", std::nullopt, std::nullopt, "1", LOCAL, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto [url, lines] = url_with(r.url, r.env, r.allow);
        EXPECT_EQ(url, r.expected);
        if (r.refused) {
            ASSERT_EQ(lines.size(), 1u);
            // Only refused rows reach this branch, and every one of them sets a URL, so *r.url
            // holds a value here.
            EXPECT_NE(lines[0].find(REFUSAL + *r.url + "\n"), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST_F(SignalingConfig, RefusalIsLoggedAtEveryCall) {
    // Two calls log two refusals, so the choice is not remembered between calls: each call reads
    // the environment and logs again.
    ScopedEnv url("ORVIK_SIGNALING_URL", "ws://localhost:7701/ws");
    ScopedEnv env("ORVIK_ENV", "prod");
    ScopedEnv allow("ORVIK_ALLOW_LOCAL_SIGNALING", std::nullopt);
    captured_->take();
    EXPECT_EQ(signaling_url(), PROD);
    EXPECT_EQ(signaling_url(), PROD);
    EXPECT_EQ(captured_->take().size(), 2u);
}

TEST_F(SignalingConfig, ValuesThatAreNotUnicodeCountAsUnset) {
    // A lone surrogate: not valid UTF-8 here, and not valid UTF-16 once widened on Windows.
    const std::string not_unicode = "ws://x\xed\xa0\x80";
    {
        // The probe checks that read_env reports the stored value as NotUnicode. Where the
        // platform cannot hold such a value the test is skipped, since the lines below would then
        // test nothing.
        ScopedEnv probe("ORVIK_SIGNALING_URL", not_unicode);
        if (platform::read_env("ORVIK_SIGNALING_URL").state != platform::EnvVar::State::NotUnicode)
            GTEST_SKIP() << "this platform cannot hold a variable that is not Unicode";
    }
    // A value that is not Unicode is treated as unset. A bad URL falls back to the default for the
    // environment, and a bad ORVIK_ENV means not production. A bad override does not count as "1",
    // so the localhost URL is refused and logged once.
    EXPECT_EQ(url_with(not_unicode, std::nullopt, std::nullopt).first, LOCAL);
    EXPECT_EQ(url_with(not_unicode, "prod", std::nullopt).first, PROD);
    EXPECT_EQ(url_with(std::nullopt, "prod\xed\xa0\x80", std::nullopt).first, LOCAL);
    auto [url, lines] = url_with("ws://localhost/ws", "prod", "1\xed\xa0\x80");
    EXPECT_EQ(url, PROD);
    EXPECT_EQ(lines.size(), 1u);
}
