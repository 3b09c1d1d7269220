// Dialling. `maybe_dial` runs inside the run loop (its strand) and only takes locks;
// each dial task runs on a strand of its own and ends when its session ends.
#include "node/dial.hpp"

#include <iostream>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "node/engine_internal.hpp"
#include "node/peers_store.hpp"
#include "base/text.hpp"

namespace desktop::node {

using asio::ip::tcp;
using asio::experimental::as_tuple;

std::string ConnectError::message() const {
    if (kind_ == ConnectErrorKind::TimedOut) return "no response within " + std::to_string(limit_.count()) + "s";
    return io_error_text(code_);
}

std::string io_error_text(const std::error_code& ec) {
    // Asio reports operating-system errors in a category of its own.
    if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
        return base::os_error_text(ec.value());
    }
    return ec.message();
}

asio::awaitable<tl::expected<tcp::socket, ConnectError>> connect_with_timeout(tcp::endpoint address,
                                                                             std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    auto raced = co_await (socket.async_connect(address, as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) {
        const auto [ec] = std::get<0>(raced);
        if (ec) co_return tl::unexpected(ConnectError::failed(ec));
        co_return std::move(socket);
    }
    const auto [ec] = std::get<1>(raced);
    // A timer cancelled from outside means the caller is going away, not the peer.
    if (ec) co_return tl::unexpected(ConnectError::failed(ec));
    co_return tl::unexpected(ConnectError::timed_out(limit));
}

bool id_sorts_lower(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

namespace detail {

asio::any_io_executor inner_executor(const asio::any_io_executor& ex) {
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
    const auto inner = inner_executor(ex);
    if (auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(inner);
}

namespace {

// Removes the id from `dialing` however the dial task ends, unless a later
// attempt has taken its place.
struct DialingEntry {
    std::shared_ptr<base::Guarded<std::map<std::string, DialAttempt>>> dialing;
    std::string id;
    std::shared_ptr<std::atomic<bool>> mine;
    ~DialingEntry() {
        auto table = dialing->lock();
        if (auto it = table->find(id); it != table->end() && it->second.superseded == mine) table->erase(it);
    }
    void connected() {
        auto table = dialing->lock();
        // The handshake's time counts from here: a connect that waited for a network
        // to come back is no hung handshake.
        if (auto it = table->find(id); it != table->end() && it->second.superseded == mine) {
            it->second.connected = true;
            it->second.started = LinkClock::now();
        }
    }
};

void remember_address(base::Guarded<PeersStore>& peers, const std::string& id, const tcp::endpoint& address) {
    auto store = peers.lock();
    auto it = store->entries.find(id);
    if (it != store->entries.end() && it->second == address) return;
    store->entries[id] = address;
    // A failed write leaves the new address in memory; the next change writes again.
    (void)save_peers(*store);
}

}  // namespace

void maybe_dial(const std::shared_ptr<Engine>& engine, const std::string& id, const tcp::endpoint& address,
                DialReason reason) {
    const Control& c = engine->control;
    if (c.is_paused(id)) return;
    const bool trusted = c.trusts(id);
    const bool always = c.dials_always(id);
    const bool requested = c.take_connect_request(id);
    const auto now = LinkClock::now();
    DialAttempt attempt;
    {
        auto sessions = c.sessions->lock();
        auto dialing = engine->dialing->lock();
        if (!trusted) return;
        if (auto live = sessions->find(id); live != sessions->end()) {
            // A live session is dialled past only when mDNS says the device is now
            // elsewhere: the new connection then takes over if the old one is dead.
            const auto& link = live->second.link;
            if (reason != DialReason::Announced || !link || link->remote().address() == address.address()) return;
        }
        auto it = dialing->find(id);
        if (it != dialing->end() && (!it->second.connected || now - it->second.started < engine->limits.link.redial_fast)) {
            return;
        }
        if (reason != DialReason::Redial && !always && !requested && !id_sorts_lower(c.device_id, id)) return;
        if (it != dialing->end()) it->second.superseded->store(true);
        attempt.started = now;
        (*dialing)[id] = attempt;
    }
    base::emit(c.events, base::event::Connecting{id});
    asio::co_spawn(new_strand(engine->runtime), dial_peer(engine, address, id, attempt), [id](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::cerr << "dial task for '" << id << "' ended: " << ex.what() << "\n";
        }
    });
}

asio::awaitable<void> dial_peer(std::shared_ptr<Engine> engine, tcp::endpoint address, std::string id,
                                DialAttempt attempt) {
    DialingEntry entry{engine->dialing, id, attempt.superseded};
    auto connected = co_await connect_with_timeout(address, CONNECT_TIMEOUT);
    if (!connected) {
        base::emit(engine->control.events, base::event::Error{"dial " + socket_address_text(address) +
                                                  " failed: " + connected.error().message()});
        co_return;
    }
    entry.connected();
    // Remembered before anything is sent, so the address survives a refused session.
    remember_address(*engine->peers, id, address);
    tcp::socket socket = std::move(*connected);
    const auto kind = static_cast<std::uint8_t>(ConnectionKind::Session);
    const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&kind, 1), as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Made before it is awaited: g++ 12 destroys the argument temporaries of a
    // coroutine call made inside a co_await twice.
    auto session = run_session(engine, std::move(socket), true, Admission::Place{}, attempt.superseded);
    co_await std::move(session);
}

}  // namespace detail
}  // namespace desktop::node
