// The mDNS responder on Linux: the system's avahi-daemon, reached through the Avahi
// client library and its threaded poll.
//
// Threads and ownership:
// - The Avahi poll thread (started here, joined when the responder is destroyed) runs
//   every Avahi callback. All AvahiResponder state below `poll_` is touched only with
//   the poll lock held: on the poll thread inside callbacks, or by the caller of
//   register_service/browse through PollLock.
// - Entry group, browser and resolvers belong to the client: avahi_client_free frees
//   them all, after closing the bus so that nothing waits for the daemon. The raw
//   pointers here are views that are cleared whenever the client goes.
// - What the browser resolves leaves this file only through the BrowseChannel.
//
// Daemon restarts: the client is created with AVAHI_CLIENT_NO_FAIL. When the daemon
// goes away the client fails; a timer on the poll thread then replaces it with a new
// one, which waits for the daemon to come back and then announces and browses again.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <compare>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "discovery/responder.hpp"

namespace core::discovery {
namespace {

// Replacing a failed client: soon after the failure, then at this pace while the
// system bus itself cannot be reached.
constexpr unsigned RECONNECT_FIRST_MS = 200;
constexpr unsigned RECONNECT_RETRY_MS = 1000;
// Renames after name collisions before the responder stops announcing (browsing goes
// on). Each rename is the responder's own choice of an alternative name.
constexpr int MAX_RENAMES = 12;

struct PollDeleter {
    void operator()(AvahiThreadedPoll* p) const noexcept { avahi_threaded_poll_free(p); }
};
struct ClientDeleter {
    void operator()(AvahiClient* c) const noexcept { avahi_client_free(c); }
};
struct StringListDeleter {
    void operator()(AvahiStringList* l) const noexcept { avahi_string_list_free(l); }
};
struct AvahiStringDeleter {
    void operator()(char* s) const noexcept { avahi_free(s); }
};
using AvahiString = std::unique_ptr<char, AvahiStringDeleter>;

class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* poll) noexcept : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~PollLock() { avahi_threaded_poll_unlock(poll_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* poll_;
};

std::string avahi_text(int error) { return avahi_strerror(error); }

// Without the daemon nothing is announced or found; what the user can do about it,
// and what keeps working, is the whole message.
constexpr const char* NO_DAEMON_TEXT = "avahi-daemon is not running; devices can still be added by IP";

// Start-up errors: a missing daemon (or a missing system bus, which Avahi reports the
// same way) says what to do and what still works.
std::string start_failure_text(int error) {
    return error == AVAHI_ERR_NO_DAEMON ? std::string(NO_DAEMON_TEXT) : avahi_text(error);
}

// "_x._tcp.local." -> ("_x._tcp", "local"): Avahi takes type and domain apart.
std::pair<std::string, std::string> split_service_type(std::string_view full) {
    if (!full.empty() && full.back() == '.') full.remove_suffix(1);
    constexpr std::string_view TCP_MARKER = "._tcp.";
    constexpr std::string_view UDP_MARKER = "._udp.";
    for (auto marker : {TCP_MARKER, UDP_MARKER}) {
        auto pos = full.find(marker);
        if (pos != std::string_view::npos) {
            auto cut = pos + marker.size() - 1;
            return {std::string(full.substr(0, cut)), std::string(full.substr(cut + 1))};
        }
    }
    return {std::string(full), "local"};
}

std::string without_trailing_dot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
}

std::optional<asio::ip::address> to_asio(const AvahiAddress& a) {
    if (a.proto == AVAHI_PROTO_INET) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &a.data.ipv4.address, b.size());
        return asio::ip::address(asio::ip::address_v4(b));
    }
    if (a.proto == AVAHI_PROTO_INET6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), a.data.ipv6.address, b.size());
        return asio::ip::address(asio::ip::address_v6(b));
    }
    return std::nullopt;
}

std::vector<TxtEntry> to_entries(AvahiStringList* txt) {
    std::vector<TxtEntry> out;
    for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
        out.push_back(parse_txt_entry(std::string_view(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                                       avahi_string_list_get_size(l))));
    }
    return out;
}

class AvahiResponder final : public Responder {
public:
    static tl::expected<std::unique_ptr<Responder>, std::string> start();
    ~AvahiResponder() override;

    tl::expected<void, std::string> register_service(const ServiceDescription& service) override;
    tl::expected<std::shared_ptr<BrowseChannel>, std::string> browse(std::string_view service_type) override;

private:
    AvahiResponder() = default;

    struct ResolverKey {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name, type, domain;
        auto operator<=>(const ResolverKey&) const = default;
    };
    struct ResolverSlot {
        AvahiServiceResolver* handle;
        std::optional<asio::ip::address> address;  // from its latest result
    };

    static void client_cb(AvahiClient* c, AvahiClientState state, void* self);
    static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self);
    static void browser_cb(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                           AvahiLookupResultFlags flags, void* self);
    static void resolver_cb(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol protocol,
                            AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                            const char* host, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                            AvahiLookupResultFlags flags, void* self);
    static void reconnect_cb(AvahiTimeout* t, void* self);

    void on_client_state(AvahiClient* c, AvahiClientState state);
    void on_running();
    tl::expected<void, std::string> publish();
    int add_entries();
    bool rename();
    tl::expected<void, std::string> start_browser();
    void schedule_reconnect(unsigned ms);
    void reconnect();
    void drop_client();

    std::unique_ptr<AvahiThreadedPoll, PollDeleter> poll_;
    // Guarded by the poll lock from here on.
    std::unique_ptr<AvahiClient, ClientDeleter> client_;
    AvahiEntryGroup* group_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<ResolverKey, ResolverSlot> resolvers_;
    AvahiTimeout* reconnect_timer_ = nullptr;  // owned by poll_

    std::optional<ServiceDescription> service_;  // what to announce, kept for re-announcing
    std::string type_, domain_;                  // of service_
    std::string base_host_label_;                // the host label as described
    std::string instance_name_, host_label_;     // current names, after any renames
    int renames_ = 0;

    std::string browse_type_, browse_domain_;
    std::shared_ptr<BrowseChannel> channel_;
};

tl::expected<std::unique_ptr<Responder>, std::string> AvahiResponder::start() {
    std::unique_ptr<AvahiResponder> self(new AvahiResponder);
    self->poll_.reset(avahi_threaded_poll_new());
    if (!self->poll_) return tl::unexpected(avahi_text(AVAHI_ERR_NO_MEMORY));
    int error = 0;
    AvahiClient* c =
        avahi_client_new(avahi_threaded_poll_get(self->poll_.get()), AVAHI_CLIENT_NO_FAIL, client_cb, self.get(), &error);
    if (c == nullptr) return tl::unexpected(start_failure_text(error));
    self->client_.reset(c);
    switch (avahi_client_get_state(c)) {
        case AVAHI_CLIENT_CONNECTING:
            // The bus is there but the daemon is not: a responder that would announce
            // nothing until some later moment is a failure to start.
            return tl::unexpected(start_failure_text(AVAHI_ERR_NO_DAEMON));
        case AVAHI_CLIENT_FAILURE: return tl::unexpected(start_failure_text(avahi_client_errno(c)));
        default: break;
    }
    if (avahi_threaded_poll_start(self->poll_.get()) < 0) return tl::unexpected(avahi_text(AVAHI_ERR_FAILURE));
    return std::unique_ptr<Responder>(std::move(self));
}

AvahiResponder::~AvahiResponder() {
    if (!poll_) return;
    // Joins the poll thread; it only has to wake up, nothing waits for the network.
    avahi_threaded_poll_stop(poll_.get());
    if (channel_) channel_->close();
    drop_client();
    poll_.reset();
}

void AvahiResponder::drop_client() {
    group_ = nullptr;
    browser_ = nullptr;
    resolvers_.clear();
    client_.reset();
}

tl::expected<void, std::string> AvahiResponder::register_service(const ServiceDescription& service) {
    auto [type, domain] = split_service_type(service.service_type);
    std::string host = without_trailing_dot(service.host_name);
    if (!avahi_is_valid_service_name(service.instance_name.c_str())) {
        return tl::unexpected(avahi_text(AVAHI_ERR_INVALID_SERVICE_NAME));
    }
    if (!avahi_is_valid_fqdn(host.c_str())) return tl::unexpected(avahi_text(AVAHI_ERR_INVALID_HOST_NAME));
    if (!avahi_is_valid_service_type_strict(type.c_str())) return tl::unexpected(avahi_text(AVAHI_ERR_INVALID_SERVICE_TYPE));

    PollLock lock(poll_.get());
    service_ = service;
    type_ = std::move(type);
    domain_ = std::move(domain);
    instance_name_ = service.instance_name;
    const std::string suffix = "." + domain_;
    base_host_label_ = host.size() > suffix.size() && host.ends_with(suffix) ? host.substr(0, host.size() - suffix.size()) : host;
    host_label_ = base_host_label_;
    renames_ = 0;
    auto published = publish();
    if (!published) service_.reset();
    return published;
}

tl::expected<std::shared_ptr<BrowseChannel>, std::string> AvahiResponder::browse(std::string_view service_type) {
    auto [type, domain] = split_service_type(service_type);
    PollLock lock(poll_.get());
    browse_type_ = std::move(type);
    browse_domain_ = std::move(domain);
    if (!channel_) channel_ = std::make_shared<BrowseChannel>();
    if (auto started = start_browser(); !started) {
        browse_type_.clear();
        return tl::unexpected(started.error());
    }
    return channel_;
}

// Adds the address records and the service to the (empty) entry group and commits.
int AvahiResponder::add_entries() {
    const std::string host = host_label_ + "." + domain_;
    for (const auto& v4 : service_->addresses) {
        AvahiAddress a{};
        a.proto = AVAHI_PROTO_INET;
        auto bytes = v4.to_bytes();
        std::memcpy(&a.data.ipv4.address, bytes.data(), bytes.size());
        // No reverse entry: the daemon already answers for its own addresses.
        int r = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                              host.c_str(), &a);
        if (r < 0) return r;
    }
    std::unique_ptr<AvahiStringList, StringListDeleter> txt;
    for (const auto& [key, value] : service_->txt) {
        txt.reset(avahi_string_list_add_pair_arbitrary(txt.release(), key.c_str(),
                                                       reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        if (!txt) return AVAHI_ERR_NO_MEMORY;
    }
    int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                                 instance_name_.c_str(), type_.c_str(), domain_.c_str(), host.c_str(),
                                                 service_->port, txt.get());
    if (r < 0) return r;
    return avahi_entry_group_commit(group_);
}

// Takes the responder's alternative names for the instance and its host. False once
// the rename budget is spent.
bool AvahiResponder::rename() {
    if (renames_ >= MAX_RENAMES) return false;
    ++renames_;
    AvahiString name(avahi_alternative_service_name(instance_name_.c_str()));
    AvahiString host(avahi_alternative_host_name(host_label_.c_str()));
    if (!name || !host) return false;
    instance_name_ = name.get();
    host_label_ = host.get();
    return true;
}

tl::expected<void, std::string> AvahiResponder::publish() {
    if (!service_ || !client_ || avahi_client_get_state(client_.get()) != AVAHI_CLIENT_S_RUNNING) return {};
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client_.get(), group_cb, this);
        if (group_ == nullptr) return tl::unexpected(avahi_text(avahi_client_errno(client_.get())));
    }
    if (!avahi_entry_group_is_empty(group_)) return {};
    for (;;) {
        int r = add_entries();
        if (r >= 0) return {};
        avahi_entry_group_reset(group_);
        // Another client of this daemon holds the name: take the next one.
        if (r == AVAHI_ERR_COLLISION && rename()) continue;
        return tl::unexpected(avahi_text(r));
    }
}

tl::expected<void, std::string> AvahiResponder::start_browser() {
    if (browse_type_.empty() || browser_ != nullptr || !client_) return {};
    auto state = avahi_client_get_state(client_.get());
    if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) return {};
    browser_ = avahi_service_browser_new(client_.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse_type_.c_str(),
                                         browse_domain_.c_str(), static_cast<AvahiLookupFlags>(0), browser_cb, this);
    if (browser_ == nullptr) return tl::unexpected(avahi_text(avahi_client_errno(client_.get())));
    return {};
}

void AvahiResponder::on_running() {
    // Failures here have nobody to report to; the next reconnect tries again.
    (void)publish();
    (void)start_browser();
}

void AvahiResponder::schedule_reconnect(unsigned ms) {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_.get());
    timeval when;
    avahi_elapse_time(&when, ms, 0);
    if (reconnect_timer_ == nullptr) {
        reconnect_timer_ = api->timeout_new(api, &when, reconnect_cb, this);
    } else {
        api->timeout_update(reconnect_timer_, &when);
    }
}

void AvahiResponder::reconnect() {
    drop_client();
    // A fresh start with the original names.
    if (service_) instance_name_ = service_->instance_name;
    host_label_ = base_host_label_;
    renames_ = 0;
    int error = 0;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL, client_cb, this, &error);
    if (c == nullptr) {
        // No system bus at the moment; try again later.
        schedule_reconnect(RECONNECT_RETRY_MS);
        return;
    }
    client_.reset(c);
    // The callback is not acted upon while the client is being created; catch up.
    if (avahi_client_get_state(c) == AVAHI_CLIENT_S_RUNNING) on_running();
}

void AvahiResponder::on_client_state(AvahiClient* c, AvahiClientState state) {
    if (c != client_.get()) return;  // still inside avahi_client_new
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING: on_running(); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon is renaming its own host; our records go in again once it runs.
            if (group_ != nullptr) avahi_entry_group_reset(group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            // Usually the daemon went away. The client cannot be freed from its own
            // callback; replace it from the poll loop.
            schedule_reconnect(RECONNECT_FIRST_MS);
            break;
        case AVAHI_CLIENT_CONNECTING: break;
    }
}

void AvahiResponder::client_cb(AvahiClient* c, AvahiClientState state, void* self) {
    static_cast<AvahiResponder*>(self)->on_client_state(c, state);
}

void AvahiResponder::group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* raw) {
    auto* self = static_cast<AvahiResponder*>(raw);
    if (g != self->group_ || state != AVAHI_ENTRY_GROUP_COLLISION) return;
    // Another host on the network owns the name: take the responder's alternative,
    // a bounded number of times.
    avahi_entry_group_reset(g);
    if (self->rename()) (void)self->publish();
}

void AvahiResponder::browser_cb(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                AvahiLookupResultFlags, void* raw) {
    auto* self = static_cast<AvahiResponder*>(raw);
    if (b != self->browser_) return;
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            ResolverKey key{interface, protocol, name, type, domain};
            if (self->resolvers_.count(key) != 0) break;
            AvahiServiceResolver* r = avahi_service_resolver_new(self->client_.get(), interface, protocol, name, type,
                                                                 domain, AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                                                 resolver_cb, self);
            if (r != nullptr) self->resolvers_.emplace(std::move(key), ResolverSlot{r, std::nullopt});
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            auto it = self->resolvers_.find(ResolverKey{interface, protocol, name, type, domain});
            if (it != self->resolvers_.end()) {
                avahi_service_resolver_free(it->second.handle);
                self->resolvers_.erase(it);
            }
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            // The browser is dead; start over with a fresh client.
            self->schedule_reconnect(RECONNECT_FIRST_MS);
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
}

void AvahiResponder::resolver_cb(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                 const char* name, const char* type, const char* domain, const char*,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                 AvahiLookupResultFlags, void* raw) {
    auto* self = static_cast<AvahiResponder*>(raw);
    auto it = self->resolvers_.begin();
    while (it != self->resolvers_.end() && it->second.handle != r) ++it;
    if (it == self->resolvers_.end()) return;

    if (event != AVAHI_RESOLVER_FOUND) {
        // Timed out or failed: this sighting is gone.
        avahi_service_resolver_free(r);
        self->resolvers_.erase(it);
        return;
    }
    it->second.address = address ? to_asio(*address) : std::nullopt;

    // Avahi resolves an instance once per interface and protocol, one address each;
    // the instance's address set is what all its live resolvers have found.
    ResolvedInstance instance;
    instance.full_name = std::string(name) + "." + type + "." + domain + ".";
    instance.port = port;
    instance.txt = to_entries(txt);
    for (const auto& [key, slot] : self->resolvers_) {
        if (key.name == name && key.type == type && key.domain == domain && slot.address) {
            instance.addresses.push_back(*slot.address);
        }
    }
    if (self->channel_) self->channel_->push(std::move(instance));
}

void AvahiResponder::reconnect_cb(AvahiTimeout* t, void* raw) {
    const AvahiPoll* api = avahi_threaded_poll_get(static_cast<AvahiResponder*>(raw)->poll_.get());
    api->timeout_update(t, nullptr);
    static_cast<AvahiResponder*>(raw)->reconnect();
}

}  // namespace

tl::expected<std::unique_ptr<Responder>, std::string> start_avahi_responder() { return AvahiResponder::start(); }

}  // namespace core::discovery
