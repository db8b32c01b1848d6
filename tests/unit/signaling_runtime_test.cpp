// The signaling client's pure rules: the URL it connects to, the pause between attempts, the
// user's text for a server error, and the stop watch the waits register with.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "signaling/reconnect.hpp"
#include "signaling/session.hpp"
#include "signaling/stop.hpp"
#include "signaling/transport.hpp"

using namespace orvik::signaling;
using namespace std::chrono;

// Each row pins one URL to its expected parts, in the order secure flag, host, port, Host header
// text and request target. The rows show these rules: the default port is 80 for ws and 443 for
// wss. The Host header carries a port only when the URL wrote one, even ":80". IPv6 brackets come
// off the host but stay in the header. User info and any fragment are dropped. A missing path
// becomes "/", and a bare query keeps a leading "/".
TEST(WsUrl, TakesTheUrlApartForTheHandshake) {
    struct Row {
        const char* url;
        WsUrl want;
    };
    const Row rows[] = {
        {"ws://127.0.0.1:7701/ws", {false, "127.0.0.1", 7701, "127.0.0.1:7701", "/ws"}},
        {"ws://example.com/ws", {false, "example.com", 80, "example.com", "/ws"}},
        {"wss://example.com/ws", {true, "example.com", 443, "example.com", "/ws"}},
        {"WSS://example.com:8443", {true, "example.com", 8443, "example.com:8443", "/"}},
        {"ws://example.com?a=1", {false, "example.com", 80, "example.com", "/?a=1"}},
        {"ws://example.com/p/q?a=1&b=2#frag", {false, "example.com", 80, "example.com", "/p/q?a=1&b=2"}},
        {"ws://user:secret@example.com:81/ws", {false, "example.com", 81, "example.com:81", "/ws"}},
        {"ws://[::1]:7701/ws", {false, "::1", 7701, "[::1]:7701", "/ws"}},
        {"ws://[::1]/ws", {false, "::1", 80, "[::1]", "/ws"}},
        {"ws://example.com:80/ws", {false, "example.com", 80, "example.com:80", "/ws"}},
    };
    for (const auto& row : rows) {
        auto got = parse_ws_url(row.url);
        // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would
        // be invalid.
        ASSERT_TRUE(got) << row.url << ": " << got.error();
        EXPECT_EQ(*got, row.want) << row.url;
    }
}

TEST(WsUrl, RefusesWhatCannotBeConnectedTo) {
    // Each URL breaks a different rule: a wrong or missing scheme, an empty host, a port over
    // 65535 or empty or not all digits, an unclosed bracket, a second colon, a space, a CR LF pair
    // that would add a header line, and the empty string.
    for (const char* url : {"http://example.com/ws", "example.com/ws", "ws:///ws", "ws://:80/ws", "ws://host:99999/ws",
                            "ws://host:/ws", "ws://host:8o/ws", "ws://[::1/ws", "ws://a:b:c/ws",
                            "ws://exa mple.com/ws", "ws://example.com/ws\r\nX-Injected: 1", ""}) {
        EXPECT_FALSE(parse_ws_url(url)) << url;
    }
}

namespace {

// Builds a clock reading with a chosen sub-second part, which is the input the delay's shortening
// reads. duration_cast truncates toward zero to the clock's own tick.
system_clock::time_point at_nanos(std::int64_t seconds, std::int64_t nanos) {
    return system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

}  // namespace

// The base pause is 500 ms shifted left by the attempt, capped at a shift of 6. Attempt 1 is 1000
// and attempt 6 or more is 32000. The windows follow from the rows: for attempt 1, a sub-second
// part of 332 cuts 83 (1000 to 917), and 333 wraps to no cut. For attempt 6, 10665 cuts 2666
// (32000 to 29334).
TEST(ReconnectDelay, GrowsToThirtyTwoSecondsAndIsShortenedByTheSubSecondClock) {
    struct Row {
        std::uint32_t attempt;
        std::int64_t nanos;  // sub-second part of the clock
        std::uint64_t want;
    };
    const Row rows[] = {
        {1, 0, 1000},       {1, 332, 917},            // window 333: j = 332 is the deepest cut
        {1, 333, 1000},     {1, 999999999, 1000},     // 999999999 is a multiple of 333
        {2, 0, 2000},       {2, 665, 1834},           {3, 0, 4000}, {4, 0, 8000}, {5, 0, 16000},
        {6, 0, 32000},      {6, 10665, 29334},        // window 10666
        {7, 10665, 29334},  {std::numeric_limits<std::uint32_t>::max(), 0, 32000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(reconnect_delay(row.attempt, at_nanos(1'700'000'000, row.nanos)), row.want)
            << "attempt " << row.attempt << " nanos " << row.nanos;
    }
    // Whatever the clock says, the pause stays within its range.
    for (std::int64_t n = 0; n < 1'000'000'000; n += 7'919'113) {
        // The step samples about 127 sub-second values across the whole second.
        const auto d1 = reconnect_delay(1, at_nanos(1'700'000'000, n));
        EXPECT_GE(d1, 917u);
        EXPECT_LE(d1, 1000u);
        const auto d6 = reconnect_delay(6, at_nanos(1'700'000'000, n));
        EXPECT_GE(d6, 29334u);
        EXPECT_LE(d6, 32000u);
    }
}

TEST(ReconnectDelay, AClockBefore1970ShortensNothing) {
    // A clock reading 1.5 s before the epoch must give the plain base pause for attempts 1 to 8,
    // with no cut.
    const auto before = system_clock::time_point(-duration_cast<system_clock::duration>(std::chrono::milliseconds(1500)));
    for (std::uint32_t attempt = 1; attempt <= 8; ++attempt)
        EXPECT_EQ(reconnect_delay(attempt, before), 500ull << std::min<std::uint32_t>(attempt, 6)) << attempt;
}

// Rows fix the precedence: any "rate" substring wins, then "timeout", then the busy checks.
// "Conflict" and "conflict" match, but differently cased forms fall through to the generic text,
// as does the empty string.
TEST(UserMessageForError, TestsInOrderAndCaseSensitively) {
    const std::pair<const char*, const char*> rows[] = {
        {"rate limited", "Too many requests. Please wait and try again."},
        {"accelerated", "Too many requests. Please wait and try again."},  // "rate" inside a word
        {"rate timeout busy", "Too many requests. Please wait and try again."},
        {"timeout busy", "Connection timed out."},
        {"handshake timeout", "Connection timed out."},
        {"Conflict", "Device is busy."},
        {"edit conflict", "Device is busy."},
        {"busy", "Device is busy."},
        {"Rate Timeout Busy", "Unable to reach Orvik Remote service."},
        {"CONFLICT", "Unable to reach Orvik Remote service."},
        {"", "Unable to reach Orvik Remote service."},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(user_message_for_error(text), want) << '"' << text << '"';
}

// Registrations return handles. Handle b is destroyed inside the braces, so its callback is
// withdrawn. A second trigger must not rerun kept, and a registration made after stopping runs
// immediately.
TEST(StopWatch, RunsWhatIsRegisteredOnceAndNothingThatWasWithdrawn) {
    StopWatch watch;
    int kept = 0, withdrawn = 0, late = 0;
    auto a = watch.on_stop([&] { ++kept; });
    {
        auto b = watch.on_stop([&] { ++withdrawn; });
    }
    EXPECT_FALSE(watch.stopping());
    watch.trigger();
    watch.trigger();
    EXPECT_TRUE(watch.stopping());
    auto c = watch.on_stop([&] { ++late; });  // already stopping: runs at once
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(withdrawn, 0);
    EXPECT_EQ(late, 1);
}

// A raise that happens before attach is remembered, so attach wakes the callback at once. The
// later raise and detach leave the count at one.
TEST(StopSignal, AWakeUpAttachedLateStillHearsAnEarlierStop) {
    StopSignal signal;
    int wakes = 0;
    signal.raise();
    signal.attach([&] { ++wakes; });
    signal.raise();  // idempotent
    signal.detach();
    EXPECT_EQ(wakes, 1);
}
