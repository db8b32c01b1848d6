/*
 * Turns each decoded pipe request into exactly one response by visiting the request's variant with
 * Dispatch, whose overloads share the trust-file path, the signal bridge and the machine seam.
 * Every trust-changing request follows the same order: load the trust config, change it, raise the
 * generation where needed, save, and log the event only after the save succeeds. A load or save
 * failure becomes a "trust" error and nothing is logged. Signal requests are served only to
 * session-host clients whose session the bridge reports as established. make_request_handler
 * captures the path and a shared bridge so the pipe server can call handle_ipc_request with the
 * real seam.
 */
#include "bin/orvik_remote_service/request_dispatcher.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/constants.hpp"
#include "common/log.hpp"
#include "service/ipc/frame.hpp"
#include "service/trust_store.hpp"
#include "signaling/codec.hpp"

namespace orvik::service_program {

namespace {

using service::SignalBridge;
using service::TrustedDevice;
using service::UnattendedConfig;
using service::ipc::ClientKind;
using service::ipc::IpcRequest;
using service::ipc::IpcResponse;
using service::ipc::TrustedDeviceInfo;
using log::Target;

IpcResponse ok(std::string request_id) { return {IpcResponse::Ok{std::move(request_id)}}; }

// The code is a short tag such as "trust", "spawn" or "signal" that the client can branch on; the
// message is free text.
IpcResponse error(std::string request_id, std::string_view code, std::string message) {
    return {IpcResponse::Error{std::move(request_id), std::string(code), std::move(message)}};
}

// Every trust-store failure shares the "trust" code and differs only in the formatted message.
IpcResponse trust_error(std::string request_id, const service::TrustError& e) {
    return error(std::move(request_id), "trust", service::fmt_trust_error(e));
}

IpcResponse forbidden(std::string request_id) {
    return error(std::move(request_id), "forbidden", "signal bridge is session-host only");
}

// Example: a generation of 7 becomes 8, while a generation already at the largest 64-bit value
// stays there.
void raise_generation(UnattendedConfig& config) {
    // Saturates: the generation never wraps around to an older value.
    if (config.trust_generation != std::numeric_limits<std::uint64_t>::max()) ++config.trust_generation;
}

// The brace lists here and in to_device are positional, so adding or reordering a device field
// means updating both.
TrustedDeviceInfo to_info(const TrustedDevice& d) {
    return {d.public_key_b64, d.device_id,   d.display_id, d.label,        d.screen_view,
            d.screen_control, d.clipboard,   d.file_send,  d.file_receive, d.created_unix};
}

// The info is taken by rvalue so its four strings are moved into the stored record; the flags and
// the timestamp are plain copies.
TrustedDevice to_device(TrustedDeviceInfo&& d) {
    return {std::move(d.public_key_b64), std::move(d.device_id), std::move(d.display_id), std::move(d.label),
            d.screen_view, d.screen_control, d.clipboard, d.file_send, d.file_receive, d.created_unix};
}

// The length of the peer_signal message the payload would travel in to the signaling server.
// The payload is lent to the message for the measurement and handed back.
std::expected<std::size_t, std::string> peer_signal_message_size(const std::string& session_id,
                                                                  nlohmann::json& payload) {
    // The payload is moved in, not copied, so a large JSON value costs nothing extra just to be
    // measured.
    signaling::ClientMessage message{signaling::ClientMessage::PeerSignal{session_id, std::move(payload)}};
    auto text = signaling::write_envelope(message);
    // The payload is restored before the result is checked, so the caller gets it back even when
    // writing the envelope fails.
    payload = std::move(std::get<signaling::ClientMessage::PeerSignal>(message.kind).payload);
    if (!text) return std::unexpected(signaling::fmt_signaling_wire_error(text.error()));
    return text->size();
}

// The visitor, with one call operator per request kind. It holds only references, so it must not
// outlive the handle_ipc_request call that builds it.
struct Dispatch {
    const std::string& trust_path;
    SignalBridge& bridge;
    const DispatcherSeam& seam;

    // A version mismatch is answered with an empty request id; a match replies with the IPC
    // version and the service version.
    IpcResponse operator()(IpcRequest::Hello&& r) const {
        if (r.version != service::ipc::IPC_VERSION)
            return error("", "version", fmt::format("unsupported ipc version {}", r.version));
        return {IpcResponse::HelloOk{service::ipc::IPC_VERSION, std::string(SERVICE_VERSION)}};
    }

    IpcResponse operator()(IpcRequest::GetStatus&& r) const {
        // A trust file that cannot be read reports the defaults.
        const UnattendedConfig config = service::load_trust_config(trust_path).value_or(UnattendedConfig{});
        // Only the number of sessions is used; an empty list reports zero active sessions.
        const auto sessions = seam.list_sessions();
        service::ipc::IpcStatus status;
        status.service_running = true;
        status.unattended_enabled = config.enabled;
        status.trust_count = static_cast<std::uint32_t>(config.devices.size());
        status.trust_generation = config.trust_generation;
        status.active_sessions = static_cast<std::uint32_t>(sessions.size());
        // These three fields are constants: the status always reports no helper, no SAS and no
        // secure desktop.
        status.helper_running = false;
        // The service owns presence only while unattended access is enabled (false in the defaults
        // used when the file cannot be read).
        status.presence_owner = config.enabled ? "service" : "none";
        status.sas_available = false;
        status.secure_desktop_available = false;
        status.service_version = std::string(SERVICE_VERSION);
        return {IpcResponse::Status{std::move(r.request_id), std::move(status)}};
    }

    IpcResponse operator()(IpcRequest::SetUnattended&& r) const {
        auto config = service::load_trust_config(trust_path);
        // The request fails when the file cannot be loaded, so an unreadable trust file is never
        // overwritten with the defaults.
        if (!config) return trust_error(std::move(r.request_id), config.error());
        config->enabled = r.enabled;
        // Only switching off starts a new generation: what was allowed before may be refused now.
        if (!r.enabled) raise_generation(*config);
        if (auto saved = service::save_trust_config(trust_path, *config); !saved)
            return trust_error(std::move(r.request_id), saved.error());
        // Reached only after a successful save, so the log records only changes that reached the
        // file.
        log_unattended_toggled(r.enabled);
        return ok(std::move(r.request_id));
    }

    // Listing is lenient: a trust file that cannot be read gives an empty list and no error,
    // unlike the requests that change the file.
    IpcResponse operator()(IpcRequest::ListTrusted&& r) const {
        IpcResponse::TrustedList list{std::move(r.request_id), {}};
        if (auto config = service::load_trust_config(trust_path)) {
            list.devices.reserve(config->devices.size());
            for (const auto& d : config->devices) list.devices.push_back(to_info(d));
        }
        return {std::move(list)};
    }

    IpcResponse operator()(IpcRequest::AddTrusted&& r) const {
        auto config = service::load_trust_config(trust_path);
        if (!config) return trust_error(std::move(r.request_id), config.error());
        // A known key is replaced and moves to the end of the list.
        std::erase_if(config->devices,
                      [&](const TrustedDevice& d) { return d.public_key_b64 == r.device.public_key_b64; });
        config->devices.push_back(to_device(std::move(r.device)));
        // Every add raises the generation, even one that only replaces an existing key's
        // permissions, e.g. re-adding a key with clipboard turned off.
        raise_generation(*config);
        if (auto saved = service::save_trust_config(trust_path, *config); !saved)
            return trust_error(std::move(r.request_id), saved.error());
        log_trusted_device_added();
        return ok(std::move(r.request_id));
    }

    IpcResponse operator()(IpcRequest::RemoveTrusted&& r) const {
        auto config = service::load_trust_config(trust_path);
        if (!config) return trust_error(std::move(r.request_id), config.error());
        const auto removed = std::erase_if(
            config->devices, [&](const TrustedDevice& d) { return d.public_key_b64 == r.public_key_b64; });
        // Removing a key that is not in the list is an error, and the file and generation are left
        // untouched.
        if (removed == 0) return trust_error(std::move(r.request_id), service::TrustError::not_found());
        raise_generation(*config);
        if (auto saved = service::save_trust_config(trust_path, *config); !saved)
            return trust_error(std::move(r.request_id), saved.error());
        log_trusted_device_removed();
        return ok(std::move(r.request_id));
    }

    // Three failures are told apart: no interactive session ("no_session"), no session-host
    // executable, and a failed spawn, the last two both under "spawn". The new process id is
    // discarded; success is reported only as Ok.
    IpcResponse operator()(IpcRequest::SpawnSessionHelper&& r) const {
        const auto session = service::pick_interactive_session(seam.list_sessions());
        if (!session) return error(std::move(r.request_id), "no_session", "no interactive user session");
        const auto exe = seam.resolve_session_host();
        if (!exe) return error(std::move(r.request_id), "spawn", "OrvikSessionHost.exe not installed");
        auto pid = seam.spawn(*exe, service::session_helper_arguments(), session->id);
        if (!pid) return error(std::move(r.request_id), "spawn", std::move(pid.error()));
        return ok(std::move(r.request_id));
    }

    IpcResponse operator()(IpcRequest::RequestSas&& r) const {
        // Always refused; SAS_MESSAGE tells the client what the feature requires.
        return error(std::move(r.request_id), "not_available", std::string(SAS_MESSAGE));
    }

    IpcResponse operator()(IpcRequest::PostOutboundSignal&& r) const {
        // Checks run cheapest first: client kind, session, payload shape, then the full envelope
        // size, and the payload is queued only once all of them pass.
        if (r.client_kind != ClientKind::SessionHost) return forbidden(std::move(r.request_id));
        if (!bridge.is_session_established(r.session_id))
            return error(std::move(r.request_id), "signal", "unknown session");
        if (auto valid = service::validate_signal_payload(r.payload); !valid)
            return error(std::move(r.request_id), "signal", std::move(valid.error()));
        // A payload the bridge admits may still make a signaling message over the server's limit,
        // which the signaling session could never send: refuse it here, where the sender learns.
        auto size = peer_signal_message_size(r.session_id, r.payload);
        if (!size) return error(std::move(r.request_id), "signal", std::move(size.error()));
        if (*size > signaling::SIGNALING_MAX_MESSAGE_BYTES)
            return error(std::move(r.request_id), "signal", "signal payload too large");
        bridge.push_outbound_signal(r.session_id, std::move(r.payload));
        return ok(std::move(r.request_id));
    }

    IpcResponse operator()(IpcRequest::PollInboundSignals&& r) const {
        // An unknown session gets an empty list rather than an error, so a host polling before its
        // session is established simply receives nothing.
        if (r.client_kind != ClientKind::SessionHost) return forbidden(std::move(r.request_id));
        IpcResponse::InboundSignals answer{std::move(r.request_id), {}};
        if (!bridge.is_session_established(r.session_id)) return {std::move(answer)};
        // Only what fits in one response leaves the queue; the rest waits for the next poll.
        const std::size_t frame = service::ipc::serialize_ipc_response({answer}).size();
        // Room is the body limit minus the size of the frame holding an empty answer, or 0 when
        // that frame already reaches the limit. Example: a limit of 1000 and an empty frame of 60
        // bytes leaves 940 bytes for payloads.
        const std::size_t room = frame < service::ipc::IPC_MAX_BODY ? service::ipc::IPC_MAX_BODY - frame : 0;
        answer.payloads = bridge.drain_inbound_signals(r.session_id, room);
        return {std::move(answer)};
    }

    IpcResponse operator()(IpcRequest::TakeRelayGrant&& r) const {
        // An unestablished session and a missing grant give the same "no_relay" error, so the
        // client cannot tell the two apart.
        if (r.client_kind != ClientKind::SessionHost) return forbidden(std::move(r.request_id));
        if (!bridge.is_session_established(r.session_id))
            return error(std::move(r.request_id), "no_relay", "no relay grant");
        auto grant = bridge.remove_relay_grant(r.session_id);
        if (!grant) return error(std::move(r.request_id), "no_relay", "no relay grant");
        return {IpcResponse::RelayGrant{std::move(r.request_id), std::move(grant->relay_endpoint),
                                        std::move(grant->token)}};
    }
};

}  // namespace

// Built once on first use as a function-local static and shared by every caller; each entry
// forwards to the real launcher function.
const DispatcherSeam& default_dispatcher_seam() {
    static const DispatcherSeam seam{
        [] { return service::list_wts_sessions(); },
        [] { return service::resolve_session_host_exe(); },
        [](const std::string& exe, const std::vector<std::string>& args, std::uint32_t session_id) {
            return service::spawn_in_session(exe, args, session_id);
        },
    };
    return seam;
}

// The request is taken by value so its variant can be moved into the matching operator; the real
// seam is used unless a caller passes its own.
IpcResponse handle_ipc_request(const std::string& trust_path, SignalBridge& bridge, IpcRequest request,
                               const DispatcherSeam& seam) {
    return std::visit(Dispatch{trust_path, bridge, seam}, std::move(request.kind));
}

// The handler owns a copy of the path and a share of the bridge, so both stay alive as long as the
// pipe server keeps the handler.
service::ipc::IpcRequestHandler make_request_handler(std::string trust_path, std::shared_ptr<SignalBridge> bridge) {
    return [trust_path = std::move(trust_path), bridge = std::move(bridge)](IpcRequest&& request) {
        return handle_ipc_request(trust_path, *bridge, std::move(request));
    };
}

void log_unattended_toggled(bool enabled) {
    log::info(Target::Service, "unattended toggled", {{"enabled", enabled}});
}
void log_trusted_device_added() { log::info(Target::Service, "trusted device added"); }
void log_trusted_device_removed() { log::info(Target::Service, "trusted device removed"); }

}  // namespace orvik::service_program
