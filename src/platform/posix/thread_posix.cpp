/*
 * Runs a function on a pthread with a chosen stack size and a thread name. Impl holds the handle,
 * name and body on the heap, and thread_entry reads it through a raw pointer. Join, destruction
 * and move-assignment all wait for the thread before freeing Impl, so that pointer stays valid
 * while the body runs.
 */
#include <pthread.h>

#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/thread.hpp"

namespace orvik::platform {

struct NamedThread::Impl {
    pthread_t thread{};
    std::string name;
    std::function<void()> body;
};

// Runs on the new thread and sets the thread's own name before calling the body.
static void* thread_entry(void* arg) {
    auto* impl = static_cast<NamedThread::Impl*>(arg);
    // Linux limits thread names to 15 bytes.
    (void)pthread_setname_np(pthread_self(), impl->name.substr(0, 15).c_str());
    impl->body();
    return nullptr;
}

NamedThread::NamedThread(NamedThread&&) noexcept = default;
// The thread this object already owns is joined before it takes over the other one.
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
    // Impl lives on the heap so the address given to pthread_create survives moves of the
    // NamedThread.
    auto impl = std::make_unique<Impl>();
    impl->name = name;
    impl->body = std::move(body);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_reserve);
    int rc = pthread_create(&impl->thread, &attr, thread_entry, impl.get());
    pthread_attr_destroy(&attr);
    // On failure the unique_ptr frees Impl; no thread ever saw it.
    if (rc != 0) return std::unexpected(os_error_text(rc));
    NamedThread t;
    t.impl_ = std::move(impl);
    return t;
}

void NamedThread::join() {
    if (!impl_) return;
    pthread_join(impl_->thread, nullptr);
    // After reset, further joins and the destructor return at once.
    impl_.reset();
}

}  // namespace orvik::platform
