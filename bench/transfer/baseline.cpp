// The yardstick for the node's file transfer: the same work done by the shortest
// program that can do it. A sender thread hashes the source, then seals 1 MiB
// chunks with AES-256-GCM into length-prefixed frames over one loopback TCP
// connection; the receiver opens each frame, appends it to a file, hashes the
// result and renames it into place.
//
// With --pipelined the receiver hashes each chunk as it appends it, instead of
// reading the finished file once more.
//
// usage: transfer_baseline [--pipelined] SOURCE DEST_DIR  -> prints "seconds bytes" on stdout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "crypto/crypto.hpp"

namespace {

using core::crypto::Bytes;
using core::crypto::ByteView;
constexpr std::size_t CHUNK = 1u << 20;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        check(w > 0, "write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r == 0) return false;
        check(r > 0, "read");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

core::crypto::Digest hash_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    check(fd >= 0, "open");
    core::crypto::Sha256 sha;
    Bytes buf(CHUNK);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        check(n >= 0, "read");
        if (n == 0) break;
        sha.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return sha.finish();
}

}  // namespace

int main(int argc, char** argv) {
    const bool pipelined = argc == 4 && std::string(argv[1]) == "--pipelined";
    if (argc != 3 && !pipelined) {
        std::fprintf(stderr, "usage: %s [--pipelined] SOURCE DEST_DIR\n", argv[0]);
        return 2;
    }
    const std::string source = argv[argc - 2];
    const std::filesystem::path dest_dir = argv[argc - 1];
    core::crypto::Key32 raw{};
    core::crypto::random_bytes(raw);
    const core::crypto::SecretKey key(raw);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    socklen_t len = sizeof addr;
    check(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
    check(::listen(listener, 1) == 0, "listen");

    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        const auto digest = hash_file(source);
        (void)digest;  // travels in the offer in the real protocol
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        check(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
        const int fd = ::open(source.c_str(), O_RDONLY);
        check(fd >= 0, "open source");
        Bytes plain(CHUNK), sealed;
        for (;;) {
            const ssize_t n = ::read(fd, plain.data(), plain.size());
            check(n >= 0, "read source");
            if (n == 0) break;
            core::crypto::encrypt_into(key, ByteView(plain.data(), static_cast<std::size_t>(n)), sealed);
            const std::uint32_t be = htonl(static_cast<std::uint32_t>(sealed.size()));
            write_all(s, reinterpret_cast<const std::uint8_t*>(&be), 4);
            write_all(s, sealed.data(), sealed.size());
        }
        ::close(fd);
        ::close(s);
    });

    const int conn = ::accept(listener, nullptr, nullptr);
    check(conn >= 0, "accept");
    const auto part = dest_dir / "baseline.part";
    const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    check(out >= 0, "open part");
    Bytes frame, plain;
    core::crypto::Sha256 running;
    std::uint64_t total = 0;
    for (;;) {
        std::uint32_t be = 0;
        if (!read_all(conn, reinterpret_cast<std::uint8_t*>(&be), 4)) break;
        frame.resize(ntohl(be));
        check(read_all(conn, frame.data(), frame.size()), "short frame");
        if (!core::crypto::decrypt_into(key, frame, plain)) throw std::runtime_error("frame failed to open");
        write_all(out, plain.data(), plain.size());
        if (pipelined) running.update(plain);
        total += plain.size();
    }
    ::close(out);
    sender.join();
    if (pipelined) {
        (void)running.finish();
    } else {
        (void)hash_file(part.string());
    }
    std::filesystem::rename(part, dest_dir / "baseline.bin");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(total));
    ::close(conn);
    ::close(listener);
    return 0;
}
