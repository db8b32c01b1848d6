#pragma once
// The pipe server: one thread, "orvik-ipc", serving one connection at a time. Each connection
// carries one request frame in and one response frame out.
//
// Every wait of the server is bounded. A connected client has REQUEST_WAIT_LIMIT to deliver its
// request and is then disconnected without a reply; after the response the server waits at most
// RESPONSE_READ_WAIT for the client to read it and close its end. A stop wakes whatever the
// server waits for, at once, and stays set, so it cannot be missed between two connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipe.hpp"
#include "platform/thread.hpp"
#include "service/ipc/frame.hpp"
#include "service/ipc/messages.hpp"

namespace orvik::service::ipc {

inline constexpr std::string_view PIPE_NAME = "\\\\.\\pipe\\orvik-remote-service-v1";
// All access for LocalSystem and the Administrators, read and write for interactive users.
inline constexpr std::string_view PIPE_SDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// The value the system reads as "no limit"; the server itself keeps one instance at a time.
inline constexpr std::uint32_t PIPE_MAX_INSTANCES = 255;
inline constexpr std::uint32_t PIPE_BUFFER_SIZE = 65600;
inline constexpr platform::PipeParameters PIPE_PARAMETERS{
    .open_mode = 3,           // PIPE_ACCESS_DUPLEX
    .pipe_mode = 6,           // PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT
    .max_instances = PIPE_MAX_INSTANCES,
    .out_buffer_size = PIPE_BUFFER_SIZE,
    .in_buffer_size = PIPE_BUFFER_SIZE,
    .default_timeout_ms = 0,  // clients waiting with the default get the system's 50 ms
};

// The pause after an instance that could not be created.
inline constexpr std::chrono::milliseconds PIPE_RETRY_DELAY{500};
// How long a connected client may take to deliver its request.
inline constexpr std::chrono::milliseconds REQUEST_WAIT_LIMIT{5000};
// How long the response may take to go out.
inline constexpr std::chrono::milliseconds RESPONSE_WRITE_LIMIT{5000};
// How long the server waits for the client to read the response and close its end.
inline constexpr std::chrono::milliseconds RESPONSE_READ_WAIT{1000};

// Answers one decoded request. Every failure is an IpcResponse::Error, so it cannot fail. Called
// only on the server thread, one request after the other.
using IpcRequestHandler = std::function<IpcResponse(IpcRequest&&)>;

// The server's stop: the flag and the wake that ends any wait of the server.
struct IpcStop {
    std::atomic<bool> requested{false};
    platform::PipeWake wake;

    static std::expected<std::shared_ptr<IpcStop>, std::string> create();
    void request();
    bool is_requested() const { return requested.load(); }
};

// The running server, held by the service body. Releasing it stops the server.
struct IpcServer {
    std::shared_ptr<IpcStop> stop;
    std::optional<platform::NamedThread> thread;

    IpcServer() = default;
    IpcServer(IpcServer&&) noexcept = default;
    IpcServer& operator=(IpcServer&& other) noexcept;
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;
    ~IpcServer();
};

// The service's pipe: PIPE_NAME with its parameters and access list on Windows; on Linux the
// socket in the data folder.
platform::PipeServerConfig pipe_server_config();
// The same parameters for a pipe at another path.
platform::PipeServerConfig pipe_server_config(std::string path);

// Starts "orvik-ipc" (2 MiB stack) serving `config`. Error: IpcError::Pipe with the OS text.
std::expected<IpcServer, IpcError> start_ipc_server(std::shared_ptr<const IpcRequestHandler> handler,
                                                    platform::PipeServerConfig config = pipe_server_config());

// Sets the stop and waits for the thread. Harmless when called again.
void stop_ipc_server(IpcServer& server);

// The server loop; returns once the stop is seen.
void serve_pipe(std::shared_ptr<IpcStop> stop, std::shared_ptr<const IpcRequestHandler> handler,
                const platform::PipeServerConfig& config);

// The response to one message: the handler's answer to the decoded request, or the "malformed"
// error when it does not decode (logged at DEBUG as "ipc reject malformed").
IpcResponse respond_to_message(std::string_view message, const IpcRequestHandler& handler);

// The frame the server writes for one message, or nothing: a message shorter than the header
// gets no reply, and neither does a response that cannot be framed.
std::optional<std::string> reply_to_message(std::string_view message, const IpcRequestHandler& handler);

}  // namespace orvik::service::ipc
