// Internal to the transport unit: bounding an exchange with a peer in time.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "transport/transport_error.hpp"

namespace core::transport::detail {

// Runs `op` against a timer; when the timer fires first, `op` is cancelled (its
// socket operations complete with operation_aborted and it returns) and the result
// is a Handshake error with `timeout_text`. Both branches have ended when this returns,
// so `op` may refer to the caller's locals.
template <class T>
asio::awaitable<tl::expected<T, TransportError>> with_deadline(asio::awaitable<tl::expected<T, TransportError>> op,
                                                               std::chrono::steady_clock::duration timeout,
                                                               std::string timeout_text) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto raced = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    const auto [ec] = std::get<1>(raced);
    // A timer that did not expire was cancelled from outside: the caller is being
    // stopped, which is not the peer's fault.
    if (ec) co_return tl::unexpected(TransportError::io(ec));
    co_return tl::unexpected(TransportError::handshake(std::move(timeout_text)));
}

}  // namespace core::transport::detail
