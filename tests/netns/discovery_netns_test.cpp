// Discovery against real avahi-daemons, run by mdns-netns.sh inside namespace 2 of a
// private three-namespace segment. Other devices are child processes started in
// namespaces 1 and 3 through the script's `exec` helper: this same program in
// `announce` mode, or avahi-publish for peers with odd TXT records.
//
//   discovery_netns_test                      the tests (needs the script's variables)
//   discovery_netns_test announce ID PORT     a device: prints "ready" (or "error TEXT"),
//                                             then "found HEXID ADDRESS" per discovered
//                                             peer, until stdin closes
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "discovery/discovery.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using core::discovery::DiscoveredPeer;
using core::discovery::Discovery;
using core::discovery::DiscoveryQueue;

std::string self_exe;

std::string hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
}

// ---- announce mode ---------------------------------------------------------------

int announce_main(const std::string& id, std::uint16_t port) {
    auto started = Discovery::start(id, port);
    if (!started) {
        std::printf("error %s\n", started.error().message().c_str());
        std::fflush(stdout);
        return 1;
    }
    std::optional<Discovery> discovery{std::move(started->first)};
    DiscoveryQueue queue = std::move(started->second);
    std::printf("ready\n");
    std::fflush(stdout);

    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto peer = co_await queue.next();
                if (!peer) break;
                std::printf("found %s %s\n", hex(peer->device_id).c_str(), endpoint_text(peer->addr).c_str());
                std::fflush(stdout);
            }
        },
        asio::detached);
    // The parent closes stdin to end this device; dropping the handle then closes
    // the queue, which ends the consumer and with it io.run().
    std::thread stdin_watch([&] {
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
        asio::post(io, [&] { discovery.reset(); });
    });
    io.run();
    stdin_watch.join();
    return 0;
}

// ---- child processes -------------------------------------------------------------

// A process in another namespace with its stdin and stdout on pipes. Ends it when it
// goes out of scope: stdin closed (or SIGTERM at once for a program that does not
// read stdin), then SIGTERM, then SIGKILL, each wait bounded.
class Child {
public:
    enum class EndBy { StdinClose, Signal };

    explicit Child(const std::vector<std::string>& argv, EndBy end_by = EndBy::StdinClose) : end_by_(end_by) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        close_stdin();
        if (end_by_ == EndBy::Signal) kill(pid_, SIGTERM);
        if (!wait_exit(5s)) {
            kill(pid_, SIGTERM);
            if (!wait_exit(5s)) {
                kill(pid_, SIGKILL);
                wait_exit(5s);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }

    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    // The next output line, or nullopt at the deadline or the end of output.
    std::optional<std::string> line_until(Clock::time_point deadline) {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[512];
            auto n = read(stdout_, buf, sizeof buf);
            if (n <= 0) {
                close(stdout_);
                stdout_ = -1;
                continue;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads until a line satisfies `want`; false at the deadline.
    bool expect_line(const std::function<bool(const std::string&)>& want, std::chrono::milliseconds within) {
        auto deadline = Clock::now() + within;
        while (auto line = line_until(deadline)) {
            if (want(*line)) return true;
        }
        return false;
    }

    // Everything read so far, whole lines only.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool wait_exit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || r < 0) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    EndBy end_by_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
};

std::vector<std::string> in_namespace(int ns, std::vector<std::string> argv) {
    std::vector<std::string> full{env("MF_NETNS_CTL"), "exec", std::to_string(ns)};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// A device running this program in namespace `ns`, once it has announced itself.
std::unique_ptr<Child> start_device(int ns, const std::string& id, std::uint16_t port) {
    auto child = std::make_unique<Child>(in_namespace(ns, {self_exe, "announce", id, std::to_string(port)}));
    auto line = child->line_until(Clock::now() + 15s);
    EXPECT_EQ(line.value_or("(nothing)"), "ready") << "device " << id << " in namespace " << ns;
    return child;
}

std::string found_line(const std::string& id, const std::string& address) { return "found " + hex(id) + " " + address; }

int ctl(const std::string& args) {
    std::string cmd = env("MF_NETNS_CTL") + " " + args;
    return std::system(cmd.c_str());
}

std::string addr(int ns, std::uint16_t port) {
    return env(("MF_NETNS_ADDR_" + std::to_string(ns)).c_str()) + ":" + std::to_string(port);
}

// Takes items off the queue until `want` is satisfied or the time is up; returns
// everything taken.
std::vector<DiscoveredPeer> collect(DiscoveryQueue& queue, std::chrono::milliseconds within,
                                    const std::function<bool(const std::vector<DiscoveredPeer>&)>& done) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<DiscoveredPeer> got;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer limit(io, within);
            while (!done(got)) {
                auto r = co_await (queue.wait() || limit.async_wait(asio::use_awaitable));
                if (r.index() == 1) break;
                if (!std::get<0>(r)) break;  // closed
                while (auto p = queue.try_next()) got.push_back(*p);
            }
        },
        asio::detached);
    io.run();
    return got;
}

bool has(const std::vector<DiscoveredPeer>& got, const std::string& id, const std::string& address) {
    for (const auto& p : got) {
        if (p.device_id == id && endpoint_text(p.addr) == address) return true;
    }
    return false;
}

bool has_id(const std::vector<DiscoveredPeer>& got, const std::string& id) {
    for (const auto& p : got) {
        if (p.device_id == id) return true;
    }
    return false;
}

// ---- tests ---------------------------------------------------------------------

TEST(NetnsDiscovery, DevicesFindEachOtherWithIdAddressAndPortButNeverThemselves) {
    auto alpha = start_device(1, "alpha", 47101);
    auto started = Discovery::start("beta", 47102);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto& queue = started->second;

    auto got = collect(queue, 15s, [&](const auto& g) { return has_id(g, "alpha"); });
    EXPECT_TRUE(has(got, "alpha", addr(1, 47101)));
    EXPECT_TRUE(alpha->expect_line([&](const std::string& l) { return l == found_line("beta", addr(2, 47102)); }, 15s));

    // Both browsers have long seen their own announcements by now; give a straggler
    // a moment, then check that neither side ever reported itself.
    auto more = collect(queue, 1500ms, [](const auto&) { return false; });
    got.insert(got.end(), more.begin(), more.end());
    alpha->expect_line([](const std::string&) { return false; }, 500ms);
    EXPECT_FALSE(has_id(got, "beta"));
    for (const auto& l : alpha->lines()) EXPECT_NE(l.rfind(found_line("alpha", ""), 0), 0u) << l;
}

TEST(NetnsDiscovery, PeersWithUpperCaseKeyOrWithoutUsableIdAreReportedByTheTxtRules) {
    const std::string type = "_tallowmere._tcp";
    Child upper(in_namespace(3, {"avahi-publish", "-s", "upper-instance", type, "47201", "ID=upper-peer"}), Child::EndBy::Signal);
    Child no_id(in_namespace(3, {"avahi-publish", "-s", "noid-peer", type, "47202", "ver=1"}), Child::EndBy::Signal);
    Child no_value(in_namespace(3, {"avahi-publish", "-s", "novalue-peer", type, "47203", "id"}), Child::EndBy::Signal);

    auto started = Discovery::start("beta-txt", 47200);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    const std::string full_name = "noid-peer._tallowmere._tcp.local.";
    auto got = collect(started->second, 20s, [&](const auto& g) {
        return has_id(g, "upper-peer") && has_id(g, full_name) && has_id(g, "");
    });
    EXPECT_TRUE(has(got, "upper-peer", addr(3, 47201)));
    EXPECT_TRUE(has(got, full_name, addr(3, 47202)));
    EXPECT_TRUE(has(got, "", addr(3, 47203)));
}

TEST(NetnsDiscovery, IdsWithSpacesPunctuationAndNonAsciiKeepTheirIdAndAnnounceTheirLabel) {
    const std::string bob = "Bob's Mac (2)";
    const std::string zoe = "Zo\xc3\xab";
    auto bob_device = start_device(1, bob, 47301);
    auto zoe_device = start_device(3, zoe, 47302);

    auto started = Discovery::start("beta-names", 47300);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto got = collect(started->second, 15s, [&](const auto& g) { return has_id(g, bob) && has_id(g, zoe); });
    EXPECT_TRUE(has(got, bob, addr(1, 47301)));
    EXPECT_TRUE(has(got, zoe, addr(3, 47302)));

    // What went on the wire, as another mDNS client resolves it:
    // =;iface;proto;name;type;domain;host;address;port;txt
    Child browse(in_namespace(2, {"avahi-browse", "-r", "-t", "-p", "_tallowmere._tcp"}));
    std::vector<std::string> records;
    while (auto line = browse.line_until(Clock::now() + 15s)) {
        if (line->rfind("=;", 0) == 0) records.push_back(*line);
    }
    auto record_of = [&](const std::string& label) -> std::string {
        for (const auto& r : records) {
            if (r.find(";" + label + ";_tallowmere._tcp;") != std::string::npos) return r;
        }
        return "";
    };
    EXPECT_NE(record_of("Bob-s-Mac--2-").find(";Bob-s-Mac--2-.local;" + std::string(env("MF_NETNS_ADDR_1")) + ";47301;\"id=Bob's Mac (2)\""),
              std::string::npos)
        << record_of("Bob-s-Mac--2-");
    EXPECT_NE(record_of("Zo-").find(";Zo-.local;" + std::string(env("MF_NETNS_ADDR_3")) + ";47302;"), std::string::npos)
        << record_of("Zo-");
}

TEST(NetnsDiscovery, SameIdOnTwoHostsAndTwiceOnOneHostAllStayFindableAfterRenames) {
    // On two hosts the names collide on the network; twice on one host they collide
    // inside that host's daemon. Either way the responder picks other names and the
    // TXT entry still carries the id.
    auto twin_1 = start_device(1, "twin", 47701);
    auto twin_3 = start_device(3, "twin", 47702);
    auto twin_3b = start_device(3, "twin", 47703);

    auto started = Discovery::start("beta-twins", 47700);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto got = collect(started->second, 20s, [&](const auto& g) {
        return has(g, "twin", addr(1, 47701)) && has(g, "twin", addr(3, 47702)) && has(g, "twin", addr(3, 47703));
    });
    EXPECT_TRUE(has(got, "twin", addr(1, 47701)));
    EXPECT_TRUE(has(got, "twin", addr(3, 47702)));
    EXPECT_TRUE(has(got, "twin", addr(3, 47703)));

    // Three instances under three names ("twin", then the responder's "twin #N").
    Child browse(in_namespace(2, {"avahi-browse", "-r", "-t", "-p", "_tallowmere._tcp"}));
    std::set<std::string> names;
    while (auto line = browse.line_until(Clock::now() + 15s)) {
        if (line->rfind("=;", 0) != 0 || line->find(";\"id=twin\"") == std::string::npos) continue;
        auto from = line->find(';', line->find(';', 2) + 1) + 1;  // after "=;iface;proto;"
        names.insert(line->substr(from, line->find(';', from) - from));
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.count("twin"), 1u);
}

TEST(NetnsDiscovery, StartFailsWithAClearTextWhenTheDaemonCannotBeReached) {
    ASSERT_EQ(ctl("avahi-stop 2"), 0);
    auto started = Discovery::start("beta-nodaemon", 47400);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), "avahi-daemon is not running; devices can still be added by IP");

    // No system bus at all: the same answer.
    const std::string bus = env("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/mdns-netns-bus", 1);
    auto no_bus = Discovery::start("beta-nobus", 47401);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    ASSERT_FALSE(no_bus.has_value());
    EXPECT_EQ(no_bus.error().message(), "avahi-daemon is not running; devices can still be added by IP");

    ASSERT_EQ(ctl("avahi-start 2"), 0);
    auto again = Discovery::start("beta-daemon-back", 47402);
    EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST(NetnsDiscovery, EmptyIdIsRefusedByTheDaemon) {
    auto started = Discovery::start("", 47500);
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().message().empty());
}

TEST(NetnsDiscovery, DaemonRestartResumesAnnouncingAndBrowsingAndKeepsTheQueueOpen) {
    auto alpha = start_device(1, "alpha-restart", 47601);
    auto started = Discovery::start("beta-restart", 47602);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto& queue = started->second;
    const std::string beta_found = found_line("beta-restart", addr(2, 47602));

    ASSERT_TRUE(has(collect(queue, 15s, [](const auto& g) { return has_id(g, "alpha-restart"); }), "alpha-restart",
                    addr(1, 47601)));
    ASSERT_TRUE(alpha->expect_line([&](const std::string& l) { return l == beta_found; }, 15s));

    ASSERT_EQ(ctl("avahi-stop 2"), 0);
    // With the daemon gone the queue stays open: the wait runs into the time limit
    // instead of reporting the end.
    bool closed = false;
    {
        using namespace asio::experimental::awaitable_operators;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer limit(io, 1500ms);
                auto r = co_await (queue.wait() || limit.async_wait(asio::use_awaitable));
                closed = r.index() == 0 && !std::get<0>(r);
            },
            asio::detached);
        io.run();
    }
    EXPECT_FALSE(closed);
    // Drop whatever alpha printed before beta's records went away.
    alpha->expect_line([](const std::string&) { return false; }, 500ms);
    ASSERT_EQ(ctl("avahi-start 2"), 0);

    // Browsing again: alpha is reported anew. Announcing again: alpha's browser sees
    // beta come back after the goodbye of the stopped daemon.
    auto after = collect(queue, 20s, [](const auto& g) { return has_id(g, "alpha-restart"); });
    EXPECT_TRUE(has(after, "alpha-restart", addr(1, 47601)));
    EXPECT_TRUE(alpha->expect_line([&](const std::string& l) { return l == beta_found; }, 20s))
        << "beta was not announced again after the restart";
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    char exe[4096];
    auto n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    self_exe = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : argv[0];
    if (argc == 4 && std::string(argv[1]) == "announce") {
        return announce_main(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])));
    }
    if (env("MF_NETNS_CTL").empty()) {
        std::fprintf(stderr, "run me through tests/netns/mdns-netns.sh run\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
