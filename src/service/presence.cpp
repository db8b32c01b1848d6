#include "service/presence.hpp"

#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.hpp"
#include "service/device_identity.hpp"
#include "signaling/config.hpp"

namespace orvik::service {

namespace {

using log::Target;
using signaling::SignalingCommand;
using signaling::SignalingEvent;

// The text of the one Disconnected event that stands for an event channel whose sending side is
// gone.
constexpr std::string_view CLIENT_GONE_TEXT = "Signaling client stopped.";

// A send that finds the client gone is dropped: the next pass stops or restarts it anyway.
void send_command(signaling::CommandSender& commands, SignalingCommand::Kind command) {
    (void)commands.send(SignalingCommand{std::move(command)});
}

void stop_client(std::optional<signaling::SignalingHandle>& handle) {
    signaling::stop_signaling(*handle);
    handle.reset();
}

void answer_request(const SignalingEvent::IncomingConnectionRequest& request, const std::string& trust_path,
                    signaling::CommandSender& commands) {
    const bool accept = is_request_trusted(trust_path, request);
    log::info(Target::Presence, accept ? "unattended accept" : "unattended reject / no trust",
              {{"peer", request.from_display_id}});
    send_command(commands, SignalingCommand::ConnectionResponse{request.request_id, accept, std::nullopt});
}

void take_session(const SignalingEvent::SessionEstablished& session, SignalBridge& bridge,
                  const LauncherSeam& launcher) {
    log::info(Target::Presence, "unattended session established", {{"session", session.session_id}});
    bridge.mark_session_established(session.session_id);
    // One attempt: a session host that cannot be started leaves the session unusable, so it is
    // forgotten and its later signals are dropped.
    if (auto handed = hand_off_to_session_host(pending_host_session(session), launcher); !handed) {
        log::warn(Target::Presence, "session host handoff failed", {{"error", handed.error()}});
        bridge.forget_session(session.session_id);
    }
}

void queue_peer_signal(SignalingEvent::PeerSignal signal, SignalBridge& bridge) {
    std::optional<std::string> error;
    if (!bridge.is_session_established(signal.session_id)) {
        error = "unknown session";
    } else if (auto valid = validate_signal_payload(signal.payload); !valid) {
        error = std::move(valid.error());
    } else {
        bridge.push_inbound_signal(signal.session_id, std::move(signal.payload));
    }
    if (error) log::warn(Target::Presence, "inbound signal drop", {{"error", *error}});
}

void keep_relay_grant(SignalingEvent::RelayGrant grant, SignalBridge& bridge) {
    // A grant for a session that is not (or no longer) established has no one to go to.
    if (!bridge.is_session_established(grant.session_id)) return;
    bridge.store_relay_grant(grant.session_id, PendingRelayGrant{std::move(grant.relay_endpoint), std::move(grant.token)});
}

// Takes every queued event without waiting. A channel whose sending side is gone counts as one
// Disconnected event and ends the drain, so the pass still reaches its pause.
void drain_events(signaling::SignalingHandle& handle, const std::string& trust_path, SignalBridge& bridge,
                  const LauncherSeam& launcher) {
    for (;;) {
        auto event = handle.events.try_recv();
        if (event) {
            handle_signaling_event(std::move(*event), trust_path, bridge, handle.commands, launcher);
            continue;
        }
        if (event.error() == TryRecvError::Disconnected)
            handle_signaling_event(SignalingEvent{SignalingEvent::Disconnected{std::string(CLIENT_GONE_TEXT)}},
                                   trust_path, bridge, handle.commands, launcher);
        return;
    }
}

}  // namespace

PresenceSeam default_presence_seam() {
    PresenceSeam seam;
    seam.start_signaling = [](std::string_view url, signaling::SignalingIdentity identity) {
        return signaling::start_signaling(url, std::move(identity));
    };
    seam.launcher = default_launcher_seam();
    seam.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return seam;
}

bool capability_allowed(const TrustedDevice& device, std::string_view capability) {
    if (capability == "session.connect" || capability == "screen.view") return device.screen_view;
    if (capability == "screen.control") return device.screen_control;
    if (capability == "clipboard.read" || capability == "clipboard.write") return device.clipboard;
    if (capability == "file.send") return device.file_send;
    if (capability == "file.receive") return device.file_receive;
    return true;
}

bool is_request_trusted(const std::string& trust_path,
                        const signaling::SignalingEvent::IncomingConnectionRequest& request) {
    // Read anew for every request, so that a device added or removed a moment ago counts at once.
    const auto config = load_trust_config(trust_path);
    if (!config || !config->enabled) return false;
    for (const TrustedDevice& device : config->devices) {
        if (device.public_key_b64 != request.from_public_key) continue;
        // Only the first entry with the key decides, whatever later ones allow.
        for (const std::string& capability : request.capabilities)
            if (!capability_allowed(device, capability)) return false;
        return true;
    }
    return false;
}

PendingHostSession pending_host_session(const signaling::SignalingEvent::SessionEstablished& session) {
    return PendingHostSession{session.capabilities,
                              session.peer_device_id,
                              session.peer_display_id,
                              session.peer_public_key,
                              std::string(signaling::fmt_session_role(session.role)),
                              session.session_id};
}

void handle_signaling_event(signaling::SignalingEvent event, const std::string& trust_path, SignalBridge& bridge,
                            signaling::CommandSender& commands, const LauncherSeam& launcher) {
    std::visit(
        [&](auto&& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SignalingEvent::Registered>) {
                log::info(Target::Presence, "service registered with signaling");
            } else if constexpr (std::is_same_v<E, SignalingEvent::IncomingConnectionRequest>) {
                answer_request(e, trust_path, commands);
            } else if constexpr (std::is_same_v<E, SignalingEvent::SessionEstablished>) {
                take_session(e, bridge, launcher);
            } else if constexpr (std::is_same_v<E, SignalingEvent::PeerDisconnected>) {
                bridge.forget_session(e.session_id);
            } else if constexpr (std::is_same_v<E, SignalingEvent::PeerSignal>) {
                queue_peer_signal(std::move(e), bridge);
            } else if constexpr (std::is_same_v<E, SignalingEvent::RelayGrant>) {
                keep_relay_grant(std::move(e), bridge);
            } else if constexpr (std::is_same_v<E, SignalingEvent::ProtocolError>) {
                log::warn(Target::Presence, "signaling service error", {{"user_message", e.message}});
            } else {
                // Connected, Disconnected, DeviceResolved, DeviceUnavailable, ConnectionDenied:
                // the client reconnects by itself, and this device never looks up or calls others.
                static_assert(std::is_same_v<E, SignalingEvent::Connected> ||
                              std::is_same_v<E, SignalingEvent::Disconnected> ||
                              std::is_same_v<E, SignalingEvent::DeviceResolved> ||
                              std::is_same_v<E, SignalingEvent::DeviceUnavailable> ||
                              std::is_same_v<E, SignalingEvent::ConnectionDenied>);
            }
        },
        std::move(event.kind));
}

void forward_outbound_signals(SignalBridge& bridge, signaling::CommandSender& commands) {
    // Taken under the bridge's lock, sent after it is released.
    for (OutboundSignal& signal : bridge.take_outbound_signals())
        send_command(commands, SignalingCommand::PeerSignal{std::move(signal.session_id), std::move(signal.payload)});
}

std::expected<signaling::SignalingHandle, std::string> start_presence(const UnattendedConfig& config,
                                                                       const PresenceSeam& seam) {
    auto identity = load_signaling_identity(config);
    if (!identity) return std::unexpected(std::move(identity.error()));
    const std::string url = signaling::signaling_url();
    return seam.start_signaling(url, std::move(*identity));
}

void run_presence(std::string trust_path, std::shared_ptr<SignalBridge> bridge,
                  std::shared_ptr<std::atomic<bool>> presence_stop) {
    run_presence(std::move(trust_path), std::move(bridge), std::move(presence_stop), default_presence_seam());
}

void run_presence(std::string trust_path, std::shared_ptr<SignalBridge> bridge,
                  std::shared_ptr<std::atomic<bool>> presence_stop, const PresenceSeam& seam) {
    // Present exactly while the signaling client runs.
    std::optional<signaling::SignalingHandle> handle;

    while (!presence_stop->load()) {
        // An unreadable or unparsable trust file counts as the switch being off, silently.
        const UnattendedConfig config = load_trust_config(trust_path).value_or(UnattendedConfig{});

        if (!handle && config.enabled) {
            auto started = start_presence(config, seam);
            if (!started) {
                log::warn(Target::Presence, "service presence start failed", {{"error", started.error()}});
                seam.sleep(PRESENCE_RETRY_DELAY);
                continue;
            }
            handle.emplace(std::move(*started));
            log::info(Target::Presence, "service signaling presence started");
        } else if (handle && !config.enabled) {
            stop_client(handle);
            log::info(Target::Presence, "service signaling presence stopped");
        }

        if (handle) {
            drain_events(*handle, trust_path, *bridge, seam.launcher);
            forward_outbound_signals(*bridge, handle->commands);
        }
        seam.sleep(PRESENCE_POLL_INTERVAL);
    }

    // Leaving: the client goes with the loop, without a log line of its own.
    if (handle) stop_client(handle);
}

}  // namespace orvik::service
