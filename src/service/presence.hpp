#pragma once
// The presence loop: makes the trust file's unattended-access switch effective. While the switch
// is on it keeps the signaling client running with this device's identity, and while it is off
// it keeps the client stopped. While the client runs, the loop handles what the client reports:
// it decides incoming connection requests against the trusted devices, hands established
// sessions to the session host, relays peer signals and relay grants into the signal bridge,
// forgets sessions the peer left, and forwards what the session host posted back to the server.
//
// The loop talks to the client only through the SignalingHandle's two channels and never holds a
// bridge lock across a send, a file access or a process start.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/session_launcher.hpp"
#include "service/signal_bridge.hpp"
#include "service/trust_store.hpp"
#include "signaling/client.hpp"
#include "signaling/commands_events.hpp"

namespace orvik::service {

// The pause at the end of every pass.
inline constexpr std::chrono::milliseconds PRESENCE_POLL_INTERVAL{200};
// The pause after a failed start, in place of the pass's usual one.
inline constexpr std::chrono::milliseconds PRESENCE_RETRY_DELAY{5000};

// What the loop takes from its surroundings. The service uses default_presence_seam(); tests
// replace the client start (to feed events without a server), the launcher (to inject sessions)
// and the pauses (to count passes without waiting).
struct PresenceSeam {
    std::function<signaling::SignalingHandle(std::string_view url, signaling::SignalingIdentity identity)> start_signaling;
    LauncherSeam launcher;
    std::function<void(std::chrono::milliseconds)> sleep;
};
// The real signaling client, the real launcher seam and a plain sleep.
PresenceSeam default_presence_seam();

// Runs until `presence_stop` is found set (tested before the first pass and after every pause);
// a running client is then stopped without a log.
void run_presence(std::string trust_path, std::shared_ptr<SignalBridge> bridge,
                  std::shared_ptr<std::atomic<bool>> presence_stop);
void run_presence(std::string trust_path, std::shared_ptr<SignalBridge> bridge,
                  std::shared_ptr<std::atomic<bool>> presence_stop, const PresenceSeam& seam);

// One start attempt: the identity read with `config`, the signaling URL, the client's start.
// Error: the identity's text.
std::expected<signaling::SignalingHandle, std::string> start_presence(const UnattendedConfig& config,
                                                                       const PresenceSeam& seam);

// Handles one event of the client (the table of the presence loop): answers connection
// requests, records and hands off established sessions, relays signals and grants, forgets
// sessions, logs Registered and ProtocolError, and drops the rest.
void handle_signaling_event(signaling::SignalingEvent event, const std::string& trust_path, SignalBridge& bridge,
                            signaling::CommandSender& commands, const LauncherSeam& launcher);

// Sends everything the session host posted, in queue order, as PeerSignal commands.
void forward_outbound_signals(SignalBridge& bridge, signaling::CommandSender& commands);

// The trust decision for an incoming request, reading the trust file anew: accepted only when the
// file loads, the switch is on, and the first trusted device with the requester's key allows
// every requested capability.
bool is_request_trusted(const std::string& trust_path,
                        const signaling::SignalingEvent::IncomingConnectionRequest& request);

// Whether the device's permission flags allow one requested capability. Names outside the known
// seven need nothing; names are compared exactly.
bool capability_allowed(const TrustedDevice& device, std::string_view capability);

// The hand-off record for an established session.
PendingHostSession pending_host_session(const signaling::SignalingEvent::SessionEstablished& session);

}  // namespace orvik::service
