#pragma once
// The signaling client as presence sees it: `start_signaling` starts the thread "orvik-signaling"
// with its own runtime, the handle carries the two channel ends, and dropping the handle (or
// `stop_signaling`) queues Shutdown and waits for the thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread.hpp"
#include "signaling/commands_events.hpp"
#include "signaling/reconnect.hpp"
#include "signaling/stop.hpp"

namespace orvik::signaling {

inline constexpr std::string_view SIGNALING_THREAD_NAME = "orvik-signaling";

struct SignalingHandle {
    CommandSender commands;
    EventReceiver events;
    std::optional<platform::NamedThread> thread;  // taken by stop_signaling to wait for the thread
    // Raised by stop_signaling after it has queued Shutdown, so that waits that do not look at the
    // command channel end too; a stop takes effect within about a second in every state.
    std::shared_ptr<StopSignal> stop;

    SignalingHandle(CommandSender commands, EventReceiver events, std::optional<platform::NamedThread> thread,
                    std::shared_ptr<StopSignal> stop);
    SignalingHandle(SignalingHandle&& other) noexcept = default;
    SignalingHandle& operator=(SignalingHandle&& other) noexcept;
    SignalingHandle(const SignalingHandle&) = delete;
    SignalingHandle& operator=(const SignalingHandle&) = delete;
    // Stops the client when it is still running.
    ~SignalingHandle();
};

// Starts the client for `url` (copied) with `identity` (moved in). A thread that cannot be
// started ends the process, as a broken invariant does.
SignalingHandle start_signaling(std::string_view url, SignalingIdentity identity);
// The same with the test seams (heartbeat interval, reconnect clock and pause, TLS trust).
SignalingHandle start_signaling(std::string_view url, SignalingIdentity identity, ReconnectSettings settings);

// Queues Shutdown, raises the stop signal and waits for the thread. Idempotent. Events not yet
// drained stay in `events` until the handle goes.
void stop_signaling(SignalingHandle& handle);

// The body of the signaling thread: builds the runtime (worker threads, one per processor; the
// client's logic on one strand), runs the reconnect loop to its end and shuts the runtime down.
void signaling_thread_main(std::string url, SignalingIdentity identity, CommandReceiver commands, EventSender events,
                           ReconnectSettings settings, std::shared_ptr<StopSignal> stop);

}  // namespace orvik::signaling
