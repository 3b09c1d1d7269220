/*
 * Counts connection places under one mutex, in total and per address; admit hands out a Place
 * sharing that state, which gives its place back when released, reassigned or destroyed, from any
 * thread, and keeps the state alive even past its Admission.
 */
#include "node/admission.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace desktop::node {

namespace {
// Of the descriptors, strangers get at most one in this many.
constexpr std::size_t STRANGERS_SHARE_OF_DESCRIPTORS = 4;
}  // namespace

// Gives back this Place's own place before taking the other's; the moved-from pointer is left
// empty, so its later release does nothing.
Admission::Place& Admission::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        from_ = other.from_;
    }
    return *this;
}

// Resetting state_ makes a second release, or the destructor after one, a no-op.
void Admission::Place::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->held;
        auto it = state_->by_address.find(from_);
        if (it != state_->by_address.end() && --it->second == 0) state_->by_address.erase(it);
    }
    state_.reset();
}

Admission::Admission(std::size_t total, std::size_t per_address) : state_(std::make_shared<State>()) {
    state_->total = total;
    state_->per_address = per_address;
}

std::optional<Admission::Place> Admission::admit(const asio::ip::address& from) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->by_address.find(from);
    const std::size_t mine = it == state_->by_address.end() ? 0 : it->second;
    if (state_->held >= state_->total || mine >= state_->per_address) return std::nullopt;
    ++state_->by_address[from];
    ++state_->held;
    return Place(state_, from);
}

std::size_t Admission::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

// Example: configured 256 with 600 descriptors gives min(256, 150) = 150; with 3 descriptors the
// quarter is 0, raised to 1.
std::size_t unauthenticated_places(std::size_t configured, std::size_t descriptors) {
    return std::min(configured, std::max<std::size_t>(1, descriptors / STRANGERS_SHARE_OF_DESCRIPTORS));
}

std::optional<std::size_t> descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace desktop::node
