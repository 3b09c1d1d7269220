// How many accepted connections may be waiting to prove who they are. A connection
// holds a place from its accept until it becomes a session or ends (pairing
// exchanges hold theirs to the end), so a flood of silent strangers cannot take
// the descriptors that trusted sessions and file transfers need, and strangers
// from one address cannot take every place. Thread-safe: places are taken on the
// run loop's strand and given back from connection tasks on any thread; the lock
// is taken alone.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/ip/address.hpp>

namespace desktop::node {

class Admission {
    struct State;

public:
    // One connection's place. Empty when default-made; gives its place back when
    // released or destroyed.
    class Place {
    public:
        Place() = default;
        Place(Place&&) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { release(); }

        void release() noexcept;
        explicit operator bool() const noexcept { return state_ != nullptr; }

    private:
        friend class Admission;
        Place(std::shared_ptr<State> state, asio::ip::address from) : state_(std::move(state)), from_(from) {}
        std::shared_ptr<State> state_;
        asio::ip::address from_;
    };

    Admission(std::size_t total, std::size_t per_address);

    // A place for a connection from `from`, or none when all `total` places are
    // taken or `per_address` of them by that address.
    std::optional<Place> admit(const asio::ip::address& from);
    std::size_t held() const;

private:
    struct State {
        std::size_t total;
        std::size_t per_address;
        mutable std::mutex mutex;
        std::size_t held = 0;
        std::map<asio::ip::address, std::size_t> by_address;
    };
    std::shared_ptr<State> state_;
};

// How many places a node with a soft descriptor limit of `descriptors` may give
// strangers: `configured`, but never more than a quarter of the descriptors, so the
// rest stay for sessions, files being received and the node's own use.
std::size_t unauthenticated_places(std::size_t configured, std::size_t descriptors);
// The process's soft descriptor limit (RLIMIT_NOFILE), or none when it is unlimited
// or cannot be read.
std::optional<std::size_t> descriptor_limit();

}  // namespace desktop::node
