/*
 * Connects Windows service control to plain callbacks. run_service_dispatcher stores the entry in
 * a file-level global and blocks in the dispatcher, which calls service_main_trampoline with the
 * arguments converted to UTF-8. register_control_handler pairs a handler with its context on the
 * heap, and handler_trampoline unpacks that pair on each control request. set_service_status
 * copies the portable status into SERVICE_STATUS field by field.
 */
#include <windows.h>

#include "platform/fs.hpp"
#include "platform/service_control.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

namespace {
// Set before the dispatcher starts and read by the trampoline, so one process serves a single
// entry.
ServiceEntry g_entry = nullptr;

void WINAPI service_main_trampoline(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> args;
    // Null argument pointers become empty strings.
    for (DWORD i = 0; i < argc; ++i) args.push_back(win32::narrow(argv[i] ? argv[i] : L""));
    if (g_entry) g_entry(std::move(args));
}

struct HandlerRegistration {
    ControlHandler handler;
    void* context;
};

DWORD WINAPI handler_trampoline(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    // context is the HandlerRegistration passed to RegisterServiceCtrlHandlerExW; the handler's
    // result goes back to the control manager.
    auto* reg = static_cast<HandlerRegistration*>(context);
    return reg->handler(control, event_type, event_data, reg->context);
}
}  // namespace

std::expected<void, std::string> run_service_dispatcher(std::string_view service_name, ServiceEntry entry) {
    g_entry = entry;
    std::wstring name = win32::widen(service_name);
    // The table ends with a null entry; name stays alive because the dispatcher call blocks inside
    // this function.
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main_trampoline}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        return std::unexpected("StartServiceCtrlDispatcherW failed: " + last_os_error_text());
    return {};
}

std::expected<StatusHandle, std::string> register_control_handler(std::string_view service_name,
                                                                  ControlHandler handler, void* context) {
    // The registration lives as long as the process: the control manager may call the handler
    // until the service has reported STOPPED.
    auto* reg = new HandlerRegistration{handler, context};
    std::wstring name = win32::widen(service_name);
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(name.c_str(), handler_trampoline, reg);
    // The error text is taken before delete, which could change the last error; nothing will call
    // a handler that failed to register.
    if (h == nullptr) {
        auto err = last_os_error_text();
        delete reg;
        return std::unexpected(err);
    }
    return StatusHandle{reinterpret_cast<void*>(h)};
}

std::expected<void, std::string> set_service_status(StatusHandle handle, const ServiceStatus& s) {
    // Fields follow SERVICE_STATUS order: type, state, accepted controls, Win32 exit code, service
    // exit code, checkpoint, wait hint.
    SERVICE_STATUS status{s.service_type, s.current_state, s.controls_accepted, s.win32_exit_code,
                          s.service_specific_exit_code, s.check_point, s.wait_hint};
    if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.raw), &status))
        return std::unexpected(last_os_error_text());
    return {};
}

void install_console_stop(std::shared_ptr<std::atomic<bool>>) {
    // Nothing sets the stop flag in console mode on Windows.
}

}  // namespace orvik::platform
