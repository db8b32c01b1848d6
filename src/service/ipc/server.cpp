#include "service/ipc/server.hpp"

#include <span>
#include <utility>

#include "common/log.hpp"
#include "service/paths.hpp"

namespace orvik::service::ipc {

namespace {

using log::Target;

// One connection: read the request, answer it, write the answer, wait for the client to read it.
void serve_connection(platform::PipeServer& pipe, const IpcRequestHandler& handler) {
    // A fresh buffer per connection, as large as the largest frame.
    auto buffer = std::make_unique_for_overwrite<char[]>(IPC_MAX_FRAME);
    const auto read = pipe.read_message(std::span<char>(buffer.get(), IPC_MAX_FRAME), REQUEST_WAIT_LIMIT);
    // A failed read, a message too long, a client that closed or stayed silent, and a stop all
    // end the connection without a reply.
    if (read.status != platform::PipeRead::Status::Message) return;
    auto frame = reply_to_message(std::string_view(buffer.get(), read.size), handler);
    buffer.reset();
    if (!frame) return;
    if (pipe.write_message(*frame, RESPONSE_WRITE_LIMIT) != platform::PipeWait::Done) return;
    (void)pipe.wait_client_closed(RESPONSE_READ_WAIT);
}

}  // namespace

std::expected<std::shared_ptr<IpcStop>, std::string> IpcStop::create() {
    auto wake = platform::PipeWake::create();
    if (!wake) return std::unexpected(std::move(wake.error()));
    auto stop = std::make_shared<IpcStop>(false, std::move(*wake));
    return stop;
}

void IpcStop::request() {
    // The flag first: whoever the wake releases sees it set.
    requested.store(true);
    wake.set();
}

IpcServer& IpcServer::operator=(IpcServer&& other) noexcept {
    if (this != &other) {
        stop_ipc_server(*this);
        stop = std::move(other.stop);
        thread = std::move(other.thread);
    }
    return *this;
}

IpcServer::~IpcServer() { stop_ipc_server(*this); }

platform::PipeServerConfig pipe_server_config(std::string path) {
    return platform::PipeServerConfig{std::move(path), PIPE_PARAMETERS, std::string(PIPE_SDDL)};
}

platform::PipeServerConfig pipe_server_config() {
    return pipe_server_config(platform::pipe_path(PIPE_NAME, data_dir()));
}

std::expected<IpcServer, IpcError> start_ipc_server(std::shared_ptr<const IpcRequestHandler> handler,
                                                    platform::PipeServerConfig config) {
    auto stop = IpcStop::create();
    if (!stop) return std::unexpected(IpcError::pipe(std::move(stop.error())));
    auto thread = platform::NamedThread::start(
        "orvik-ipc", platform::THREAD_STACK_RESERVE,
        [stop = *stop, handler = std::move(handler), config = std::move(config)] { serve_pipe(stop, handler, config); });
    if (!thread) return std::unexpected(IpcError::pipe(std::move(thread.error())));
    IpcServer server;
    server.stop = std::move(*stop);
    server.thread = std::move(*thread);
    return server;
}

void stop_ipc_server(IpcServer& server) {
    if (server.stop) server.stop->request();
    if (server.thread) {
        server.thread->join();
        server.thread.reset();
    }
}

void serve_pipe(std::shared_ptr<IpcStop> stop, std::shared_ptr<const IpcRequestHandler> handler,
                const platform::PipeServerConfig& config) {
    if (stop->is_requested()) return;
    platform::PipeServer pipe(config, stop->wake);
    for (;;) {
        if (auto created = pipe.create_instance(); !created) {
            log::warn(Target::Ipc, "create pipe failed",
                      {{"error", fmt_ipc_error(IpcError::pipe("CreateNamedPipeW failed"))}});
            (void)pipe.pause(PIPE_RETRY_DELAY);
        } else if (pipe.wait_for_client() == platform::PipeWait::Done) {
            // Whoever connected after a stop is not served.
            if (stop->is_requested()) {
                pipe.end_instance();
                return;
            }
            serve_connection(pipe, *handler);
            pipe.end_instance();
        } else {
            pipe.end_instance();
        }
        if (stop->is_requested()) return;
    }
}

IpcResponse respond_to_message(std::string_view message, const IpcRequestHandler& handler) {
    auto request = decode_ipc_request(message);
    if (!request) {
        log::debug(Target::Ipc, "ipc reject malformed", {{"error", request.error()}});
        return IpcResponse{IpcResponse::Error{"", "malformed", std::move(request.error())}};
    }
    return handler(std::move(*request));
}

std::optional<std::string> reply_to_message(std::string_view message, const IpcRequestHandler& handler) {
    if (message.size() < IPC_HEADER_LEN) return std::nullopt;
    // A response that cannot be framed is dropped without a word: the client finds the
    // connection closed.
    auto frame = encode_ipc_response(respond_to_message(message, handler));
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

}  // namespace orvik::service::ipc
