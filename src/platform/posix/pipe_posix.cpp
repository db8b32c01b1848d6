// The Linux stand-in for the named pipe: a Unix-domain SOCK_SEQPACKET socket, which keeps message
// boundaries as a message-mode pipe does. Waits use poll() on the socket and the wake's eventfd.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fs.hpp"
#include "platform/pipe.hpp"

namespace orvik::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int NO_FD = -1;
// Clients that wait while one is served; more are refused until the server catches up.
constexpr int LISTEN_BACKLOG = 64;
// The pause before accepting again when the system is out of descriptors or memory.
constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{100};
// Large enough for the largest message a client may try to send (the server refuses it).
constexpr int CLIENT_SEND_BUFFER = 256 * 1024;

void close_fd(int& fd) {
    if (fd != NO_FD) ::close(fd);
    fd = NO_FD;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on `fd` (or only for the wake when fd is NO_FD) until the deadline.
// Returns Done when fd is ready, including for an error or hang-up on it.
PipeWait wait_fd(int fd, short events, int wake, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
        const nfds_t count = fd == NO_FD ? 1 : 2;
        const int timeout = deadline ? remaining_ms(*deadline) : -1;
        const int rc = ::poll(fds, count, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return PipeWait::Failed;
        }
        if (fds[0].revents != 0) return PipeWait::Woken;
        if (rc == 0) {
            if (deadline && Clock::now() < *deadline) continue;
            return PipeWait::TimedOut;
        }
        return PipeWait::Done;
    }
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

static_assert(PipeSocketAddress::SOCKET_ADDRESS_MAX + 1 == sizeof(sockaddr_un::sun_path));

// True when something accepts connections at the address.
bool someone_listens(const PipeSocketAddress& address) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listening = address.connect(fd).has_value();
    ::close(fd);
    return listening;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PipeSocketAddress

std::expected<PipeSocketAddress, int> PipeSocketAddress::make(const std::string& path, bool hold_folder) {
    // An address that starts with a zero byte would name the abstract namespace, which has no
    // file permissions at all.
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    PipeSocketAddress out;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    out.name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool fits = path.size() <= SOCKET_ADDRESS_MAX;
    if (fits) out.address_ = path;
    if (fits && !hold_folder) return out;
    if (out.name_.empty()) return std::unexpected(EINVAL);
    out.folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.folder_ < 0) return std::unexpected(errno);
    if (fits) return out;
    const std::string through = "/proc/self/fd/" + std::to_string(out.folder_);
    // Where /proc is missing, or is not this process's, that name would lead nowhere or
    // elsewhere: the socket is then out of reach, and said to be so.
    struct stat seen {};
    struct stat held {};
    if (::stat(through.c_str(), &seen) != 0 || ::fstat(out.folder_, &held) != 0 || seen.st_dev != held.st_dev ||
        seen.st_ino != held.st_ino)
        return std::unexpected(ENAMETOOLONG);
    out.address_ = through + "/" + out.name_;
    if (out.address_.size() > SOCKET_ADDRESS_MAX) return std::unexpected(ENAMETOOLONG);
    return out;
}

PipeSocketAddress::PipeSocketAddress(PipeSocketAddress&& other) noexcept
    : address_(std::move(other.address_)), name_(std::move(other.name_)), folder_(other.folder_) {
    other.folder_ = NO_FD;
}

PipeSocketAddress& PipeSocketAddress::operator=(PipeSocketAddress&& other) noexcept {
    if (this != &other) {
        close_fd(folder_);
        address_ = std::move(other.address_);
        name_ = std::move(other.name_);
        folder_ = other.folder_;
        other.folder_ = NO_FD;
    }
    return *this;
}

PipeSocketAddress::~PipeSocketAddress() { close_fd(folder_); }

std::expected<void, int> PipeSocketAddress::bind(int fd) const {
    const sockaddr_un addr = unix_address(address_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> PipeSocketAddress::connect(int fd) const {
    const sockaddr_un addr = unix_address(address_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
    return {};
}

std::string pipe_path(std::string_view pipe_name, std::string_view data_folder) {
    const auto cut = pipe_name.rfind('\\');
    const std::string_view name = cut == std::string_view::npos ? pipe_name : pipe_name.substr(cut + 1);
    std::string out(data_folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    out += ".sock";
    return out;
}

// ---------------------------------------------------------------------------------------------
// PipeWake

std::expected<PipeWake, std::string> PipeWake::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(last_os_error_text());
    return PipeWake(fd);
}

PipeWake::PipeWake(PipeWake&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_FD; }
PipeWake& PipeWake::operator=(PipeWake&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_FD) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = NO_FD;
    }
    return *this;
}
PipeWake::~PipeWake() {
    if (handle_ != NO_FD) ::close(static_cast<int>(handle_));
}

void PipeWake::set() const {
    // The counter is never read, so the descriptor stays readable from now on.
    const std::uint64_t one = 1;
    while (::write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------------
// PipeServer

struct PipeServer::Impl {
    PipeServerConfig config;
    int wake = NO_FD;
    int listener = NO_FD;
    int connection = NO_FD;
    // The socket file's folder, held open from before the bind: the file is made readable and
    // removed through it, so that these act on the file bound even when the path has since come
    // to name another (the folder moved or replaced).
    std::optional<PipeSocketAddress> address;
    bool bound = false;  // the socket file in that folder is ours to remove

    void remove_socket() const { ::unlinkat(address->folder(), address->name().c_str(), 0); }
};

PipeServer::PipeServer(PipeServerConfig config, const PipeWake& wake) : impl_(new Impl) {
    impl_->config = std::move(config);
    impl_->wake = static_cast<int>(wake.native());
}

PipeServer::~PipeServer() {
    close_fd(impl_->connection);
    close_fd(impl_->listener);
    if (impl_->bound) impl_->remove_socket();
    delete impl_;
}

std::expected<void, std::string> PipeServer::create_instance() {
    if (impl_->listener != NO_FD) return {};
    auto made = PipeSocketAddress::make(impl_->config.path, true);
    if (!made) return std::unexpected(os_error_text(made.error()));
    if (impl_->bound) impl_->remove_socket();
    impl_->bound = false;
    impl_->address = std::move(*made);
    const auto& address = impl_->address;
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_os_error_text());
    auto fail = [&](int code) {
        close_fd(fd);
        return std::unexpected(os_error_text(code));
    };
    if (auto bound = address->bind(fd); !bound) {
        // A socket file whose server is gone is replaced; a live server keeps its socket.
        if (bound.error() != EADDRINUSE || someone_listens(*address)) return fail(bound.error());
        impl_->remove_socket();
        if (auto again = address->bind(fd); !again) return fail(again.error());
    }
    impl_->bound = true;
    // Every local user may connect, as the pipe's access list lets every interactive user in.
    if (::fchmodat(address->folder(), address->name().c_str(), 0666, 0) != 0) return fail(errno);
    if (::listen(fd, LISTEN_BACKLOG) != 0) return fail(errno);
    // Accepting never blocks: a client that gave up between poll() and accept() must not hold
    // the server.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return fail(errno);
    impl_->listener = fd;
    return {};
}

// Each operation is tried first and waited for only when it would block: a client usually has
// connected, or sent its request, by the time the server looks.

PipeWait PipeServer::wait_for_client() {
    if (impl_->listener == NO_FD) return PipeWait::Failed;
    for (;;) {
        const int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            impl_->connection = fd;
            return PipeWait::Done;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: the waiting client stays queued, and trying again at
            // once would only spin.
            const auto w = wait_fd(NO_FD, 0, impl_->wake, Clock::now() + ACCEPT_RETRY_DELAY);
            if (w == PipeWait::Woken || w == PipeWait::Failed) return w;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return PipeWait::Failed;
        const auto w = wait_fd(impl_->listener, POLLIN, impl_->wake, std::nullopt);
        if (w != PipeWait::Done) return w;
    }
}

PipeRead PipeServer::read_message(std::span<char> buffer, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // MSG_TRUNC: the message's real length, even when the buffer is shorter.
        const ssize_t n = ::recv(impl_->connection, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0) {
            if (static_cast<std::size_t>(n) > buffer.size()) return {PipeRead::Status::TooLong, 0};
            return {PipeRead::Status::Message, static_cast<std::size_t>(n)};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {PipeRead::Status::Failed, 0};
        const auto w = wait_fd(impl_->connection, POLLIN, impl_->wake, deadline);
        if (w == PipeWait::TimedOut) return {PipeRead::Status::TimedOut, 0};
        if (w == PipeWait::Woken) return {PipeRead::Status::Woken, 0};
        if (w == PipeWait::Failed) return {PipeRead::Status::Failed, 0};
    }
}

PipeWait PipeServer::write_message(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const ssize_t n = ::send(impl_->connection, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n) == bytes.size() ? PipeWait::Done : PipeWait::Failed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return PipeWait::Failed;
        const auto w = wait_fd(impl_->connection, POLLOUT, impl_->wake, deadline);
        if (w != PipeWait::Done) return w;
    }
}

PipeWait PipeServer::wait_client_closed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char sink[4096];
    for (;;) {
        const ssize_t n = ::recv(impl_->connection, sink, sizeof sink, MSG_TRUNC | MSG_DONTWAIT);
        if (n == 0) return PipeWait::Done;
        if (n > 0 || errno == EINTR) continue;
        // A reset is a close as well.
        if (errno == ECONNRESET) return PipeWait::Done;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return PipeWait::Failed;
        const auto w = wait_fd(impl_->connection, POLLIN, impl_->wake, deadline);
        if (w != PipeWait::Done) return w;
    }
}

void PipeServer::end_instance() { close_fd(impl_->connection); }

PipeWait PipeServer::pause(std::chrono::milliseconds limit) {
    return wait_fd(NO_FD, 0, impl_->wake, Clock::now() + limit);
}

// ---------------------------------------------------------------------------------------------
// PipeClient

std::expected<PipeClient, std::string> PipeClient::connect(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Made again for each attempt: a deep path's address holds its folder, and the folder
        // may not be there yet, or may be made anew, while the client waits for the server.
        auto address = PipeSocketAddress::make(path);
        int err = 0;
        if (address) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0) return std::unexpected(last_os_error_text());
            const int size = CLIENT_SEND_BUFFER;
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            const auto connected = address->connect(fd);
            if (connected) {
                // Non-blocking from here on: every wait below has a time limit.
                (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                return PipeClient(fd);
            }
            err = connected.error();
            ::close(fd);
        } else {
            err = address.error();
        }
        // No socket yet, or a full queue of waiting clients: try again until the limit.
        const bool retry = err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
        if (!retry || Clock::now() >= deadline) return std::unexpected(os_error_text(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PipeClient::PipeClient(PipeClient&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_FD; }
PipeClient& PipeClient::operator=(PipeClient&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_FD) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = NO_FD;
    }
    return *this;
}
PipeClient::~PipeClient() {
    if (handle_ != NO_FD) ::close(static_cast<int>(handle_));
}

namespace {

// Waits for `events` on the client's socket until the deadline; no wake.
PipeWait client_wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return PipeWait::Failed;
        }
        if (rc == 0) {
            if (Clock::now() < deadline) continue;
            return PipeWait::TimedOut;
        }
        return PipeWait::Done;
    }
}

}  // namespace

std::expected<void, std::string> PipeClient::write_message(std::string_view bytes, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(handle_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return {};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error_text());
        const auto w = client_wait(fd, POLLOUT, deadline);
        if (w == PipeWait::TimedOut) return std::unexpected(std::string("timed out"));
        if (w != PipeWait::Done) return std::unexpected(last_os_error_text());
    }
}

std::expected<std::optional<std::string>, std::string> PipeClient::read_message(std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(handle_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto w = client_wait(fd, POLLIN, deadline);
        if (w == PipeWait::TimedOut) return std::unexpected(std::string("timed out"));
        if (w != PipeWait::Done) return std::unexpected(last_os_error_text());
        // The length first, then the message into a buffer of that size.
        char probe = 0;
        const ssize_t size = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (errno == ECONNRESET) return std::optional<std::string>{};
            return std::unexpected(last_os_error_text());
        }
        if (size == 0) {
            // End of the connection (a message of no bytes reads the same and counts as none).
            (void)::recv(fd, &probe, 1, 0);
            return std::optional<std::string>{};
        }
        std::string message(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::recv(fd, message.data(), message.size(), 0);
        if (got < 0) return std::unexpected(last_os_error_text());
        message.resize(static_cast<std::size_t>(got));
        return std::optional<std::string>(std::move(message));
    }
}

bool PipeClient::wait_closed(std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(handle_);
    const auto deadline = Clock::now() + limit;
    char sink[4096];
    for (;;) {
        if (client_wait(fd, POLLIN, deadline) != PipeWait::Done) return false;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_TRUNC);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
}

}  // namespace orvik::platform
