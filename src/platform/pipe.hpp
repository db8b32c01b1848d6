#pragma once
// The local pipe between the service and the desktop programs: a message-mode named pipe on
// Windows, and on Linux its stand-in, a Unix-domain SOCK_SEQPACKET socket. On both, one read
// returns one whole message and one write sends one.
//
// The server side holds one connection at a time. Every wait takes a time limit and watches a
// PipeWake: setting the wake ends any wait at once, and a wake set before a wait begins ends that
// wait before it starts, so a stop can never be missed between two connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvik::platform {

// The creation parameters of a Windows named pipe instance, as CreateNamedPipeW takes them.
struct PipeParameters {
    std::uint32_t open_mode = 0;
    std::uint32_t pipe_mode = 0;
    std::uint32_t max_instances = 0;
    std::uint32_t out_buffer_size = 0;
    std::uint32_t in_buffer_size = 0;
    std::uint32_t default_timeout_ms = 0;
    friend bool operator==(const PipeParameters&, const PipeParameters&) = default;
};

struct PipeServerConfig {
    // Windows: the pipe name ("\\.\pipe\..."); Linux: the socket's path (see pipe_path).
    std::string path;
    // Windows only. The overlapped flag is added to the open mode: it changes how the server
    // waits, not what a client sees.
    PipeParameters parameters;
    // Windows only: the access list in SDDL form. When it cannot be converted the pipe gets the
    // system's default security.
    std::string sddl;
};

// Where the pipe `pipe_name` ("\\.\pipe\<name>") lives on this platform: on Windows that name;
// on Linux the socket "<data_folder>/<name>.sock".
std::string pipe_path(std::string_view pipe_name, std::string_view data_folder);

#ifndef _WIN32
// Linux: how bind() and connect() reach the socket file at a path of any length. A socket
// address holds at most SOCKET_ADDRESS_MAX bytes of path, and a data folder may lie deeper than
// that. A longer path is reached through its folder: the folder is opened (O_PATH) for as long as
// the address lives, and the address names it as "/proc/self/fd/<descriptor>/<file name>". The
// kernel follows that name into the folder itself and checks the folder's and the socket file's
// permissions as it would for the full path, and opening the folder needed search permission on
// every folder above it, as the full path does: whoever the full path would keep out stays out.
// No working folder changes, so threads and other users of the process are not disturbed.
class PipeSocketAddress {
public:
    // The longest path an address holds as it is (the field is 108 bytes, with a closing zero).
    static constexpr std::size_t SOCKET_ADDRESS_MAX = 107;

    // The address of the socket file at `path`. Error: the errno of the step that failed:
    // EINVAL for an empty path or one with a zero byte, what opening the folder gave (ENOENT,
    // EACCES, ...), ENAMETOOLONG when even the form through the folder does not fit or /proc
    // does not show this process's descriptors.
    // With `hold_folder`, the folder is held open for a path that fits too, so that the socket
    // file can be named through folder() and name() alone (a server changes and removes it so).
    static std::expected<PipeSocketAddress, int> make(const std::string& path, bool hold_folder = false);
    PipeSocketAddress(PipeSocketAddress&& other) noexcept;
    PipeSocketAddress& operator=(PipeSocketAddress&& other) noexcept;
    PipeSocketAddress(const PipeSocketAddress&) = delete;
    PipeSocketAddress& operator=(const PipeSocketAddress&) = delete;
    ~PipeSocketAddress();

    // The path as the address holds it: the path itself when it fits, else the form through
    // the folder.
    const std::string& address_path() const { return address_; }
    // bind(2) or connect(2) of the Unix-domain socket `fd` to this address. Error: the errno.
    std::expected<void, int> bind(int fd) const;
    std::expected<void, int> connect(int fd) const;
    // The folder held open (-1 when none is) and the socket file's name in it.
    int folder() const { return folder_; }
    const std::string& name() const { return name_; }

private:
    PipeSocketAddress() = default;
    std::string address_;
    std::string name_;
    int folder_ = -1;  // held open while the address names it
};
#endif

// A one-way signal that stays set: Windows, a manual-reset event; Linux, an eventfd.
class PipeWake {
public:
    static std::expected<PipeWake, std::string> create();
    PipeWake(PipeWake&& other) noexcept;
    PipeWake& operator=(PipeWake&& other) noexcept;
    PipeWake(const PipeWake&) = delete;
    PipeWake& operator=(const PipeWake&) = delete;
    ~PipeWake();

    // Safe from any thread, any number of times.
    void set() const;
    std::intptr_t native() const { return handle_; }

private:
    explicit PipeWake(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

enum class PipeWait : std::uint8_t {
    Done,      // what was waited for happened
    TimedOut,  // the time limit passed
    Woken,     // the wake was set
    Failed,    // the system refused the wait or the operation
};

struct PipeRead {
    enum class Status : std::uint8_t {
        Message,   // `size` bytes of one message are in the buffer (0: closed without writing)
        TooLong,   // the message did not fit in the buffer; it is dropped
        Failed,
        TimedOut,
        Woken,
    };
    Status status = Status::Failed;
    std::size_t size = 0;
};

// The server end: one instance (Windows) or one accepted connection (Linux) at a time.
class PipeServer {
public:
    // `wake` must outlive the server.
    PipeServer(PipeServerConfig config, const PipeWake& wake);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Makes the next instance for a client to connect to. Windows: CreateNamedPipeW. Linux: the
    // listening socket, made once (mode 0666) and kept until the server goes away; a socket file
    // left behind by a server that is gone is replaced.
    std::expected<void, std::string> create_instance();
    // Waits for a client, without a time limit. Done: a client is connected. Failed: the
    // instance is closed again.
    PipeWait wait_for_client();
    // Reads one message into `buffer`. A message longer than the buffer is TooLong.
    PipeRead read_message(std::span<char> buffer, std::chrono::milliseconds limit);
    // Writes one message.
    PipeWait write_message(std::string_view bytes, std::chrono::milliseconds limit);
    // Waits until the client has closed its end (Done), reading and dropping anything it still
    // sends. Windows discards the bytes a client has not read when the server disconnects, and
    // a Linux socket closed with unread input resets its peer, so the server waits here before
    // it ends a connection.
    PipeWait wait_client_closed(std::chrono::milliseconds limit);
    // Ends the connection and closes the instance (Windows: DisconnectNamedPipe, CloseHandle);
    // nothing when there is none.
    void end_instance();
    // Waits `limit` or until woken.
    PipeWait pause(std::chrono::milliseconds limit);

    struct Impl;

private:
    Impl* impl_;
};

// The client end of one exchange.
class PipeClient {
public:
    // Connects, retrying while the pipe is busy with another client or between two instances,
    // until `limit` passes.
    static std::expected<PipeClient, std::string> connect(const std::string& path, std::chrono::milliseconds limit);
    PipeClient(PipeClient&& other) noexcept;
    PipeClient& operator=(PipeClient&& other) noexcept;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    ~PipeClient();

    std::expected<void, std::string> write_message(std::string_view bytes, std::chrono::milliseconds limit);
    // The next whole message, or nullopt when the server ended the connection without one.
    // Error "timed out" when nothing came within `limit`.
    std::expected<std::optional<std::string>, std::string> read_message(std::chrono::milliseconds limit);
    // Waits until the server ends the connection: true, or false when `limit` passed first.
    // Messages that arrive meanwhile are dropped.
    bool wait_closed(std::chrono::milliseconds limit);

private:
    explicit PipeClient(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace orvik::platform
