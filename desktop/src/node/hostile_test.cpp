// A node facing strangers and broken peers on loopback: raw sockets that send the
// wrong things or nothing, a burst of connections, a trusted peer sending frames
// the node cannot use, and mDNS that cannot start. The node must stay up, keep
// answering and keep pairing.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "clipboard/image_codec.hpp"
#include "clipboard/test_images.hpp"
#include "message/image_parts.hpp"
#include "node/engine_test_support.hpp"
#include "node/handmade_peer.hpp"
#include "node/peer_directory.hpp"
#include "transport/frame.hpp"
#include "transport/hello.hpp"

namespace desktop::testing {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// A blocking client socket on its own context, driven from the test thread. It
// connects from `from` when given: the node counts strangers per source address,
// so a crowd from another loopback address leaves 127.0.0.1's share alone. Its
// port is still picked by the connect, as for any outgoing connection, not by the
// bind, whose picks are the ports that tests running beside this one listen on.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port, std::optional<asio::ip::address_v4> from = {}) : socket_(io_) {
        if (from) {
            socket_.open(tcp::v4());
            const int on = 1;
            (void)::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            socket_.bind(tcp::endpoint(*from, 0));
        }
        socket_.connect(loopback(port));
    }

    void send(const Bytes& bytes) {
        std::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // True once at least `n` bytes from the node have arrived within `limit`; they
    // are read and dropped.
    bool received_within(std::size_t n, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::uint8_t buf[4096];
        std::size_t got = 0;
        while (got < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const auto r = ::recv(socket_.native_handle(), buf, std::min(sizeof buf, n - got), 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // True when the node closed the connection within `limit` (whatever it sent first).
    bool closed_within(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::uint8_t buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{socket_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            const auto n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) return true;  // end of stream or reset
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

// 127.0.0.n: another source address on loopback.
asio::ip::address_v4 loopback_address(int n) {
    return asio::ip::address_v4((127u << 24) | static_cast<unsigned>(n));
}

Bytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

Bytes garbage(std::size_t n) {
    Bytes b(n);
    core::crypto::random_bytes(b);
    return b;
}

Bytes frame(const Bytes& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A session connection that says hello as `id` with `key`, a key it does not hold
// the secret of (it was read off an earlier hello), then sends `after`. Returns once
// the node has judged the hello: its trust list has followed its own hello.
std::unique_ptr<RawPeer> impostor(TestNode& node, const std::string& id, const core::crypto::Key32& key,
                                  const Bytes& after = {}) {
    auto peer = std::make_unique<RawPeer>(node.port);
    Bytes opening = bytes({'S'});
    const auto hello = frame(*core::transport::Hello::encode(id, key));
    opening.insert(opening.end(), hello.begin(), hello.end());
    peer->send(opening);
    const std::size_t node_hello = 4 + 2 + node.id.size() + 32;
    EXPECT_TRUE(peer->received_within(node_hello + 1, 10s)) << "the node never answered past its hello";
    peer->send(after);
    return peer;
}

// Whether any event so far names `id` as a device that connected.
bool saw_session_of(TestNode& node, const std::string& id) {
    return node.events->count(paired_with(id)) != 0 ||
           node.events->count(is<base::event::Disconnected>([&](auto& d) { return d.device_id == id; })) != 0;
}

// A clip copied on the node reaches the peer, and one from the peer lands on the
// node's clipboard. Out first: a copy made just as the clipboard thread takes in a
// received clip would be taken for that write.
void expect_clips_both_ways(TestNode& node, HandmadePeer& peer) {
    node.clipboard->set_text("out to the peer");
    std::optional<core::message::SyncMessage> got;
    while ((got = peer.receive()) && !std::holds_alternative<core::message::Clip>(*got)) {
    }
    ASSERT_TRUE(got) << node.events->dump();
    EXPECT_EQ(std::get<core::message::TextContent>(std::get<core::message::Clip>(*got).content).text,
              "out to the peer");
    const auto before = node.events->count(is<base::event::ClipApplied>());
    peer.send(core::message::Clip{"bravo", core::message::TextContent{"in from the peer"}});
    ASSERT_TRUE(node.events->wait_count(is<base::event::ClipApplied>(), before + 1)) << node.events->dump();
    EXPECT_EQ(std::get<std::string>(node.clipboard->content()), "in from the peer");
}

// The node answers a listing and still closes a wrong-kind connection at once.
void expect_serving(TestNode& node) {
    (void)node::get_peers(node.control);
    RawPeer probe(node.port);
    probe.send(bytes({'A'}));
    // A node that no longer accepts leaves the connection open for good; any bound
    // tells the two apart, and a loaded machine can take seconds to get to it.
    EXPECT_TRUE(probe.closed_within(10s)) << node.id << " no longer handles connections";
}

TEST(HostileTest, BadFirstBytesAndSilenceAreClosedAndReported) {
    TestNode alpha("alpha", 1);
    Cluster cluster;
    auto options = alpha.options();
    // Deadlines well above what a loaded machine adds to a connection's handling, so
    // that a connection closed "at once" is told apart from one closed by a deadline.
    options.limits.first_byte = 3s;
    options.limits.hello = 3s;
    cluster.start(alpha, options);

    struct Case {
        const char* name;
        Bytes sent;
        std::chrono::milliseconds closed_by;
        std::optional<std::string> error_lead;  // an `error` event that must follow
        std::optional<std::string> pair_failure;
    };
    Bytes oversized = bytes({'S', 0xff, 0xff, 0xff, 0xff});
    Bytes junk = bytes({'S'});
    const auto g = garbage(2000);
    junk.insert(junk.end(), g.begin(), g.end());
    const Case cases[] = {
        {"wrong kind byte", bytes({'A'}), 2500ms, {}, {}},
        {"silence", {}, 6s, {}, {}},
        {"silent session", bytes({'S'}), 6s, "handshake failed: handshake: timed out waiting for the peer", {}},
        {"oversized hello length", oversized, 2500ms, "handshake failed: ", {}},
        {"garbage hello", junk, 6s, "handshake failed: ", {}},
        {"pairing without a code", bytes({'P', 1, 2, 3}), 2500ms, {}, "no active pairing code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t errors_before = alpha.events->count(is<base::event::Error>());
        const std::size_t failures_before = alpha.events->count(is<base::event::PairFailed>());
        RawPeer stranger(alpha.port);
        stranger.send(c.sent);
        EXPECT_TRUE(stranger.closed_within(c.closed_by));
        if (c.error_lead) {
            EXPECT_TRUE(alpha.events->wait_count(is<base::event::Error>(), errors_before + 1, 5s));
            const auto errors = alpha.events->of<base::event::Error>();
            EXPECT_EQ(errors.back().message.rfind(*c.error_lead, 0), 0u) << errors.back().message;
            EXPECT_EQ(alpha.events->count(is<base::event::Error>()), errors_before + 1) << alpha.events->dump();
        }
        if (c.pair_failure) {
            const std::string reason = *c.pair_failure;
            EXPECT_TRUE(alpha.events->wait_for(
                is<base::event::PairFailed>([reason](auto& f) { return f.reason == reason; }), 5s));
            EXPECT_EQ(alpha.events->count(is<base::event::PairFailed>()), failures_before + 1);
        }
        expect_serving(alpha);
    }
}

TEST(HostileTest, ABurstOfConnectionsDoesNotKeepAPeerFromPairing) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    auto options = alpha.options();
    options.limits.first_byte = 2s;
    options.limits.hello = 2s;
    cluster.start(alpha, options);
    cluster.start(bravo);

    // From twelve other addresses: their shares of the strangers' places hold 96 of
    // the crowd at once and the rest are turned away at their accept, while bravo
    // comes from 127.0.0.1.
    std::vector<std::unique_ptr<RawPeer>> crowd;
    for (int i = 0; i < 200; ++i) {
        auto p = std::make_unique<RawPeer>(alpha.port, loopback_address(2 + i % 12));
        if (i % 3 == 1) p->send(bytes({'S'}));
        if (i % 3 == 2) p->send(garbage(64));
        crowd.push_back(std::move(p));
    }
    (void)node::get_peers(alpha.control);
    auto added = cluster.run(node::add_peer_manual(bravo.control, "127.0.0.1:" + std::to_string(alpha.port),
                                                   node::host_pairing(alpha.control)));
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, "alpha");
    // Every stranger is let go within the limits.
    for (auto& p : crowd) EXPECT_TRUE(p->closed_within(5s));
    expect_serving(alpha);
}

// Whether the node took up a session connection: it sends its hello as soon as it
// has read the kind byte. A connection turned away at its accept is closed unread.
bool answered(TestNode& node, RawPeer& peer) {
    peer.send(bytes({'S'}));
    return peer.received_within(4 + 2 + node.id.size() + 32, 10s);
}

TEST(HostileTest, StrangersPastTheirPlacesAreTurnedAwayAndASessionGivesItsPlaceBack) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    auto options = alpha.options();
    options.limits.first_byte = 60s;  // a stranger keeps its place for the whole test
    options.limits.hello = 60s;
    options.limits.unauthenticated = 2;
    options.limits.unauthenticated_per_address = 1;
    cluster.start(alpha, options);
    const auto a = loopback_address(2), b = loopback_address(3), c = loopback_address(4);

    auto first = std::make_unique<RawPeer>(alpha.port, a);
    ASSERT_TRUE(answered(alpha, *first));
    RawPeer second_from_a(alpha.port, a);
    EXPECT_FALSE(answered(alpha, second_from_a)) << "one address took more than its share";

    // A trusted device's connection holds a place only until it is registered.
    HandmadePeer real(alpha.port, "bravo", 2);
    ASSERT_TRUE(alpha.events->wait_for(paired_with("bravo"))) << alpha.events->dump();
    auto from_b = std::make_unique<RawPeer>(alpha.port, b);
    EXPECT_TRUE(answered(alpha, *from_b)) << "the registered session still holds its place";
    RawPeer from_c(alpha.port, c);
    EXPECT_FALSE(answered(alpha, from_c)) << "more strangers than places were let in";

    // A stranger's place comes back when its connection ends.
    from_b.reset();
    std::unique_ptr<RawPeer> later;
    EXPECT_TRUE(eventually([&] {
        later = std::make_unique<RawPeer>(alpha.port, c);
        return answered(alpha, *later);
    }));
    expect_clips_both_ways(alpha, real);
}

TEST(HostileTest, UnknownTagsAreSkippedButAFrameThatFailsToOpenEndsTheSession) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);

    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));
    peer.send_plain(bytes({9, 1, 2, 3}));  // unknown message tag
    Bytes unknown_file(18, 0);  // file message: tag, sub-tag, transfer id
    unknown_file[0] = 4;
    unknown_file[1] = 9;
    peer.send_plain(unknown_file);
    peer.send(core::message::Clip{"bravo", core::message::TextContent{"still here"}});
    ASSERT_TRUE(alpha.events->wait_for(is<base::event::ClipApplied>())) << alpha.events->dump();
    EXPECT_EQ(std::get<std::string>(alpha.clipboard->content()), "still here");
    EXPECT_TRUE(alpha.has_session("bravo"));

    peer.send_sealed(garbage(64));  // does not open under the session key
    ASSERT_TRUE(alpha.events->wait_for(
        is<base::event::Disconnected>([](auto& d) { return d.device_id == "bravo"; })));
    expect_serving(alpha);
}

// The next clip or image piece the node sends, skipping trust lists, features and pings.
std::optional<core::message::SyncMessage> next_clip_or_piece(HandmadePeer& peer) {
    while (auto got = peer.receive()) {
        if (std::holds_alternative<core::message::Clip>(*got)) return got;
        const auto* ext = std::get_if<core::message::Extension>(&*got);
        if (ext && std::holds_alternative<core::message::ImagePart>(*ext)) return got;
    }
    return std::nullopt;
}

// A peer that announces no features speaks only the base form: it gets an image in
// one frame when it fits, and nothing (the node says so) when it does not.
TEST(HostileTest, APeerOfTheBaseFormGetsAnImageWholeWhenItFitsAndNothingWhenItDoesNot) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);
    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));

    const clipboard::EncodedImage small{clipboard::ImageFormat::Tiff, clipboard::test_images::tiny_rgb_tiff(64, 48)};
    alpha.clipboard->set_image(small);
    auto got = next_clip_or_piece(peer);
    ASSERT_TRUE(got) << alpha.events->dump();
    const auto* clip = std::get_if<core::message::Clip>(&*got);
    ASSERT_NE(clip, nullptr) << "the peer was sent a piece";
    const auto* image = std::get_if<core::message::ImageContent>(&clip->content);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->mime, core::message::RGBA_MIME);
    const auto rgba = core::message::parse_rgba(image->data);
    ASSERT_TRUE(rgba);
    const auto expected = clipboard::decode_image(small);
    EXPECT_EQ(rgba->width, 64u);
    EXPECT_EQ(rgba->height, 48u);
    EXPECT_TRUE(std::ranges::equal(rgba->pixels, expected->pixels));

    // Just over one frame: 2304×1900 pixels.
    alpha.clipboard->set_image({clipboard::ImageFormat::Tiff, clipboard::test_images::tiny_rgb_tiff(2304, 1900)});
    ASSERT_TRUE(alpha.events->wait_for(
        error_starting("image of 2304×1900 (17510408 bytes) not sent to 'bravo': larger than one frame"), 30s))
        << alpha.events->dump();
    // What comes next is the next clip: nothing of the large image was sent.
    alpha.clipboard->set_text("after the large one");
    got = next_clip_or_piece(peer);
    ASSERT_TRUE(got) << alpha.events->dump();
    clip = std::get_if<core::message::Clip>(&*got);
    ASSERT_NE(clip, nullptr) << "the peer was sent a piece";
    ASSERT_TRUE(std::holds_alternative<core::message::TextContent>(clip->content));
    EXPECT_EQ(std::get<core::message::TextContent>(clip->content).text, "after the large one");
    EXPECT_TRUE(alpha.has_session("bravo"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint32_t LARGE_W = 2304, LARGE_H = 1900;  // just over one frame
#else
constexpr std::uint32_t LARGE_W = 3840, LARGE_H = 2160;
#endif

// A peer that announces image pieces gets a large image as pieces in order, from
// one frame's worth at most each, that make up the image pixel for pixel; a clip
// copied while they are under way goes out between two of them and replaces the
// image, whose remaining pieces are not sent.
TEST(HostileTest, APeerThatTakesPiecesGetsALargeImageInOrderAndANewerClipReplacesIt) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);
    HandmadePeer peer(alpha.port, "bravo", 2);
    peer.send(core::message::Extension{core::message::Features{core::message::feature::IMAGE_PARTS, 0}});
    ASSERT_TRUE(eventually([&] {
        auto link = alpha.control.session_link("bravo");
        return link && link->peer_has(core::message::feature::IMAGE_PARTS);
    }));

    const clipboard::EncodedImage first{clipboard::ImageFormat::Tiff,
                                        clipboard::test_images::tiny_rgb_tiff(LARGE_W, LARGE_H)};
    const auto expected = clipboard::decode_image(first);
    ASSERT_TRUE(expected);
    alpha.clipboard->set_image(first);
    core::message::ImageAssembly assembly;
    std::optional<core::message::ImageContent> whole;
    while (!whole) {
        auto got = next_clip_or_piece(peer);
        ASSERT_TRUE(got) << alpha.events->dump();
        const auto* ext = std::get_if<core::message::Extension>(&*got);
        ASSERT_NE(ext, nullptr) << "a clip came before the image was whole";
        const auto& part = std::get<core::message::ImagePart>(*ext);
        EXPECT_LE(part.length, core::message::IMAGE_PART_BYTES);
        auto added = assembly.add(part, std::chrono::steady_clock::now());
        ASSERT_TRUE(added) << added.error().message();
        whole = *added;
    }
    const auto rgba = core::message::parse_rgba(whole->data);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->width, LARGE_W);
    EXPECT_EQ(rgba->height, LARGE_H);
    EXPECT_TRUE(std::ranges::equal(rgba->pixels, expected->pixels)) << "the pixels differ";

    // The peer reads nothing while the next image goes out, so its pieces wait in
    // the connection and the writer; the text copied meanwhile goes between two.
    std::this_thread::sleep_for(100ms);
    alpha.clipboard->set_image({clipboard::ImageFormat::Tiff, clipboard::test_images::tiny_rgb_tiff(LARGE_H, LARGE_W)});
    ASSERT_TRUE(alpha.events->wait_count(is<base::event::ClipBroadcast>(), 2)) << alpha.events->dump();
    std::this_thread::sleep_for(100ms);
    alpha.clipboard->set_text("copied while the image went out");
    ASSERT_TRUE(alpha.events->wait_count(is<base::event::ClipBroadcast>(), 3)) << alpha.events->dump();
    std::optional<std::uint32_t> second_id;
    std::uint64_t next_offset = 0;
    for (;;) {
        auto got = next_clip_or_piece(peer);
        ASSERT_TRUE(got) << alpha.events->dump();
        if (const auto* clip = std::get_if<core::message::Clip>(&*got)) {
            ASSERT_TRUE(std::holds_alternative<core::message::TextContent>(clip->content));
            EXPECT_EQ(std::get<core::message::TextContent>(clip->content).text, "copied while the image went out");
            break;
        }
        const auto& part = std::get<core::message::ImagePart>(std::get<core::message::Extension>(*got));
        if (!second_id) second_id = part.image_id;
        EXPECT_EQ(part.image_id, *second_id);
        EXPECT_EQ(part.offset, next_offset) << "pieces out of order";
        next_offset += part.length;
    }
    // Pieces in the connection's buffers and the writer's lanes hold well under 33 MB.
    if (LARGE_W == 3840) {
        EXPECT_LT(next_offset, std::uint64_t{4} * LARGE_W * LARGE_H) << "the image was not replaced";
    }
    // Nothing more of the replaced image follows.
    while (auto more = peer.receive(1500ms)) {
        const auto* ext = std::get_if<core::message::Extension>(&*more);
        EXPECT_FALSE(ext && std::holds_alternative<core::message::ImagePart>(*ext)) << "a piece after the newer clip";
    }
    EXPECT_EQ(alpha.events->count(error_starting("image")), 0u) << alpha.events->dump();
}

core::message::SyncMessage piece(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::uint64_t offset,
                                 const Bytes& bytes) {
    return core::message::Extension{
        core::message::ImagePart{id, w, h, offset, std::make_shared<const Bytes>(bytes), 0, bytes.size()}};
}

// Pieces out of bounds or out of order cost the peer its image and an error; a
// well-formed image in pieces is applied, and the session goes on throughout.
TEST(HostileTest, ImagePiecesThatBreakTheRulesDropTheirImageAndTheSessionGoesOn) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);
    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));

    const struct {
        core::message::SyncMessage message;
        const char* error;
    } cases[] = {
        {piece(1, 20000, 20000, 0, Bytes(16)), "from 'bravo': image of 20000×20000 refused"},
        {piece(2, 8192, 8193, 0, Bytes(16)), "from 'bravo': image of 8192×8193 refused"},
        {piece(3, 4, 4, 8, Bytes(8)), "from 'bravo': image of 4×4 dropped: a piece came out of order"},
        {piece(4, 2, 2, 0, Bytes(20)), "from 'bravo': image of 2×2 dropped: a piece runs past its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        peer.send(c.message);
        ASSERT_TRUE(alpha.events->wait_for(error_starting(c.error))) << alpha.events->dump();
    }

    Bytes pixels(4 * 5 * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 11);
    // Another image started and left unfinished is replaced by this one.
    peer.send(piece(8, 5, 3, 0, Bytes(pixels.begin(), pixels.begin() + 30)));
    peer.send(piece(9, 5, 3, 0, Bytes(pixels.begin(), pixels.begin() + 25)));
    peer.send(piece(9, 5, 3, 25, Bytes(pixels.begin() + 25, pixels.begin() + 50)));
    peer.send(piece(9, 5, 3, 50, Bytes(pixels.begin() + 50, pixels.end())));
    ASSERT_TRUE(alpha.events->wait_for(is<base::event::ClipApplied>([](auto& c) { return c.kind == "image"; })))
        << alpha.events->dump();
    const auto content = alpha.clipboard->content();
    const auto* rgba = std::get_if<clipboard::MemoryClipboard::Rgba>(&content);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(rgba->image.width, 5u);
    EXPECT_EQ(rgba->image.height, 3u);
    EXPECT_EQ(rgba->image.pixels, pixels);
    EXPECT_EQ(alpha.events->count(is<base::event::Error>()), std::size(cases)) << alpha.events->dump();
    EXPECT_TRUE(alpha.has_session("bravo"));
}

TEST(HostileTest, AReceivedClipIsCreditedToTheSessionsPeerWhateverOriginItNames) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    alpha.trust("charlie", TestNode("charlie", 3).public_key());
    cluster.start(alpha);

    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));
    struct Case {
        const char* claimed_origin;
        const char* text;
    };
    const Case cases[] = {
        {"charlie", "claims another trusted device"},
        {"alpha", "claims to be the node's own copy"},
        {"", "claims no origin"},
        {"mallory", "claims a device nobody trusts"},
        {"bravo", "honest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t before = alpha.events->count(is<base::event::ClipApplied>());
        peer.send(core::message::Clip{c.claimed_origin, core::message::TextContent{c.text}});
        ASSERT_TRUE(alpha.events->wait_count(is<base::event::ClipApplied>(), before + 1, 10s)) << alpha.events->dump();
        EXPECT_EQ(alpha.events->of<base::event::ClipApplied>().back(), (base::event::ClipApplied{"bravo", "text"}));
        EXPECT_EQ(std::get<std::string>(alpha.clipboard->content()), c.text);
    }
}

TEST(SessionFilesTest, FileMessagesReachTheirOwnPeersInboxAndOffersAndJobsTheTransferService) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    auto& transfers = *alpha.control.transfers;
    // Bravo's offers wait for the user, so an offer handed over shows as `file_offered`;
    // a job for bravo left from an earlier run shows as its offer, once resumed.
    ASSERT_TRUE(transfer::set_receive_mode(transfers, "bravo", "prompt"));
    const core::filetransfer::TransferId mine{1}, theirs{2}, kept{3};
    const auto kept_path = *alpha.dir / "kept.txt";
    {
        std::ofstream out(kept_path);
        out << "kept";
    }
    ASSERT_TRUE(transfers.write_job(transfer::SendJob{kept_path.string(), "bravo", "kept.txt", kept, 4}));
    cluster.start(alpha);

    auto inbox = transfers.open_inbox(mine, "bravo");
    auto other = transfers.open_inbox(theirs, "charlie");
    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));
    peer.send(core::filetransfer::FileMessage{core::filetransfer::Accept{theirs, 5}});  // not bravo's transfer
    peer.send(core::filetransfer::FileMessage{core::filetransfer::Accept{mine, 7}});
    peer.send(core::filetransfer::FileMessage{core::filetransfer::Offer{mine, "notes.txt", 3, {}, 1024}});

    auto got = inbox.receive_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (core::filetransfer::FileMessage{core::filetransfer::Accept{mine, 7}}));
    ASSERT_TRUE(alpha.events->wait_for(is<base::event::FileOffered>())) << alpha.events->dump();
    EXPECT_EQ(alpha.events->of<base::event::FileOffered>(),
              (std::vector<base::event::FileOffered>{
                  {core::filetransfer::transfer_id_hex(mine), "bravo", "notes.txt", 3}}));
    auto resumed = peer.receive_file();
    ASSERT_TRUE(resumed);
    const auto* offer = std::get_if<core::filetransfer::Offer>(&*resumed);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->id, kept);
    EXPECT_EQ(offer->name, "kept.txt");
    EXPECT_FALSE(peer.receive_file(500ms)) << "the job was resumed more than once";
    EXPECT_EQ(other.try_receive().error(), base::ReceiveError::Empty);

    // The session's end closes bravo's inboxes and no other peer's.
    node::end_sessions(alpha.control);
    ASSERT_TRUE(alpha.events->wait_for(is<base::event::Disconnected>()));
    EXPECT_EQ(inbox.receive_until(std::chrono::steady_clock::now() + 2s).error(), base::ReceiveError::Closed);
    EXPECT_EQ(other.try_receive().error(), base::ReceiveError::Empty);
}

// A transfer whose task is busy (here: never reads its inbox) must not hold back a
// clip that the peer sends after its chunks; the chunks still arrive whole and in
// order once the task reads again. The reading stops only when the messages held for
// full inboxes reach their bound (64 small ones here), so a peer cannot make the
// session hold more than that.
TEST(SessionFilesTest, AClipBehindChunksForAFullInboxReachesTheClipboardAndTheChunksFollowInOrder) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);
    auto& transfers = *alpha.control.transfers;
    const core::filetransfer::TransferId id{7};
    auto inbox = transfers.open_inbox(id, "bravo");
    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo"); }));

    constexpr std::size_t INBOX = 8, HELD = 64, CHUNK = 1000;
    std::uint64_t sent = 0;
    auto send_chunks = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, sent += CHUNK) {
            peer.send(core::filetransfer::FileMessage{
                core::filetransfer::Chunk{id, sent, Bytes(CHUNK, static_cast<std::uint8_t>(sent / CHUNK))}});
        }
    };
    auto clip = [&](const std::string& text) {
        const auto before = alpha.events->count(is<base::event::ClipApplied>());
        peer.send(core::message::Clip{"bravo", core::message::TextContent{text}});
        return before;
    };

    send_chunks(INBOX + 4);
    const auto before = clip("behind the chunks");
    ASSERT_TRUE(alpha.events->wait_count(is<base::event::ClipApplied>(), before + 1, 10s)) << alpha.events->dump();
    EXPECT_EQ(std::get<std::string>(alpha.clipboard->content()), "behind the chunks");

    // Filled to the bound, the session reads no further: the next clip waits for
    // the task to take one message.
    send_chunks(HELD - 4);
    const auto stuck = clip("behind the bound");
    EXPECT_FALSE(alpha.events->wait_count(is<base::event::ClipApplied>(), stuck + 1, 700ms)) << alpha.events->dump();

    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < INBOX + HELD; ++i, expected += CHUNK) {
        auto got = inbox.receive_until(std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(got) << "chunk " << i;
        const auto* chunk = std::get_if<core::filetransfer::Chunk>(&*got);
        ASSERT_TRUE(chunk) << "chunk " << i;
        EXPECT_EQ(chunk->offset, expected);
        EXPECT_EQ(chunk->data, Bytes(CHUNK, static_cast<std::uint8_t>(i)));
        if (i == 0) {
            ASSERT_TRUE(alpha.events->wait_count(is<base::event::ClipApplied>(), stuck + 1, 10s))
                << alpha.events->dump();
        }
    }
    EXPECT_EQ(std::get<std::string>(alpha.clipboard->content()), "behind the bound");
    EXPECT_EQ(inbox.receive_until(std::chrono::steady_clock::now() + 300ms).error(), base::ReceiveError::TimedOut);
}

TEST(SessionProofTest, AnImpostorPresentingATrustedIdAndKeyIsNeverRegistered) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    auto options = alpha.options();
    options.limits.proof = 1s;
    cluster.start(alpha, options);

    Bytes oversized = bytes({0x00, 0x20, 0x00, 0x00});  // a 2 MiB first frame
    const auto start = garbage(4000);
    oversized.insert(oversized.end(), start.begin(), start.end());
    const struct {
        const char* name;
        Bytes after;
    } cases[] = {
        {"silent", {}},
        {"a frame that does not open", frame(garbage(64))},
        {"a first frame too large to be a trust list", oversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t errors_before = alpha.events->count(is<base::event::Error>());
        auto peer = impostor(alpha, "bravo", bravo.public_key(), c.after);
        EXPECT_FALSE(alpha.has_session("bravo"));
        EXPECT_TRUE(peer->closed_within(10s));
        EXPECT_FALSE(alpha.has_session("bravo"));
        EXPECT_FALSE(saw_session_of(alpha, "bravo")) << alpha.events->dump();
        EXPECT_EQ(alpha.events->count(is<base::event::TrustConflict>()), 0u);
        EXPECT_EQ(alpha.events->count(is<base::event::Error>()), errors_before) << alpha.events->dump();
    }
    expect_serving(alpha);
}

TEST(SessionProofTest, TheRealDeviceConnectsAndSyncsWhileAnImpostorHoldsItsId) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    auto options = alpha.options();
    options.limits.proof = 60s;  // the impostor stays for the whole test
    cluster.start(alpha, options);

    auto silent = impostor(alpha, "bravo", bravo.public_key());
    HandmadePeer real(alpha.port, "bravo", 2);
    ASSERT_TRUE(alpha.events->wait_for(paired_with("bravo"))) << alpha.events->dump();
    expect_clips_both_ways(alpha, real);
    EXPECT_EQ(alpha.events->count(paired_with("bravo")), 1u);
}

TEST(SessionProofTest, ALiveSessionIsNotReplacedByAnImpostorThatWouldWinTheDuplicateRule) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    bravo.trust(alpha);
    // Only bravo dials, once, as the user asked: its session is the one dialled by
    // the higher id, which a connection from "alpha" would replace.
    bravo.knows_address_of(alpha);
    bravo.control.connect_requests->lock()->insert("alpha");
    auto options = bravo.options();
    options.limits.proof = 1s;
    cluster.start(alpha);
    cluster.start(bravo, options);
    ASSERT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    const auto live = bravo.control.sessions->lock()->at("alpha").shutdown;
    EXPECT_FALSE(bravo.control.sessions->lock()->at("alpha").preferred);

    auto peer = impostor(bravo, "alpha", alpha.public_key());
    EXPECT_TRUE(peer->closed_within(10s));
    EXPECT_EQ(bravo.control.sessions->lock()->at("alpha").shutdown, live);
    alpha.clipboard->set_text("over the live session");
    ASSERT_TRUE(bravo.events->wait_for(is<base::event::ClipApplied>())) << bravo.events->dump();
    EXPECT_EQ(std::get<std::string>(bravo.clipboard->content()), "over the live session");
    EXPECT_EQ(alpha.events->count(is<base::event::Disconnected>()), 0u) << alpha.events->dump();
    EXPECT_EQ(bravo.events->count(is<base::event::Disconnected>()), 0u) << bravo.events->dump();
    EXPECT_EQ(bravo.events->count(paired_with("alpha")), 1u);
}

TEST(SessionProofTest, APeerThatSendsItsTrustListWithoutWaitingPairsAndSyncsBothWays) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);

    HandmadePeer peer(alpha.port, "bravo", 2);
    ASSERT_TRUE(alpha.events->wait_for(paired_with("bravo"))) << alpha.events->dump();
    EXPECT_EQ(alpha.events->of<base::event::Paired>().front().status, base::PairStatus::Known);
    // The node's trust list comes first, holding the peer.
    auto list = peer.receive();
    ASSERT_TRUE(list && std::holds_alternative<core::message::Peers>(*list));
    EXPECT_EQ(std::get<core::message::Peers>(*list).peers,
              (std::vector<core::message::PeerKey>{{"bravo", bravo.public_key()}}));
    expect_clips_both_ways(alpha, peer);
}

TEST(SessionProofTest, OnlyAKnownIdWithAnotherKeyRaisesATrustConflict) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    cluster.start(alpha);

    const struct {
        const char* name;
        std::string id;
        bool conflict;
    } cases[] = {
        {"a stranger", "mallory", false},
        {"a stranger with a very long id", std::string(60000, 'm'), false},
        {"a known id with another key", "bravo", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = alpha.events->count(is<base::event::TrustConflict>());
        HandmadePeer peer(alpha.port, c.id, 9);  // not bravo's key
        auto notice = peer.receive();
        ASSERT_TRUE(notice);
        EXPECT_EQ(*notice, core::message::SyncMessage{core::message::NotTrusted{"alpha"}});
        // The refusal is over once the node hangs up; whatever it reports is out.
        EXPECT_FALSE(peer.receive());
        const auto conflicts = alpha.events->of<base::event::TrustConflict>();
        ASSERT_EQ(conflicts.size(), before + (c.conflict ? 1 : 0)) << alpha.events->dump();
        if (c.conflict) {
            EXPECT_EQ(conflicts.back().device_id, c.id);
        }
    }
    EXPECT_FALSE(alpha.has_session("bravo"));
}

TEST(HostileTest, MdnsThatCannotStartIsReportedAndTheNodeStillListensAndDials) {
    TestNode alpha("alpha", 1), bravo("bravo", 2);
    Cluster cluster;
    alpha.trust(bravo);
    bravo.trust(alpha);
    alpha.knows_address_of(bravo);
    auto network = core::discovery::MemoryNetwork::create();
    network->set_start_failure("daemon not running");
    auto options = alpha.options();
    options.discovery = true;
    options.responder = network->starter();
    cluster.start(bravo);
    cluster.start(alpha, options);
    ASSERT_TRUE(alpha.events->wait_for(
        is<base::event::Error>([](auto& e) { return e.message == "mdns: daemon not running"; })));

    EXPECT_TRUE(alpha.events->wait_for(is<base::event::Connecting>()));
    EXPECT_TRUE(eventually([&] { return alpha.has_session("bravo") && bravo.has_session("alpha"); }));
    expect_serving(alpha);
}

// A responder whose browsing has already stopped: the channel it hands out is
// closed, as every channel is once a responder shuts down.
class StoppedBrowsing : public core::discovery::Responder {
public:
    tl::expected<void, std::string> register_service(const core::discovery::ServiceDescription&) override {
        return {};
    }
    tl::expected<std::shared_ptr<core::discovery::BrowseChannel>, std::string> browse(std::string_view) override {
        auto channel = std::make_shared<core::discovery::BrowseChannel>();
        channel->close();
        return channel;
    }
};

TEST(HostileTest, MdnsBrowsingThatStopsLeavesTheNodeAcceptingDialingAndStoppable) {
    TestNode alpha("alpha", 1), bravo("bravo", 2), zulu("zulu", 3);
    Cluster cluster;
    auto options = alpha.options();
    options.discovery = true;
    options.responder = []() -> tl::expected<std::unique_ptr<core::discovery::Responder>, std::string> {
        return std::make_unique<StoppedBrowsing>();
    };
    cluster.start(alpha, options);
    cluster.start(bravo);
    cluster.start(zulu);
    EXPECT_EQ(alpha.events->count(is<base::event::Error>()), 0u) << alpha.events->dump();

    // alpha dials zulu (its id sorts lower) on a tick; bravo dials alpha, which never
    // learns bravo's address, so that session can only come through alpha's accept.
    alpha.trust(zulu);
    zulu.trust(alpha);
    alpha.knows_address_of(zulu);
    alpha.trust(bravo);
    bravo.trust(alpha);
    bravo.knows_address_of(alpha);
    bravo.control.dial_always->lock()->insert("alpha");
    ASSERT_TRUE(eventually([&] { return alpha.has_session("zulu") && alpha.has_session("bravo"); }))
        << alpha.events->dump();
    EXPECT_EQ(alpha.events->count(is<base::event::Connecting>([](auto& c) { return c.device_id == "bravo"; })), 0u);
    expect_serving(alpha);
    cluster.stop(alpha);
}

}  // namespace
}  // namespace desktop::testing
