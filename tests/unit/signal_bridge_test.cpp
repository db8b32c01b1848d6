/*
 * Tests SignalBridge, the store between the presence side and the pipe side for a session's
 * signalling. It holds a bounded inbound queue per session that is drained in batches, one shared
 * bounded outbound queue, at most one pending relay grant per session, and a set of established
 * sessions, all keyed by exact session-id bytes. Queues hold 64 entries and drop their oldest on
 * overflow, and forget_session removes every trace of one session. Payload size is judged by the
 * length of the compact JSON text. A three-second two-thread test checks that nothing is lost,
 * repeated or delivered to the wrong session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/signal_bridge.hpp"

using namespace orvik::service;
using nlohmann::json;

namespace {

std::vector<int> numbers(const std::vector<json>& payloads) {
    std::vector<int> out;
    // get<int> throws for a payload that is not a number, so a misrouted non-numeric payload fails
    // the test loudly.
    for (const auto& p : payloads) out.push_back(p.get<int>());
    return out;
}

std::vector<int> range(int first, int last_exclusive) {
    std::vector<int> out;
    for (int i = first; i < last_exclusive; ++i) out.push_back(i);
    return out;
}

// Loops because each drain returns at most 16 entries, and stops at the first empty batch; an
// unknown session gives an empty result on the first call.
std::vector<json> drain_all(SignalBridge& bridge, const std::string& session) {
    std::vector<json> out;
    for (;;) {
        auto batch = bridge.drain_inbound_signals(session);
        if (batch.empty()) return out;
        for (auto& p : batch) out.push_back(std::move(p));
    }
}

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A JSON string whose compact form is exactly `bytes` long.
json string_of_compact_size(std::size_t bytes) { return json(std::string(bytes - 2, 'a')); }

}  // namespace

// Both queues hold 64 and drop from the front. Pushing 200 keeps 136 to 199, the newest 64, since
// 200 - 64 = 136.
TEST(SignalBridge, QueuesKeepTheirNewestEntries) {
    struct Case {
        int pushed;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {0, {}},
        {1, {0}},
        {64, range(0, 64)},
        {65, range(1, 65)},  // the 65th discards the oldest
        {200, range(136, 200)},
    };
    for (const auto& c : cases) {
        SignalBridge bridge;
        for (int i = 0; i < c.pushed; ++i) bridge.push_inbound_signal("s", json(i));
        EXPECT_EQ(numbers(drain_all(bridge, "s")), c.kept) << "inbound, pushed " << c.pushed;

        // A separate bridge keeps the outbound check from seeing state left by the inbound half.
        SignalBridge out_bridge;
        for (int i = 0; i < c.pushed; ++i) out_bridge.push_outbound_signal("s", json(i));
        std::vector<int> taken;
        for (auto& entry : out_bridge.take_outbound_signals()) taken.push_back(entry.payload.get<int>());
        EXPECT_EQ(taken, c.kept) << "outbound, pushed " << c.pushed;
    }
}

// Inbound entries are capped per session, while the outbound cap counts entries from all sessions
// together.
TEST(SignalBridge, InboundLimitIsPerSessionAndOutboundLimitIsShared) {
    SignalBridge bridge;
    // 64 for one session do not push out another session's inbound payloads.
    bridge.push_inbound_signal("a", json(-1));
    for (int i = 0; i < 64; ++i) bridge.push_inbound_signal("b", json(i));
    EXPECT_EQ(numbers(drain_all(bridge, "a")), std::vector<int>{-1});
    EXPECT_EQ(numbers(drain_all(bridge, "b")), range(0, 64));

    // The 65th outbound entry discards the oldest of the whole queue, whichever session it has.
    bridge.push_outbound_signal("a", json(-1));
    // Together 1 + 63 + 1 = 65 entries, so the oldest, session a's -1, is dropped and b's 0 moves
    // to the front.
    for (int i = 0; i < 63; ++i) bridge.push_outbound_signal("b", json(i));
    bridge.push_outbound_signal("c", json(100));
    auto taken = bridge.take_outbound_signals();
    ASSERT_EQ(taken.size(), 64u);
    EXPECT_EQ(taken.front().session_id, "b");
    EXPECT_EQ(taken.front().payload, json(0));
    EXPECT_EQ(taken.back().session_id, "c");
    // take_outbound_signals empties the whole queue in one call, unlike the inbound drain, which
    // takes 16 at a time.
    EXPECT_TRUE(bridge.take_outbound_signals().empty());
}

// 40 entries come out as batches of 16, 16 and 8, oldest first.
TEST(SignalBridge, DrainsTakeAtMostSixteenOldestFirst) {
    SignalBridge bridge;
    for (int i = 0; i < 40; ++i) bridge.push_inbound_signal("s", json(i));
    EXPECT_EQ(numbers(bridge.drain_inbound_signals("s")), range(0, 16));
    EXPECT_EQ(numbers(bridge.drain_inbound_signals("s")), range(16, 32));
    EXPECT_EQ(numbers(bridge.drain_inbound_signals("s")), range(32, 40));
    EXPECT_TRUE(bridge.drain_inbound_signals("s").empty());
    EXPECT_TRUE(bridge.drain_inbound_signals("never-pushed").empty());
    // The emptied queue is still usable.
    bridge.push_inbound_signal("s", json(40));
    EXPECT_EQ(numbers(bridge.drain_inbound_signals("s")), std::vector<int>{40});
}

TEST(SignalBridge, PayloadsAreMovedNotCopied) {
    // A JSON string keeps its text in one allocation; moving the value moves that allocation.
    SignalBridge bridge;
    // The 1000-character text is far beyond any small-string buffer, so it lives in a heap
    // allocation. An unchanged buffer address after the drain shows that no copy was made between
    // push and drain.
    json inbound(std::string(1000, 'x'));
    const std::string* inbound_text = &inbound.get_ref<const std::string&>();
    bridge.push_inbound_signal("s", std::move(inbound));
    auto drained = bridge.drain_inbound_signals("s");
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(&drained[0].get_ref<const std::string&>(), inbound_text);

    json outbound(std::string(1000, 'y'));
    const std::string* outbound_text = &outbound.get_ref<const std::string&>();
    bridge.push_outbound_signal("s", std::move(outbound));
    auto taken = bridge.take_outbound_signals();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(&taken[0].payload.get_ref<const std::string&>(), outbound_text);
}

// A second store for the same session replaces the first, removal hands a grant out only once, and
// the lookup is case-sensitive.
TEST(SignalBridge, RelayGrantIsReplacedAndHandedOutOnce) {
    SignalBridge bridge;
    bridge.store_relay_grant("s", {"relay-1:3478", "t1"});
    bridge.store_relay_grant("s", {"relay-2:3478", "t2"});
    bridge.store_relay_grant("other", {"relay-3:3478", "t3"});
    EXPECT_EQ(bridge.remove_relay_grant("s"), (PendingRelayGrant{"relay-2:3478", "t2"}));
    EXPECT_EQ(bridge.remove_relay_grant("s"), std::nullopt);
    EXPECT_EQ(bridge.remove_relay_grant("S"), std::nullopt);
    EXPECT_EQ(bridge.remove_relay_grant("other"), (PendingRelayGrant{"relay-3:3478", "t3"}));
}

// Every other byte string misses, including ones that differ only in case, surrounding spaces, a
// shorter prefix or emptiness.
TEST(SignalBridge, SessionIdsAreExactByteStrings) {
    SignalBridge bridge;
    bridge.mark_session_established("abc");
    EXPECT_TRUE(bridge.is_session_established("abc"));
    for (const char* other : {"ABC", "abc ", " abc", "ab", ""}) EXPECT_FALSE(bridge.is_session_established(other)) << other;
    bridge.push_inbound_signal("abc", json(1));
    EXPECT_TRUE(bridge.drain_inbound_signals("Abc").empty());
    EXPECT_EQ(numbers(bridge.drain_inbound_signals("abc")), std::vector<int>{1});
}

// Forgetting removes the session's established mark, inbound queue, relay grant and every outbound
// entry of its own. Other sessions' outbound entries keep their original interleaved order.
TEST(SignalBridge, ForgetSessionDropsOnlyThatSession) {
    SignalBridge bridge;
    for (const char* s : {"a", "b", "c"}) {
        bridge.mark_session_established(s);
        bridge.push_inbound_signal(s, json(s));
        bridge.store_relay_grant(s, {"relay", s});
    }
    // Outbound entries interleaved across sessions.
    const std::pair<const char*, int> posted[] = {{"a", 1}, {"b", 1}, {"a", 2}, {"c", 1}, {"b", 2}, {"a", 3}};
    for (const auto& [s, n] : posted) bridge.push_outbound_signal(s, json(n));

    bridge.forget_session("a");

    EXPECT_FALSE(bridge.is_session_established("a"));
    EXPECT_TRUE(bridge.drain_inbound_signals("a").empty());
    EXPECT_EQ(bridge.remove_relay_grant("a"), std::nullopt);
    std::vector<std::pair<std::string, int>> remaining;
    for (auto& e : bridge.take_outbound_signals()) remaining.emplace_back(e.session_id, e.payload.get<int>());
    const std::vector<std::pair<std::string, int>> expected = {{"b", 1}, {"c", 1}, {"b", 2}};
    EXPECT_EQ(remaining, expected);

    for (const char* s : {"b", "c"}) {
        EXPECT_TRUE(bridge.is_session_established(s));
        EXPECT_EQ(bridge.drain_inbound_signals(s), std::vector<json>{json(s)});
        EXPECT_EQ(bridge.remove_relay_grant(s), (PendingRelayGrant{"relay", s}));
    }
}

// Forgetting an id that was never marked, or one already forgotten, neither fails nor touches any
// other session's data.
TEST(SignalBridge, ForgettingUnknownOrForgottenSessionsChangesNothing) {
    SignalBridge bridge;
    bridge.mark_session_established("kept");
    bridge.push_inbound_signal("kept", json(1));
    bridge.push_outbound_signal("kept", json(2));
    bridge.store_relay_grant("kept", {"r", "t"});
    bridge.mark_session_established("gone");

    bridge.forget_session("never-established");
    bridge.forget_session("gone");
    bridge.forget_session("gone");

    EXPECT_TRUE(bridge.is_session_established("kept"));
    EXPECT_FALSE(bridge.is_session_established("gone"));
    EXPECT_EQ(numbers(bridge.drain_inbound_signals("kept")), std::vector<int>{1});
    auto taken = bridge.take_outbound_signals();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].payload, json(2));
    EXPECT_EQ(bridge.remove_relay_grant("kept"), (PendingRelayGrant{"r", "t"}));
}

// If marking twice kept two entries, one forget would leave the session established; this shows
// marking behaves like a set.
TEST(SignalBridge, MarkingTwiceKeepsOneEntry) {
    SignalBridge bridge;
    bridge.mark_session_established("s");
    bridge.mark_session_established("s");
    bridge.forget_session("s");
    EXPECT_FALSE(bridge.is_session_established("s"));
}

TEST(SignalPayload, LimitIsOnTheCompactForm) {
    struct Case {
        std::string name;
        json payload;
        bool passes;
    };
    // Whitespace in the text a payload was parsed from does not count.
    std::string spaced = "{ \"k\" :\n\t" + std::string(60000, ' ') + "\"" + std::string(49152 - 8, 'v') + "\" }";
    // The spaced text compacts to {"k":"v…"}, which is 1 + 3 + 1 + (49144 + 2) + 1 = 49152 bytes
    // and exactly the limit, although the source text is over 100,000 bytes.
    const Case cases[] = {
        {"49152 bytes", string_of_compact_size(49152), true},
        {"49153 bytes", string_of_compact_size(49153), false},
        {"49152 bytes parsed from spaced text", json::parse(spaced), true},
        {"small object", json{{"sdp", "v=0"}, {"type", "offer"}}, true},
        {"null", json(nullptr), true},
        // Escapes count in full: a line feed is two bytes of text. [ + 3 strings + 2 commas + ] = 49152.
        {"escaped", json::array({std::string(8190, '\n'), std::string(8190, '\n'), std::string(8191, '\n')}), true},
        {"escaped over", json::array({std::string(8190, '\n'), std::string(8190, '\n'), std::string(8191, '\n') + "a"}),
         false},
        // Non-ASCII text is written as its UTF-8 bytes, not escaped: 24575 two-byte letters + quotes.
        {"utf-8", json(repeat("\xC3\xA9", 24575)), true},
        {"utf-8 over", json(repeat("\xC3\xA9", 24575) + "a"), false},
    };
    for (const auto& c : cases) {
        auto result = validate_signal_payload(c.payload);
        EXPECT_EQ(result.has_value(), c.passes) << c.name << " size " << c.payload.dump().size();
        // The error text is checked only when a case should fail and did; a case that wrongly
        // passes is already reported by the line above.
        if (!c.passes && !result) { EXPECT_EQ(result.error(), "signal payload too large") << c.name; }
    }
}

// compact_json_size must equal dump().size() exactly for edge values. These include escaped
// control characters, non-ASCII text, the largest unsigned and smallest signed 64-bit integers,
// doubles, empty containers and an empty string.
TEST(SignalPayload, CountMatchesTheCompactTextExactly) {
    const json samples[] = {
        json::parse(R"({"b":[1,-2,3.5,1e300,-0.0,true,false,null],"a":{"x":"\u0001\u001f\"\\/é😀"}})"),
        json(18446744073709551615ull),
        json(-9223372036854775807ll - 1),
        json(0.1),
        json::array(),
        json::object(),
        json(""),
    };
    for (const auto& s : samples) {
        auto size = compact_json_size(s);
        ASSERT_TRUE(size.has_value()) << s.dump();
        EXPECT_EQ(*size, s.dump().size()) << s.dump();
    }
}

// Dumping invalid UTF-8 makes nlohmann::json throw type_error 316. The check shows
// validate_signal_payload returns that exception's message as its error rather than letting it
// escape.
TEST(SignalPayload, WriterErrorIsReportedAsText) {
    // Only the reader's values reach the bridge, but a value built in code may hold bad UTF-8.
    const json bad = json::array({std::string("\xFF")});
    auto result = validate_signal_payload(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("[json.exception.type_error.316]", 0), 0u) << result.error();
}

// Presence-side and pipe-side operations from two threads at once. The producers hold back while
// the consumer is 64 behind, so no limit discards anything: every payload must arrive exactly once
// and in order, and every relay grant must be handed out at most once. A second session is
// established and forgotten over and over meanwhile.
TEST(SignalBridgeConcurrency, TwoThreadsLoseAndDuplicateNothing) {
    auto bridge = std::make_shared<SignalBridge>();
    const std::string MAIN = "s-main", CHURN = "s-churn";
    bridge->mark_session_established(MAIN);

    std::atomic<bool> stop{false};
    std::atomic<long> inbound_pushed{0}, inbound_received{0};
    std::atomic<long> outbound_pushed{0}, outbound_taken{0};

    // Each counter is written by one thread only and read after both have been joined.
    struct Faults {
        // Each fault counter is written by only one thread, so these counters need no atomics.
        long out_of_order = 0, repeats = 0, wrong_session = 0, rejected = 0;
    };
    Faults presence_faults, pipe_faults;

    // seq and session let the receiver check order and routing. The sdp field's length cycles from
    // 0 to 299 characters, so payload sizes differ from one entry to the next.
    auto payload = [](long seq, const std::string& session) {
        return json{{"seq", seq}, {"session", session}, {"sdp", std::string(static_cast<std::size_t>(seq % 300), 'x')}};
    };

    // Presence's side of the outbound queue.
    long next_expected_out = 0;
    // Presence calls take while it runs, and the main thread calls it only after both joins, so
    // next_expected_out is never used by two threads at once.
    auto take = [&] {
        for (auto& entry : bridge->take_outbound_signals()) {
            if (entry.session_id != MAIN || entry.payload.at("session") != MAIN) {
                ++presence_faults.wrong_session;
                continue;
            }
            const long seq = entry.payload.at("seq").get<long>();
            if (seq != next_expected_out) ++presence_faults.out_of_order;
            next_expected_out = seq + 1;
            outbound_taken.fetch_add(1);
        }
    };
    // The session host's polls.
    long next_expected_in = 0;
    // Returns the batch size so the final loop can repeat until the queue is empty. MAIN is never
    // forgotten, so the establishment check always passes here.
    auto drain = [&]() -> std::size_t {
        if (!bridge->is_session_established(MAIN)) return 0;
        auto batch = bridge->drain_inbound_signals(MAIN);
        for (auto& p : batch) {
            if (p.at("session") != MAIN) ++pipe_faults.wrong_session;
            const long seq = p.at("seq").get<long>();
            if (seq != next_expected_in) ++pipe_faults.out_of_order;
            next_expected_in = seq + 1;
            inbound_received.fetch_add(1);
        }
        return batch.size();
    };

    std::thread presence([&] {
        long churn_seq = 0, grant_seq = 0;
        for (long round = 0; !stop.load(); ++round) {
            // Pushing only while fewer than 64 entries are unreceived means the cap never discards
            // anything, which is what lets the final counts be compared for equality. The gap can
            // only shrink while this check runs, because only the pipe thread raises
            // inbound_received.
            if (inbound_pushed.load() - inbound_received.load() < 64) {
                json p = payload(inbound_pushed.load(), MAIN);
                if (!bridge->is_session_established(MAIN) || !validate_signal_payload(p)) ++presence_faults.rejected;
                bridge->push_inbound_signal(MAIN, std::move(p));
                inbound_pushed.fetch_add(1);
            }
            // Grant tokens are increasing numbers, so the pipe side can spot a repeated grant as a
            // token no greater than the last one it took.
            if (bridge->is_session_established(MAIN))
                bridge->store_relay_grant(MAIN, {"relay:3478", std::to_string(grant_seq++)});
            take();
            // Every 7th round re-establishes CHURN with a payload and a grant, and every 11th
            // round forgets it, so the pipe side's CHURN drains race against removal.
            if (round % 7 == 0) {
                bridge->mark_session_established(CHURN);
                bridge->push_inbound_signal(CHURN, payload(churn_seq++, CHURN));
                bridge->store_relay_grant(CHURN, {"relay:3478", "churn"});
            }
            if (round % 11 == 0) bridge->forget_session(CHURN);
        }
    });

    std::thread pipe([&] {
        long last_grant = -1, last_churn = -1;
        while (!stop.load()) {
            drain();
            // The same 64-entry hold-back applies to outbound entries, and they are pushed only
            // while MAIN is established.
            if (outbound_pushed.load() - outbound_taken.load() < 64 && bridge->is_session_established(MAIN)) {
                json p = payload(outbound_pushed.load(), MAIN);
                if (!validate_signal_payload(p)) ++pipe_faults.rejected;
                bridge->push_outbound_signal(MAIN, std::move(p));
                outbound_pushed.fetch_add(1);
            }
            if (auto grant = bridge->remove_relay_grant(MAIN)) {
                const long n = std::stol(grant->token);
                if (n <= last_grant) ++pipe_faults.repeats;
                last_grant = n;
            }
            if (bridge->is_session_established(CHURN)) {
                for (auto& p : bridge->drain_inbound_signals(CHURN)) {
                    if (p.at("session") != CHURN) ++pipe_faults.wrong_session;
                    const long n = p.at("seq").get<long>();
                    // churn_seq is never reset across forget and re-mark, so a seq that does not
                    // increase means a payload was handed out twice.
                    if (n <= last_churn) ++pipe_faults.repeats;
                    last_churn = n;
                }
                (void)bridge->remove_relay_grant(CHURN);
            }
        }
    });

    // The run lasts three seconds, checked in 50 ms sleeps, before stop is set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    // Once both threads are joined, the main thread is the only user of the drain and take lambdas
    // and their counters.
    pipe.join();
    presence.join();
    // Both threads have stopped: what is still queued is collected here.
    while (drain() != 0) {
    }
    // One call is enough here because take_outbound_signals empties the whole outbound queue.
    take();

    std::printf("in 3 s: %ld signals pushed inbound, %ld outbound\n", inbound_pushed.load(), outbound_pushed.load());
    // The floors of 100 show both sides really ran many rounds, so the equalities below are not
    // met trivially.
    EXPECT_GT(inbound_pushed.load(), 100);
    EXPECT_GT(outbound_pushed.load(), 100);
    EXPECT_EQ(inbound_received.load(), inbound_pushed.load());
    EXPECT_EQ(outbound_taken.load(), outbound_pushed.load());
    for (const Faults* f : {&presence_faults, &pipe_faults}) {
        EXPECT_EQ(f->out_of_order, 0);
        EXPECT_EQ(f->repeats, 0);
        EXPECT_EQ(f->wrong_session, 0);
        EXPECT_EQ(f->rejected, 0);
    }
}
