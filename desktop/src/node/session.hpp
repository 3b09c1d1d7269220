// The entry of Control's `sessions` table for one live session.
#pragma once

#include <cstddef>
#include <memory>

#include "base/channel.hpp"
#include "base/sync_queues.hpp"
#include "message/message.hpp"

namespace desktop::node {

using core::message::SyncMessage;

struct SessionHandle {
    // Waking it ends the session; the signal's address is the session's identity.
    std::shared_ptr<base::WakeSignal> shutdown;
    base::Outbox outbox;
    // True when this connection is the one dialled by the device whose id sorts lower.
    bool preferred = false;
};

}  // namespace desktop::node
