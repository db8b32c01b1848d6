#pragma once
// The signal bridge: the in-memory state through which peer signals and relay grants travel
// between presence (the signaling side) and the session host (the pipe side).
//
// Four independent parts, each behind its own mutex. No operation holds two locks at once, so
// the bridge needs no lock order and cannot deadlock. Callers test establishment themselves
// before they push, store or read; the bridge does not tie the parts together.
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvik::service {

// Payloads kept per session for the session host; older ones are discarded.
inline constexpr std::size_t MAX_INBOUND_SIGNALS_PER_SESSION = 64;
// Entries kept for the signaling server, all sessions together.
inline constexpr std::size_t MAX_OUTBOUND_SIGNALS = 64;
// Payloads one poll of the session host takes at most.
inline constexpr std::size_t MAX_SIGNALS_PER_POLL = 16;
// Largest payload, measured as compact JSON, inclusive.
inline constexpr std::size_t MAX_SIGNAL_PAYLOAD_BYTES = 49152;

// A signal the session host posted, waiting for presence to send it to the server.
struct OutboundSignal {
    std::string session_id;
    nlohmann::json payload;
};

// The last relay grant the server sent for a session (its expiry is not kept).
struct PendingRelayGrant {
    std::string relay_endpoint;
    std::string token;
    bool operator==(const PendingRelayGrant&) const = default;
};

// Shared between the presence thread and the pipe thread through a std::shared_ptr.
//
// Every operation takes its part's lock for one look-up and at most 64 removals, and payloads are
// moved in and out, never copied. The operations are noexcept: a failed allocation while a lock
// is held ends the process rather than leaving a part half-updated.
class SignalBridge {
public:
    // Presence: the server established the session. Marking it again changes nothing.
    void mark_session_established(std::string_view session_id) noexcept;
    bool is_session_established(std::string_view session_id) const noexcept;

    // Presence: queues a peer's signal for the session host, keeping the session's 64 newest.
    void push_inbound_signal(std::string_view session_id, nlohmann::json&& payload) noexcept;
    // Pipe: up to 16 of the session's oldest payloads, oldest first. A queue emptied here stays
    // (empty) until the session is forgotten.
    std::vector<nlohmann::json> drain_inbound_signals(std::string_view session_id) noexcept;
    // Pipe: the same, but it stops before the first payload that would make the taken payloads'
    // compact JSON, joined by commas, longer than `max_bytes`; that one and the rest stay queued.
    std::vector<nlohmann::json> drain_inbound_signals(std::string_view session_id, std::size_t max_bytes) noexcept;

    // Pipe: queues the session host's signal for the server, keeping the 64 newest entries of all
    // sessions together.
    void push_outbound_signal(std::string_view session_id, nlohmann::json&& payload) noexcept;
    // Presence: every queued entry in queue order, leaving the queue empty. The caller sends them
    // after the lock is released.
    std::vector<OutboundSignal> take_outbound_signals() noexcept;

    // Presence: keeps the grant, replacing an earlier one of the session.
    void store_relay_grant(std::string_view session_id, PendingRelayGrant grant) noexcept;
    // Pipe: hands the session's grant out once.
    std::optional<PendingRelayGrant> remove_relay_grant(std::string_view session_id) noexcept;

    // Presence: drops everything of the session, one part after the other: established mark,
    // inbound queue, relay grant, then its outbound entries (the others keep their order).
    void forget_session(std::string_view session_id) noexcept;

private:
    mutable std::mutex established_mutex_;
    std::set<std::string, std::less<>> established_sessions_;

    std::mutex inbound_mutex_;
    std::map<std::string, std::deque<nlohmann::json>, std::less<>> inbound_queues_;

    std::mutex outbound_mutex_;
    std::deque<OutboundSignal> outbound_queue_;

    std::mutex relay_mutex_;
    std::map<std::string, PendingRelayGrant, std::less<>> relay_grants_;
};

// Checks a payload before it is queued: its compact JSON must be at most 49152 bytes. The text is
// only counted, never kept. Errors: "signal payload too large", or the JSON writer's own text.
// Runs outside every lock.
std::expected<void, std::string> validate_signal_payload(const nlohmann::json& payload);

// The length of the payload's compact JSON, or the JSON writer's error text.
std::expected<std::size_t, std::string> compact_json_size(const nlohmann::json& payload);

}  // namespace orvik::service
