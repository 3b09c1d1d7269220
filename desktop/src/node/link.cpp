/*
 * Implements the link helpers: the redial back-off, the rule for which of two connections
 * survives, and the socket-level liveness options and checks. LinkState keeps the reader's timing,
 * the peer's features and the failure flags in atomics that any thread may touch. Its clip record
 * sits under a mutex because a digest and its time change together. silent_for relies on reading
 * and heard being called in turn around each wait on the socket.
 */
#include "node/link.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace desktop::node {

// With the defaults (first 300 ms, fast 3000 ms), attempts 1 to 3 wait 600, 1200 and 2400 ms, and
// attempt 4 would be 4800 but is capped to 3000. Clamping the shift to 4 keeps the multiplier at
// most 16 for any attempt count.
LinkClock::duration redial_delay(const LinkSettings& s, unsigned attempt, LinkClock::duration since_loss) noexcept {
    if (attempt == 0) return s.redial_first;
    if (since_loss < s.fast_window) {
        // 1, 2, then every `redial_fast` seconds: a short drop heals at once, a
        // longer one is still tried often.
        const auto ramp = s.redial_first * (1LL << std::min(attempt, 4u));
        return std::min<LinkClock::duration>(ramp, s.redial_fast);
    }
    return s.redial_slow;
}

bool new_connection_wins(bool live_preferred, bool live_silent, bool new_preferred) noexcept {
    // A silent live connection loses whatever the preferences are. When both or neither connection
    // is preferred, the live one stays.
    if (live_silent) return true;
    return new_preferred && !live_preferred;
}

LinkState::LinkState(asio::ip::tcp::endpoint remote, asio::ip::tcp::endpoint local, LinkClock::time_point now) noexcept
    : remote_(std::move(remote)), local_(std::move(local)), waiting_since_(0), last_heard_(ticks(now)) {}

void LinkState::reading(LinkClock::time_point now) noexcept { waiting_since_.store(ticks(now)); }

void LinkState::heard(LinkClock::time_point now) noexcept {
    last_heard_.store(ticks(now));
    // Zero marks the reader as no longer waiting, which silent_for treats as never silent.
    waiting_since_.store(0);
}

LinkClock::time_point LinkState::last_heard() const noexcept {
    return LinkClock::time_point(LinkClock::duration(last_heard_.load()));
}

bool LinkState::silent_for(LinkClock::time_point now, LinkClock::duration d) const noexcept {
    const auto waiting = waiting_since_.load();
    if (waiting == 0) return false;
    // The max covers a heard() whose two stores are only half seen. For example, with waiting at
    // 10 s, last heard at 12 s, now 30 s and d 20 s, 18 < 20 gives false.
    const auto since = std::max(waiting, last_heard_.load());
    return ticks(now) - since >= d.count();
}

void LinkState::set_peer_features(const core::message::Features& f) noexcept {
    features_.store(f.bits);
    peer_port_.store(f.listen_port);
    // The flag is stored last, so a reader that sees it set also sees the bits and port.
    features_known_.store(true);
}

std::optional<std::uint64_t> LinkState::peer_features() const noexcept {
    if (!features_known_.load()) return std::nullopt;
    return features_.load();
}

bool LinkState::peer_has(std::uint64_t bit) const noexcept {
    // Every bit in `bit` must be set; a mask of two bits needs both.
    return features_known_.load() && (features_.load() & bit) == bit;
}

void LinkState::wrote_clip(const core::message::Digest& digest, LinkClock::time_point now) {
    std::lock_guard lock(clips_mutex_);
    clips_.written = digest;
    clips_.written_at = now;
}

void LinkState::got_clip(const core::message::Digest& digest) {
    std::lock_guard lock(clips_mutex_);
    clips_.received = digest;
}

LinkState::Clips LinkState::clips() const {
    std::lock_guard lock(clips_mutex_);
    return clips_;
}

void set_liveness_options(int fd, const LinkSettings& s) noexcept {
    // With the default 20000 ms: idle 10 s, interval 2 s and 3 probes make 16 s, plus a 20000 ms
    // user timeout. The 1000 ms floor keeps idle and interval at least 1 s, the units these
    // options take; TCP_USER_TIMEOUT takes milliseconds.
    const auto dead_ms = std::max<long long>(s.dead_after.count(), 1000);
    // Idle for half the limit, then three probes over about three-eighths of it.
    const int idle = static_cast<int>(std::max<long long>(dead_ms / 2000, 1));
    const int interval = static_cast<int>(std::max<long long>(dead_ms / 8000, 1));
    const int count = 3;
    const int on = 1;
    const unsigned user_timeout = static_cast<unsigned>(dead_ms);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Refused or reset connections are not listed, so they count as the peer's doing.
bool is_network_failure(int os_error) noexcept {
    switch (os_error) {
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTDOWN:
        case EADDRNOTAVAIL:
            return true;
        default:
            return false;
    }
}

std::optional<std::chrono::milliseconds> kernel_quiet(int fd) noexcept {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // The kernel may fill in less than this header's tcp_info; the field is trusted only when the
    // returned length covers it.
    if (len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace desktop::node
