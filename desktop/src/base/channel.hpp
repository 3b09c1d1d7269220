// Queues between the engine's tasks and threads.
//
// Three shapes, all safe to use from any thread at once:
//   - `make_channel<T>(capacity)`: a multi-producer, single-consumer FIFO queue;
//     capacity 0 means unbounded. Closed for the receiver once every `Sender` is
//     gone (what is queued is still delivered first); closed for senders once the
//     `Receiver` is gone.
//   - `make_broadcast<T>(capacity)`: every `BroadcastReceiver` gets each message sent
//     after it subscribed; one that falls more than `capacity` behind skips the
//     oldest. Sending never waits. A message is let go once every receiver has
//     taken it, so a screenshot clip lives no longer than its slowest reader needs.
//   - `WakeSignal`: a wake-up that keeps one stored permit.
//
// Each has a waiting side for Asio coroutines (`co_await rx.receive()`, honouring
// per-operation cancellation, so it composes with `||`) and one for ordinary OS
// threads (`receive_until`, `send_blocking`). Nothing here holds a lock across a
// wait; every lock is internal and taken for one short step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace desktop::base {

namespace detail {

// The waiting machinery every queue shares: one mutex over the queue's state and a
// change counter. Whoever changes the state calls `notify` with `mutex` held; a
// waiter that read `epoch` under the mutex is woken by any change made after that.
struct WaitCore {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t epoch = 0;
    struct Waiters;
    std::unique_ptr<Waiters> waiters;

    WaitCore();
    ~WaitCore();
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;

    // Requires `mutex` held. Wakes blocked threads and completes awaiting coroutines.
    void notify();
};

// Completes once `core->epoch` differs from `seen`, or throws (operation_aborted)
// when the awaiting operation is cancelled. Takes `core->mutex` itself.
asio::awaitable<void> wait_change(std::shared_ptr<WaitCore> core, std::uint64_t seen);

}  // namespace detail

enum class SendError {
    Full,    // a bounded queue had no room (non-waiting send only)
    Closed,  // the receiving end is gone
};

enum class ReceiveError {
    Empty,    // nothing queued (non-waiting receive only)
    TimedOut, // nothing arrived before the deadline
    Closed,   // every sender is gone and nothing is left
    Nudged,   // a `Nudge` ended the wait early, nothing queued (OS-thread side only)
};

namespace detail {

template <class T>
struct ChannelState : WaitCore {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::deque<T> items;
    std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool nudged = false;  // one stored nudge, taken by the next `receive_until`

    bool has_room() const { return capacity == 0 || items.size() < capacity; }
};

// The sending ends of both kinds of queue count themselves in `state.senders`; the
// last one to go wakes every waiter, so receivers see Closed once they have taken
// what is left.
template <class State>
void add_sender(State& state) {
    std::lock_guard lock(state.mutex);
    ++state.senders;
}

template <class State>
void drop_sender(std::shared_ptr<State>& state) {
    if (!state) return;
    {
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0) state->notify();
    }
    // The shared state itself goes with the last shared_ptr, after the unlock.
    state.reset();
}

}  // namespace detail

template <class T>
class Receiver;

// Ends the receiver's current (or next) `receive_until` early without queueing
// anything and without counting as a sender, so it never keeps the queue open.
// Nudges while one is stored fold into it. Safe from any thread; does nothing once
// the queue is gone.
template <class T>
class Nudge {
public:
    Nudge() = default;
    void operator()() const {
        auto state = state_.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->nudged = true;
        state->notify();
    }

private:
    friend class Receiver<T>;
    explicit Nudge(std::weak_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::weak_ptr<detail::ChannelState<T>> state_;
};

// A sending end. Copies are further senders of the same queue.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) { add_ref(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Queues without waiting; on failure the value is dropped.
    tl::expected<void, SendError> try_send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
        if (!state_->has_room()) return tl::unexpected(SendError::Full);
        state_->items.push_back(std::move(value));
        state_->notify();
        return {};
    }

    // Waits for room (coroutine side). Fails only when the receiver is gone.
    asio::awaitable<tl::expected<void, SendError>> send(T value) const {
        auto state = state_;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return tl::unexpected(SendError::Closed);
                if (state->has_room()) {
                    state->items.push_back(std::move(value));
                    state->notify();
                    co_return tl::expected<void, SendError>{};
                }
                seen = state->epoch;
            }
            co_await detail::wait_change(state, seen);
        }
    }

    // Completes once the queue has room or its receiver is gone, without queueing
    // anything: a wait given up (the losing branch of a `||`) costs no value.
    asio::awaitable<void> room() const {
        auto state = state_;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive || state->has_room()) co_return;
                seen = state->epoch;
            }
            co_await detail::wait_change(state, seen);
        }
    }

    bool has_room() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive && state_->has_room();
    }

    // Waits for room (OS-thread side).
    tl::expected<void, SendError> send_blocking(T value) const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->receiver_alive || state_->has_room(); });
        if (!state_->receiver_alive) return tl::unexpected(SendError::Closed);
        state_->items.push_back(std::move(value));
        state_->notify();
        return {};
    }

    // True when both are ends of one queue.
    bool same_queue(const Sender& o) const noexcept { return state_ == o.state_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    friend class Receiver<T>;

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void add_ref() {
        if (state_) detail::add_sender(*state_);
    }
    void release() { detail::drop_sender(state_); }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Move-only.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    tl::expected<T, ReceiveError> try_receive() const {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits for the next value (coroutine side); Closed when no more will come.
    asio::awaitable<tl::expected<T, ReceiveError>> receive() const {
        auto state = state_;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(state->mutex);
                auto got = take_locked();
                if (got || got.error() == ReceiveError::Closed) co_return got;
                seen = state->epoch;
            }
            co_await detail::wait_change(state, seen);
        }
    }

    // Completes once a value is queued or the queue is closed, taking nothing: a
    // wait given up (the losing branch of a `||`) loses no value. The caller then
    // takes with `try_receive`.
    asio::awaitable<void> ready() const {
        auto state = state_;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(state->mutex);
                if (!state->items.empty() || state->senders == 0) co_return;
                seen = state->epoch;
            }
            co_await detail::wait_change(state, seen);
        }
    }

    // Waits until `deadline` at most (OS-thread side).
    template <class Clock, class Duration>
    tl::expected<T, ReceiveError> receive_until(std::chrono::time_point<Clock, Duration> deadline) const {
        std::unique_lock lock(state_->mutex);
        bool ready = state_->cv.wait_until(lock, deadline, [&] {
            return !state_->items.empty() || state_->senders == 0 || state_->nudged;
        });
        if (!ready) return tl::unexpected(ReceiveError::TimedOut);
        // Queued values come first; a stored nudge then ends the next wait.
        if (state_->items.empty() && state_->senders != 0) {
            state_->nudged = false;
            return tl::unexpected(ReceiveError::Nudged);
        }
        return take_locked();
    }

    Nudge<T> nudge() const { return Nudge<T>(state_); }

    // True when `s` is a sending end of this queue.
    bool fed_by(const Sender<T>& s) const noexcept { return s.state_ == state_; }

    tl::expected<T, ReceiveError> receive_blocking() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take_locked();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    // Requires the mutex held.
    tl::expected<T, ReceiveError> take_locked() const {
        if (!state_->items.empty()) {
            T v = std::move(state_->items.front());
            state_->items.pop_front();
            state_->notify();  // room for a waiting sender
            return v;
        }
        if (state_->senders == 0) return tl::unexpected(ReceiveError::Closed);
        return tl::unexpected(ReceiveError::Empty);
    }

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->notify();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------
// Broadcast

namespace detail {

template <class T>
struct BroadcastState : WaitCore {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    std::size_t capacity;
    // Messages with sequence numbers [first_seq, first_seq + ring.size()).
    std::deque<std::shared_ptr<const T>> ring;
    std::uint64_t first_seq = 0;
    std::size_t senders = 1;
    std::size_t receivers = 0;
    // How many receivers take each sequence number next.
    std::map<std::uint64_t, std::size_t> cursors;

    std::uint64_t end_seq() const { return first_seq + ring.size(); }

    void add_cursor(std::uint64_t seq) { ++cursors[seq]; }
    void drop_cursor(std::uint64_t seq) {
        auto it = cursors.find(seq);
        if (it != cursors.end() && --it->second == 0) cursors.erase(it);
    }
    // Lets go of the messages every receiver has taken.
    void trim() {
        const std::uint64_t keep_from = cursors.empty() ? end_seq() : cursors.begin()->first;
        while (!ring.empty() && first_seq < keep_from) {
            ring.pop_front();
            ++first_seq;
        }
    }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add_ref(); }
    BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Never waits. Fails (Closed) when no receiver exists; the message is dropped.
    tl::expected<void, SendError> send(T value) const {
        auto msg = std::make_shared<const T>(std::move(value));
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return tl::unexpected(SendError::Closed);
        state_->ring.push_back(std::move(msg));
        // A receiver that falls behind keeps its place in `cursors`; the ring still
        // holds no more than `capacity`.
        if (state_->ring.size() > state_->capacity) {
            state_->ring.pop_front();
            ++state_->first_seq;
        }
        // With only keep_open receivers nobody will take it.
        state_->trim();
        state_->notify();
        return {};
    }

    // A new receiver that gets every message sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_, true); }
    // A receiver that is never read: sends keep succeeding while it lives, and it
    // holds no message back from being let go.
    BroadcastReceiver<T> keep_open() const { return BroadcastReceiver<T>(state_, false); }

private:
    template <class U>
    friend BroadcastSender<U> make_broadcast(std::size_t capacity);

    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}

    void add_ref() {
        if (state_) detail::add_sender(*state_);
    }
    void release() { detail::drop_sender(state_); }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : state_(std::move(o.state_)), next_(o.next_), skipped_(o.skipped_), reads_(o.reads_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            next_ = o.next_;
            skipped_ = o.skipped_;
            reads_ = o.reads_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    tl::expected<T, ReceiveError> try_receive() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // The next message (a copy); a receiver that fell behind continues with the
    // oldest message still held. Closed once every sender is gone and it has
    // read everything.
    asio::awaitable<tl::expected<T, ReceiveError>> receive() {
        auto state = state_;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(state->mutex);
                auto got = take_locked();
                if (got || got.error() == ReceiveError::Closed) co_return got;
                seen = state->epoch;
            }
            co_await detail::wait_change(state, seen);
        }
    }

    // As Receiver::ready: completes once a message is there or every sender is gone,
    // taking nothing.
    asio::awaitable<void> ready() {
        auto state = state_;
        for (;;) {
            std::uint64_t seen = 0;
            {
                std::lock_guard lock(state->mutex);
                if (next_ < state->end_seq() || state->senders == 0) co_return;
                seen = state->epoch;
            }
            co_await detail::wait_change(state, seen);
        }
    }

    template <class Clock, class Duration>
    tl::expected<T, ReceiveError> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        bool ready = state_->cv.wait_until(lock, deadline, [&] {
            return next_ < state_->end_seq() || state_->senders == 0;
        });
        if (!ready) return tl::unexpected(ReceiveError::TimedOut);
        return take_locked();
    }

    // Messages this receiver lost by falling behind, over its whole life.
    std::uint64_t skipped() const noexcept { return skipped_; }

private:
    friend class BroadcastSender<T>;

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, bool reads) : state_(std::move(s)), reads_(reads) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->end_seq();
        if (reads_) state_->add_cursor(next_);
    }

    void move_cursor(std::uint64_t from) {
        if (!reads_ || from == next_) return;
        state_->drop_cursor(from);
        state_->add_cursor(next_);
    }

    tl::expected<T, ReceiveError> take_locked() {
        const std::uint64_t was = next_;
        if (next_ < state_->first_seq) {
            skipped_ += state_->first_seq - next_;
            next_ = state_->first_seq;
        }
        if (next_ < state_->end_seq()) {
            T copy(*state_->ring[static_cast<std::size_t>(next_ - state_->first_seq)]);
            ++next_;
            move_cursor(was);
            state_->trim();
            return copy;
        }
        move_cursor(was);
        if (state_->senders == 0) return tl::unexpected(ReceiveError::Closed);
        return tl::unexpected(ReceiveError::Empty);
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
            if (reads_) state_->drop_cursor(next_);
            state_->trim();
        }
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
    std::uint64_t skipped_ = 0;
    bool reads_ = true;  // false: made by keep_open, holds no message back
};

template <class T>
BroadcastSender<T> make_broadcast(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

// ---------------------------------------------------------------------------
// A wake-up signal with one stored permit: a `notify` while nobody waits is kept
// and consumed by the next wait. Shared by address (`std::shared_ptr<WakeSignal>`);
// that address is what identifies a session.
class WakeSignal {
public:
    WakeSignal();
    void notify();
    // Takes the permit if there is one.
    bool try_take();
    // Waits for the permit and takes it (coroutine side).
    asio::awaitable<void> wait();
    // Waits until `deadline` at most; true when the permit was taken.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<detail::WaitCore> core_;
    bool permit_ = false;  // guarded by core_->mutex
};

}  // namespace desktop::base
