#include "signaling/reconnect.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace orvik::signaling {

namespace asio = boost::asio;

std::uint64_t reconnect_delay(std::uint32_t attempt, std::chrono::system_clock::time_point now) {
    const std::uint64_t base = RECONNECT_BASE_DELAY_MS << std::min(attempt, RECONNECT_MAX_SHIFT);
    const std::uint64_t window = base / 3;
    const auto since_epoch = now.time_since_epoch();
    std::uint64_t nanos = 0;
    if (since_epoch.count() >= 0)
        nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1)).count());
    const std::uint64_t j = nanos % window;
    const std::uint64_t shortened = base > j / 2 ? base - j / 2 : 0;
    return shortened + j / 4;
}

std::uint64_t reconnect_delay(std::uint32_t attempt) {
    return reconnect_delay(attempt, std::chrono::system_clock::now());
}

namespace {

// The look at the command channel between sessions: true when Shutdown is queued, wherever it
// stands. Every other command stays queued, in its order, for the next session's main loop: they
// are signals and answers that presence handed over while no session ran, and dropping one would
// lose it for good.
bool took_shutdown(CommandReceiver& commands) {
    return commands
        .take_first_if([](const SignalingCommand& c) { return std::holds_alternative<SignalingCommand::Shutdown>(c.kind); })
        .has_value();
}

}  // namespace

asio::awaitable<void> reconnect_loop(std::string url, SignalingIdentity identity, CommandReceiver commands,
                                     EventSender events, ReconnectSettings settings, StopWatch& stop) {
    std::uint32_t attempt = 0;  // failed sessions so far; never reset
    for (;;) {
        if (stop.stopping() || took_shutdown(commands)) co_return;

        auto result = co_await run_session(url, identity, commands, events, settings.session, stop);
        if (result) co_return;

        const std::string& error = result.error();
        log::warn(log::Target::SignalingRuntime, "signaling disconnected", {{"error", error}, {"attempt", attempt}});
        (void)events.send(SignalingEvent{SignalingEvent::Disconnected{error}});
        if (took_shutdown(commands)) co_return;

        if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
        const auto now = settings.clock ? settings.clock() : std::chrono::system_clock::now();
        std::chrono::milliseconds pause(reconnect_delay(attempt, now));
        if (settings.pause) pause = settings.pause(pause);

        // The pause, which the stop ends at once.
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        auto on_stop = stop.on_stop([&timer] { timer.cancel(); });
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace orvik::signaling
