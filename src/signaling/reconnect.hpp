#pragma once
// The whole life of the signaling client: sessions one after another until Shutdown, with a
// growing pause after every failed one. It never gives up on its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signaling/commands_events.hpp"
#include "signaling/session.hpp"
#include "signaling/stop.hpp"

namespace orvik::signaling {

inline constexpr std::uint64_t RECONNECT_BASE_DELAY_MS = 500;
inline constexpr std::uint32_t RECONNECT_MAX_SHIFT = 6;

// The pause in milliseconds before the next session after `attempt` failures (1 or more): 1 s, 2 s,
// 4 s, ... 32 s, shortened by up to a twelfth by the sub-second part of `now`, the only source of
// variation. A time before 1970 shortens nothing.
std::uint64_t reconnect_delay(std::uint32_t attempt, std::chrono::system_clock::time_point now);
// The same at the current time.
std::uint64_t reconnect_delay(std::uint32_t attempt);

// Seams for tests; the service uses the defaults.
struct ReconnectSettings {
    SessionSettings session;
    // The clock the delay is computed from (default: the system clock).
    std::function<std::chrono::system_clock::time_point()> clock;
    // Given the computed delay, how long to actually pause (default: the delay itself).
    std::function<std::chrono::milliseconds(std::chrono::milliseconds)> pause;
};

// Runs on the calling coroutine's executor, which must be a strand. Completes after it has seen
// Shutdown, or when the stop has arrived; then it has dropped the event sender.
boost::asio::awaitable<void> reconnect_loop(std::string url, SignalingIdentity identity, CommandReceiver commands,
                                            EventSender events, ReconnectSettings settings, StopWatch& stop);

}  // namespace orvik::signaling
