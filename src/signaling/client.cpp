/*
 * Runs the signaling client on its own thread. start_signaling makes the command and event
 * channels and a shared stop signal, hands the command receiver and event sender to a new named
 * thread, and returns the other ends in a SignalingHandle. The thread builds an io_context with a
 * worker pool, runs the reconnect loop on one strand, and returns when the loop and its operations
 * are done. Stopping queues Shutdown first, then raises the stop signal, then joins the thread;
 * the destructor and move assignment both take this path.
 */
#include "signaling/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/fs.hpp"

namespace orvik::signaling {

namespace asio = boost::asio;

SignalingHandle::SignalingHandle(CommandSender commands, EventReceiver events,
                                 std::optional<platform::NamedThread> thread, std::shared_ptr<StopSignal> stop)
    : commands(std::move(commands)), events(std::move(events)), thread(std::move(thread)), stop(std::move(stop)) {}

// The client this handle already runs is stopped and joined before the other handle's parts are
// taken. The moved-from handle's stop is then null, so its destructor does nothing.
SignalingHandle& SignalingHandle::operator=(SignalingHandle&& other) noexcept {
    if (this != &other) {
        if (this->stop) stop_signaling(*this);
        commands = std::move(other.commands);
        events = std::move(other.events);
        thread = std::move(other.thread);
        stop = std::move(other.stop);
    }
    return *this;
}

// A handle whose stop is null, as after being moved from, has no client to stop.
SignalingHandle::~SignalingHandle() {
    if (stop) stop_signaling(*this);
}

void stop_signaling(SignalingHandle& handle) {
    // A thread that has ended already cannot take the command; that is fine.
    (void)handle.commands.send(SignalingCommand{SignalingCommand::Shutdown{}});
    if (handle.stop) handle.stop->raise();
    if (handle.thread) {
        // The thread is moved out and the optional reset before joining, so a second call finds no
        // thread and returns without waiting.
        platform::NamedThread thread = std::move(*handle.thread);
        handle.thread.reset();
        if (thread.joinable()) thread.join();
    }
}

void signaling_thread_main(std::string url, SignalingIdentity identity, CommandReceiver commands, EventSender events,
                           ReconnectSettings settings, std::shared_ptr<StopSignal> stop) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    // Declared outside the block that owns the io_context, so it outlives the runtime and any
    // handler that still refers to it.
    StopWatch watch;  // used on the strand only
    {
        asio::io_context io(static_cast<int>(workers));
        auto strand = asio::make_strand(io);

        asio::co_spawn(strand,
                       reconnect_loop(std::move(url), std::move(identity), std::move(commands), std::move(events),
                                      std::move(settings), watch),
                       [](std::exception_ptr e) {
                           if (e) std::abort();  // the loop throws only on a broken invariant
                       });
        // The stop is handed to the strand, where the loop's waits see it.
        stop->attach([strand, &watch] { asio::post(strand, [&watch] { watch.trigger(); }); });

        // The workers drive sockets and timers; run() returns once the loop has ended and every
        // operation it started has completed.
        std::vector<std::thread> pool;
        pool.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&io] { io.run(); });
        for (auto& t : pool) t.join();
        // Detached only after every worker has returned, and before io is destroyed at the end of
        // the block, because the attached callback posts onto io's strand.
        stop->detach();
    }
}

SignalingHandle start_signaling(std::string_view url, SignalingIdentity identity) {
    return start_signaling(url, std::move(identity), ReconnectSettings{});
}

SignalingHandle start_signaling(std::string_view url, SignalingIdentity identity, ReconnectSettings settings) {
    auto [command_tx, command_rx] = make_channel<SignalingCommand>();
    auto [event_tx, event_rx] = make_channel<SignalingEvent>();
    auto stop = std::make_shared<StopSignal>();

    // std::function needs a copyable body: the move-only parts travel in a shared box.
    struct Start {
        std::string url;
        SignalingIdentity identity;
        CommandReceiver commands;
        EventSender events;
        ReconnectSettings settings;
        std::shared_ptr<StopSignal> stop;
    };
    auto start = std::make_shared<Start>(Start{std::string(url), std::move(identity), std::move(command_rx),
                                               std::move(event_tx), std::move(settings), stop});
    // The lambda copies the shared box, and its body moves every part out of that box.
    auto thread = platform::NamedThread::start(std::string(SIGNALING_THREAD_NAME), platform::THREAD_STACK_RESERVE, [start] {
        signaling_thread_main(std::move(start->url), std::move(start->identity), std::move(start->commands),
                              std::move(start->events), std::move(start->settings), std::move(start->stop));
    });
    if (!thread) {
        platform::write_stderr("spawn signaling thread: " + thread.error() + "\n");
        std::abort();
    }
    return SignalingHandle(std::move(command_tx), std::move(event_rx), std::move(*thread), std::move(stop));
}

}  // namespace orvik::signaling
