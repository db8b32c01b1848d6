/*
 * Stands in for the Windows service control manager on Linux. The dispatcher, handler registration
 * and status calls always fail, so callers take their console path. install_console_stop stores
 * the shared flag in a global and installs on_stop_signal for SIGTERM and SIGINT. The handler sets
 * the flag only once a flag has been installed.
 */
#include <csignal>

#include "platform/service_control.hpp"

namespace orvik::platform {

namespace {
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: what a console start gets from the dispatcher on Windows.
constexpr int FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

// The shared_ptr keeps the flag alive for the handler even if the caller drops its copy.
std::shared_ptr<std::atomic<bool>> g_console_stop;

extern "C" void on_stop_signal(int) {
    // A lock-free atomic store is safe in a signal handler.
    if (auto* flag = g_console_stop.get()) flag->store(true);
}
}  // namespace

// The text copies the Windows dispatcher failure, so callers react as they do to a console start
// there.
std::expected<void, std::string> run_service_dispatcher(std::string_view, ServiceEntry) {
    return std::unexpected("StartServiceCtrlDispatcherW failed: The service process could not connect to the "
                           "service controller. (os error " +
                           std::to_string(FAILED_SERVICE_CONTROLLER_CONNECT) + ")");
}

std::expected<StatusHandle, std::string> register_control_handler(std::string_view, ControlHandler, void*) {
    return std::unexpected(std::string("no service control manager on this platform"));
}

std::expected<void, std::string> set_service_status(StatusHandle, const ServiceStatus&) {
    return std::unexpected(std::string("no service control manager on this platform"));
}

void install_console_stop(std::shared_ptr<std::atomic<bool>> flag) {
    g_console_stop = std::move(flag);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, a system call cut off by the signal resumes instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace orvik::platform
