// Test support for the engine: real nodes in one process, each with its own data
// folder, port, in-memory clipboard and Control, on one io_context run by a few
// threads. Every wait is bounded. Test support only; not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "clipboard/memory_clipboard.hpp"
#include "discovery/memory_responder.hpp"
#include "node/engine.hpp"
#include "base/event.hpp"
#include "base/offload.hpp"
#include "base/test_dir.hpp"
#include "trust/trust_store.hpp"

namespace desktop::testing {

using namespace std::chrono_literals;

// A socket bound to a port nobody else holds, below the kernel's range for outgoing
// connections, so the many loopback clients of a test run never hold it.
inline asio::ip::tcp::socket bind_unused_port(asio::io_context& io) {
    static std::mt19937 rng(std::random_device{}());
    for (;;) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(rng));
        asio::ip::tcp::socket s(io);
        std::error_code ec;
        s.open(asio::ip::tcp::v4(), ec);
        if (!ec) s.bind({asio::ip::address_v4::any(), port}, ec);
        if (!ec) return s;
    }
}

// A port nobody uses right now.
inline std::uint16_t free_port() {
    asio::io_context io;
    return bind_unused_port(io).local_endpoint().port();
}

// A port that refuses connections for as long as this lives: bound, never listening.
// Bound, because a port that is only unused can be taken meanwhile by another test
// program's node, and a dial meant to be refused then reaches it.
class ClosedPort {
public:
    ClosedPort() : socket_(bind_unused_port(io_)) {}
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// Test programs that run side by side name their devices alike ("alpha", "bravo"),
// and a node can find its harness-chosen port taken by another program's node before
// it binds. A dial already made to that port then reaches the other program's device
// of the same name; were its key the same too, the two would trust each other and
// hold a session across programs. A salt drawn once per program keeps every seed's
// key its own.
inline const core::crypto::Key32& program_salt() {
    static const core::crypto::Key32 salt = [] {
        core::crypto::Key32 s{};
        core::crypto::random_bytes(s);
        return s;
    }();
    return salt;
}

// The same seed gives the same key throughout one test program; different seeds
// give different keys.
inline core::crypto::Key32 secret_for(std::uint8_t seed) {
    core::crypto::Key32 k{};
    const auto& salt = program_salt();
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>((seed * 31 + i) ^ salt[i]);
    return k;
}

inline asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Every event a node sent, kept so tests can wait for one and count them later.
class EventLog {
public:
    explicit EventLog(base::EventReceiver rx) : rx_(std::move(rx)) {}

    using Pred = std::function<bool(const base::NodeEvent&)>;

    // Waits until `n` events match, at most `limit`.
    bool wait_count(const Pred& pred, std::size_t n, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (count(pred) >= n) return true;
            auto e = rx_.receive_until(deadline);
            if (!e) return count(pred) >= n;
            keep(std::move(*e));
        }
    }
    // Events matching `pred` are from now on only counted, not kept: for floods of
    // large events whose memory would otherwise be the test's own.
    void forget(Pred pred) { forget_ = std::move(pred); }
    std::size_t forgotten() {
        drain();
        return forgotten_;
    }
    bool wait_for(const Pred& pred, std::chrono::milliseconds limit = 10s) { return wait_count(pred, 1, limit); }

    std::size_t count(const Pred& pred) {
        drain();
        std::size_t n = 0;
        for (const auto& e : seen_) n += pred(e) ? 1 : 0;
        return n;
    }
    std::vector<base::NodeEvent> all() {
        drain();
        return seen_;
    }
    template <class T>
    std::vector<T> of() {
        drain();
        std::vector<T> out;
        for (const auto& e : seen_) {
            if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }
    std::string dump() {
        std::string out;
        for (const auto& e : all()) out += base::to_json(e) + "\n";
        return out;
    }

private:
    void drain() {
        while (auto e = rx_.try_receive()) keep(std::move(*e));
    }
    void keep(base::NodeEvent e) {
        if (forget_ && forget_(e)) {
            ++forgotten_;
        } else {
            seen_.push_back(std::move(e));
        }
    }
    base::EventReceiver rx_;
    std::vector<base::NodeEvent> seen_;
    Pred forget_;
    std::size_t forgotten_ = 0;
};

template <class T>
EventLog::Pred is() {
    return [](const base::NodeEvent& e) { return std::holds_alternative<T>(e); };
}
template <class T, class F>
EventLog::Pred is(F f) {
    return [f](const base::NodeEvent& e) {
        auto* v = std::get_if<T>(&e);
        return v && f(*v);
    };
}
inline EventLog::Pred paired_with(const std::string& id) {
    return is<base::event::Paired>([id](const auto& p) { return p.device_id == id; });
}
inline EventLog::Pred error_starting(const std::string& lead) {
    return is<base::event::Error>([lead](const auto& e) { return e.message.rfind(lead, 0) == 0; });
}

struct TestNode;

// Every TestNode alive in this process, so that a node that had to start on another
// port can be found in the address books of the others.
class NodeRegistry {
public:
    static NodeRegistry& instance() {
        static NodeRegistry registry;
        return registry;
    }
    void add(TestNode* node) {
        std::lock_guard hold(mutex_);
        nodes_.push_back(node);
    }
    void remove(TestNode* node) {
        std::lock_guard hold(mutex_);
        nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), node), nodes_.end());
    }
    // Every other node that knew `moved` at `from` learns its new port.
    void moved(const TestNode& moved, std::uint16_t from);

private:
    std::mutex mutex_;
    std::vector<TestNode*> nodes_;
};

// One device: its data folder outlives restarts of the node over it.
struct TestNode {
    std::shared_ptr<TempDir> dir;
    std::string id;
    core::crypto::Key32 secret;
    std::uint16_t port;
    std::shared_ptr<clipboard::MemoryClipboard> clipboard = std::make_shared<clipboard::MemoryClipboard>();
    std::unique_ptr<EventLog> events;
    node::Control control;
    std::atomic<bool> finished{false};

    TestNode(std::string own_id, std::uint8_t seed, std::shared_ptr<TempDir> folder = nullptr)
        : dir(folder ? std::move(folder) : std::make_shared<TempDir>()),
          id(std::move(own_id)),
          secret(secret_for(seed)),
          port(free_port()) {
        rebuild();
        NodeRegistry::instance().add(this);
    }
    ~TestNode() { NodeRegistry::instance().remove(this); }
    TestNode(const TestNode&) = delete;
    TestNode& operator=(const TestNode&) = delete;

    // A fresh Control over the same folder, as a new start of the program makes.
    void rebuild() {
        auto [tx, rx] = base::make_event_queue();
        events = std::make_unique<EventLog>(std::move(rx));
        auto trust = trust::load_trust_store(*dir / trust::TRUSTED_FILE);
        auto transfers = transfer::make_transfers(dir->path(), *dir / "Downloads", tx);
        control = node::make_control(id, core::crypto::Identity::from_secret(secret),
                                     trust ? std::move(*trust) : trust::TrustStore{*dir / trust::TRUSTED_FILE, {}},
                                     tx, node::load_paused(*dir / node::PAUSED_FILE), std::move(transfers));
    }

    core::crypto::Key32 public_key() const { return core::crypto::Identity::from_secret(secret).public_key; }

    // Trusts `other` with its current key (or `key`), in memory and on disk.
    void trust(const TestNode& other) { trust(other.id, other.public_key()); }
    void trust(const std::string& other_id, const core::crypto::Key32& key) {
        auto store = control.trust->lock();
        store->keys[other_id] = key;
        (void)trust::save_trust_store(*store);
    }
    bool trusts(const std::string& other_id) { return control.trusts(other_id); }
    void knows_address_of(const TestNode& other) { (void)control.set_address(other.id, loopback(other.port)); }
    bool has_session(const std::string& other_id) { return control.has_session(other_id); }
    std::size_t session_count() { return control.sessions->lock()->size(); }

    node::NodeOptions options() {
        node::NodeOptions o;
        o.discovery = false;
        o.clipboard = clipboard;
        o.handle_signals = false;
        o.port = port;
        o.limits.first_byte = 1s;
        o.limits.hello = 1s;
        o.limits.pairing = 3s;
        o.limits.dial_interval = 300ms;
        return o;
    }
};

inline void NodeRegistry::moved(const TestNode& moved, std::uint16_t from) {
    std::lock_guard hold(mutex_);
    for (auto* node : nodes_) {
        if (node == &moved) continue;
        if (node->control.address_of(moved.id) == loopback(from)) node->knows_address_of(moved);
    }
}

// The runtime the nodes share, and the teardown that lets it run out of work.
class Cluster {
public:
    explicit Cluster(int threads = 3) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                io_.run();
                ++done_;
            });
        }
    }
    ~Cluster() { shutdown(); }

    asio::io_context& io() { return io_; }

    // The port free_port() chose is free only when chosen: another test program's
    // node can be given the same one and bind it first. A node whose port the test
    // left to the harness (options that still carry the node's own port) then starts
    // again on another one, as a user would after "Address already in use", and the
    // other nodes that knew its address learn the new one; a port the test chose
    // stays a failure.
    void start(TestNode& node) { start(node, node.options()); }
    void start(TestNode& node, node::NodeOptions options) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (launch(node, options)) return;
            if (options.port != node.port) break;
            const auto taken = node.port;
            node.port = free_port();
            options.port = node.port;
            NodeRegistry::instance().moved(node, taken);
        }
        ADD_FAILURE() << node.id << " never listened";
    }

    // Ends the node's run loop and its sessions, and waits for the loop to end.
    void stop(TestNode& node) {
        node::stop_node(node.control);
        node::end_sessions(node.control);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!node.finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(node.finished) << node.id << " did not stop";
    }

    // Runs a coroutine on the runtime and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 20s) {
        auto result = std::make_shared<std::optional<T>>();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(io_, std::move(task), [result, flag](std::exception_ptr e, T v) {
            if (!e) *result = std::move(v);
            *flag = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!*flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!*flag || !*result) throw std::runtime_error("task did not finish in time");
        return std::move(**result);
    }

    void shutdown() {
        if (threads_.empty()) return;
        for (auto* node : started_) {
            node::stop_node(node->control);
            node::end_sessions(node->control);
        }
        guard_.reset();
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (done_ < threads_.size() && std::chrono::steady_clock::now() < deadline) {
            // Sessions that registered while the others were being ended.
            for (auto* node : started_) node::end_sessions(node->control);
            std::this_thread::sleep_for(20ms);
        }
        if (done_ < threads_.size()) {
            ADD_FAILURE() << "engine tasks still running at teardown";
            io_.stop();
        }
        // The runtime ran out of work, but a pool job may still be letting go of its
        // hold on io_ on the pool's thread.
        if (!base::wait_offload_idle(std::chrono::steady_clock::now() + 15s))
            ADD_FAILURE() << "pool jobs still running at teardown";
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    // Starts the run loop and waits until it listens (true) or has ended without
    // listening (false), at most 5 s. Earlier starts' events stay in the log.
    bool launch(TestNode& node, node::NodeOptions options) {
        const auto listened_before = node.events->count(is<base::event::Listening>());
        node.finished = false;
        if (std::find(started_.begin(), started_.end(), &node) == started_.end()) started_.push_back(&node);
        asio::co_spawn(io_, node::run_node(node.control, std::move(options)), [&node](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "run_node of " << node.id << " threw";
            node.finished = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool ended = node.finished;
            if (node.events->wait_count(is<base::event::Listening>(), listened_before + 1, 50ms)) return true;
            if (ended) return false;
        }
        return false;
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> done_{0};
    std::vector<TestNode*> started_;
};

// Waits until `cond` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace desktop::testing
