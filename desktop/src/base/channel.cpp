// The coroutine side of the queues: a waiting coroutine registers one operation
// under the queue's mutex; whoever changes the queue completes every registered
// operation by posting its handler to the coroutine's own executor, never inline,
// so no handler runs under a queue's lock or on a foreign thread.
#include "base/channel.hpp"

#include <algorithm>
#include <list>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace desktop::base::detail {

struct WaitCore::Waiters {
    struct Op {
        virtual ~Op() = default;
        // Called once, with the core's mutex held; must not run the handler inline.
        virtual void complete(std::error_code ec) = 0;
    };
    std::list<std::shared_ptr<Op>> ops;
};

namespace {

template <class Handler>
class OpImpl final : public WaitCore::Waiters::Op {
public:
    OpImpl(Handler h, asio::any_io_executor work) : handler_(std::move(h)), work_(std::move(work)) {}

    void complete(std::error_code ec) override {
        if (!handler_) return;
        // `work_` keeps the executor's context running while the coroutine waits.
        asio::post(work_, [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); });
        handler_.reset();
    }

private:
    std::optional<Handler> handler_;
    asio::any_io_executor work_;
};

}  // namespace

WaitCore::WaitCore() : waiters(std::make_unique<Waiters>()) {}
WaitCore::~WaitCore() = default;

void WaitCore::notify() {
    ++epoch;
    cv.notify_all();
    auto ops = std::move(waiters->ops);
    waiters->ops.clear();
    for (auto& op : ops) op->complete({});
}

asio::awaitable<void> wait_change(std::shared_ptr<WaitCore> core, std::uint64_t seen) {
    auto initiate = [core, seen](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<OpImpl<Handler>>(std::move(handler), std::move(work));

        // The slot is filled before the operation becomes visible to other threads:
        // once it is registered, a notify elsewhere may resume the coroutine, which
        // then owns its slot again.
        if (slot.is_connected()) {
            slot.assign([core, weak = std::weak_ptr<WaitCore::Waiters::Op>(op)](asio::cancellation_type type) {
                if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total)) == asio::cancellation_type::none) {
                    return;
                }
                std::lock_guard lock(core->mutex);
                auto target = weak.lock();
                if (!target) return;
                auto& ops = core->waiters->ops;
                auto it = std::find(ops.begin(), ops.end(), target);
                if (it == ops.end()) return;
                ops.erase(it);
                target->complete(asio::error::operation_aborted);
            });
        }

        std::lock_guard lock(core->mutex);
        if (core->epoch != seen) {
            op->complete({});
            return;
        }
        core->waiters->ops.push_back(std::move(op));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

}  // namespace desktop::base::detail

namespace desktop::base {

WakeSignal::WakeSignal() : core_(std::make_shared<detail::WaitCore>()) {}

void WakeSignal::notify() {
    std::lock_guard lock(core_->mutex);
    permit_ = true;
    core_->notify();
}

bool WakeSignal::try_take() {
    std::lock_guard lock(core_->mutex);
    return std::exchange(permit_, false);
}

asio::awaitable<void> WakeSignal::wait() {
    auto core = core_;
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(core->mutex);
            if (std::exchange(permit_, false)) co_return;
            seen = core->epoch;
        }
        co_await detail::wait_change(core, seen);
    }
}

bool WakeSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    if (!core_->cv.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
}

}  // namespace desktop::base
