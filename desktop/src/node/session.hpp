// The entry of Control's `sessions` table for one live session.
#pragma once

#include <cstddef>
#include <memory>

#include "base/channel.hpp"
#include "base/sync_queues.hpp"
#include "message/message.hpp"
#include "node/link.hpp"

namespace desktop::node {

using core::message::SyncMessage;

struct SessionHandle {
    // Waking it ends the session; the signal's address is the session's identity.
    std::shared_ptr<base::WakeSignal> shutdown;
    base::Outbox outbox;
    // True when this connection is the one dialled by the device whose id sorts lower.
    bool preferred = false;
    // The connection's liveness and what the peer announced; shared with the session.
    std::shared_ptr<LinkState> link{};
    // Messages for this peer alone (pings, a clip sent again after a reconnect),
    // written before any broadcast or outbox message. Small: a full one drops.
    base::Sender<SyncMessage> direct{};
};

inline constexpr std::size_t DIRECT_CAPACITY = 4;

}  // namespace desktop::node
