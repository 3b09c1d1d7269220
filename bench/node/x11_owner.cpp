// A small X11 client for the clipboard latency bench: it marks the moment a
// display's CLIPBOARD changes owner, on the clock the bench reads (CLOCK_MONOTONIC),
// without the start of a process in between.
//
//   x11_owner own SECONDS    each line read on stdin becomes the text this client
//                            owns; once the server has made it the owner, it prints
//                            "OWNED <ns>". It serves TARGETS, TIMESTAMP, UTF8_STRING,
//                            text/plain;charset=utf-8 and STRING until another owner
//                            takes over or the next line comes.
//   x11_owner watch SECONDS  prints "CHANGED <ns>" for each XFixes owner change of
//                            CLIPBOARD, stamped when the notice is read.
//
// Both end at end of input or after SECONDS, whichever comes first. One thread;
// the display belongs to it. Texts are small (one property, no INCR).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Atoms {
    Atom clipboard, targets, timestamp, utf8, text_plain, stamp;
};

// A server time for XSetSelectionOwner: the PropertyNotify of an empty append.
Time server_time(Display* d, Window w, Atom stamp) {
    XChangeProperty(d, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, w, PropertyChangeMask, &ev);
    return ev.xproperty.time;
}

void answer(Display* d, const Atoms& a, Window self, const std::string& text, Time owned_at,
            const XSelectionRequestEvent& r) {
    XSelectionEvent s{};
    s.type = SelectionNotify;
    s.requestor = r.requestor;
    s.selection = r.selection;
    s.target = r.target;
    s.time = r.time;
    s.property = r.property != None ? r.property : r.target;
    bool ok = r.owner == self && r.selection == a.clipboard;
    if (ok && r.target == a.targets) {
        long list[] = {static_cast<long>(a.targets), static_cast<long>(a.timestamp), static_cast<long>(a.utf8),
                       static_cast<long>(a.text_plain), static_cast<long>(XA_STRING)};
        XChangeProperty(d, r.requestor, s.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
    } else if (ok && r.target == a.timestamp) {
        long t = static_cast<long>(owned_at);
        XChangeProperty(d, r.requestor, s.property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
    } else if (ok && (r.target == a.utf8 || r.target == a.text_plain || r.target == XA_STRING)) {
        // The bench's texts are ASCII, so STRING gets the same bytes.
        XChangeProperty(d, r.requestor, s.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else {
        s.property = None;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&s));
    XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "own") != 0 && std::strcmp(argv[1], "watch") != 0)) {
        std::fprintf(stderr, "usage: x11_owner own|watch SECONDS\n");
        return 2;
    }
    const bool own = std::strcmp(argv[1], "own") == 0;
    const long long end = now_ns() + std::atoll(argv[2]) * 1000000000LL;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x11_owner: no display\n");
        return 1;
    }
    Atoms a{XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "TARGETS", False),
            XInternAtom(d, "TIMESTAMP", False), XInternAtom(d, "UTF8_STRING", False),
            XInternAtom(d, "text/plain;charset=utf-8", False), XInternAtom(d, "MF_BENCH_STAMP", False)};
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    int xfixes_event = 0, xfixes_error = 0;
    if (!own) {
        if (!XFixesQueryExtension(d, &xfixes_event, &xfixes_error)) {
            std::fprintf(stderr, "x11_owner: no XFixes\n");
            return 1;
        }
        XFixesSelectSelectionInput(d, w, a.clipboard, XFixesSetSelectionOwnerNotifyMask);
    }
    XSync(d, False);
    std::printf("READY\n");
    std::fflush(stdout);

    std::string text, line;
    Time owned_at = CurrentTime;
    for (;;) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (!own && ev.type == xfixes_event + XFixesSelectionNotify) {
                std::printf("CHANGED %lld\n", now_ns());
                std::fflush(stdout);
            } else if (own && ev.type == SelectionRequest) {
                answer(d, a, w, text, owned_at, ev.xselectionrequest);
            }
        }
        const long long left_ms = (end - now_ns()) / 1000000;
        if (left_ms <= 0) break;
        pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left_ms)) < 0) break;
        if (p[0].revents & (POLLHUP | POLLERR)) break;
        if (!(p[1].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = line.find('\n')) != std::string::npos;) {
            text = line.substr(0, nl);
            line.erase(0, nl + 1);
            if (!own) continue;
            owned_at = server_time(d, w, a.stamp);
            XSetSelectionOwner(d, a.clipboard, w, owned_at);
            // A round trip: once it returns, the server has changed the owner and
            // sent every XFixes listener its notice.
            const bool owner = XGetSelectionOwner(d, a.clipboard) == w;
            std::printf(owner ? "OWNED %lld\n" : "REFUSED %lld\n", now_ns());
            std::fflush(stdout);
        }
    }
    XCloseDisplay(d);
    return 0;
}
