#pragma once
// Threads with a system-visible name and a chosen stack reservation.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orvik::platform {

class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    // A thread still running when its owner goes away is joined.
    ~NamedThread();

    static std::expected<NamedThread, std::string> start(const std::string& name, std::size_t stack_reserve,
                                                         std::function<void()> body);
    bool joinable() const { return impl_ != nullptr; }
    void join();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t THREAD_STACK_RESERVE = 2 * 1024 * 1024;

}  // namespace orvik::platform
