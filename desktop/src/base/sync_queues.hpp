// The two queues of sync messages: the outbox of one session, and the outbound
// broadcast every live session reads. Plain channel types, so the units that feed
// sessions (transfers, the clipboard thread) need nothing of the session itself.
#pragma once

#include <cstddef>
#include <utility>

#include "base/channel.hpp"
#include "message/message.hpp"

namespace desktop::base {

// Messages for one peer alone (file transfers), drained by the session's writer.
inline constexpr std::size_t OUTBOX_CAPACITY = 16;
using Outbox = Sender<core::message::SyncMessage>;
using OutboxReceiver = Receiver<core::message::SyncMessage>;
inline std::pair<Outbox, OutboxReceiver> make_outbox() { return make_channel<core::message::SyncMessage>(OUTBOX_CAPACITY); }

// Every live session gets a copy of each message; senders never wait.
inline constexpr std::size_t OUTBOUND_CAPACITY = 64;
using OutboundSender = BroadcastSender<core::message::SyncMessage>;
using OutboundReceiver = BroadcastReceiver<core::message::SyncMessage>;
inline OutboundSender make_outbound() { return make_broadcast<core::message::SyncMessage>(OUTBOUND_CAPACITY); }

}  // namespace desktop::base
