#pragma once
// The service control manager: dispatcher, control handler registration and status reports.
// Linux has no control manager: the dispatcher call fails as a console start does on Windows, and
// SIGTERM/SIGINT stand for STOP in console mode.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// SERVICE_STATUS, field for field.
struct ServiceStatus {
    std::uint32_t service_type;
    std::uint32_t current_state;
    std::uint32_t controls_accepted;
    std::uint32_t win32_exit_code;
    std::uint32_t service_specific_exit_code;
    std::uint32_t check_point;
    std::uint32_t wait_hint;
    bool operator==(const ServiceStatus&) const = default;
};

inline constexpr std::uint32_t OWN_PROCESS_TYPE = 0x10;
inline constexpr std::uint32_t STATE_STOPPED = 1;
inline constexpr std::uint32_t STATE_RUNNING = 4;
inline constexpr std::uint32_t ACCEPT_STOP = 1;
inline constexpr std::uint32_t ACCEPT_SHUTDOWN = 4;

inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_PAUSE = 2;
inline constexpr std::uint32_t CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t RESULT_NO_ERROR = 0;
inline constexpr std::uint32_t RESULT_CALL_NOT_IMPLEMENTED = 120;

// The service entry handed to the dispatcher: it receives the control manager's arguments as text.
using ServiceEntry = void (*)(std::vector<std::string> args);

// Runs the dispatcher on the calling thread until the service has stopped. The error is a
// diagnostic naming the failed call, its Windows error code and its system message.
std::expected<void, std::string> run_service_dispatcher(std::string_view service_name, ServiceEntry entry);

// The extended control handler: control code, event type, event data, context.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                         void* context);

struct StatusHandle {
    void* raw = nullptr;
};

std::expected<StatusHandle, std::string> register_control_handler(std::string_view service_name,
                                                                  ControlHandler handler, void* context);
std::expected<void, std::string> set_service_status(StatusHandle handle, const ServiceStatus& status);

// Console mode: where the platform has stop signals standing in for STOP (Linux: SIGTERM, SIGINT),
// they set the flag. On Windows nothing does.
void install_console_stop(std::shared_ptr<std::atomic<bool>> flag);

}  // namespace orvik::platform
