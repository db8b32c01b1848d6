/*
 * Chooses how the program runs and carries the service from start to stop. run_main prepares the
 * data folder and logging, then prints usage, runs the service body in the console, or hands
 * service_main to the platform service dispatcher. service_main registers service_control_handler,
 * which only sets a shared stop flag, then reports running, runs run_service and reports stopped.
 * run_service starts the presence thread and the pipe server around one trust path and one signal
 * bridge, polls the stop flag, and stops the pipe server before presence.
 */
#include "bin/orvik_remote_service/service_entry.hpp"

#include <thread>

#include "bin/orvik_remote_service/logging_setup.hpp"
#include "bin/orvik_remote_service/request_dispatcher.hpp"
#include "common/constants.hpp"
#include "common/log.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "service/ipc/server.hpp"
#include "service/paths.hpp"
#include "service/presence.hpp"

namespace orvik::service_program {

using log::Target;

// Example: {"run-console", "install"} gives Usage because install is checked first, while
// {"--run-console"} gives Service because only whole arguments match.
Mode select_mode(const std::vector<std::optional<std::string>>& args) {
    auto any = [&](std::string_view word) {
        for (const auto& a : args)
            if (a && *a == word) return true;
        return false;
    };
    if (any("install")) return Mode::Usage;
    if (any("run-console")) return Mode::Console;
    return Mode::Service;
}

int run_main(const std::vector<std::optional<std::string>>& args) {
    // The folder and the log come first, in every mode.
    (void)service::ensure_data_dir();
    init_logging();

    switch (select_mode(args)) {
        case Mode::Usage:
            // Exit code 2 marks a usage refusal, apart from a service-dispatcher failure (1) and a
            // normal run (0).
            platform::write_stderr(std::string(USAGE_LINE) + "\n");
            return 2;
        // The flag is handed to the console stop hook; run_service then blocks this thread until
        // the flag is set or the pipe server fails to start.
        case Mode::Console: {
            auto service_stop = std::make_shared<std::atomic<bool>>(false);
            platform::install_console_stop(service_stop);
            run_service(service_stop);
            return 0;
        }
        case Mode::Service:
            break;
    }
    // The dispatcher's error text is printed to standard error and the process exits with 1.
    if (auto r = platform::run_service_dispatcher(SERVICE_NAME, service_main); !r) {
        platform::write_stderr("Error: " + r.error() + "\n");
        return 1;
    }
    return 0;
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
    // context is the heap-held share made in service_main; the two dereferences reach the atomic
    // flag itself.
    auto& stop = **static_cast<std::shared_ptr<std::atomic<bool>>*>(context);
    switch (control) {
        // Stop and shutdown only set the flag and return at once; the service body notices the
        // flag on its next poll, within one poll interval.
        case platform::CONTROL_STOP:
        case platform::CONTROL_SHUTDOWN:
            stop.store(true);
            return platform::RESULT_NO_ERROR;
        case platform::CONTROL_INTERROGATE:
            return platform::RESULT_NO_ERROR;
        default:
            // Any other control is answered as not implemented; RUNNING_STATUS only asks for stop
            // and shutdown.
            return platform::RESULT_CALL_NOT_IMPLEMENTED;
    }
}

void service_main(std::vector<std::string>) {
    auto service_stop = std::make_shared<std::atomic<bool>>(false);
    // The control manager may call the handler until this function has reported STOPPED and
    // returned, so the handler's share lives as long as the process.
    auto* handler_share = new std::shared_ptr<std::atomic<bool>>(service_stop);

    // Every failure logs the same fixed error text and returns from service_main.
    auto failed = [] { log::error(Target::Service, "service failed", {{"error", "IO error in winapi call"}}); };

    auto handle = platform::register_control_handler(SERVICE_NAME, service_control_handler, handler_share);
    if (!handle) return failed();
    // Running is reported only after the handler is registered, so a stop request can already be
    // received by then.
    if (!platform::set_service_status(*handle, RUNNING_STATUS)) return failed();
    log::info(Target::Service, "Orvik Remote Service running");
    run_service(service_stop);
    // Stopped is reported only after run_service has returned, that is, after the pipe server and
    // presence have both been stopped.
    if (!platform::set_service_status(*handle, STOPPED_STATUS)) return failed();
}

ServiceComponents default_components() {
    ServiceComponents c;
    // presence_stop is passed by value, so the presence loop holds its own share of the flag.
    c.run_presence = [](const ServiceShared& shared, std::shared_ptr<std::atomic<bool>> presence_stop) {
        service::run_presence(shared.trust_path, shared.bridge, std::move(presence_stop));
    };
    c.start_ipc_server = [](const ServiceShared& shared) -> std::expected<RunningIpcServer, service::ipc::IpcError> {
        // The handler lives in a shared_ptr so it stays alive for as long as the server holds it.
        auto handler = std::make_shared<const service::ipc::IpcRequestHandler>(
            make_request_handler(shared.trust_path, shared.bridge));
        auto server = service::ipc::start_ipc_server(std::move(handler));
        if (!server) return std::unexpected(std::move(server.error()));
        // The server moves to the heap so the stop lambda can share it, which keeps the lambda
        // copyable as std::function requires.
        auto running = std::make_shared<service::ipc::IpcServer>(std::move(*server));
        return RunningIpcServer{[running] { service::ipc::stop_ipc_server(*running); }};
    };
    c.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return c;
}

// Creating the data folder here as well means run_service does not depend on run_main having done
// it first.
void run_service(std::shared_ptr<std::atomic<bool>> service_stop, const ServiceComponents& components) {
    (void)service::ensure_data_dir();
    // One bridge, shared by presence and the pipe handler, is where signals pass between the two.
    const ServiceShared shared{service::trust_store_path(), std::make_shared<service::SignalBridge>()};
    auto presence_stop = std::make_shared<std::atomic<bool>>(false);

    // A presence thread that cannot start is not reported: the service runs without it.
    std::optional<platform::NamedThread> presence;
    if (auto t = platform::NamedThread::start("orvik-presence", platform::THREAD_STACK_RESERVE,
                                              [&components, shared, presence_stop] {
                                                  components.run_presence(shared, presence_stop);
                                              }))
        presence = std::move(*t);

    auto ipc = components.start_ipc_server(shared);
    // On a pipe-server failure, presence is stopped and joined before returning, so no thread
    // outlives the components it uses.
    if (!ipc) {
        log::error(Target::Service, "ipc server failed", {{"error", service::ipc::fmt_ipc_error(ipc.error())}});
        presence_stop->store(true);
        if (presence) presence->join();
        return;
    }

    while (!service_stop->load()) components.sleep(STOP_POLL_INTERVAL);

    // The pipe server stops before presence, in the order the header states.
    ipc->stop();
    presence_stop->store(true);
    if (presence) presence->join();
    log::info(Target::Service, "Orvik Remote Service stopped");
}

}  // namespace orvik::service_program
