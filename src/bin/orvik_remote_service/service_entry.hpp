#pragma once
// The program entry, the service entry and control handler, and the service body.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.hpp"
#include "service/ipc/frame.hpp"
#include "service/signal_bridge.hpp"

namespace orvik::service_program {

inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{400};
inline constexpr std::string_view USAGE_LINE = "Use: OrvikRemote.exe --install-service (elevated)";

inline constexpr platform::ServiceStatus RUNNING_STATUS{
    platform::OWN_PROCESS_TYPE, platform::STATE_RUNNING,
    platform::ACCEPT_STOP | platform::ACCEPT_SHUTDOWN, 0, 0, 0, 0};
inline constexpr platform::ServiceStatus STOPPED_STATUS{
    platform::OWN_PROCESS_TYPE, platform::STATE_STOPPED, 0, 0, 0, 0, 0};

enum class Mode { Usage, Console, Service };

// "install" anywhere wins over "run-console"; both match whole arguments, exact case. An argument
// that is not valid Unicode matches neither.
Mode select_mode(const std::vector<std::optional<std::string>>& args);

// The process entry: data folder, logging, then the mode. Returns the exit code.
int run_main(const std::vector<std::optional<std::string>>& args);

// The extended control handler; `context` is the handler's share of the service stop flag
// (a std::shared_ptr<std::atomic<bool>>*). Never blocks, never logs, never reports status.
std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                      void* context);

// The service entry handed to the dispatcher.
void service_main(std::vector<std::string> args);

// What the service body runs. The defaults are the service's real components; tests substitute
// their own to observe the order of starts and stops.
struct ServiceShared {
    std::string trust_path;
    std::shared_ptr<service::SignalBridge> bridge;
};

struct RunningIpcServer {
    // Stops the server and joins its thread.
    std::function<void()> stop;
};

struct ServiceComponents {
    // Runs on the "orvik-presence" thread until the flag is set.
    std::function<void(const ServiceShared&, std::shared_ptr<std::atomic<bool>> presence_stop)> run_presence;
    // Starts the pipe server on its own thread.
    std::function<std::expected<RunningIpcServer, service::ipc::IpcError>(const ServiceShared&)> start_ipc_server;
    // Sleeps one poll interval.
    std::function<void(std::chrono::milliseconds)> sleep;
};

ServiceComponents default_components();

// The service body: starts presence and the pipe server, polls the stop flag every 400 ms, then
// stops the pipe server, then presence, then logs "Orvik Remote Service stopped".
void run_service(std::shared_ptr<std::atomic<bool>> service_stop,
                 const ServiceComponents& components = default_components());

}  // namespace orvik::service_program
