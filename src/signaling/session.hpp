#pragma once
// One signaling session, from opening the WebSocket to its end: connect, register, answer the
// server's challenges until it confirms the registration, then the main loop that relays server
// messages as events and commands as messages and keeps the heartbeat. The reconnect loop runs
// sessions one after another.
#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signaling/commands_events.hpp"
#include "signaling/stop.hpp"
#include "signaling/transport.hpp"

namespace orvik::signaling {

inline constexpr std::chrono::milliseconds HEARTBEAT_INTERVAL{15000};
inline constexpr std::chrono::milliseconds COMMAND_POLL_INTERVAL{16};
// How long a stop lets the session finish on its own (take Shutdown, finish a send) before the
// connection is closed under it.
inline constexpr std::chrono::milliseconds STOP_GRACE{200};

// What every connection_request asks for, in this order.
inline constexpr std::array<std::string_view, 7> REQUESTED_CAPABILITIES = {
    "session.connect", "screen.view", "screen.control", "clipboard.read", "clipboard.write", "file.send", "file.receive",
};

// The text shown to the user for the server's words in a protocol_error.
std::string user_message_for_error(std::string_view message);

// Tuning that tests change; the service uses the defaults.
struct SessionSettings {
    std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL;
    // The clock the heartbeat's schedule is kept on (default: the steady clock). The loop looks at
    // it at least every COMMAND_POLL_INTERVAL, so a clock that jumps is noticed within that.
    std::function<std::chrono::steady_clock::time_point()> heartbeat_clock;
    TransportOptions transport;
};

// Runs one session on the calling coroutine's executor, which must be a strand. Ends with success
// only after taking Shutdown from `commands` (or when `stop` ended it); otherwise with the text of
// what ended it. Connecting, authenticating and sending have no time limit of their own: only the
// stop ends them early.
boost::asio::awaitable<std::expected<void, std::string>> run_session(const std::string& url,
                                                                     const SignalingIdentity& identity,
                                                                     CommandReceiver& commands, EventSender& events,
                                                                     const SessionSettings& settings, StopWatch& stop);

}  // namespace orvik::signaling
