/*
 * Implements the bridge's four parts, each a container under its own mutex: established session
 * ids, per-session inbound queues, one outbound queue for all sessions, and relay grants by
 * session. Both queues drop their oldest entries when full. The byte-limited drain measures
 * payloads with compact_json_size, which writes into a stream buffer that only counts.
 * forget_session clears a session from each part in turn.
 */
#include "service/signal_bridge.hpp"

#include <algorithm>
#include <exception>
#include <ostream>
#include <streambuf>
#include <utility>

namespace orvik::service {

void SignalBridge::mark_session_established(std::string_view session_id) noexcept {
    std::lock_guard lock(established_mutex_);
    // The look-up comes first so that a repeated mark builds no std::string from the view.
    if (!established_sessions_.contains(session_id)) established_sessions_.emplace(session_id);
}

bool SignalBridge::is_session_established(std::string_view session_id) const noexcept {
    std::lock_guard lock(established_mutex_);
    return established_sessions_.contains(session_id);
}

void SignalBridge::push_inbound_signal(std::string_view session_id, nlohmann::json&& payload) noexcept {
    std::lock_guard lock(inbound_mutex_);
    auto it = inbound_queues_.find(session_id);
    // std::less<> lets look-ups take the view directly, but an insertion needs an owned key.
    if (it == inbound_queues_.end()) it = inbound_queues_.emplace(std::string(session_id), std::deque<nlohmann::json>{}).first;
    // Oldest payloads are dropped until fewer than 64 remain, so a full queue loses its front one
    // and returns to 64.
    auto& queue = it->second;
    while (queue.size() >= MAX_INBOUND_SIGNALS_PER_SESSION) queue.pop_front();
    queue.push_back(std::move(payload));
}

std::vector<nlohmann::json> SignalBridge::drain_inbound_signals(std::string_view session_id) noexcept {
    std::vector<nlohmann::json> out;
    std::lock_guard lock(inbound_mutex_);
    auto it = inbound_queues_.find(session_id);
    if (it == inbound_queues_.end()) return out;
    auto& queue = it->second;
    // Example: with 20 queued this takes 16 and leaves 4; an unknown session gives an empty vector
    // and creates no queue.
    const std::size_t n = std::min(MAX_SIGNALS_PER_POLL, queue.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return out;
}

std::vector<nlohmann::json> SignalBridge::drain_inbound_signals(std::string_view session_id,
                                                                std::size_t max_bytes) noexcept {
    std::vector<nlohmann::json> out;
    std::lock_guard lock(inbound_mutex_);
    auto it = inbound_queues_.find(session_id);
    if (it == inbound_queues_.end()) return out;
    auto& queue = it->second;
    std::size_t used = 0;
    while (out.size() < MAX_SIGNALS_PER_POLL && !queue.empty()) {
        // Counts the separator before every payload after the first, as when the taken payloads
        // are joined.
        const std::size_t comma = out.empty() ? 0 : 1;
        // A payload that cannot be measured could not be written either: it is not taken.
        const auto size = compact_json_size(queue.front());
        // used never exceeds max_bytes and the comma is tested first, so neither subtraction
        // wraps. Example with max_bytes 100 and payloads of 60, 39 and 1 bytes: 60 is taken, 39
        // fits in 100 - 60 - 1, then not even the comma fits and the last stays queued.
        if (!size || comma > max_bytes - used || *size > max_bytes - used - comma) break;
        used += comma + *size;
        out.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return out;
}

void SignalBridge::push_outbound_signal(std::string_view session_id, nlohmann::json&& payload) noexcept {
    // The entry is built before the lock is taken, so the lock covers only the queue update.
    OutboundSignal entry{std::string(session_id), std::move(payload)};
    std::lock_guard lock(outbound_mutex_);
    while (outbound_queue_.size() >= MAX_OUTBOUND_SIGNALS) outbound_queue_.pop_front();
    outbound_queue_.push_back(std::move(entry));
}

std::vector<OutboundSignal> SignalBridge::take_outbound_signals() noexcept {
    std::deque<OutboundSignal> taken;
    {
        std::lock_guard lock(outbound_mutex_);
        // The swap hands over the whole queue and leaves the member empty; the vector is built
        // after the lock is released.
        taken.swap(outbound_queue_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void SignalBridge::store_relay_grant(std::string_view session_id, PendingRelayGrant grant) noexcept {
    std::lock_guard lock(relay_mutex_);
    auto it = relay_grants_.find(session_id);
    if (it == relay_grants_.end())
        relay_grants_.emplace(std::string(session_id), std::move(grant));
    else
        it->second = std::move(grant);
}

std::optional<PendingRelayGrant> SignalBridge::remove_relay_grant(std::string_view session_id) noexcept {
    std::lock_guard lock(relay_mutex_);
    auto it = relay_grants_.find(session_id);
    if (it == relay_grants_.end()) return std::nullopt;
    // Moved out before the erase, so each stored grant is returned at most once.
    std::optional<PendingRelayGrant> grant(std::move(it->second));
    relay_grants_.erase(it);
    return grant;
}

void SignalBridge::forget_session(std::string_view session_id) noexcept {
    {
        std::lock_guard lock(established_mutex_);
        if (auto it = established_sessions_.find(session_id); it != established_sessions_.end())
            established_sessions_.erase(it);
    }
    {
        // The queue leaves the map under the lock; its payloads are freed after the lock is released.
        decltype(inbound_queues_)::node_type dropped;
        std::lock_guard lock(inbound_mutex_);
        if (auto it = inbound_queues_.find(session_id); it != inbound_queues_.end()) dropped = inbound_queues_.extract(it);
    }
    {
        std::lock_guard lock(relay_mutex_);
        if (auto it = relay_grants_.find(session_id); it != relay_grants_.end()) relay_grants_.erase(it);
    }
    {
        std::lock_guard lock(outbound_mutex_);
        std::erase_if(outbound_queue_, [&](const OutboundSignal& s) { return s.session_id == session_id; });
    }
}

namespace {

// A stream buffer that only counts what is written to it.
class CountingBuffer : public std::streambuf {
public:
    std::size_t count() const { return count_; }

protected:
    // With no put area every single character arrives here; returning a non-eof value reports
    // success.
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) ++count_;
        return traits_type::not_eof(ch);
    }
    // Reporting all n written keeps the stream from setting badbit.
    std::streamsize xsputn(const char_type*, std::streamsize n) override {
        count_ += static_cast<std::size_t>(n);
        return n;
    }

private:
    std::size_t count_ = 0;
};

}  // namespace

std::expected<std::size_t, std::string> compact_json_size(const nlohmann::json& payload) {
    CountingBuffer counter;
    std::ostream out(&counter);
    try {
        // A stream width of 0 gives the compact form: no whitespace between tokens, only the
        // escapes JSON requires.
        out << payload;
    } catch (const std::exception& e) {
        // Any writer exception becomes the error text instead of propagating.
        return std::unexpected(std::string(e.what()));
    }
    return counter.count();
}

std::expected<void, std::string> validate_signal_payload(const nlohmann::json& payload) {
    auto size = compact_json_size(payload);
    if (!size) return std::unexpected(std::move(size.error()));
    // Exactly 49152 bytes passes.
    if (*size > MAX_SIGNAL_PAYLOAD_BYTES) return std::unexpected(std::string("signal payload too large"));
    return {};
}

}  // namespace orvik::service
