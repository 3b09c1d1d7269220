// Threads: the caller's thread uses `reader` only; the selection thread uses
// `server` only. `Shared` (under its mutex) is the only state both touch, apart from
// the atomics in Impl.
#include "clipboard/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "clipboard/image_codec.hpp"
#include "clipboard/text_forms.hpp"

namespace desktop::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an owner may take to answer a conversion, and an INCR owner to send its
// next chunk; a whole read is cut off after READ_CAP.
constexpr auto ANSWER_WAIT = 1000ms;
constexpr auto READ_CAP = 30s;
// How long the clipboard thread waits for the selection thread to take ownership.
constexpr auto OWN_WAIT = 1000ms;
// Answers above this go by INCR, in chunks of this size (well under the server's
// request limit, which Xvfb puts at 16 MiB).
constexpr std::size_t CHUNK = 256 * 1024;
// An INCR transfer whose requestor stops reading is dropped after this.
constexpr auto INCR_IDLE = 10s;
constexpr std::size_t MAX_INCR_TRANSFERS = 16;
// Reads stop past these sizes.
constexpr std::size_t MAX_TEXT_BYTES = std::size_t{64} << 20;
constexpr std::size_t MAX_IMAGE_BYTES = DECODE_MEMORY_LIMIT;

struct DisplayClose {
    void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct XFree_ {
    void operator()(void* p) const noexcept {
        if (p) XFree(p);
    }
};
using XData = std::unique_ptr<unsigned char, XFree_>;

// X errors arrive asynchronously (a requestor window that vanished mid-transfer, a
// property too large); Xlib's default handlers end the process. These keep going and
// mark the connection dead on an I/O error, after which every call fails.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
int ignore_io_error(Display*) { return 0; }
// Called by Xlib instead of exit(); Xlib has already marked the display dead, so
// later calls on it return at once.
void mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(ignore_x_error);
        XSetIOErrorHandler(ignore_io_error);
    });
}

struct Atoms {
    Atom clipboard, targets, timestamp, incr, multiple, utf8, text_plain, png, tiff, jpeg, reader_prop, stamp_prop,
        secret_hint;

    static Atoms intern(Display* d) {
        const char* names[] = {"CLIPBOARD",  "TARGETS",   "TIMESTAMP",  "INCR",
                               "MULTIPLE",   "UTF8_STRING", "text/plain;charset=utf-8",
                               "image/png",  "image/tiff", "image/jpeg", "MF_CLIPBOARD_DATA",
                               "MF_CLIPBOARD_STAMP", SECRET_HINT.data()};
        Atom a[13] = {};
        XInternAtoms(d, const_cast<char**>(names), 13, False, a);
        return Atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
    }
};

Window hidden_window(Display* d) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    return w;
}

ClipboardError unknown(std::string what) { return ClipboardError(ClipboardErrorKind::Unknown, std::move(what)); }

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c >> 5) == 0x6) len = 2, cp = c & 0x1fu;
        else if ((c >> 4) == 0xe) len = 3, cp = c & 0x0fu;
        else if ((c >> 3) == 0x1e) len = 4, cp = c & 0x07u;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3fu);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// What this program serves while it owns CLIPBOARD. Immutable once made.
struct Offer {
    bool text = false;  // else an RGBA image, served as PNG
    std::shared_ptr<const Bytes> bytes;  // the text
    // The image's pixels, shared with the clip they came from. They are encoded as
    // PNG only when another program asks for the picture, so a clip nobody pastes
    // costs no encoding and the write returns as soon as ownership is taken.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SharedPixels pixels;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    // Set by the caller, taken by the selection thread.
    std::shared_ptr<const Offer> pending;
    std::uint64_t requested = 0;
    std::uint64_t answered = 0;
    bool owned_ok = false;
    // What the selection thread currently serves (null when another program owns
    // CLIPBOARD); the reader answers its own reads from it.
    std::shared_ptr<const Offer> serving;
    bool stop = false;
    // Set by the caller, called by the selection thread (outside the mutex).
    std::function<void()> on_change;
};

}  // namespace

struct X11Clipboard::Impl {
    DisplayPtr reader;
    Window reader_window = 0;
    Atoms ra{};

    DisplayPtr server;
    Window server_window = 0;
    Atoms sa{};
    int xfixes_event_base = 0;
    bool has_xfixes = false;
    Fd wake{-1};

    Shared shared;
    std::atomic<std::uint64_t> changes{0};
    std::atomic<bool> dead{false};
    std::thread selection_thread;

    // Reader-side cache of the TARGETS list, valid while `changes` stays the same.
    std::optional<std::uint64_t> targets_at;
    std::vector<Atom> targets;

    // ---- reader side (caller's thread) ----

    struct Property {
        Atom type = None;
        int format = 0;
        Bytes bytes;  // for format 32: packed as the host's `long`s, as Xlib gives them
    };

    // Next event on the reader connection matching `pred`, or false at `deadline`.
    template <class Pred>
    bool wait_reader_event(XEvent& ev, Clock::time_point deadline, Pred pred) {
        Display* d = reader.get();
        for (;;) {
            if (dead) return false;
            while (XPending(d) > 0) {
                XNextEvent(d, &ev);
                if (pred(ev)) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        }
    }

    // Reads and deletes the reader property. Too large → error.
    tl::expected<Property, ClipboardError> take_property(std::size_t max_bytes) {
        Display* d = reader.get();
        Atom type = None;
        int format = 0;
        unsigned long nitems = 0, after = 0;
        unsigned char* raw = nullptr;
        const long units = static_cast<long>(max_bytes / 4 + 1);
        if (XGetWindowProperty(d, reader_window, ra.reader_prop, 0, units, True, AnyPropertyType, &type, &format,
                               &nitems, &after, &raw) != Success)
            return tl::unexpected(unknown("the clipboard data could not be read"));
        XData data(raw);
        if (after != 0) {
            XDeleteProperty(d, reader_window, ra.reader_prop);
            return tl::unexpected(unknown("the clipboard data is too large"));
        }
        Property p;
        p.type = type;
        p.format = format;
        const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        if (raw != nullptr && nitems > 0) p.bytes.assign(raw, raw + nitems * unit);
        return p;
    }

    // Converts CLIPBOARD to `target`. None: the owner refused (or there is none).
    tl::expected<std::optional<Property>, ClipboardError> convert(Atom target, std::size_t max_bytes) {
        if (dead) return tl::unexpected(unknown("the connection to the X server was lost"));
        Display* d = reader.get();
        // Events left over from an earlier conversion that timed out are stale.
        XSync(d, False);
        XEvent ev;
        while (XPending(d) > 0) XNextEvent(d, &ev);
        XDeleteProperty(d, reader_window, ra.reader_prop);
        XConvertSelection(d, ra.clipboard, target, ra.reader_prop, reader_window, CurrentTime);
        XFlush(d);
        const auto start = Clock::now();
        const bool answered = wait_reader_event(ev, start + ANSWER_WAIT, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == reader_window &&
                   e.xselection.selection == ra.clipboard && e.xselection.target == target;
        });
        if (!answered) {
            if (dead) return tl::unexpected(unknown("the connection to the X server was lost"));
            return tl::unexpected(unknown("the clipboard owner did not answer in time"));
        }
        if (ev.xselection.property == None) return std::optional<Property>{};
        auto first = take_property(max_bytes);
        if (!first) return tl::unexpected(first.error());
        if (first->type != ra.incr) return std::optional<Property>{std::move(*first)};

        // INCR: deleting the property (done by take_property) asked for the first
        // chunk; each new value is one chunk, and an empty one ends the transfer.
        Property whole;
        auto deadline = start + READ_CAP;
        for (;;) {
            const auto chunk_deadline = std::min(deadline, Clock::now() + ANSWER_WAIT);
            const bool got = wait_reader_event(ev, chunk_deadline, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == reader_window &&
                       e.xproperty.atom == ra.reader_prop && e.xproperty.state == PropertyNewValue;
            });
            if (!got) return tl::unexpected(unknown("the clipboard owner stopped sending in the middle of a transfer"));
            auto chunk = take_property(max_bytes);
            if (!chunk) return tl::unexpected(chunk.error());
            if (chunk->bytes.empty()) break;
            if (whole.bytes.size() + chunk->bytes.size() > max_bytes)
                return tl::unexpected(unknown("the clipboard data is too large"));
            whole.type = chunk->type;
            whole.format = chunk->format;
            whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
        }
        return std::optional<Property>{std::move(whole)};
    }

    Window current_owner() { return XGetSelectionOwner(reader.get(), ra.clipboard); }

    std::shared_ptr<const Offer> own_offer() {
        std::lock_guard lock(shared.mutex);
        return shared.serving;
    }

    // The targets the current owner offers (empty when it refuses TARGETS).
    tl::expected<std::vector<Atom>, ClipboardError> offered_targets() {
        const std::uint64_t now = changes.load();
        if (has_xfixes && targets_at == now) return targets;
        auto prop = convert(ra.targets, 64 * 1024);
        if (!prop) return tl::unexpected(prop.error());
        std::vector<Atom> list;
        if (*prop && (*prop)->format == 32) {
            const auto& b = (*prop)->bytes;
            for (std::size_t i = 0; i + sizeof(long) <= b.size(); i += sizeof(long)) {
                unsigned long v;
                std::memcpy(&v, b.data() + i, sizeof v);
                list.push_back(static_cast<Atom>(v));
            }
        }
        targets = list;
        targets_at = now;
        return list;
    }

    // ---- selection thread ----

    struct Incr {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
        Clock::time_point last;
    };
    // Selection-thread state.
    std::shared_ptr<const Offer> owned;
    std::shared_ptr<const Bytes> owned_latin1;
    std::shared_ptr<const Bytes> owned_png;  // encoded at the first request for it
    Time owned_at = CurrentTime;
    std::list<Incr> transfers;

    void set_serving(std::shared_ptr<const Offer> o) {
        std::lock_guard lock(shared.mutex);
        shared.serving = std::move(o);
    }

    // A server timestamp, from the PropertyNotify of an empty append to our window.
    Time server_time() {
        Display* d = server.get();
        XChangeProperty(d, server_window, sa.stamp_prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        const auto deadline = Clock::now() + OWN_WAIT;
        struct Match {
            Window w;
            Atom a;
        } m{server_window, sa.stamp_prop};
        XEvent ev;
        while (!dead) {
            if (XCheckIfEvent(
                    d, &ev,
                    [](Display*, XEvent* e, XPointer arg) -> Bool {
                        auto* mm = reinterpret_cast<Match*>(arg);
                        return e->type == PropertyNotify && e->xproperty.window == mm->w &&
                               e->xproperty.atom == mm->a;
                    },
                    reinterpret_cast<XPointer>(&m)))
                return ev.xproperty.time;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        }
        return CurrentTime;
    }

    bool take_ownership(std::shared_ptr<const Offer> offer) {
        Display* d = server.get();
        const Time t = server_time();
        XSetSelectionOwner(d, sa.clipboard, server_window, t);
        if (XGetSelectionOwner(d, sa.clipboard) != server_window || dead) return false;
        owned = std::move(offer);
        owned_latin1.reset();
        owned_png.reset();
        owned_at = t;
        set_serving(owned);
        // Our own notification is ignored below; the count moves here instead, before
        // the writer learns the outcome, so a probe right after the write sees it.
        changes.fetch_add(1);
        return true;
    }

    void change_property(Window w, Atom property, Atom type, int format, const void* data, std::size_t n) {
        XChangeProperty(server.get(), w, property, type, format, PropModeReplace,
                        static_cast<const unsigned char*>(data), static_cast<int>(n));
    }

    // Puts `data` into the requestor's property, by INCR when large. False: refused.
    bool send_data(Window requestor, Atom property, Atom type, std::shared_ptr<const Bytes> data) {
        if (data->size() <= CHUNK) {
            change_property(requestor, property, type, 8, data->data(), data->size());
            return true;
        }
        // A requestor that gave up on a transfer and asks again into the same property
        // must get the new data, not the rest of the old.
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor == requestor && it->property == property) {
                transfers.erase(it);
                break;
            }
        }
        if (transfers.size() >= MAX_INCR_TRANSFERS) return false;
        XSelectInput(server.get(), requestor, PropertyChangeMask);
        const long total = static_cast<long>(data->size());
        change_property(requestor, property, sa.incr, 32, &total, 1);
        transfers.push_back(Incr{requestor, property, type, std::move(data), 0, Clock::now()});
        return true;
    }

    void answer(const XSelectionRequestEvent& r) {
        XSelectionEvent s{};
        s.type = SelectionNotify;
        s.display = r.display;
        s.requestor = r.requestor;
        s.selection = r.selection;
        s.target = r.target;
        s.time = r.time;
        // Obsolete requestors leave the property None and mean the target's name.
        s.property = r.property != None ? r.property : r.target;
        bool ok = false;
        if (owned && r.selection == sa.clipboard && r.owner == server_window) {
            if (r.target == sa.targets) {
                std::vector<long> list{static_cast<long>(sa.targets), static_cast<long>(sa.timestamp)};
                if (owned->text) {
                    list.push_back(static_cast<long>(sa.utf8));
                    list.push_back(static_cast<long>(sa.text_plain));
                    list.push_back(static_cast<long>(XA_STRING));
                } else {
                    list.push_back(static_cast<long>(sa.png));
                }
                change_property(r.requestor, s.property, XA_ATOM, 32, list.data(), list.size());
                ok = true;
            } else if (r.target == sa.timestamp) {
                const long t = static_cast<long>(owned_at);
                change_property(r.requestor, s.property, XA_INTEGER, 32, &t, 1);
                ok = true;
            } else if (owned->text && (r.target == sa.utf8 || r.target == sa.text_plain)) {
                ok = send_data(r.requestor, s.property, r.target, owned->bytes);
            } else if (owned->text && r.target == XA_STRING) {
                if (!owned_latin1) owned_latin1 = std::make_shared<const Bytes>(detail::utf8_to_latin1(*owned->bytes));
                ok = send_data(r.requestor, s.property, XA_STRING, owned_latin1);
            } else if (!owned->text && r.target == sa.png) {
                // Encoding holds up other requestors for its few tens of milliseconds,
                // once per picture.
                if (!owned_png) {
                    if (auto png = encode_png(owned->width, owned->height, owned->pixels.pixels))
                        owned_png = std::make_shared<const Bytes>(std::move(*png));
                }
                ok = owned_png && send_data(r.requestor, s.property, sa.png, owned_png);
            }
        }
        if (!ok) s.property = None;
        XSendEvent(server.get(), r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&s));
        XFlush(server.get());
    }

    void continue_incr(const XPropertyEvent& e) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != e.window || it->property != e.atom) continue;
            const std::size_t len = std::min(CHUNK, it->data->size() - it->offset);
            change_property(it->requestor, it->property, it->type, 8, it->data->data() + it->offset, len);
            it->offset += len;
            it->last = Clock::now();
            if (len == 0) finish_incr(it);
            XFlush(server.get());
            return;
        }
    }

    void finish_incr(std::list<Incr>::iterator it) {
        const Window w = it->requestor;
        transfers.erase(it);
        const bool more = std::any_of(transfers.begin(), transfers.end(), [&](const Incr& t) { return t.requestor == w; });
        if (!more) XSelectInput(server.get(), w, NoEventMask);
    }

    void handle(XEvent& ev) {
        if (has_xfixes && ev.type == xfixes_event_base + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            if (n.selection == sa.clipboard && n.owner != server_window) {
                changes.fetch_add(1);
                std::function<void()> listener;
                {
                    std::lock_guard lock(shared.mutex);
                    listener = shared.on_change;
                }
                if (listener) listener();
            }
            return;
        }
        switch (ev.type) {
            case SelectionRequest: answer(ev.xselectionrequest); break;
            case SelectionClear:
                // A clear that was overtaken by our own newer ownership is stale.
                if (ev.xselectionclear.selection == sa.clipboard &&
                    XGetSelectionOwner(server.get(), sa.clipboard) != server_window) {
                    owned.reset();
                    owned_latin1.reset();
                    owned_png.reset();
                    set_serving(nullptr);
                }
                break;
            case PropertyNotify:
                if (ev.xproperty.state == PropertyDelete && ev.xproperty.window != server_window)
                    continue_incr(ev.xproperty);
                break;
            default: break;
        }
    }

    void selection_loop() {
        Display* d = server.get();
        for (;;) {
            while (!dead && XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                handle(ev);
            }
            std::shared_ptr<const Offer> offer;
            std::uint64_t request = 0;
            {
                std::lock_guard lock(shared.mutex);
                if (shared.stop) return;
                if (shared.requested != shared.answered) {
                    offer = std::move(shared.pending);
                    request = shared.requested;
                }
            }
            if (request != 0) {
                const bool ok = !dead && take_ownership(std::move(offer));
                std::lock_guard lock(shared.mutex);
                shared.answered = request;
                shared.owned_ok = ok;
                shared.cv.notify_all();
                continue;
            }
            const auto now = Clock::now();
            for (auto it = transfers.begin(); it != transfers.end();) {
                auto next = std::next(it);
                if (now - it->last > INCR_IDLE) finish_incr(it);
                it = next;
            }
            if (dead) {
                // Nothing more can be served; wait only for the stop request.
                std::unique_lock lock(shared.mutex);
                shared.answered = shared.requested;
                shared.owned_ok = false;
                shared.cv.notify_all();
                shared.cv.wait(lock, [&] { return shared.stop || shared.requested != shared.answered; });
                if (shared.stop) return;
                continue;
            }
            // XFlush would move events that arrived meanwhile into Xlib's queue, where
            // the poll below cannot see them: a requestor's PropertyNotify (the next INCR
            // chunk) or a SelectionRequest would then wait for unrelated traffic.
            // XPending flushes too, and tells whether anything is queued.
            if (XPending(d) > 0) continue;
            pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake.fd, POLLIN, 0}};
            ::poll(p, 2, transfers.empty() ? -1 : 1000);
            if (p[1].revents & POLLIN) {
                std::uint64_t v;
                [[maybe_unused]] auto n = ::read(wake.fd, &v, sizeof v);
            }
            if (p[0].revents & (POLLHUP | POLLERR)) dead = true;
        }
    }

    void wake_selection_thread() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
    }

    tl::expected<void, ClipboardError> serve(std::shared_ptr<const Offer> offer, const char* refused) {
        if (dead) return tl::unexpected(unknown("the connection to the X server was lost"));
        std::unique_lock lock(shared.mutex);
        const std::uint64_t request = ++shared.requested;
        shared.pending = std::move(offer);
        wake_selection_thread();
        shared.cv.notify_all();
        if (!shared.cv.wait_for(lock, OWN_WAIT + 500ms, [&] { return shared.answered >= request; }))
            return tl::unexpected(unknown(refused));
        if (!shared.owned_ok) return tl::unexpected(unknown(refused));
        return {};
    }
};

tl::expected<std::unique_ptr<X11Clipboard>, ClipboardError> X11Clipboard::open(const char* display) {
    install_handlers_once();
    auto impl = std::make_unique<Impl>();
    impl->reader.reset(XOpenDisplay(display));
    if (!impl->reader) return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable));
    impl->server.reset(XOpenDisplay(display));
    if (!impl->server) return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable));
    XSetIOErrorExitHandler(impl->reader.get(), mark_dead, &impl->dead);
    XSetIOErrorExitHandler(impl->server.get(), mark_dead, &impl->dead);
    impl->wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake.fd < 0) return tl::unexpected(ClipboardError(ClipboardErrorKind::Unavailable));

    impl->ra = Atoms::intern(impl->reader.get());
    impl->reader_window = hidden_window(impl->reader.get());
    impl->sa = Atoms::intern(impl->server.get());
    impl->server_window = hidden_window(impl->server.get());
    int error_base = 0;
    if (XFixesQueryExtension(impl->server.get(), &impl->xfixes_event_base, &error_base)) {
        impl->has_xfixes = true;
        XFixesSelectSelectionInput(impl->server.get(), impl->server_window, impl->sa.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    XSync(impl->reader.get(), False);
    XSync(impl->server.get(), False);
    Impl* raw = impl.get();
    impl->selection_thread = std::thread([raw] {
        raw->selection_loop();
        // The serving connection is closed by the thread that used it (Xlib keeps
        // per-display lock state, which matters after an I/O error).
        raw->server.reset();
    });
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lock(impl_->shared.mutex);
        impl_->shared.stop = true;
        impl_->shared.cv.notify_all();
    }
    impl_->wake_selection_thread();
    impl_->selection_thread.join();
}

std::optional<std::uint64_t> X11Clipboard::change_count() {
    // Without XFixes there is no counter; the reader then reads on every poll.
    if (!impl_->has_xfixes || impl_->dead) return std::nullopt;
    return impl_->changes.load();
}

void X11Clipboard::on_change(std::function<void()> changed) {
    std::lock_guard lock(impl_->shared.mutex);
    impl_->shared.on_change = std::move(changed);
}

tl::expected<bool, ClipboardError> X11Clipboard::holds_secret() {
    auto& m = *impl_;
    if (m.dead) return tl::unexpected(unknown("the connection to the X server was lost"));
    const Window owner = m.current_owner();
    if (owner == None || owner == m.server_window) return false;
    auto targets = m.offered_targets();
    if (!targets) return tl::unexpected(targets.error());
    return std::find(targets->begin(), targets->end(), m.ra.secret_hint) != targets->end();
}

tl::expected<std::optional<std::string>, ClipboardError> X11Clipboard::read_text() {
    auto& m = *impl_;
    if (m.dead) return tl::unexpected(unknown("the connection to the X server was lost"));
    const Window owner = m.current_owner();
    if (owner == None) return std::optional<std::string>{};
    if (owner == m.server_window) {
        auto offer = m.own_offer();
        if (offer && offer->text) return std::optional<std::string>{std::string(offer->bytes->begin(), offer->bytes->end())};
        if (offer) return std::optional<std::string>{};
    }
    auto targets = m.offered_targets();
    if (!targets) return tl::unexpected(targets.error());
    auto offers = [&](Atom a) { return targets->empty() || std::find(targets->begin(), targets->end(), a) != targets->end(); };
    for (const Atom target : {m.ra.utf8, m.ra.text_plain, Atom{XA_STRING}}) {
        if (!offers(target)) continue;
        auto prop = m.convert(target, MAX_TEXT_BYTES);
        if (!prop) return tl::unexpected(prop.error());
        if (!*prop || (*prop)->format != 8) continue;
        const Bytes& b = (*prop)->bytes;
        if (target == XA_STRING && (*prop)->type == XA_STRING)
            return std::optional<std::string>{detail::latin1_to_utf8(b.data(), b.size())};
        if (!valid_utf8(b.data(), b.size()))
            return tl::unexpected(detail::conversion_failure("clipboard text is not valid UTF-8"));
        return std::optional<std::string>{std::string(b.begin(), b.end())};
    }
    return std::optional<std::string>{};
}

tl::expected<std::optional<EncodedImage>, ClipboardError> X11Clipboard::read_image() {
    auto& m = *impl_;
    if (m.dead) return tl::unexpected(unknown("the connection to the X server was lost"));
    const Window owner = m.current_owner();
    if (owner == None) return std::optional<EncodedImage>{};
    if (owner == m.server_window) {
        auto offer = m.own_offer();
        if (offer && !offer->text) {
            auto png = encode_png(offer->width, offer->height, offer->pixels.pixels);
            if (!png) return tl::unexpected(png.error());
            return std::optional<EncodedImage>{EncodedImage{ImageFormat::Png, std::move(*png)}};
        }
        if (offer) return std::optional<EncodedImage>{};
    }
    auto targets = m.offered_targets();
    if (!targets) return tl::unexpected(targets.error());
    const std::pair<Atom, ImageFormat> kinds[] = {
        {m.ra.tiff, ImageFormat::Tiff}, {m.ra.png, ImageFormat::Png}, {m.ra.jpeg, ImageFormat::Jpeg}};
    for (const auto& [target, format] : kinds) {
        if (std::find(targets->begin(), targets->end(), target) == targets->end()) continue;
        auto prop = m.convert(target, MAX_IMAGE_BYTES);
        if (!prop) return tl::unexpected(prop.error());
        if (!*prop || (*prop)->format != 8) continue;
        return std::optional<EncodedImage>{EncodedImage{format, std::move((*prop)->bytes)}};
    }
    return std::optional<EncodedImage>{};
}

tl::expected<void, ClipboardError> X11Clipboard::write_text(std::string_view text) {
    auto offer = std::make_shared<Offer>();
    offer->text = true;
    offer->bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    return impl_->serve(std::move(offer), "this program could not become the owner of CLIPBOARD");
}

tl::expected<void, ClipboardError> X11Clipboard::write_image(std::uint32_t width, std::uint32_t height,
                                                             ByteView pixels) {
    auto copy = std::make_shared<const Bytes>(pixels.begin(), pixels.end());
    const ByteView view(*copy);
    return write_shared_image(width, height, SharedPixels{std::move(copy), view});
}

tl::expected<void, ClipboardError> X11Clipboard::write_shared_image(std::uint32_t width, std::uint32_t height,
                                                                    const SharedPixels& pixels) {
    const std::size_t n = pixels.pixels.size();
    if (width == 0 || height == 0 || n / 4 / width != height || n % (std::size_t{4} * width))
        return tl::unexpected(ClipboardError(ClipboardErrorKind::MalformedRgba));
    // A picture past the encoder's limits is refused by the write, with the encoder's
    // words, rather than by a later paste.
    if (width > PNG_MAX_SIDE || height > PNG_MAX_SIDE) {
        if (auto png = encode_png(width, height, pixels.pixels); !png) return tl::unexpected(png.error());
    }
    auto offer = std::make_shared<Offer>();
    offer->text = false;
    offer->width = width;
    offer->height = height;
    offer->pixels = pixels;
    return impl_->serve(std::move(offer), "this program could not become the owner of CLIPBOARD for the image");
}

}  // namespace desktop::clipboard
