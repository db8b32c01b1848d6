#pragma once
// An unbounded first-in-first-out channel between two threads, with one sending end and one
// receiving end. Neither end ever waits: `send` only queues, `try_recv` only looks. This is what
// presence and the signaling client talk through; each side polls on its own schedule.
#include <cstdlib>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvik {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};

}  // namespace channel_detail

// A send that found the receiving end gone hands the message back.
template <typename T>
struct SendError {
    T value;
};

enum class TryRecvError {
    Empty,         // nothing queued, the sending end still there
    Disconnected,  // nothing queued and the sending end gone: nothing will ever come
};

template <typename T>
class Sender {
public:
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Queues `value` without waiting for room. Fails only when the receiving end is gone, and then
    // gives the value back untouched.
    std::expected<void, SendError<T>> send(T value) {
        if (!state_) std::abort();  // a moved-from sender is never used
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_alive) {
                state_->queue.push_back(std::move(value));
                return {};
            }
        }
        return std::unexpected(SendError<T>{std::move(value)});
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest queued message; otherwise Empty, or Disconnected once the sending end is gone.
    // Messages queued before the sender went are all delivered before Disconnected is reported.
    std::expected<T, TryRecvError> try_recv() {
        if (!state_) std::abort();  // a moved-from receiver is never used
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        return std::unexpected(state_->sender_alive ? TryRecvError::Empty : TryRecvError::Disconnected);
    }

    // Takes the oldest queued message for which `pred` holds; every other message stays where it
    // is, in its order. `pred` runs under the channel's lock, so it must only look at the message.
    template <typename Pred>
    std::optional<T> take_first_if(Pred pred) {
        if (!state_) std::abort();  // a moved-from receiver is never used
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it) {
            if (pred(std::as_const(*it))) {
                T value = std::move(*it);
                state_->queue.erase(it);
                return value;
            }
        }
        return std::nullopt;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    // Dropping the receiving end discards what is still queued; later sends hand their value back.
    void release() {
        if (!state_) return;
        std::deque<T> discarded;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            discarded.swap(state_->queue);
        }
        state_.reset();
        // `discarded` is destroyed here, outside the lock.
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvik
