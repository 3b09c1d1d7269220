// The entry of Control's `sessions` table for one live session, and the queue
// types that reach a session.
#pragma once

#include <cstddef>
#include <memory>

#include "message/message.hpp"
#include "base/channel.hpp"

namespace desktop::node {

using core::message::SyncMessage;

// Messages for one peer alone (file transfers), drained by the session's writer.
inline constexpr std::size_t OUTBOX_CAPACITY = 16;
using Outbox = base::Sender<SyncMessage>;
using OutboxReceiver = base::Receiver<SyncMessage>;
inline std::pair<Outbox, OutboxReceiver> make_outbox() { return base::make_channel<SyncMessage>(OUTBOX_CAPACITY); }

// Every live session gets a copy of each message; senders never wait.
inline constexpr std::size_t OUTBOUND_CAPACITY = 64;
using OutboundSender = base::BroadcastSender<SyncMessage>;
using OutboundReceiver = base::BroadcastReceiver<SyncMessage>;
inline OutboundSender make_outbound() { return base::make_broadcast<SyncMessage>(OUTBOUND_CAPACITY); }

struct SessionHandle {
    // Waking it ends the session; the signal's address is the session's identity.
    std::shared_ptr<base::WakeSignal> shutdown;
    Outbox outbox;
    // True when this connection is the one dialled by the device whose id sorts lower.
    bool preferred = false;
};

}  // namespace desktop::node
