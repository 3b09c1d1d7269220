// The session writer over a real loopback connection: what the peer reads, in
// which order, when clips and file chunks are waiting at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "node/engine_internal.hpp"
#include "transport/loopback_test_support.hpp"

namespace desktop::node::detail {
namespace {

using core::message::Clip;
using core::message::SyncMessage;
using core::transport::SecureReader;
using core::transport::SecureStream;
using core::transport::SecureWriter;
using transport_test::Loopback;

constexpr std::size_t CHUNK = 1u << 20;
const std::string PEER = "peer";

core::crypto::SecretKey test_key() {
    core::crypto::Key32 k{};
    k.fill(0x5a);
    return core::crypto::SecretKey{k};
}

SyncMessage clip(std::string origin, std::string text) {
    return Clip{std::move(origin), core::message::TextContent{std::move(text)}};
}

SyncMessage chunk(std::uint64_t index) {
    core::filetransfer::Chunk c;
    c.id.fill(3);
    c.offset = index * CHUNK;
    c.data.assign(CHUNK, static_cast<std::uint8_t>(index));
    return core::filetransfer::FileMessage{std::move(c)};
}

// A small file message, which the writer seals itself rather than on the cipher pool.
SyncMessage cancel(std::string reason) {
    core::filetransfer::Cancel c;
    c.id.fill(3);
    c.reason = std::move(reason);
    return core::filetransfer::FileMessage{std::move(c)};
}

// What a received message is, for comparing sequences: "clip:<text>",
// "chunk:<index>" or "cancel:<reason>".
std::string label(const SyncMessage& m) {
    if (const auto* c = std::get_if<Clip>(&m)) {
        return "clip:" + std::get<core::message::TextContent>(c->content).text;
    }
    const auto& file = std::get<core::filetransfer::FileMessage>(m);
    if (const auto* c = std::get_if<core::filetransfer::Cancel>(&file)) return "cancel:" + c->reason;
    return "chunk:" + std::to_string(std::get<core::filetransfer::Chunk>(file).offset / CHUNK);
}

// A writer on one end of a loopback connection and a reader on the other, all on
// one single-threaded context (as one strand).
struct WriterRig : Loopback {
    base::OutboundSender broadcast = base::make_outbound();
    // Subscribed now, as a session does before its writer starts.
    base::OutboundReceiver subscription = broadcast.subscribe();
    std::pair<base::Outbox, base::OutboxReceiver> outbox = base::make_outbox();
    std::shared_ptr<base::WakeSignal> shutdown = std::make_shared<base::WakeSignal>();
    std::shared_ptr<bool> writing = std::make_shared<bool>(false);
    std::pair<base::EventSender, base::EventReceiver> events = base::make_event_queue();
    // The halves in use: the writer's sending half and the peer's reading half.
    std::optional<SecureWriter> writer;
    std::optional<SecureReader> peer;

    WriterRig() {
        auto [own_reader, own_writer] = SecureStream(std::move(a), test_key()).split();
        auto [peer_reader, peer_writer] = SecureStream(std::move(b), test_key()).split();
        writer.emplace(std::move(own_writer));
        peer.emplace(std::move(peer_reader));
        // The unused halves keep the connection open in both directions.
        spare_reader_.emplace(std::move(own_reader));
        spare_writer_.emplace(std::move(peer_writer));
    }

    // The writer ends once the broadcast closes; it must, or its frames (held by the
    // queues it waits on) would outlive the context.
    ~WriterRig() {
        broadcast = base::OutboundSender{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        io.restart();
        while (*writing && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
    }

    void start_writer() {
        *writing = true;
        asio::co_spawn(io,
                       session_writer(PEER, std::move(*writer), std::move(subscription), std::move(outbox.second),
                                      outbox.first, shutdown, events.first),
                       [flag = writing](std::exception_ptr) { *flag = false; });
    }

    // Runs the context until `slot` is filled or `limit` has passed.
    template <class T>
    void run_until(const std::shared_ptr<Slot<T>>& slot, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!slot->done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
    }

private:
    std::optional<SecureReader> spare_reader_;
    std::optional<SecureWriter> spare_writer_;
};

TEST(SessionWriter, BroadcastMessagesGoOutBeforeFileChunksAlreadyQueued) {
    WriterRig rig;
    constexpr std::size_t QUEUED = 12;
    for (std::size_t i = 0; i < QUEUED; ++i) ASSERT_TRUE(rig.outbox.first.try_send(chunk(i)));
    ASSERT_TRUE(rig.broadcast.send(clip("other", "first")));
    ASSERT_TRUE(rig.broadcast.send(clip(PEER, "the peer's own")));
    ASSERT_TRUE(rig.broadcast.send(clip("other", "second")));
    rig.start_writer();

    auto got = rig.spawn(transport_test::receive_n(*rig.peer, QUEUED + 2));
    rig.run_until(got);
    auto messages = Loopback::get(got);
    std::vector<std::string> labels;
    std::transform(messages.begin(), messages.end(), std::back_inserter(labels), label);

    std::vector<std::string> expected{"clip:first", "clip:second"};
    for (std::size_t i = 0; i < QUEUED; ++i) expected.push_back("chunk:" + std::to_string(i));
    EXPECT_EQ(labels, expected);
}

// Chunks (sealed on the cipher pool) and small file messages (sealed by the writer
// itself) in any mix reach the peer in the outbox's order, and a chunk too large to
// send costs only itself.
TEST(SessionWriter, OutboxMessagesKeepTheirOrderHoweverTheyAreSealed) {
    WriterRig rig;
    auto oversized = [] {
        core::filetransfer::Chunk c;
        c.id.fill(3);
        c.offset = 99 * CHUNK;
        c.data.assign(core::transport::MAX_FRAME, 0);
        return SyncMessage{core::filetransfer::FileMessage{std::move(c)}};
    };
    std::vector<SyncMessage> queued;
    queued.push_back(chunk(0));
    queued.push_back(chunk(1));
    queued.push_back(chunk(2));
    queued.push_back(cancel("after a chunk"));
    queued.push_back(cancel("after a cancel"));
    queued.push_back(chunk(3));
    queued.push_back(oversized());
    queued.push_back(oversized());
    queued.push_back(chunk(4));
    queued.push_back(chunk(5));
    queued.push_back(oversized());
    queued.push_back(cancel("after a refused chunk"));
    queued.push_back(chunk(6));
    ASSERT_LE(queued.size(), base::OUTBOX_CAPACITY);
    for (auto& m : queued) ASSERT_TRUE(rig.outbox.first.try_send(std::move(m)));
    rig.start_writer();

    const std::vector<std::string> expected{"chunk:0", "chunk:1", "chunk:2", "cancel:after a chunk",
                                            "cancel:after a cancel", "chunk:3", "chunk:4", "chunk:5",
                                            "cancel:after a refused chunk", "chunk:6"};
    auto got = rig.spawn(transport_test::receive_n(*rig.peer, expected.size()));
    rig.run_until(got);
    auto messages = Loopback::get(got);
    std::vector<std::string> labels;
    std::transform(messages.begin(), messages.end(), std::back_inserter(labels), label);
    EXPECT_EQ(labels, expected);

    std::size_t refused = 0;
    while (auto event = rig.events.second.try_receive()) {
        if (const auto* e = std::get_if<base::event::Error>(&*event)) refused += e->message.find("too large") != std::string::npos;
    }
    EXPECT_EQ(refused, 3u);
}

// The writer is held up by a peer that does not read; a clip broadcast then goes
// out ahead of every chunk that was still waiting in the outbox, and the chunks
// keep their order.
TEST(SessionWriter, ClipBroadcastDuringAStalledTransferOvertakesTheQueuedChunks) {
    WriterRig rig;
    constexpr std::size_t TOTAL = 64;
    std::size_t queued = 0;
    auto feed = [&rig, &queued]() -> asio::awaitable<bool> {
        for (std::size_t i = 0; i < TOTAL; ++i) {
            auto message = chunk(i);
            if (!co_await rig.outbox.first.send(std::move(message))) co_return false;
            ++queued;
        }
        co_return true;
    };
    auto fed = rig.spawn(feed());
    rig.start_writer();

    // Nothing reads yet, so the connection fills and the outbox with it. Stalled:
    // the writer has taken chunks, and then none for a while with the outbox full.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    rig.io.restart();
    std::size_t still = 0;
    std::size_t last = 0;
    while (still < 10 && !fed->done && std::chrono::steady_clock::now() < deadline) {
        rig.io.run_for(std::chrono::milliseconds(20));
        const bool full = !rig.outbox.first.has_room() && queued > base::OUTBOX_CAPACITY;
        still = full && queued == last ? still + 1 : 0;
        last = queued;
    }
    ASSERT_FALSE(fed->done) << "the connection took every chunk without a reader";
    ASSERT_EQ(still, 10u) << "the writer never stalled";
    // The outbox is full: chunks queued - OUTBOX_CAPACITY and later are still in it.
    const std::size_t first_waiting = queued - base::OUTBOX_CAPACITY;
    ASSERT_TRUE(rig.broadcast.send(clip("other", "urgent")));

    auto got = rig.spawn(transport_test::receive_n(*rig.peer, TOTAL + 1));
    rig.run_until(got);
    auto messages = Loopback::get(got);
    ASSERT_EQ(messages.size(), TOTAL + 1);
    std::vector<std::string> labels;
    std::transform(messages.begin(), messages.end(), std::back_inserter(labels), label);

    const auto at = std::find(labels.begin(), labels.end(), "clip:urgent");
    ASSERT_NE(at, labels.end());
    const auto waiting = std::find(labels.begin(), labels.end(), "chunk:" + std::to_string(first_waiting));
    EXPECT_LT(at - labels.begin(), waiting - labels.begin())
        << "the clip came after chunk " << first_waiting << ", which was still in the outbox";
    labels.erase(at);
    for (std::size_t i = 0; i < TOTAL; ++i) EXPECT_EQ(labels[i], "chunk:" + std::to_string(i));
}

}  // namespace
}  // namespace desktop::node::detail
