// The discovery queue: a bounded FIFO from the listener thread (an OS thread that
// may block) to one consumer coroutine on an Asio executor.
//
// All fields of QueueState are guarded by its mutex. The producer blocks on `space`;
// the consumer never blocks a thread: a waiting coroutine leaves a type-erased waiter
// behind, which whoever changes the queue (producer, closing sender, cancellation)
// takes out under the mutex and completes by posting to the waiter's executor.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "discovery/discovery.hpp"

namespace core::discovery {
namespace detail {

struct Waiter {
    virtual ~Waiter() = default;
    // Resumes the waiting coroutine on its own executor; never inline.
    virtual void complete(std::error_code ec, bool ready) = 0;
};

struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable space;
    std::deque<DiscoveredPeer> items;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::unique_ptr<Waiter> waiter;
};

namespace {

template <typename Handler>
class WaiterImpl final : public Waiter {
public:
    explicit WaiterImpl(Handler handler)
        : executor_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void complete(std::error_code ec, bool ready) override {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        asio::post(executor_, [slot, h = std::move(handler_), ec, ready]() mutable {
            // The slot is touched only on the consumer's executor, where cancellation
            // is also emitted.
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec, ready);
        });
    }

private:
    // Tracked: keeps the consumer's context running while it waits, as a pending
    // socket operation would. That context must outlive the wait.
    asio::any_io_executor executor_;
    Handler handler_;
};

// Completion of a wait: ready = an item can be taken now.
void finish(std::unique_ptr<Waiter> waiter, std::error_code ec, bool ready) {
    if (waiter) waiter->complete(ec, ready);
}

}  // namespace

std::pair<DiscoverySender, DiscoveryQueue> make_discovery_queue(std::size_t capacity) {
    auto state = std::make_shared<QueueState>(capacity);
    return {DiscoverySender{state}, DiscoveryQueue{state}};
}

DiscoverySender& DiscoverySender::operator=(DiscoverySender&& other) noexcept {
    if (this != &other) {
        DiscoverySender gone{std::move(*this)};
        state_ = std::move(other.state_);
    }
    return *this;
}

DiscoverySender::~DiscoverySender() {
    if (!state_) return;
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        waiter = std::move(state_->waiter);
    }
    // A waiter exists only while the queue is empty, so this is the end.
    finish(std::move(waiter), {}, false);
}

bool DiscoverySender::send(DiscoveredPeer peer) {
    std::unique_ptr<Waiter> waiter;
    {
        std::unique_lock lock(state_->mutex);
        state_->space.wait(lock, [&] { return state_->receiver_gone || state_->items.size() < state_->capacity; });
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(peer));
        waiter = std::move(state_->waiter);
    }
    finish(std::move(waiter), {}, true);
    return true;
}

}  // namespace detail

DiscoveryQueue::DiscoveryQueue(std::shared_ptr<detail::QueueState> state) noexcept : state_(std::move(state)) {}

DiscoveryQueue& DiscoveryQueue::operator=(DiscoveryQueue&& other) noexcept {
    if (this != &other) {
        DiscoveryQueue gone{std::move(*this)};
        state_ = std::move(other.state_);
    }
    return *this;
}

DiscoveryQueue::~DiscoveryQueue() {
    if (!state_) return;
    std::unique_ptr<detail::Waiter> waiter;
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->items.clear();
        // A coroutine cannot be waiting on a queue object that is being destroyed,
        // unless it was abandoned with its context; release it with the context.
        waiter = std::move(state_->waiter);
    }
    state_->space.notify_all();
}

std::optional<DiscoveredPeer> DiscoveryQueue::try_next() {
    std::optional<DiscoveredPeer> item;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        item = std::move(state_->items.front());
        state_->items.pop_front();
    }
    state_->space.notify_one();
    return item;
}

// Not a coroutine itself: the initiation hands back the awaitable, and the handler it
// receives carries the awaiting coroutine's executor and cancellation slot.
asio::awaitable<bool> DiscoveryQueue::wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, bool)>(
        [state = state_](auto handler) {
            using Handler = decltype(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_lock lock(state->mutex);
            if (!state->items.empty() || state->sender_gone) {
                const bool ready = !state->items.empty();
                lock.unlock();
                detail::WaiterImpl<Handler>(std::move(handler)).complete({}, ready);
                return;
            }
            if (slot.is_connected()) {
                slot.assign([state](asio::cancellation_type) {
                    std::unique_ptr<detail::Waiter> waiter;
                    {
                        std::lock_guard inner(state->mutex);
                        waiter = std::move(state->waiter);
                    }
                    detail::finish(std::move(waiter), asio::error::operation_aborted, false);
                });
            }
            state->waiter = std::make_unique<detail::WaiterImpl<Handler>>(std::move(handler));
        },
        asio::use_awaitable);
}

asio::awaitable<std::optional<DiscoveredPeer>> DiscoveryQueue::next() {
    // Awaited into a named value first: g++ 12 miscompiles a co_await inside a
    // negated condition.
    const bool ready = co_await wait();
    if (!ready) co_return std::nullopt;
    co_return try_next();
}

}  // namespace core::discovery
