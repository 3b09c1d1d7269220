/*
 * Builds the shared engine state and carries out each short step on its tables. Every table is a
 * `Guarded` value behind a `shared_ptr`, so all copies of a `Control` lock the same data. Session
 * steps run inside one `apply` or `lock` on the sessions table. Any handle they take out is
 * returned or kept outside the lambda, so it is destroyed only after the lock is released.
 * Lost-device, address, pause, trust and pairing steps each lock their own table alone.
 */
#include "node/control.hpp"

namespace desktop::node {
namespace {
// Wraps a value in `Guarded` behind one `shared_ptr`, so that copying a `Control` copies the
// pointer and not the table.
template <class T, class... Args>
Shared<T> shared(Args&&... args) {
    return std::make_shared<base::Guarded<T>>(std::forward<Args>(args)...);
}
}  // namespace

Control make_control(std::string device_id, core::crypto::Identity identity, trust::TrustStore trust,
                     base::EventSender events, PausedStore paused, std::shared_ptr<transfer::Transfers> transfers) {
    Control c;
    c.device_id = std::move(device_id);
    c.identity = std::make_shared<const core::crypto::Identity>(std::move(identity));
    c.trust = shared<trust::TrustStore>(std::move(trust));
    c.addresses = shared<std::map<std::string, SocketAddress>>();
    c.dial_always = shared<std::set<std::string>>();
    c.pairing = shared<std::optional<PairingCode>>();
    c.events = std::move(events);
    c.outbound = shared<std::optional<base::OutboundSender>>();
    c.sessions = shared<std::map<std::string, SessionHandle>>();
    c.lost = shared<std::map<std::string, LostPeer>>();
    c.paused_store = shared<PausedStore>(std::move(paused));
    c.connect_requests = shared<std::set<std::string>>();
    c.history = std::make_shared<history::SharedHistory>();
    c.clipboard_tx = shared<std::optional<clipboard::ClipboardSender>>();
    c.transfers = std::move(transfers);
    // The transfer tasks learn what a device's live session announced; weak, so the
    // service does not keep the session table alive.
    if (c.transfers) {
        // `sessions` is held weakly, so the lambda answers empty once every `Control` copy is
        // gone. Only the link pointer is copied under the lock, because `locked` goes out of scope
        // before `peer_features()` is called.
        c.transfers->peer_features = [sessions = std::weak_ptr(c.sessions)](const std::string& peer_id) {
            std::shared_ptr<LinkState> link;
            if (auto table = sessions.lock()) {
                auto locked = table->lock();
                if (auto it = locked->find(peer_id); it != locked->end()) link = it->second.link;
            }
            return link ? link->peer_features() : std::optional<std::uint64_t>{};
        };
    }
    return c;
}

bool Control::has_session(const std::string& peer_id) const { return sessions->lock()->count(peer_id) != 0; }

std::optional<base::Outbox> Control::session_outbox(const std::string& peer_id) const {
    auto table = sessions->lock();
    if (auto it = table->find(peer_id); it != table->end()) return it->second.outbox;
    return std::nullopt;
}

SessionAdmission Control::admit_session(const std::string& peer_id, SessionHandle handle,
                                       LinkClock::duration stale_after,
                                       std::optional<LinkClock::time_point> replace_if_unheard_since,
                                       const LinkState* probed) const {
    // `replaced` outlives the `apply` call, so the old handle is destroyed after the sessions lock
    // is released and not inside it.
    std::optional<SessionHandle> replaced;
    const auto now = LinkClock::now();
    const auto admission = sessions->apply([&](auto& table) {
        auto it = table.find(peer_id);
        if (it == table.end()) {
            table.emplace(peer_id, std::move(handle));
            return SessionAdmission::First;
        }
        const auto& live = it->second.link;
        // The default `stale_after` of `duration::max()` turns the staleness test off, so only
        // preference or a probe can make the live session lose.
        bool silent = live && stale_after != LinkClock::duration::max() && live->silent_for(now, stale_after);
        // Only the session that was probed counts as silent for not answering.
        if (live && probed && live.get() == probed && replace_if_unheard_since &&
            live->last_heard() <= *replace_if_unheard_since) {
            silent = true;
        }
        // On `Refused` the table is left as it was, and the new handle is destroyed when this call
        // returns.
        if (!new_connection_wins(it->second.preferred, silent, handle.preferred)) return SessionAdmission::Refused;
        // The new handle takes the slot and the old one is woken to end. That old session's later
        // `remove_session` sees a different signal and leaves the new entry alone.
        replaced = std::exchange(it->second, std::move(handle));
        replaced->shutdown->notify();
        return SessionAdmission::Replaced;
    });
    return admission;
}

bool Control::remove_session(const std::string& peer_id, const std::shared_ptr<base::WakeSignal>& shutdown) const {
    const auto removed = sessions->apply([&](auto& table) -> std::optional<SessionHandle> {
        auto it = table.find(peer_id);
        // Matching the shutdown signal keeps a session that was already replaced from removing its
        // successor's entry.
        if (it == table.end() || it->second.shutdown != shutdown) return std::nullopt;
        auto handle = base::extract_value(table, it);
        transfers->drop_peer_inboxes(peer_id);
        // `Disconnected` is emitted while the lock is still held, so a session registering for the
        // same device is ordered after it.
        base::emit(events, base::event::Disconnected{peer_id});
        return handle;
    });
    return removed.has_value();
}

// The entry is removed at once. The woken session's own `remove_session` then finds nothing, so it
// neither drops inboxes nor reports `Disconnected`.
bool Control::end_session(const std::string& peer_id) const {
    const auto removed = sessions->apply([&](auto& table) -> std::optional<SessionHandle> {
        auto it = table.find(peer_id);
        if (it == table.end()) return std::nullopt;
        it->second.shutdown->notify();
        return base::extract_value(table, it);
    });
    return removed.has_value();
}

// The sessions are only woken, and the entries stay in the table. Each session removes itself
// through `remove_session` as it ends.
void Control::end_all_sessions() const {
    auto table = sessions->lock();
    for (auto& [id, handle] : *table) handle.shutdown->notify();
}

std::shared_ptr<LinkState> Control::session_link(const std::string& peer_id) const {
    auto table = sessions->lock();
    if (auto it = table->find(peer_id); it != table->end()) return it->second.link;
    return nullptr;
}

bool Control::send_direct(const std::string& peer_id, SyncMessage message) const {
    std::optional<base::Sender<SyncMessage>> direct;
    {
        auto table = sessions->lock();
        auto it = table->find(peer_id);
        // A session without a direct sender gets nothing, just as a missing session does.
        if (it == table->end() || !it->second.direct) return false;
        direct = it->second.direct;
    }
    // Sent outside the lock; the clone goes with this frame.
    return direct->try_send(std::move(message)).has_value();
}

std::vector<std::string> Control::end_sessions_from(const asio::ip::address& local) const {
    std::vector<std::string> ended;
    auto table = sessions->lock();
    for (auto& [id, handle] : *table) {
        // Only the local IP is compared, not the port. Entries stay in the table, and each woken
        // session removes itself.
        if (handle.link && handle.link->local().address() == local) {
            handle.link->mark_failed();
            handle.shutdown->notify();
            ended.push_back(id);
        }
    }
    return ended;
}

void Control::lose(const std::string& peer_id, const LinkState& link, LinkClock::time_point now,
                   LinkClock::time_point first_dial) const {
    LostPeer entry;
    entry.lost_at = now;
    entry.last_heard = link.last_heard();
    // This turns the steady-clock gap into wall-clock time. For example, a system clock at 100000
    // ms and a device last heard 5000 ms ago give `last_heard_unix_ms` = 95000.
    const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.last_heard);
    entry.last_heard_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               ago.count();
    entry.next_due = first_dial;
    entry.clips = link.clips();
    auto table = lost->lock();
    // A device lost again before it was found keeps the first loss's time and
    // schedule, and the clips it is known to have had.
    auto [it, inserted] = table->try_emplace(peer_id, entry);
    if (!inserted) {
        // Clip facts from this loss replace the older ones only where they are present, so an
        // empty newer link does not erase what was known.
        if (entry.clips.written) {
            it->second.clips.written = entry.clips.written;
            it->second.clips.written_at = entry.clips.written_at;
        }
        if (entry.clips.received) it->second.clips.received = entry.clips.received;
        // The earlier of the two dial times wins, so a repeat loss never postpones a redial.
        it->second.next_due = std::min(it->second.next_due, first_dial);
        // Clearing `back_at` makes the device count as lost again, and `lost_since` reports it
        // once more.
        it->second.back_at.reset();
    }
}

std::optional<LostPeer> Control::back(const std::string& peer_id, LinkClock::time_point now) const {
    auto table = lost->lock();
    auto it = table->find(peer_id);
    if (it == table->end()) return std::nullopt;
    // Only the first return is stamped, so the settle time counts from the earliest registration.
    // A copy of the record is returned.
    if (!it->second.back_at) it->second.back_at = now;
    return it->second;
}

std::optional<std::int64_t> Control::lost_since(const std::string& peer_id) const {
    auto table = lost->lock();
    // Once the device is back, this answers empty even while the record is kept for the settle
    // period.
    if (auto it = table->find(peer_id); it != table->end() && !it->second.back_at) return it->second.last_heard_unix_ms;
    return std::nullopt;
}

std::optional<SocketAddress> Control::address_of(const std::string& device_id) const {
    auto table = addresses->lock();
    if (auto it = table->find(device_id); it != table->end()) return it->second;
    return std::nullopt;
}

bool Control::has_address(const std::string& device_id) const { return addresses->lock()->count(device_id) > 0; }

bool Control::set_address(const std::string& device_id, const SocketAddress& address) const {
    // `insert_or_assign` reports true only for an insertion. Replacing a known device's address
    // answers false.
    return addresses->lock()->insert_or_assign(device_id, address).second;
}

std::vector<std::pair<std::string, SocketAddress>> Control::known_addresses() const {
    auto table = addresses->lock();
    // The copy is taken under one lock, so callers can iterate it without holding the address
    // table.
    return {table->begin(), table->end()};
}

void Control::always_dial(const std::string& device_id) const { dial_always->lock()->insert(device_id); }

bool Control::dials_always(const std::string& device_id) const { return dial_always->lock()->count(device_id) != 0; }

void Control::request_connect(const std::string& device_id) const { connect_requests->lock()->insert(device_id); }

bool Control::take_connect_request(const std::string& device_id) const {
    // Erasing the request makes each request count for one dial only.
    return connect_requests->lock()->erase(device_id) != 0;
}

bool Control::is_paused(const std::string& device_id) const {
    return paused_store->lock()->ids.count(device_id) != 0;
}

void Control::set_paused(const std::string& device_id, bool paused) const {
    auto store = paused_store->lock();
    // The file is rewritten only when the set actually changed. Pausing a device that is already
    // paused does no write.
    const bool changed = paused ? store->ids.insert(device_id).second : store->ids.erase(device_id) != 0;
    if (changed) (void)save_paused(*store);
}

bool Control::trusts(const std::string& device_id) const { return trust->lock()->keys.count(device_id) != 0; }

std::optional<core::crypto::Key32> Control::trusted_key(const std::string& device_id) const {
    auto store = trust->lock();
    if (auto it = store->keys.find(device_id); it != store->keys.end()) return it->second;
    return std::nullopt;
}

void Control::broadcast(SyncMessage message) const {
    auto sender = outbound->lock();
    // Until the run loop stores the sender, the message is dropped. The send's result is ignored.
    if (*sender) (void)(*sender)->send(std::move(message));
}

void Control::set_pairing_code(PairingCode code) const { *pairing->lock() = std::move(code); }

void Control::clear_pairing_code() const { pairing->lock()->reset(); }

std::optional<PairingCode> Control::charge_pairing_attempt() const {
    auto current = pairing->lock();
    // A code that has expired or has no attempts left is cleared here, so later calls see no code
    // either.
    if (!*current || std::chrono::steady_clock::now() >= (*current)->expires_at || (*current)->attempts_left == 0) {
        current->reset();
        return std::nullopt;
    }
    // The returned copy carries the decremented count. For example, a code with 3 attempts comes
    // back with 2 left.
    --(*current)->attempts_left;
    return *current;
}

bool Control::spend_pairing_code(const PairingCode& charged) const {
    auto current = pairing->lock();
    // Only the code and the expiry are compared, not `attempts_left`. A copy charged earlier holds
    // a higher count than the table, yet still matches until the code is replaced.
    if (!*current || (*current)->code != charged.code || (*current)->expires_at != charged.expires_at) return false;
    current->reset();
    return true;
}

void Control::retire_spent_pairing_code(const PairingCode& charged) const {
    auto current = pairing->lock();
    if (*current && (*current)->code == charged.code && (*current)->expires_at == charged.expires_at &&
        (*current)->attempts_left == 0) {
        current->reset();
    }
}

}  // namespace desktop::node
