// Threads: the event thread owns the wl_display, every proxy and `Events`; the
// caller's thread touches only `Shared` (under its mutex), the atomics in Impl, and the
// read end of the pipes it creates. Jobs the caller queues run on the event thread.
#include "clipboard/wayland_clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard/image_codec.hpp"
#include "clipboard/text_forms.hpp"
#include "ext-data-control-v1-client-protocol.h"
#include "wire/utf8.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace desktop::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// As on X11: how long an owner may pause while sending, and a whole read's cap.
constexpr auto ANSWER_WAIT = 1000ms;
constexpr auto READ_CAP = 30s;
// How long the caller waits for the event thread to run a job.
constexpr auto JOB_WAIT = 1500ms;
// A reader of our data that stops reading is dropped after this; so many at a time.
constexpr auto SEND_IDLE = 10s;
constexpr std::size_t MAX_SENDS = 16;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t MAX_TEXT_BYTES = std::size_t{64} << 20;
constexpr std::size_t MAX_IMAGE_BYTES = DECODE_MEMORY_LIMIT;
// An owner offering more types than this is cut off there (our lookups stay cheap).
constexpr std::size_t MAX_MIME_TYPES = 256;

// The MIME type that marks the selection as this program's own.
constexpr const char* OWN_MARK = "application/x-morrowfeld-owned";
const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};
const std::pair<const char*, ImageFormat> IMAGE_TYPES[] = {
    {"image/tiff", ImageFormat::Tiff}, {"image/png", ImageFormat::Png}, {"image/jpeg", ImageFormat::Jpeg}};

// The ext and wlr interfaces share their wire form: the same requests and events in
// the same order. Only the interface descriptions (and names) differ.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_OFFER == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_DESTROY == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_OFFER_V1_RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(EXT_DATA_CONTROL_OFFER_V1_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

struct Protocol {
    const char* name;
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    std::uint32_t max_version;
};
const Protocol EXT{"ext_data_control_manager_v1", &ext_data_control_manager_v1_interface,
                   &ext_data_control_device_v1_interface, &ext_data_control_source_v1_interface, 1};
const Protocol WLR{"zwlr_data_control_manager_v1", &zwlr_data_control_manager_v1_interface,
                   &zwlr_data_control_device_v1_interface, &zwlr_data_control_source_v1_interface, 2};

// Listeners in the protocols' event order, on untyped proxies (either protocol's).
struct DeviceListener {
    void (*data_offer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
};
struct OfferListener {
    void (*offer)(void*, wl_proxy*, const char*);
};
struct SourceListener {
    void (*send)(void*, wl_proxy*, const char*, std::int32_t);
    void (*cancelled)(void*, wl_proxy*);
};

void add_listener(wl_proxy* p, const void* listener, void* data) {
    wl_proxy_add_listener(p, reinterpret_cast<void (**)(void)>(const_cast<void*>(listener)), data);
}

void destroy_request(wl_proxy* p, std::uint32_t opcode) {
    wl_proxy_marshal_flags(p, opcode, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

ClipboardError unknown(std::string what) { return ClipboardError(ClipboardErrorKind::Unknown, std::move(what)); }
ClipboardError lost() { return unknown("the connection to the Wayland compositor was lost"); }

// What this program serves while its source is the selection. Immutable once made.
struct Offer {
    bool text = false;  // else an RGBA image, served as PNG
    std::shared_ptr<const Bytes> bytes;  // the text
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SharedPixels pixels;  // shared with the clip they came from; encoded when asked for
};

// The clipboard as the caller sees it: what the current selection offers.
struct Selection {
    std::uint64_t generation = 0;  // names the offer proxy the event thread holds
    std::vector<std::string> mimes;
    std::shared_ptr<const Offer> own;  // set when the selection is this program's

    bool offers(std::string_view mime) const { return std::find(mimes.begin(), mimes.end(), mime) != mimes.end(); }
};

struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::uint64_t jobs_queued = 0;
    std::uint64_t jobs_done = 0;
    // Null while the clipboard is empty (or before the first selection event).
    std::shared_ptr<const Selection> current;
    bool stop = false;
    std::function<void()> on_change;
};

// Data on its way to another program: a non-blocking pipe and what is left to write.
struct Outgoing {
    Fd fd;
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    Clock::time_point last;
};

// An offer the compositor introduced, with the types it has listed so far.
struct Incoming {
    wl_proxy* proxy = nullptr;
    std::vector<std::string> mimes;
};

}  // namespace

struct WaylandClipboard::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_proxy* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* device = nullptr;
    const Protocol* protocol = nullptr;
    std::uint32_t manager_version = 0;
    std::string protocol_name;
    Fd wake;

    Shared shared;
    std::atomic<std::uint64_t> changes{0};
    std::atomic<bool> dead{false};
    std::thread event_thread;

    // ---- event thread only ----
    std::map<wl_proxy*, Incoming> incoming;
    wl_proxy* selection_offer = nullptr;
    std::uint64_t generation = 0;
    wl_proxy* own_source = nullptr;
    std::shared_ptr<const Offer> owned;
    std::shared_ptr<const Bytes> owned_png;
    std::list<Outgoing> sends;

    // ---- registry (before the event thread starts) ----

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* m = static_cast<Impl*>(data);
        if (std::strcmp(interface, "wl_seat") == 0 && m->seat == nullptr) {
            m->seat = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            return;
        }
        // ext wins over wlr whatever the order the globals come in.
        for (const Protocol* p : {&EXT, &WLR}) {
            if (std::strcmp(interface, p->name) != 0) continue;
            if (m->protocol == &EXT) return;
            if (m->manager) destroy_request(m->manager, EXT_DATA_CONTROL_MANAGER_V1_DESTROY);
            m->manager_version = std::min(version, p->max_version);
            m->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, p->manager, m->manager_version));
            m->protocol = p;
        }
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}

    // ---- events (event thread) ----

    static void offer_type(void* data, wl_proxy* offer, const char* mime) {
        auto* m = static_cast<Impl*>(data);
        auto it = m->incoming.find(offer);
        if (it == m->incoming.end() || it->second.mimes.size() >= MAX_MIME_TYPES) return;
        it->second.mimes.emplace_back(mime);
    }

    static void data_offer(void* data, wl_proxy*, wl_proxy* offer) {
        auto* m = static_cast<Impl*>(data);
        static const OfferListener listener{offer_type};
        add_listener(offer, &listener, m);
        m->incoming[offer] = Incoming{offer, {}};
    }

    void drop_offer(wl_proxy* offer) {
        if (offer == nullptr) return;
        incoming.erase(offer);
        destroy_request(offer, EXT_DATA_CONTROL_OFFER_V1_DESTROY);
    }

    static void selection(void* data, wl_proxy*, wl_proxy* offer) {
        auto* m = static_cast<Impl*>(data);
        m->drop_offer(m->selection_offer);
        m->selection_offer = offer;
        auto next = std::make_shared<Selection>();
        next->generation = ++m->generation;
        if (offer != nullptr) {
            if (auto it = m->incoming.find(offer); it != m->incoming.end()) next->mimes = std::move(it->second.mimes);
        }
        const bool ours = offer != nullptr && next->offers(OWN_MARK);
        if (ours) next->own = m->owned;
        std::function<void()> listener;
        {
            std::lock_guard lock(m->shared.mutex);
            m->shared.current = offer != nullptr ? std::shared_ptr<const Selection>(std::move(next)) : nullptr;
            if (!ours) listener = m->shared.on_change;
        }
        // Our own selection moved the count when it was written.
        if (ours) return;
        m->changes.fetch_add(1);
        if (listener) listener();
    }

    static void primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
        // The primary selection is not synced; its offers are let go at once.
        if (offer != nullptr) static_cast<Impl*>(data)->drop_offer(offer);
    }

    static void finished(void* data, wl_proxy*) {
        // The seat is gone; nothing more can be read or set.
        static_cast<Impl*>(data)->dead = true;
    }

    static void source_send(void* data, wl_proxy* source, const char* mime, std::int32_t raw_fd) {
        auto* m = static_cast<Impl*>(data);
        Fd fd(raw_fd);
        if (source != m->own_source || !m->owned || m->sends.size() >= MAX_SENDS) return;
        std::shared_ptr<const Bytes> bytes;
        const std::string_view type(mime);
        if (m->owned->text && std::find(std::begin(TEXT_TYPES), std::end(TEXT_TYPES), type) != std::end(TEXT_TYPES)) {
            bytes = m->owned->bytes;
        } else if (!m->owned->text && type == "image/png") {
            // Encoding holds up the event thread for its few tens of milliseconds,
            // once per picture.
            if (!m->owned_png) {
                if (auto png = encode_png(m->owned->width, m->owned->height, m->owned->pixels.pixels))
                    m->owned_png = std::make_shared<const Bytes>(std::move(*png));
            }
            bytes = m->owned_png;
        }
        if (!bytes) return;
        const int flags = ::fcntl(fd.fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) < 0) return;
        m->sends.push_back(Outgoing{std::move(fd), std::move(bytes), 0, Clock::now()});
        m->pump(std::prev(m->sends.end()));
    }

    static void source_cancelled(void* data, wl_proxy* source) {
        auto* m = static_cast<Impl*>(data);
        if (source == m->own_source) {
            m->own_source = nullptr;
            m->owned.reset();
            m->owned_png.reset();
        }
        destroy_request(source, EXT_DATA_CONTROL_SOURCE_V1_DESTROY);
    }

    // Writes what the pipe takes now; drops the transfer when done or refused.
    void pump(std::list<Outgoing>::iterator it) {
        while (it->offset < it->data->size()) {
            const auto n = ::write(it->fd.fd, it->data->data() + it->offset, it->data->size() - it->offset);
            if (n > 0) {
                it->offset += static_cast<std::size_t>(n);
                it->last = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            break;  // the reader went away
        }
        sends.erase(it);
    }

    // ---- jobs (queued by the caller, run on the event thread) ----

    void own(std::shared_ptr<const Offer> offer) {
        auto* source = wl_proxy_marshal_flags(manager, EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
                                              protocol->source, manager_version, 0, nullptr);
        if (source == nullptr) return;
        static const SourceListener listener{source_send, source_cancelled};
        add_listener(source, &listener, this);
        auto offer_type = [&](const char* mime) {
            wl_proxy_marshal_flags(source, EXT_DATA_CONTROL_SOURCE_V1_OFFER, nullptr, wl_proxy_get_version(source), 0,
                                   mime);
        };
        offer_type(OWN_MARK);
        if (offer->text) {
            for (const char* t : TEXT_TYPES) offer_type(t);
        } else {
            offer_type("image/png");
        }
        wl_proxy_marshal_flags(device, EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION, nullptr, wl_proxy_get_version(device),
                               0, source);
        // The previous source stays until the compositor cancels it; it serves nothing
        // meanwhile, as `own_source` no longer names it.
        own_source = source;
        owned = offer;
        owned_png.reset();
        // Reads right after the write answer from the new content, before the
        // compositor's selection event for it comes back.
        auto sel = std::make_shared<Selection>();
        sel->generation = ++generation;
        sel->mimes.emplace_back(OWN_MARK);
        sel->own = std::move(offer);
        {
            std::lock_guard lock(shared.mutex);
            shared.current = std::move(sel);
        }
        changes.fetch_add(1);
    }

    void receive(std::uint64_t gen, const std::string& mime, int fd) {
        if (gen != generation || selection_offer == nullptr) return;
        wl_proxy_marshal_flags(selection_offer, EXT_DATA_CONTROL_OFFER_V1_RECEIVE, nullptr,
                               wl_proxy_get_version(selection_offer), 0, mime.c_str(), fd);
    }

    // ---- the event thread's loop ----

    void run_jobs() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(shared.mutex);
                if (shared.jobs.empty()) return;
                job = std::move(shared.jobs.front());
                shared.jobs.pop_front();
            }
            if (!dead) job();
            job = nullptr;  // closes whatever the job held before it counts as done
            std::lock_guard lock(shared.mutex);
            ++shared.jobs_done;
            shared.cv.notify_all();
        }
    }

    bool stopping() {
        std::lock_guard lock(shared.mutex);
        return shared.stop;
    }

    void event_loop() {
        const int dfd = wl_display_get_fd(display);
        while (!stopping()) {
            run_jobs();
            if (dead) {
                // Nothing more can be served; jobs are still counted as done.
                std::unique_lock lock(shared.mutex);
                shared.cv.wait(lock, [&] { return shared.stop || !shared.jobs.empty(); });
                continue;
            }
            while (wl_display_prepare_read(display) != 0) {
                if (wl_display_dispatch_pending(display) < 0) {
                    dead = true;
                    break;
                }
            }
            if (dead) continue;
            bool flush_pending = false;
            if (wl_display_flush(display) < 0) {
                if (errno == EAGAIN) {
                    flush_pending = true;
                } else {
                    wl_display_cancel_read(display);
                    dead = true;
                    continue;
                }
            }
            std::vector<pollfd> fds{{dfd, static_cast<short>(POLLIN | (flush_pending ? POLLOUT : 0)), 0},
                                    {wake.fd, POLLIN, 0}};
            for (const auto& s : sends) fds.push_back({s.fd.fd, POLLOUT, 0});
            const int ready = ::poll(fds.data(), fds.size(), sends.empty() ? -1 : 1000);
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                if (wl_display_read_events(display) < 0) dead = true;
            } else {
                wl_display_cancel_read(display);
            }
            if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR))) dead = true;
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto n = ::read(wake.fd, &v, sizeof v);
            }
            if (!dead && wl_display_dispatch_pending(display) < 0) dead = true;
            // Transfers started during dispatch have no slot in `fds`; they are
            // written to at their next turn (they already took what the pipe held).
            std::size_t k = 2;
            const auto now = Clock::now();
            for (auto it = sends.begin(); it != sends.end() && k < fds.size(); ++k) {
                auto next = std::next(it);
                if (fds[k].revents & (POLLOUT | POLLERR | POLLHUP)) pump(it);
                else if (now - it->last > SEND_IDLE) sends.erase(it);
                it = next;
            }
        }
    }

    void wake_event_thread() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
    }

    // Queues `job` for the event thread; with `wait`, true once it has run.
    bool post(std::function<void()> job, bool wait) {
        std::unique_lock lock(shared.mutex);
        shared.jobs.push_back(std::move(job));
        const std::uint64_t ticket = ++shared.jobs_queued;
        shared.cv.notify_all();
        wake_event_thread();
        if (!wait) return true;
        return shared.cv.wait_for(lock, JOB_WAIT, [&] { return shared.jobs_done >= ticket; });
    }

    std::shared_ptr<const Selection> current() {
        std::lock_guard lock(shared.mutex);
        return shared.current;
    }

    // The bytes of `mime` from the selection `sel`. None: the offer went away before
    // it could be asked.
    tl::expected<Bytes, ClipboardError> read_offer(const Selection& sel, const std::string& mime, std::size_t max) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(unknown("no pipe for the clipboard data"));
        Fd in(ends[0]);
        // The write end goes to the job, which closes it once the request is sent
        // (libwayland sends a copy), so the owner's close is the end of the data.
        auto out = std::make_shared<Fd>(ends[1]);
        const auto gen = sel.generation;
        post([this, gen, mime, out] { receive(gen, mime, out->fd); }, false);
        out.reset();
        Bytes data;
        const auto start = Clock::now();
        for (;;) {
            const auto left = std::min(ANSWER_WAIT, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        start + READ_CAP - Clock::now()));
            if (left.count() <= 0) return tl::unexpected(unknown("the clipboard data took too long to arrive"));
            pollfd p{in.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) {
                if (dead) return tl::unexpected(lost());
                return tl::unexpected(unknown(data.empty() ? "the clipboard owner did not answer in time"
                                                           : "the clipboard owner stopped sending in the middle of a transfer"));
            }
            const std::size_t have = data.size();
            data.resize(have + READ_CHUNK);
            const auto n = ::read(in.fd, data.data() + have, READ_CHUNK);
            if (n < 0 && errno == EINTR) {
                data.resize(have);
                continue;
            }
            if (n < 0) return tl::unexpected(unknown(std::string("the clipboard data could not be read: ") + std::strerror(errno)));
            data.resize(have + static_cast<std::size_t>(n));
            if (n == 0) return data;
            if (data.size() > max) return tl::unexpected(unknown("the clipboard data is too large"));
        }
    }

    tl::expected<void, ClipboardError> serve(std::shared_ptr<const Offer> offer, const char* refused) {
        if (dead) return tl::unexpected(lost());
        if (!post([this, offer = std::move(offer)]() mutable { own(std::move(offer)); }, true) || dead)
            return tl::unexpected(unknown(refused));
        return {};
    }

    // Event thread, after the loop: every proxy goes before the connection.
    void tear_down() {
        sends.clear();
        for (auto& [proxy, in] : incoming)
            if (proxy != selection_offer) destroy_request(proxy, EXT_DATA_CONTROL_OFFER_V1_DESTROY);
        incoming.clear();
        if (selection_offer) destroy_request(selection_offer, EXT_DATA_CONTROL_OFFER_V1_DESTROY);
        selection_offer = nullptr;
        if (own_source) destroy_request(own_source, EXT_DATA_CONTROL_SOURCE_V1_DESTROY);
        own_source = nullptr;
        if (device) destroy_request(device, EXT_DATA_CONTROL_DEVICE_V1_DESTROY);
        if (manager) destroy_request(manager, EXT_DATA_CONTROL_MANAGER_V1_DESTROY);
        if (seat) wl_proxy_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (!dead) wl_display_flush(display);
        wl_display_disconnect(display);
        display = nullptr;
    }
};

tl::expected<std::unique_ptr<WaylandClipboard>, ClipboardError> WaylandClipboard::open(const char* display) {
    using Impl = WaylandClipboard::Impl;
    auto impl = std::make_unique<Impl>();
    impl->display = wl_display_connect(display);
    if (impl->display == nullptr)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, "no Wayland compositor could be reached"));
    // Until the event thread runs, a failure here tears the connection down.
    struct Guard {
        Impl* m;
        ~Guard() {
            if (m) m->tear_down();
        }
    } guard{impl.get()};
    impl->wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake.fd < 0) return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, "no eventfd"));
    static const wl_registry_listener registry_listener{Impl::global, Impl::global_remove};
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &registry_listener, impl.get());
    if (wl_display_roundtrip(impl->display) < 0)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, "the Wayland compositor hung up"));
    if (impl->manager == nullptr)
        return tl::unexpected(ClipboardError(
            ClipboardErrorKind::Unavailable,
            "the compositor offers no data-control protocol (neither ext_data_control_manager_v1 nor "
            "zwlr_data_control_manager_v1)"));
    if (impl->seat == nullptr)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, "the compositor offers no wl_seat"));
    impl->protocol_name = impl->protocol->name;
    impl->device = wl_proxy_marshal_flags(impl->manager, EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
                                          impl->protocol->device, impl->manager_version, 0, nullptr, impl->seat);
    static const DeviceListener device_listener{Impl::data_offer, Impl::selection, Impl::finished,
                                                Impl::primary_selection};
    add_listener(impl->device, &device_listener, impl.get());
    // The compositor tells the current selection right away (some only when there is one).
    if (wl_display_roundtrip(impl->display) < 0 || impl->dead)
        return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable, "the Wayland compositor hung up"));
    guard.m = nullptr;
    Impl* raw = impl.get();
    impl->event_thread = std::thread([raw] {
        raw->event_loop();
        raw->tear_down();
    });
    return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(impl)));
}

WaylandClipboard::WaylandClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WaylandClipboard::~WaylandClipboard() {
    {
        std::lock_guard lock(impl_->shared.mutex);
        impl_->shared.stop = true;
        impl_->shared.cv.notify_all();
    }
    impl_->wake_event_thread();
    impl_->event_thread.join();
}

const std::string& WaylandClipboard::protocol() const { return impl_->protocol_name; }

std::optional<std::uint64_t> WaylandClipboard::change_count() {
    if (impl_->dead) return std::nullopt;
    return impl_->changes.load();
}

void WaylandClipboard::on_change(std::function<void()> changed) {
    std::lock_guard lock(impl_->shared.mutex);
    impl_->shared.on_change = std::move(changed);
}

tl::expected<bool, ClipboardError> WaylandClipboard::holds_secret() {
    if (impl_->dead) return tl::unexpected(lost());
    auto sel = impl_->current();
    return sel && !sel->own && sel->offers(SECRET_HINT);
}

tl::expected<std::optional<std::string>, ClipboardError> WaylandClipboard::read_text() {
    auto& m = *impl_;
    if (m.dead) return tl::unexpected(lost());
    auto sel = m.current();
    if (!sel) return std::optional<std::string>{};
    if (sel->own) {
        if (sel->own->text) return std::optional<std::string>{std::string(sel->own->bytes->begin(), sel->own->bytes->end())};
        return std::optional<std::string>{};
    }
    // Programs offer the same bytes under every text type they list, so bytes that
    // are not UTF-8 under the first are taken as Latin-1 when STRING is listed too.
    bool not_utf8 = false;
    for (const char* type : TEXT_TYPES) {
        if (!sel->offers(type)) continue;
        const bool latin1 = std::string_view(type) == "STRING";
        if (not_utf8 && !latin1) continue;
        auto data = m.read_offer(*sel, type, MAX_TEXT_BYTES);
        if (!data) return tl::unexpected(data.error());
        const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
        if (core::wire::is_valid_utf8(text)) return std::optional<std::string>{std::string(text)};
        if (latin1) return std::optional<std::string>{detail::latin1_to_utf8(data->data(), data->size())};
        not_utf8 = true;
    }
    if (not_utf8) return tl::unexpected(detail::conversion_failure("clipboard text is not valid UTF-8"));
    return std::optional<std::string>{};
}

tl::expected<std::optional<EncodedImage>, ClipboardError> WaylandClipboard::read_image() {
    auto& m = *impl_;
    if (m.dead) return tl::unexpected(lost());
    auto sel = m.current();
    if (!sel) return std::optional<EncodedImage>{};
    if (sel->own) {
        if (sel->own->text) return std::optional<EncodedImage>{};
        auto png = encode_png(sel->own->width, sel->own->height, sel->own->pixels.pixels);
        if (!png) return tl::unexpected(png.error());
        return std::optional<EncodedImage>{EncodedImage{ImageFormat::Png, std::move(*png)}};
    }
    for (const auto& [type, format] : IMAGE_TYPES) {
        if (!sel->offers(type)) continue;
        auto data = m.read_offer(*sel, type, MAX_IMAGE_BYTES);
        if (!data) return tl::unexpected(data.error());
        if (data->empty()) continue;
        return std::optional<EncodedImage>{EncodedImage{format, std::move(*data)}};
    }
    return std::optional<EncodedImage>{};
}

tl::expected<void, ClipboardError> WaylandClipboard::write_text(std::string_view text) {
    auto offer = std::make_shared<Offer>();
    offer->text = true;
    offer->bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    return impl_->serve(std::move(offer), "the compositor did not take this program's selection");
}

tl::expected<void, ClipboardError> WaylandClipboard::write_image(std::uint32_t width, std::uint32_t height,
                                                                 ByteView pixels) {
    auto copy = std::make_shared<const Bytes>(pixels.begin(), pixels.end());
    const ByteView view(*copy);
    return write_shared_image(width, height, SharedPixels{std::move(copy), view});
}

tl::expected<void, ClipboardError> WaylandClipboard::write_shared_image(std::uint32_t width, std::uint32_t height,
                                                                        const SharedPixels& pixels) {
    const std::size_t n = pixels.pixels.size();
    if (width == 0 || height == 0 || n / 4 / width != height || n % (std::size_t{4} * width))
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    if (width > PNG_MAX_SIDE || height > PNG_MAX_SIDE) {
        if (auto png = encode_png(width, height, pixels.pixels); !png) return tl::unexpected(png.error());
    }
    auto offer = std::make_shared<Offer>();
    offer->width = width;
    offer->height = height;
    offer->pixels = pixels;
    return impl_->serve(std::move(offer), "the compositor did not take this program's selection for the image");
}

}  // namespace desktop::clipboard
