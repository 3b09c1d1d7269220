/*
 * Turns a NodeEvent into a JSON object: the "type" key is looked up in TYPES by the variant's
 * index, and the other keys come from the fields overload chosen for the active alternative.
 * Because the value is an ordered_json, keys keep insertion order, so type is first and each
 * overload's writing order is the output order. to_json renders that value as compact text with
 * bad UTF-8 replaced. TYPES must stay in NodeEvent's alternative order.
 */
#include "base/event.hpp"

#include <type_traits>

#include <nlohmann/json.hpp>

namespace desktop::base {

// The switch covers every enumerator; the trailing return handles a value outside them, such as
// one cast from an integer, and reports it as "known".
const char* pair_status_text(PairStatus s) noexcept {
    switch (s) {
        case PairStatus::NewlyTrusted: return "newly_trusted";
        case PairStatus::Known: return "known";
        case PairStatus::Updated: return "updated";
    }
    return "known";
}

namespace {

// Position is the variant index: index 17, Reconnecting, maps to "reconnecting", and index 18,
// Unreachable, to "unreachable".
constexpr const char* TYPES[] = {
    "listening",      "discovered",    "connecting",   "paired",     "pair_failed",   "trust_conflict",
    "group_updated",  "disconnected",  "clip_broadcast", "clip_applied", "history_updated", "file_offered",
    "file_progress",  "file_sent",     "file_received", "file_canceled", "error",
    "reconnecting",   "unreachable",
};
// This catches a kind added to NodeEvent without a name, but not two names in the wrong order.
static_assert(std::size(TYPES) == std::variant_size_v<NodeEvent>);

using Json = nlohmann::ordered_json;

void fields(Json& j, const event::Listening& e) {
    j["device_id"] = e.device_id;
    j["public_key"] = e.public_key;
    j["port"] = e.port;
}
void fields(Json& j, const event::Discovered& e) { j["device_id"] = e.device_id; }
void fields(Json& j, const event::Connecting& e) { j["device_id"] = e.device_id; }
void fields(Json& j, const event::Paired& e) {
    j["device_id"] = e.device_id;
    j["code"] = e.code;
    j["status"] = pair_status_text(e.status);
}
void fields(Json& j, const event::PairFailed& e) {
    j["device_id"] = e.device_id;
    j["reason"] = e.reason;
}
void fields(Json& j, const event::TrustConflict& e) { j["device_id"] = e.device_id; }
// A vector becomes a JSON array in its own order.
void fields(Json& j, const event::GroupUpdated& e) { j["added"] = e.added; }
void fields(Json& j, const event::Disconnected& e) { j["device_id"] = e.device_id; }
void fields(Json& j, const event::Reconnecting& e) {
    j["device_id"] = e.device_id;
    j["since"] = e.since;
}
void fields(Json& j, const event::Unreachable& e) {
    j["device_id"] = e.device_id;
    j["since"] = e.since;
}
void fields(Json& j, const event::ClipBroadcast& e) { j["kind"] = e.kind; }
void fields(Json& j, const event::ClipApplied& e) {
    j["from"] = e.from;
    j["kind"] = e.kind;
}
// No fields: the object holds only its type.
void fields(Json&, const event::HistoryUpdated&) {}
void fields(Json& j, const event::FileOffered& e) {
    j["transfer_id"] = e.transfer_id;
    j["from"] = e.from;
    j["name"] = e.name;
    j["size"] = e.size;
}
// The counters stay unsigned 64-bit, so even the largest value prints as an exact integer.
void fields(Json& j, const event::FileProgress& e) {
    j["transfer_id"] = e.transfer_id;
    j["direction"] = e.direction;
    j["transferred"] = e.transferred;
    j["total"] = e.total;
}
void fields(Json& j, const event::FileSent& e) {
    j["transfer_id"] = e.transfer_id;
    j["name"] = e.name;
    j["to"] = e.to;
}
void fields(Json& j, const event::FileReceived& e) {
    j["transfer_id"] = e.transfer_id;
    j["name"] = e.name;
    j["from"] = e.from;
    j["path"] = e.path;
}
void fields(Json& j, const event::FileCanceled& e) {
    j["transfer_id"] = e.transfer_id;
    j["reason"] = e.reason;
    // Only a failure carries the rest, so a cancel reads as it always has.
    if (!e.failed) return;
    j["name"] = e.name;
    j["direction"] = e.direction;
    j["failed"] = true;
}
void fields(Json& j, const event::Error& e) { j["message"] = e.message; }

}  // namespace

const char* event_type(const NodeEvent& e) noexcept { return TYPES[e.index()]; }

Json to_json_value(const NodeEvent& e) {
    Json j = Json::object();
    j["type"] = event_type(e);
    // The generic lambda picks the fields overload by the alternative's static type, so a kind
    // without an overload does not compile.
    std::visit([&](const auto& v) { fields(j, v); }, e);
    return j;
}

std::string to_json(const NodeEvent& e) {
    // Compact form; ensure_ascii off keeps non-ASCII as UTF-8; `replace` turns an
    // invalid UTF-8 sequence into U+FFFD instead of throwing.
    return to_json_value(e).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace desktop::base
