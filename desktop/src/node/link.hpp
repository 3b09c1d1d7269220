// How a session's connection is known to be alive, which of two connections from
// one device is kept, and when a device whose session was lost is dialled again.
//
// Ownership: a session makes one LinkState for its connection; its reader, its
// writer and its liveness check share it, and the device's entry in Control's
// `sessions` holds it too, so that a new connection from the same device can ask
// whether this one has gone silent. Every member may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "message/message.hpp"

namespace desktop::node {

using LinkClock = std::chrono::steady_clock;

struct LinkSettings {
    // A session that has written nothing for this long writes a Ping, so a peer of
    // this program that hears nothing for much longer knows the connection is dead.
    std::chrono::milliseconds ping_interval{5000};
    // Silence from a peer that pings after which its session is ended. The socket's
    // own limits (keepalive, unacknowledged data) come from it too, so that a peer
    // that never pings is given up after about as long.
    std::chrono::milliseconds dead_after{20000};
    // A lost trusted device is dialled again after this, then at most every
    // `redial_fast` for `fast_window` after the loss, then every `redial_slow`.
    std::chrono::milliseconds redial_first{300};
    std::chrono::milliseconds redial_fast{3000};
    std::chrono::milliseconds fast_window{std::chrono::minutes(5)};
    std::chrono::milliseconds redial_slow{std::chrono::seconds(30)};
    // After this long without a session the device is reported unreachable.
    std::chrono::milliseconds unreachable_after{std::chrono::minutes(2)};

    // Silence past which a session gives way to a new proven connection from the
    // same device: longer than a ping's period and its way over the network, so a
    // live session of a peer that pings is never taken for a silent one.
    std::chrono::milliseconds stale_after() const { return ping_interval + ping_interval / 2; }
};

// The wait before dial attempt `attempt` (0 for the first) of a device lost `since_loss` ago.
LinkClock::duration redial_delay(const LinkSettings& s, unsigned attempt, LinkClock::duration since_loss) noexcept;

// Which connection a device keeps when a second one from the same device has proved
// its key: the new one when the live one has gone silent, or when only the new one
// is the connection the lower id dialled; the live one otherwise. Both sides apply
// the same rule, so a race of two fresh connections leaves the same one on each.
bool new_connection_wins(bool live_preferred, bool live_silent, bool new_preferred) noexcept;

class LinkState {
public:
    LinkState(asio::ip::tcp::endpoint remote, asio::ip::tcp::endpoint local, LinkClock::time_point now) noexcept;

    const asio::ip::tcp::endpoint& remote() const noexcept { return remote_; }
    const asio::ip::tcp::endpoint& local() const noexcept { return local_; }

    // The reader: it waits on the socket from `now`; a frame came at `now`.
    void reading(LinkClock::time_point now) noexcept;
    void heard(LinkClock::time_point now) noexcept;
    LinkClock::time_point last_heard() const noexcept;
    // True when the reader has waited on the socket, and nothing has come, for at
    // least `d`. A reader held back by this side (a full transfer inbox) is not
    // waiting on the peer, so its peer is never silent for that.
    bool silent_for(LinkClock::time_point now, LinkClock::duration d) const noexcept;

    // The connection failed under the session (silence, a timeout, an unreachable
    // network, this side's address gone), as opposed to the peer closing it: only
    // then is the device dialled again from either side. A peer that closes
    // deliberately (it paused this device, or quit) is left to the usual dialling.
    void mark_failed() noexcept { failed_.store(true); }
    bool failed() const noexcept { return failed_.load(); }
    // Set when this connection took the place of a live session that did not answer
    // its probe. The peer may have kept that other connection instead (a late answer,
    // not a dead one), so a close from the peer then counts as a loss and is dialled
    // again, rather than leaving each side waiting for the other.
    void mark_took_over() noexcept { took_over_.store(true); }
    bool took_over() const noexcept { return took_over_.load(); }

    // What the peer announced in its Features message; none until it has.
    void set_peer_features(const core::message::Features& f) noexcept;
    std::optional<std::uint64_t> peer_features() const noexcept;
    bool peer_has(std::uint64_t bit) const noexcept;
    // The port the peer listens on, when it said; 0 otherwise.
    std::uint16_t peer_port() const noexcept { return peer_port_.load(); }

    // The last clip written to the peer on this connection and when.
    void wrote_clip(const core::message::Digest& digest, LinkClock::time_point now);
    // The last clip that came from the peer on this connection.
    void got_clip(const core::message::Digest& digest);
    struct Clips {
        std::optional<core::message::Digest> written;
        LinkClock::time_point written_at{};
        std::optional<core::message::Digest> received;
    };
    Clips clips() const;

private:
    static std::int64_t ticks(LinkClock::time_point t) noexcept { return t.time_since_epoch().count(); }

    asio::ip::tcp::endpoint remote_;
    asio::ip::tcp::endpoint local_;
    std::atomic<std::int64_t> waiting_since_;  // 0: not waiting on the socket
    std::atomic<std::int64_t> last_heard_;
    std::atomic<std::uint64_t> features_{0};
    std::atomic<bool> features_known_{false};
    std::atomic<std::uint16_t> peer_port_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> took_over_{false};
    mutable std::mutex clips_mutex_;
    Clips clips_;
};

// The liveness limits of the socket itself, from the settings: keepalive probes on
// an idle connection and a bound on unacknowledged data, each giving up after
// about `dead_after`. Errors are ignored: the ping covers a peer of this program.
void set_liveness_options(int fd, const LinkSettings& s) noexcept;

// True for the operating-system errors of a network that stopped carrying the
// connection (timeouts, unreachable hosts or networks, an address gone), false
// for a peer that closed or reset it.
bool is_network_failure(int os_error) noexcept;

// Milliseconds since the kernel last received data on the socket; none when it
// cannot say.
std::optional<std::chrono::milliseconds> kernel_quiet(int fd) noexcept;

}  // namespace desktop::node
