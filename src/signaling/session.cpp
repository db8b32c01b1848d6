#include "signaling/session.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "signaling/codec.hpp"
#include "signaling/ed25519.hpp"

namespace orvik::signaling {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;
using Inbound = std::expected<std::string, std::string>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto TARGET = log::Target::SignalingRuntime;

// What the session and its reader share, on the strand. The reader keeps exactly one read
// outstanding and hands each result over through `inbox`, so the main loop can wait for other
// things without ever cancelling a read half-way.
struct SessionState {
    explicit SessionState(const asio::any_io_executor& ex) : connection(ex), main_wake(ex), reader_wake(ex), grace(ex) {}

    WsConnection connection;
    std::optional<Inbound> inbox;  // the next message, or the error that ended reading
    bool over = false;             // the session has ended; the reader stops
    bool registered = false;       // past authentication: the main loop takes Shutdown itself
    asio::steady_timer main_wake;  // the session sleeps on it; cancelled to wake it
    asio::steady_timer reader_wake;
    asio::steady_timer grace;
};

void wake(asio::steady_timer& timer) { timer.cancel(); }

awaitable<void> sleep_until(asio::steady_timer& timer, Clock::time_point until) {
    timer.expires_at(until);
    co_await timer.async_wait(use_tuple);
}

awaitable<void> reader(std::shared_ptr<SessionState> s) {
    for (;;) {
        Inbound next = co_await s->connection.next_server_text();
        if (s->over) co_return;
        const bool failed = !next.has_value();
        s->inbox = std::move(next);
        wake(s->main_wake);
        if (failed) co_return;
        while (s->inbox && !s->over) co_await sleep_until(s->reader_wake, Clock::time_point::max());
        if (s->over) co_return;
    }
}

std::optional<Inbound> take_inbox(SessionState& s) {
    if (!s.inbox) return std::nullopt;
    std::optional<Inbound> out = std::move(s.inbox);
    s.inbox.reset();
    wake(s.reader_wake);
    return out;
}

awaitable<Inbound> next_message(SessionState& s) {
    while (!s.inbox) co_await sleep_until(s.main_wake, Clock::time_point::max());
    co_return std::move(*take_inbox(s));
}

// Sends MESSAGE. The WebSocket stream gives up a send whose write completes just after the reader's
// read has failed (the server dropped the connection while the message went out) with
// operation_aborted, though the message was written; what ended the session is then the reader's
// error, which is on its way: the read has completed, or the connection was cut, which ends it.
// So the session ends with "Connection closed." however the two completions fall. A send given up
// while the reader holds a message it read has no such read behind it and keeps its own error.
awaitable<Result> send_message(SessionState& s, const ClientMessage& message) {
    Result sent = co_await send_client_message(s.connection, message);
    static const std::string aborted =
        "Send failed: " + boost::system::error_code(asio::error::operation_aborted).message();
    if (sent || sent.error() != aborted) co_return sent;
    while (!s.inbox) co_await sleep_until(s.main_wake, Clock::time_point::max());
    if (!*s.inbox) co_return std::unexpected(s.inbox->error());
    co_return sent;
}

void send_event(EventSender& events, SignalingEvent::Kind event) {
    // A presence that has gone is no failure: the event is dropped.
    (void)events.send(SignalingEvent{std::move(event)});
}

// An answer to one challenge: the nonce's bytes signed, in base64.
std::expected<std::string, std::string> answer_challenge(const SigningKey& key, std::string_view nonce) {
    auto bytes = base64_decode(nonce);
    if (!bytes) return std::unexpected(std::string("Invalid auth challenge."));
    auto signature = key.sign(*bytes);
    if (!signature) return std::unexpected("signing failed: " + signature.error());
    return base64_encode(*signature);
}

// The event for a server message in a registered session, if it makes one.
std::optional<SignalingEvent::Kind> event_for(ServerMessage::Kind&& message) {
    using Out = std::optional<SignalingEvent::Kind>;
    return std::visit(
        [](auto&& m) -> Out {
            using M = std::decay_t<decltype(m)>;
            using S = ServerMessage;
            using E = SignalingEvent;
            if constexpr (std::is_same_v<M, S::DeviceResolved>) {
                return E::DeviceResolved{std::move(m.correlation_id), std::move(m.display_id), std::move(m.device_id),
                                         std::move(m.public_key), std::nullopt};
            } else if constexpr (std::is_same_v<M, S::DeviceUnavailable>) {
                return E::DeviceUnavailable{std::move(m.correlation_id), std::move(m.display_id), m.reason};
            } else if constexpr (std::is_same_v<M, S::IncomingConnectionRequest>) {
                return E::IncomingConnectionRequest{std::move(m.request_id),      std::move(m.from_display_id),
                                                    std::move(m.from_device_id),  std::move(m.from_public_key),
                                                    std::move(m.from_label),      std::move(m.capabilities)};
            } else if constexpr (std::is_same_v<M, S::ConnectionDenied>) {
                return E::ConnectionDenied{std::move(m.request_id), m.reason};
            } else if constexpr (std::is_same_v<M, S::SessionEstablished>) {
                return E::SessionEstablished{std::move(m.session_id),      std::move(m.peer_display_id),
                                             std::move(m.peer_device_id),  std::move(m.peer_public_key),
                                             std::nullopt,                 std::move(m.capabilities),
                                             m.role};
            } else if constexpr (std::is_same_v<M, S::PeerDisconnected>) {
                return E::PeerDisconnected{std::move(m.session_id)};
            } else if constexpr (std::is_same_v<M, S::PeerSignal>) {
                return E::PeerSignal{std::move(m.session_id), std::move(m.from_device_id), std::move(m.payload)};
            } else if constexpr (std::is_same_v<M, S::RelayGrant>) {
                return E::RelayGrant{std::move(m.session_id), std::move(m.relay_endpoint), std::move(m.token),
                                     m.expires_at_unix_ms};
            } else if constexpr (std::is_same_v<M, S::ProtocolError>) {
                log::error(TARGET, "signaling protocol error", {{"msg", m.message}});
                return E::ProtocolError{user_message_for_error(m.message)};
            } else {
                // auth_challenge, registered and connection_accepted are consumed without a trace.
                return std::nullopt;
            }
        },
        std::move(message));
}

// The message for a command, or nothing for Shutdown.
std::optional<ClientMessage> message_for(SignalingCommand::Kind&& command) {
    using Out = std::optional<ClientMessage>;
    return std::visit(
        [](auto&& c) -> Out {
            using C = std::decay_t<decltype(c)>;
            using K = SignalingCommand;
            using M = ClientMessage;
            if constexpr (std::is_same_v<C, K::LookupDevice>) {
                return M{M::LookupDevice{std::move(c.display_id), std::move(c.correlation_id)}};
            } else if constexpr (std::is_same_v<C, K::ConnectionRequest>) {
                return M{M::ConnectionRequest{std::move(c.request_id), std::move(c.target_display_id),
                                              std::vector<std::string>(REQUESTED_CAPABILITIES.begin(),
                                                                       REQUESTED_CAPABILITIES.end())}};
            } else if constexpr (std::is_same_v<C, K::ConnectionResponse>) {
                return M{M::ConnectionResponse{std::move(c.request_id), c.accept, std::move(c.granted_capabilities)}};
            } else if constexpr (std::is_same_v<C, K::Disconnect>) {
                return M{M::Disconnect{std::move(c.session_id)}};
            } else if constexpr (std::is_same_v<C, K::PeerSignal>) {
                return M{M::PeerSignal{std::move(c.session_id), std::move(c.payload)}};
            } else {
                static_assert(std::is_same_v<C, K::Shutdown>);
                return std::nullopt;
            }
        },
        std::move(command));
}

// Registration and authentication: from the register message to the server's "registered".
awaitable<Result> authenticate(SessionState& s, const SignalingIdentity& identity, const SigningKey& key,
                               EventSender& events) {
    ClientMessage reg{ClientMessage::Register{identity.display_id, identity.device_id, identity.public_key_b64, std::nullopt}};
    if (auto sent = co_await send_message(s, reg); !sent) co_return std::unexpected(sent.error());

    for (;;) {
        Inbound text = co_await next_message(s);
        if (!text) co_return std::unexpected(std::move(text.error()));
        auto message = decode_server_message(*text);
        if (!message) co_return std::unexpected(std::move(message.error()));

        if (auto* challenge = std::get_if<ServerMessage::AuthChallenge>(&message->kind)) {
            auto signature = answer_challenge(key, challenge->nonce);
            if (!signature) co_return std::unexpected(std::move(signature.error()));
            ClientMessage answer{ClientMessage::AuthResponse{challenge->challenge_id, std::move(*signature)}};
            if (auto sent = co_await send_message(s, answer); !sent) co_return std::unexpected(sent.error());
        } else if (std::holds_alternative<ServerMessage::Registered>(message->kind)) {
            log::info(TARGET, "signaling registration complete");
            send_event(events, SignalingEvent::Registered{});
            co_return Result{};
        } else if (auto* error = std::get_if<ServerMessage::ProtocolError>(&message->kind)) {
            co_return std::unexpected(user_message_for_error(error->message));
        } else {
            if (log::enabled(TARGET, log::Level::Debug))
                log::debug(TARGET, "unexpected message during auth", {{"other", fmt_server_message(*message)}});
        }
    }
}

// The registered session: server messages become events, commands become messages, and a
// heartbeat goes out on a fixed schedule.
awaitable<Result> main_loop(SessionState& s, CommandReceiver& commands, EventSender& events,
                            const SessionSettings& settings) {
    const std::chrono::milliseconds interval = settings.heartbeat_interval;
    auto heartbeat_now = [&settings] { return settings.heartbeat_clock ? settings.heartbeat_clock() : Clock::now(); };
    // The heartbeat's ticks fall at registration plus whole intervals; a tick that came due while
    // the loop was busy is still sent, one per pass, so late ticks go out back to back.
    Clock::time_point next_tick = heartbeat_now() + interval;
    std::minstd_rand rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, 2);

    for (;;) {
        bool handled = false;
        const int first = pick(rng);  // none of the three is favoured
        for (int k = 0; k < 3 && !handled; ++k) {
            switch ((first + k) % 3) {
            case 0: {  // the next server message
                std::optional<Inbound> text = take_inbox(s);
                if (!text) break;
                handled = true;
                if (!*text) co_return std::unexpected(std::move(text->error()));
                auto message = decode_server_message(**text);
                if (!message) co_return std::unexpected(std::move(message.error()));
                if (auto event = event_for(std::move(message->kind))) send_event(events, std::move(*event));
                break;
            }
            case 1: {  // the heartbeat's next tick
                if (heartbeat_now() < next_tick) break;
                handled = true;
                next_tick += interval;
                if (auto sent = co_await send_message(s, ClientMessage{ClientMessage::Heartbeat{}}); !sent)
                    co_return std::unexpected(sent.error());
                break;
            }
            default: {  // the next command
                auto command = commands.try_recv();
                if (!command) {
                    if (command.error() == TryRecvError::Disconnected)
                        co_return std::unexpected(std::string("Command channel closed."));
                    break;
                }
                handled = true;
                auto message = message_for(std::move(command->kind));
                if (!message) co_return Result{};  // Shutdown: end at once, sending nothing
                if (auto sent = co_await send_message(s, *message); !sent)
                    co_return std::unexpected(sent.error());
                break;
            }
            }
        }
        if (!handled) {
            // Nothing ready: look at the command channel again after the poll interval, or sooner
            // when a message arrives or the heartbeat falls due.
            const Clock::duration until_tick = std::max(Clock::duration::zero(), next_tick - heartbeat_now());
            co_await sleep_until(s.main_wake, Clock::now() + std::min<Clock::duration>(COMMAND_POLL_INTERVAL, until_tick));
        }
    }
}

awaitable<Result> session_body(std::shared_ptr<SessionState> state, const std::string& url,
                               const SignalingIdentity& identity, CommandReceiver& commands, EventSender& events,
                               const SessionSettings& settings, std::optional<SigningKey>& key) {
    SessionState& s = *state;
    if (auto connected = co_await s.connection.connect(url, settings.transport); !connected)
        co_return std::unexpected("Unable to reach Orvik Remote service: " + connected.error());
    log::info(TARGET, "signaling connected", {{"url", url}});
    send_event(events, SignalingEvent::Connected{});

    // From here one read is always outstanding.
    asio::co_spawn(co_await asio::this_coro::executor, reader(state), [](std::exception_ptr e) {
        if (e) std::abort();  // the reader throws only on a broken invariant
    });

    auto derived = SigningKey::from_seed(identity.machine_secret.bytes());
    if (!derived) co_return std::unexpected("signing key: " + derived.error());
    key.emplace(std::move(*derived));

    if (auto registered = co_await authenticate(s, identity, *key, events); !registered) co_return registered;
    s.registered = true;
    co_return co_await main_loop(s, commands, events, settings);
}

}  // namespace

std::string user_message_for_error(std::string_view message) {
    auto has = [&](std::string_view word) { return message.find(word) != std::string_view::npos; };
    if (has("rate")) return "Too many requests. Please wait and try again.";
    if (has("timeout")) return "Connection timed out.";
    if (has("Conflict") || has("conflict") || has("busy")) return "Device is busy.";
    return "Unable to reach Orvik Remote service.";
}

awaitable<Result> run_session(const std::string& url, const SignalingIdentity& identity, CommandReceiver& commands,
                              EventSender& events, const SessionSettings& settings, StopWatch& stop) {
    auto state = std::make_shared<SessionState>(co_await asio::this_coro::executor);

    // A stop gives a registered session a moment to end by itself (it takes Shutdown within a
    // poll interval); after that the connection is closed, which ends whatever waits on it.
    // Before registration there is nothing to finish: connecting, the handshake and the
    // authentication are cut off at once.
    auto on_stop = stop.on_stop([state] {
        if (!state->registered) {
            state->connection.abort();
            return;
        }
        state->grace.expires_after(STOP_GRACE);
        state->grace.async_wait([state](boost::system::error_code ec) {
            if (!ec) state->connection.abort();
        });
    });

    std::optional<SigningKey> key;
    Result result = co_await session_body(state, url, identity, commands, events, settings, key);

    // The end, whatever ended it: the heartbeat has gone with the main loop; the secret is wiped;
    // the connection is closed without a close message, which ends the reader.
    if (key) key->wipe();
    state->over = true;
    state->connection.abort();
    wake(state->reader_wake);
    state->grace.cancel();
    on_stop.reset();

    // A session cut short by the stop has Shutdown waiting behind it: it ends as Shutdown ends it.
    if (!result && stop.stopping()) co_return Result{};
    co_return result;
}

}  // namespace orvik::signaling
