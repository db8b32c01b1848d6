#pragma once
// The request dispatcher: turns one decoded pipe request into one response. It is the only writer
// of the trust file and the pipe side of the signal bridge. It never fails: every failure is an
// IpcResponse::Error for the requesting client, and nothing is logged for it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/ipc/messages.hpp"
#include "service/ipc/server.hpp"
#include "service/session_launcher.hpp"
#include "service/signal_bridge.hpp"

namespace orvik::service_program {

inline constexpr std::string_view SAS_MESSAGE = "SAS requires signed UIAccess binary \u2014 see docs/PRIVILEGED_DESKTOP.md";

// What the dispatcher takes from the machine for the status and the session-host start. Tests
// replace it, as a container has no user sessions.
struct DispatcherSeam {
    std::function<std::vector<service::WtsSession>()> list_sessions;
    std::function<std::optional<std::string>()> resolve_session_host;
    std::function<std::expected<std::uint32_t, std::string>(const std::string& exe, const std::vector<std::string>& args,
                                                            std::uint32_t session_id)>
        spawn;
};

// The launcher's real functions.
const DispatcherSeam& default_dispatcher_seam();

// Answers one request against the trust file at `trust_path` and the bridge.
service::ipc::IpcResponse handle_ipc_request(const std::string& trust_path, service::SignalBridge& bridge,
                                             service::ipc::IpcRequest request,
                                             const DispatcherSeam& seam = default_dispatcher_seam());

// The service's request handler: holds its shares of the trust path and the bridge.
service::ipc::IpcRequestHandler make_request_handler(std::string trust_path,
                                                     std::shared_ptr<service::SignalBridge> bridge);

// The three events of a saved trust change (INFO).
void log_unattended_toggled(bool enabled);
void log_trusted_device_added();
void log_trusted_device_removed();

}  // namespace orvik::service_program
