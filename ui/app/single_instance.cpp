// Threads: `claim_instance` runs on the caller's thread. After `serve`, one accept
// thread owns the listening socket until the server is destroyed; the destructor
// wakes it through a pipe and joins it.
#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fd.hpp"

namespace ui::app {

namespace {

constexpr std::size_t MAX_HANDOVER = 1 << 20;
constexpr int PEER_TIMEOUT_MS = 2000;

using desktop::base::FileHandle;

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer shuts down, within `MAX_HANDOVER` bytes and the timeout set
// on the socket. None when the peer sent too much or stalled.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > MAX_HANDOVER) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void set_timeouts(int fd) {
    timeval tv{PEER_TIMEOUT_MS / 1000, (PEER_TIMEOUT_MS % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

enum class SendOutcome { Delivered, NoServer, Stale, Failed };

SendOutcome try_handover(const sockaddr_un& addr, const Handover& h) {
    FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return SendOutcome::Failed;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ENOENT) return SendOutcome::NoServer;
        if (errno == ECONNREFUSED) return SendOutcome::Stale;
        return SendOutcome::Failed;
    }
    set_timeouts(fd.get());
    if (!write_all(fd.get(), encode_handover(h))) return SendOutcome::Failed;
    ::shutdown(fd.get(), SHUT_WR);
    char ack[3] = {};
    ssize_t n = ::recv(fd.get(), ack, 2, 0);
    return n == 2 && std::memcmp(ack, "ok", 2) == 0 ? SendOutcome::Delivered : SendOutcome::Failed;
}

constexpr int LOCK_ATTEMPTS = 100;

// The lock file that starts take turns on. An instance that quits removes it while
// holding it, so a start that was waiting on the removed file finds, once it holds
// it, that the path names another file (or none) and locks afresh: all starts always
// lock the same file.
tl::expected<FileHandle, InstanceError> lock_turn(const std::string& lock_path) {
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (lock.get() < 0)
            return tl::unexpected(InstanceError(InstanceErrorKind::Socket, lock_path + ": " + errno_text(errno)));
        while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held{}, named{};
        if (::fstat(lock.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return lock;
    }
    return tl::unexpected(InstanceError(InstanceErrorKind::Socket, lock_path + ": keeps being replaced"));
}

}  // namespace

std::string encode_handover(const Handover& h) {
    std::string out = h.cwd;
    out.push_back('\0');
    for (const auto& a : h.args) {
        out += a;
        out.push_back('\0');
    }
    return out;
}

std::optional<Handover> decode_handover(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    std::vector<std::string> parts;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\0');
        parts.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    Handover h;
    h.cwd = std::move(parts.front());
    h.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    return h;
}

std::string InstanceError::message() const {
    switch (kind_) {
        case InstanceErrorKind::RuntimeDir:
            return "runtime folder unusable: " + detail_;
        case InstanceErrorKind::Socket:
            return "instance socket: " + detail_;
        case InstanceErrorKind::PathTooLong:
            return "socket path too long: " + detail_;
    }
    return detail_;
}

tl::expected<std::string, InstanceError> default_socket_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    if (xdg && *xdg) {
        dir = xdg;
    } else {
        dir = "/tmp/morrowfeld-" + std::to_string(::getuid());
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return tl::unexpected(InstanceError(InstanceErrorKind::RuntimeDir, dir + ": " + errno_text(errno)));
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
        return tl::unexpected(InstanceError(InstanceErrorKind::RuntimeDir, dir + ": " + errno_text(errno)));
    // Someone else's folder, a link, or one others can write into could let another
    // user stand in for the running instance.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return tl::unexpected(InstanceError(InstanceErrorKind::RuntimeDir, dir + ": not a private folder of this user"));
    return dir;
}

struct InstanceServer::Impl {
    std::string path;
    FileHandle listener;
    FileHandle wake_read;
    FileHandle wake_write;
    std::thread thread;

    void run(const Callback& cb) {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
            if (!(fds[0].revents & POLLIN)) continue;
            FileHandle peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
            set_timeouts(peer.get());
            std::optional<std::string> bytes = read_all(peer.get());
            if (!bytes) continue;
            std::optional<Handover> h = decode_handover(*bytes);
            if (!h) continue;
            write_all(peer.get(), "ok");
            cb(std::move(*h));
        }
    }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() {
    // The starts' lock first: a start that is handing over to us finishes while the
    // accept thread still answers, and none takes the socket for a stale one while it
    // goes. The lock file goes with the socket.
    std::string lock_path = impl_->path + ".lock";
    auto lock = lock_turn(lock_path);
    if (impl_->thread.joinable()) {
        impl_->wake_write.reset();
        impl_->thread.join();
    }
    ::unlink(impl_->path.c_str());
    if (lock) ::unlink(lock_path.c_str());
}

void InstanceServer::serve(Callback on_handover) {
    if (impl_->thread.joinable()) return;
    impl_->thread = std::thread([impl = impl_.get(), cb = std::move(on_handover)] { impl->run(cb); });
}

const std::string& InstanceServer::path() const noexcept { return impl_->path; }

tl::expected<InstanceOutcome, InstanceError> claim_instance(const std::string& dir, const std::string& name,
                                                            const Handover& h) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof addr.sun_path) return tl::unexpected(InstanceError(InstanceErrorKind::PathTooLong, path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Starts that race each other take turns: without this, one could remove as
    // stale the socket another has just bound.
    auto lock = lock_turn(path + ".lock");
    if (!lock) return tl::unexpected(lock.error());

    // A few rounds: a handover can fail on a busy instance.
    for (int attempt = 0; attempt < 5; ++attempt) {
        switch (try_handover(addr, h)) {
            case SendOutcome::Delivered:
                return InstanceOutcome{};
            case SendOutcome::Stale:
                // Left by an instance that was killed: nobody listens any more.
                ::unlink(path.c_str());
                break;
            case SendOutcome::NoServer:
            case SendOutcome::Failed:
                break;
        }
        FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return tl::unexpected(InstanceError(InstanceErrorKind::Socket, errno_text(errno)));
        mode_t old = ::umask(0077);
        int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        int err = errno;
        ::umask(old);
        if (rc != 0) {
            if (err == EADDRINUSE) {
                ::usleep(20000);
                continue;
            }
            return tl::unexpected(InstanceError(InstanceErrorKind::Socket, path + ": " + errno_text(err)));
        }
        ::chmod(path.c_str(), 0600);
        if (::listen(fd.get(), 8) != 0)
            return tl::unexpected(InstanceError(InstanceErrorKind::Socket, errno_text(errno)));
        int pipefd[2];
        if (::pipe2(pipefd, O_CLOEXEC) != 0)
            return tl::unexpected(InstanceError(InstanceErrorKind::Socket, errno_text(errno)));
        auto impl = std::make_unique<InstanceServer::Impl>();
        impl->path = path;
        impl->listener = std::move(fd);
        impl->wake_read = FileHandle(pipefd[0]);
        impl->wake_write = FileHandle(pipefd[1]);
        return std::make_unique<InstanceServer>(std::move(impl));
    }
    return tl::unexpected(InstanceError(InstanceErrorKind::Socket, path + ": no instance answers and the socket stays taken"));
}

}  // namespace ui::app
