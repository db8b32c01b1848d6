// The named pipe on Windows. Every instance and client handle is opened for overlapped I/O, so
// each wait is a WaitForMultipleObjects on the operation's event and the wake event, with a time
// limit; an operation that is given up is cancelled and its completion awaited before its
// OVERLAPPED goes away.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <thread>

#include "platform/fs.hpp"
#include "platform/pipe.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

using win32::widen;

namespace {

using Clock = std::chrono::steady_clock;

// Marks a PipeWake or PipeClient that holds no handle, as after a move; as a HANDLE it equals
// INVALID_HANDLE_VALUE.
constexpr std::intptr_t NO_HANDLE = -1;
// Reads of the client and of the server's wait for the client's close go in steps of this size.
constexpr DWORD READ_CHUNK = 64 * 1024;

// The public classes keep handles as integers; these convert both ways.
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// Clamped to 0 once the deadline has passed and to 0x7FFFFFFF above, so it is never INFINITE; a
// deadline 3.5 s away gives 3500.
DWORD remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // INFINITE is 0xFFFFFFFF; stay below it.
    return static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

// One overlapped operation's record and its manual-reset event.
struct Io {
    // Cleared by start before each operation; the system writes into it until the operation
    // completes, which is why finish always waits for that completion before returning.
    OVERLAPPED ov{};
    HANDLE event = nullptr;

    // Manual reset, so the signal stays until start clears it; a failed CreateEventW leaves event
    // null and ready() false.
    Io() { event = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Io() {
        if (event != nullptr) CloseHandle(event);
    }
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    bool ready() const { return event != nullptr; }
    OVERLAPPED* start() {
        ResetEvent(event);
        ov = OVERLAPPED{};
        ov.hEvent = event;
        return &ov;
    }
};

// Outcomes other than Done always carry zero error and zero count, as finish builds them.
struct IoResult {
    PipeWait wait = PipeWait::Failed;
    DWORD error = 0;        // with Done: the operation's own result (0 = success)
    DWORD transferred = 0;  // with Done
};

// The result of an operation that its call did not report as pending: `ok` and `error` are the
// call's. ERROR_MORE_DATA is a completed operation that carries a count.
IoResult immediate(HANDLE h, Io& io, BOOL ok, DWORD error) {
    // A failed call other than ERROR_MORE_DATA is Done with that error and no bytes; success or
    // more-data asks GetOverlappedResult, without waiting, for the count, and for more-data that
    // call fails again with ERROR_MORE_DATA, which becomes the operation's error.
    if (!ok && error != ERROR_MORE_DATA) return {PipeWait::Done, error, 0};
    DWORD n = 0;
    const BOOL done = GetOverlappedResult(h, &io.ov, &n, FALSE);
    return {PipeWait::Done, done ? 0 : GetLastError(), n};
}

// Waits for a pending operation, the wake (when given) or the time limit. A stop or a timeout
// cancels the operation and waits for its completion before returning.
IoResult finish(HANDLE h, Io& io, HANDLE wake, DWORD limit_ms) {
    HANDLE handles[2];
    DWORD count = 0;
    // The wake comes first so that it wins when both are signalled.
    if (wake != nullptr) handles[count++] = wake;
    handles[count++] = io.event;
    // Index WAIT_OBJECT_0 + count - 1 is always the operation's event, whether or not a wake sits
    // before it in the array.
    const DWORD rc = WaitForMultipleObjects(count, handles, FALSE, limit_ms);
    if (rc == WAIT_OBJECT_0 + count - 1) {
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(h, &io.ov, &n, FALSE);
        return {PipeWait::Done, ok ? 0 : GetLastError(), n};
    }
    PipeWait outcome = PipeWait::Failed;
    // Any other return, such as WAIT_FAILED, stays Failed.
    if (wake != nullptr && rc == WAIT_OBJECT_0) outcome = PipeWait::Woken;
    if (rc == WAIT_TIMEOUT) outcome = PipeWait::TimedOut;
    // Cancelling and then waiting with TRUE blocks until the system has let go of the OVERLAPPED
    // and the buffer, so the caller may reuse or free both; an operation that finished just before
    // the cancel has its result dropped.
    CancelIoEx(h, &io.ov);
    DWORD n = 0;
    (void)GetOverlappedResult(h, &io.ov, &n, TRUE);
    return {outcome, 0, 0};
}

// The errors a pipe gives once the other end has closed or gone; the callers below treat them as
// an orderly end rather than a failure.
bool is_closed_error(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

}  // namespace

// The name is already the full pipe path here; the second argument is not used.
std::string pipe_path(std::string_view pipe_name, std::string_view) { return std::string(pipe_name); }

// ---------------------------------------------------------------------------------------------
// PipeWake

std::expected<PipeWake, std::string> PipeWake::create() {
    // Manual reset and initially clear: once set it stays signalled until reset, so every later
    // wait on it ends as Woken.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) return std::unexpected(last_os_error_text());
    return PipeWake(as_int(h));
}

// A move leaves the source holding NO_HANDLE, so only one owner closes the event.
PipeWake::PipeWake(PipeWake&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_HANDLE; }
PipeWake& PipeWake::operator=(PipeWake&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
        handle_ = other.handle_;
        other.handle_ = NO_HANDLE;
    }
    return *this;
}
PipeWake::~PipeWake() {
    if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
}

// Ends any wait_for_client, read_message, write_message, wait_client_closed or pause in progress
// on a PipeServer built with this wake.
void PipeWake::set() const { SetEvent(as_handle(handle_)); }

// ---------------------------------------------------------------------------------------------
// PipeServer

struct PipeServer::Impl {
    PipeServerConfig config;
    std::wstring name;
    std::wstring sddl;
    // Borrowed from the PipeWake given at construction and never closed here, so that PipeWake
    // must outlive the server.
    HANDLE wake = nullptr;
    // The one live instance, INVALID_HANDLE_VALUE after end_instance or a failed connect until the
    // next create_instance.
    HANDLE instance = INVALID_HANDLE_VALUE;
    // One Io serves every operation on the instance, so the server runs a single operation at a
    // time.
    Io io;

    void close_instance() {
        if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
        instance = INVALID_HANDLE_VALUE;
    }
};

// The path and SDDL text are widened from config before config is moved into the Impl.
PipeServer::PipeServer(PipeServerConfig config, const PipeWake& wake) : impl_(new Impl) {
    impl_->name = widen(config.path);
    impl_->sddl = widen(config.sddl);
    impl_->config = std::move(config);
    impl_->wake = as_handle(wake.native());
}

// Any live instance is disconnected and closed before the Impl is deleted.
PipeServer::~PipeServer() {
    end_instance();
    delete impl_;
}

std::expected<void, std::string> PipeServer::create_instance() {
    // An Io whose event could not be made is reported as out of memory.
    if (!impl_->io.ready()) return std::unexpected(os_error_text(ERROR_NOT_ENOUGH_MEMORY));
    // The previous instance is disconnected and closed first, so a server holds at most one.
    end_instance();
    // A descriptor that cannot be built leaves the pipe with the system's default security.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    SECURITY_ATTRIBUTES* security = nullptr;
    if (!impl_->sddl.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                    impl_->sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
        security = &attributes;
    }
    const PipeParameters& p = impl_->config.parameters;
    // FILE_FLAG_OVERLAPPED is added to whatever open mode the configuration gives, since every
    // wait below relies on overlapped I/O.
    HANDLE h = CreateNamedPipeW(impl_->name.c_str(), p.open_mode | FILE_FLAG_OVERLAPPED, p.pipe_mode, p.max_instances,
                                p.out_buffer_size, p.in_buffer_size, p.default_timeout_ms, security);
    // Saved before LocalFree, which may change the last error.
    const DWORD error = GetLastError();
    if (descriptor != nullptr) LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(static_cast<int>(error)));
    impl_->instance = h;
    return {};
}

PipeWait PipeServer::wait_for_client() {
    HANDLE h = impl_->instance;
    if (h == INVALID_HANDLE_VALUE) return PipeWait::Failed;
    OVERLAPPED* ov = impl_->io.start();
    // A true return from the overlapped ConnectNamedPipe is taken as already connected.
    if (ConnectNamedPipe(h, ov)) return PipeWait::Done;
    const DWORD error = GetLastError();
    // A client that connected between the instance's creation and this call.
    if (error == ERROR_PIPE_CONNECTED) return PipeWait::Done;
    IoResult r{PipeWait::Done, error, 0};
    // Only a pending connect waits, with no time limit, so only a client or the wake ends it; any
    // other error stays Done with that error and fails below.
    if (error == ERROR_IO_PENDING) r = finish(h, impl_->io, impl_->wake, INFINITE);
    if (r.wait == PipeWait::Done && r.error == 0) return PipeWait::Done;
    // A wake leaves the instance open, and the caller chooses whether to end it.
    if (r.wait == PipeWait::Woken) return PipeWait::Woken;
    // Any other failure: the instance is closed without a disconnect.
    impl_->close_instance();
    return PipeWait::Failed;
}

PipeRead PipeServer::read_message(std::span<char> buffer, std::chrono::milliseconds limit) {
    HANDLE h = impl_->instance;
    // A buffer larger than 0x7FFFFFFF bytes is used only up to that size.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0x7FFFFFFF));
    OVERLAPPED* ov = impl_->io.start();
    const BOOL ok = ReadFile(h, buffer.data(), size, nullptr, ov);
    const DWORD error = ok ? 0 : GetLastError();
    // Only a pending read waits, up to limit or the wake; an immediate result is settled at once.
    IoResult r = error == ERROR_IO_PENDING ? finish(h, impl_->io, impl_->wake, static_cast<DWORD>(limit.count()))
                                           : immediate(h, impl_->io, ok, error);
    switch (r.wait) {
        case PipeWait::Done: break;
        case PipeWait::TimedOut: return {PipeRead::Status::TimedOut, 0};
        case PipeWait::Woken: return {PipeRead::Status::Woken, 0};
        case PipeWait::Failed: return {PipeRead::Status::Failed, 0};
    }
    if (r.error == 0) return {PipeRead::Status::Message, r.transferred};
    // A message larger than the buffer is TooLong; its unread remainder stays in the pipe.
    if (r.error == ERROR_MORE_DATA) return {PipeRead::Status::TooLong, 0};
    // The client closed its end without writing.
    if (is_closed_error(r.error)) return {PipeRead::Status::Message, 0};
    return {PipeRead::Status::Failed, 0};
}

PipeWait PipeServer::write_message(std::string_view bytes, std::chrono::milliseconds limit) {
    HANDLE h = impl_->instance;
    OVERLAPPED* ov = impl_->io.start();
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov);
    const DWORD error = ok ? 0 : GetLastError();
    IoResult r = error == ERROR_IO_PENDING ? finish(h, impl_->io, impl_->wake, static_cast<DWORD>(limit.count()))
                                           : immediate(h, impl_->io, ok, error);
    if (r.wait != PipeWait::Done) return r.wait;
    // A write that completes with fewer bytes than given counts as Failed.
    return r.error == 0 && r.transferred == bytes.size() ? PipeWait::Done : PipeWait::Failed;
}

// Reads and throws away whatever the client still sends, 64 KiB at a time, until a closed-pipe
// error (Done), the deadline, the wake or another failure.
PipeWait PipeServer::wait_client_closed(std::chrono::milliseconds limit) {
    HANDLE h = impl_->instance;
    const auto deadline = Clock::now() + limit;
    std::string sink(READ_CHUNK, '\0');
    for (;;) {
        OVERLAPPED* ov = impl_->io.start();
        const BOOL ok = ReadFile(h, sink.data(), READ_CHUNK, nullptr, ov);
        const DWORD error = ok ? 0 : GetLastError();
        IoResult r = error == ERROR_IO_PENDING ? finish(h, impl_->io, impl_->wake, remaining_ms(deadline))
                                               : immediate(h, impl_->io, ok, error);
        if (r.wait != PipeWait::Done) return r.wait;
        if (is_closed_error(r.error)) return PipeWait::Done;
        if (r.error != 0 && r.error != ERROR_MORE_DATA) return PipeWait::Failed;
        // The client sent more: dropped, and the wait goes on.
        if (Clock::now() >= deadline) return PipeWait::TimedOut;
    }
}

void PipeServer::end_instance() {
    if (impl_->instance == INVALID_HANDLE_VALUE) return;
    (void)DisconnectNamedPipe(impl_->instance);
    impl_->close_instance();
}

// Sleeps up to limit unless the wake is set; with the wake set it returns Woken at once.
PipeWait PipeServer::pause(std::chrono::milliseconds limit) {
    const DWORD rc = WaitForSingleObject(impl_->wake, static_cast<DWORD>(limit.count()));
    if (rc == WAIT_OBJECT_0) return PipeWait::Woken;
    if (rc == WAIT_TIMEOUT) return PipeWait::TimedOut;
    return PipeWait::Failed;
}

// ---------------------------------------------------------------------------------------------
// PipeClient

std::expected<PipeClient, std::string> PipeClient::connect(const std::string& path, std::chrono::milliseconds limit) {
    const std::wstring name = widen(path);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // No sharing, and overlapped like the server's handles, so the client's reads and writes
        // go through the same Io and finish.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // Message read mode makes ReadFile stop at message boundaries and report
            // ERROR_MORE_DATA for the rest, which read_message relies on.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
                auto text = last_os_error_text();
                CloseHandle(h);
                return std::unexpected(text);
            }
            return PipeClient(as_int(h));
        }
        const DWORD error = GetLastError();
        const DWORD left = remaining_ms(deadline);
        // Busy with another client, or between two instances: try again until the limit.
        if (left == 0 || (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND))
            return std::unexpected(os_error_text(static_cast<int>(error)));
        // With a busy pipe WaitNamedPipeW waits up to a second, or the time left, for a free
        // instance; when the pipe is missing or that wait fails, a 5 ms sleep comes before the
        // next attempt.
        if (error != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), std::min<DWORD>(left, 1000)))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PipeClient::PipeClient(PipeClient&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_HANDLE; }
PipeClient& PipeClient::operator=(PipeClient&& other) noexcept {
    if (this != &other) {
        if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
        handle_ = other.handle_;
        other.handle_ = NO_HANDLE;
    }
    return *this;
}
PipeClient::~PipeClient() {
    if (handle_ != NO_HANDLE) CloseHandle(as_handle(handle_));
}

std::expected<void, std::string> PipeClient::write_message(std::string_view bytes, std::chrono::milliseconds limit) {
    HANDLE h = as_handle(handle_);
    Io io;
    if (!io.ready()) return std::unexpected(last_os_error_text());
    // Each call builds its own Io, so the client keeps no state between operations.
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, io.start());
    const DWORD error = ok ? 0 : GetLastError();
    IoResult r = error == ERROR_IO_PENDING ? finish(h, io, nullptr, static_cast<DWORD>(limit.count()))
                                           : immediate(h, io, ok, error);
    if (r.wait == PipeWait::TimedOut) return std::unexpected(std::string("timed out"));
    // No wake is passed here, so this is a Failed wait, and its text comes from the thread's last
    // error.
    if (r.wait != PipeWait::Done) return std::unexpected(last_os_error_text());
    if (r.error != 0) return std::unexpected(os_error_text(static_cast<int>(r.error)));
    return {};
}

std::expected<std::optional<std::string>, std::string> PipeClient::read_message(std::chrono::milliseconds limit) {
    HANDLE h = as_handle(handle_);
    Io io;
    if (!io.ready()) return std::unexpected(last_os_error_text());
    const auto deadline = Clock::now() + limit;
    std::string message;
    for (;;) {
        const std::size_t at = message.size();
        // The string grows by READ_CHUNK each pass and is cut back to what arrived, so a 150 KiB
        // message takes three passes: two ending in ERROR_MORE_DATA and one in success.
        message.resize(at + READ_CHUNK);
        const BOOL ok = ReadFile(h, message.data() + at, READ_CHUNK, nullptr, io.start());
        const DWORD error = ok ? 0 : GetLastError();
        IoResult r = error == ERROR_IO_PENDING ? finish(h, io, nullptr, remaining_ms(deadline))
                                               : immediate(h, io, ok, error);
        if (r.wait == PipeWait::TimedOut) return std::unexpected(std::string("timed out"));
        if (r.wait != PipeWait::Done) return std::unexpected(last_os_error_text());
        message.resize(at + r.transferred);
        if (r.error == ERROR_MORE_DATA) continue;  // the rest of the same message follows
        if (r.error == 0) return std::optional<std::string>(std::move(message));
        // The server closing before any byte arrives gives an empty optional, a clean end; a close
        // partway through a message is reported as an error.
        if (is_closed_error(r.error) && message.empty()) return std::optional<std::string>{};
        return std::unexpected(os_error_text(static_cast<int>(r.error)));
    }
}

// True once the server has closed its end (any read error but more-data counts), false on the
// deadline or a failed wait; data that still arrives is read and dropped.
bool PipeClient::wait_closed(std::chrono::milliseconds limit) {
    HANDLE h = as_handle(handle_);
    Io io;
    if (!io.ready()) return false;
    const auto deadline = Clock::now() + limit;
    std::string sink(READ_CHUNK, '\0');
    for (;;) {
        const BOOL ok = ReadFile(h, sink.data(), READ_CHUNK, nullptr, io.start());
        const DWORD error = ok ? 0 : GetLastError();
        IoResult r = error == ERROR_IO_PENDING ? finish(h, io, nullptr, remaining_ms(deadline))
                                               : immediate(h, io, ok, error);
        if (r.wait != PipeWait::Done) return false;
        if (r.error != 0 && r.error != ERROR_MORE_DATA) return true;
        if (Clock::now() >= deadline) return false;
    }
}

}  // namespace orvik::platform
