#pragma once
// The client's stop signal. `stop_signaling` queues Shutdown and then raises this signal, so that
// a stop also reaches the waits that never look at the command channel: a connect, a handshake,
// an authentication, a send the server does not read, and the pause between attempts.
//
// `StopSignal` crosses threads: the handle raises it, the signaling thread attaches a wake-up.
// `StopWatch` lives on the client's strand: the runtime's waits register what to do when the stop
// arrives there.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace orvik::signaling {

class StopSignal {
public:
    // Idempotent. Runs the attached wake-up, if any, on the calling thread.
    void raise() {
        std::lock_guard lock(mutex_);
        if (raised_) return;
        raised_ = true;
        if (wake_) wake_();
    }

    // `wake` runs once when the signal is raised (at once when it already is) until `detach`. It
    // runs under this signal's lock, so it must only hand the news on (post it), never wait.
    void attach(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
        if (raised_ && wake_) wake_();
    }
    void detach() {
        std::lock_guard lock(mutex_);
        wake_ = nullptr;
    }

private:
    std::mutex mutex_;
    bool raised_ = false;
    std::function<void()> wake_;
};

// Used on the client's strand only, so it needs no lock.
class StopWatch {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(StopWatch* watch, std::uint64_t id) : watch_(watch), id_(id) {}
        Registration(Registration&& other) noexcept
            : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}
        Registration& operator=(Registration&& other) noexcept {
            if (this != &other) {
                reset();
                watch_ = std::exchange(other.watch_, nullptr);
                id_ = other.id_;
            }
            return *this;
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset() {
            if (watch_) watch_->callbacks_.erase(id_);
            watch_ = nullptr;
        }

    private:
        StopWatch* watch_ = nullptr;
        std::uint64_t id_ = 0;
    };

    bool stopping() const { return stopping_; }

    // Runs `on_stop` when the stop arrives, or at once when it already has; never after the
    // registration has gone.
    [[nodiscard]] Registration on_stop(std::function<void()> on_stop) {
        if (stopping_) {
            on_stop();
            return {};
        }
        const std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(on_stop));
        return Registration(this, id);
    }

    // The stop has arrived on the strand.
    void trigger() {
        if (stopping_) return;
        stopping_ = true;
        auto callbacks = std::move(callbacks_);
        callbacks_.clear();
        for (auto& [id, callback] : callbacks) callback();
    }

private:
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace orvik::signaling
