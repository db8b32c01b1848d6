/*
 * NamedThread starts a thread with _beginthreadex and owns a heap Impl that holds its handle, name
 * and body. The thread sets its description where the system offers the call, then runs the body.
 * The Impl must outlive the thread, so join waits before freeing it, and both the destructor and
 * move assignment join first.
 */
#include <windows.h>
#include <process.h>

#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "platform/win32/wide.hpp"

namespace orvik::platform {

struct NamedThread::Impl {
    HANDLE handle = nullptr;
    std::wstring name;
    std::function<void()> body;
};

// arg is the Impl owned by the NamedThread, which stays valid until join returns.
static unsigned __stdcall thread_entry(void* arg) {
    auto* impl = static_cast<NamedThread::Impl*>(arg);
    // The name is for debuggers and diagnostics; older systems lack the call.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time so the program still runs where SetThreadDescription is missing; its
    // result is ignored.
    if (auto fn = reinterpret_cast<SetDescription>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"))))
        fn(GetCurrentThread(), impl->name.c_str());
    impl->body();
    return 0;
}

NamedThread::NamedThread(NamedThread&&) noexcept = default;
// Joins this object's thread before taking the other's; self-assignment changes nothing.
NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
NamedThread::~NamedThread() { join(); }

std::expected<NamedThread, std::string> NamedThread::start(const std::string& name, std::size_t stack_reserve,
                                                           std::function<void()> body) {
    auto impl = std::make_unique<Impl>();
    impl->name = win32::widen(name);
    impl->body = std::move(body);
    // stack_reserve only reserves address space; 0 takes the default size.
    auto h = _beginthreadex(nullptr, static_cast<unsigned>(stack_reserve), thread_entry, impl.get(),
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) return std::unexpected(last_os_error_text());
    impl->handle = reinterpret_cast<HANDLE>(h);
    NamedThread t;
    t.impl_ = std::move(impl);
    return t;
}

// After the first join impl_ is null, so later joins and joins on moved-from objects return at
// once.
void NamedThread::join() {
    if (!impl_) return;
    WaitForSingleObject(impl_->handle, INFINITE);
    CloseHandle(impl_->handle);
    impl_.reset();
}

}  // namespace orvik::platform
