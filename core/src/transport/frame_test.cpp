/*
 * Tests framing over a loopback connection: the exact header bytes, the order of back-to-back
 * frames, and reuse of one buffer across frames that shrink and grow. It also covers the MAX_FRAME
 * and caller-bound edges, and which error kind each way of ending the connection yields. After a
 * refused frame, the bytes that follow are checked to still be readable.
 */
#include "transport/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/loopback_test_support.hpp"

namespace core::transport {
namespace {

using transport_test::bytes_of;
using transport_test::Loopback;
using transport_test::pattern;
using transport_test::read_raw;
using transport_test::write_raw;

// Writes each payload as one frame, in order; false at the first write that fails.
asio::awaitable<bool> write_each(asio::ip::tcp::socket& s, const std::vector<Bytes>& payloads) {
    for (const auto& p : payloads) {
        if (!co_await write_frame(s, p)) co_return false;
    }
    co_return true;
}

TEST(Frame, ZeroLengthFrameIsFourZeroBytesAndReadsBackEmpty) {
    Loopback net;
    ASSERT_TRUE(net.run_one(write_frame(net.a, {})));
    EXPECT_EQ(net.run_one(read_raw(net.b, 4)), (Bytes{0, 0, 0, 0}));

    ASSERT_TRUE(net.run_one(write_frame(net.a, {})));
    auto got = net.run_one(read_frame(net.b));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST(Frame, FramesArriveBackToBackInOrder) {
    Loopback net;
    // Short, empty and 70,000-byte payloads are mixed, so frame boundaries are checked after each
    // size.
    const std::vector<Bytes> sent{bytes_of("one"), {}, pattern(70'000), bytes_of("four")};
    auto reader = [&]() -> asio::awaitable<std::vector<Bytes>> {
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            auto f = co_await read_frame(net.b);
            if (!f) break;
            got.push_back(std::move(*f));
        }
        co_return got;
    };
    // Writer and reader are spawned before run, so both make progress on the same context. The
    // reader's loop stops early at any error, which the final equality would then show.
    auto w = net.spawn(write_each(net.a, sent));
    auto r = net.spawn(reader());
    net.run();
    EXPECT_TRUE(Loopback::get(w));
    EXPECT_EQ(Loopback::get(r), sent);
}

TEST(Frame, ReusedBufferHoldsExactlyEachFrameWhateverCameBefore) {
    Loopback net;
    // Chosen to drive each branch of buffer reuse: after 70,000 bytes the 3-byte frame shrinks out
    // and the empty frame leaves it empty. 600,000 then forces a new reservation and three read
    // steps, and the last 70,000 fits within capacity already held.
    const std::vector<Bytes> sent{pattern(70'000), bytes_of("abc"), {}, pattern(600'000), bytes_of("xy"), pattern(70'000)};
    auto reader = [&]() -> asio::awaitable<std::vector<Bytes>> {
        std::vector<Bytes> got;
        Bytes buffer;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (!co_await read_frame_into(net.b, buffer)) break;
            // Copied, not moved: the buffer is read into again on the next pass.
            got.push_back(buffer);
        }
        co_return got;
    };
    auto w = net.spawn(write_each(net.a, sent));
    auto r = net.spawn(reader());
    net.run();
    EXPECT_TRUE(Loopback::get(w));
    EXPECT_EQ(Loopback::get(r), sent);
}

TEST(Frame, PayloadOfExactlyMaxFrameIsWrittenAndRead) {
    Loopback net;
    // The bound is inclusive, so a payload of exactly MAX_FRAME, 16,777,216 bytes, passes both the
    // write and the read.
    const Bytes payload = pattern(MAX_FRAME);
    auto w = net.spawn(write_frame(net.a, payload));
    auto r = net.spawn(read_frame(net.b));
    net.run();
    auto wrote = Loopback::get(w);
    ASSERT_TRUE(wrote) << wrote.error().message();
    auto got = Loopback::get(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == payload);
}

TEST(Frame, PayloadOverMaxFrameIsRefusedAndNothingReachesTheConnection) {
    Loopback net;
    // One byte over MAX_FRAME: 16,777,217, which the error reports as its length.
    const Bytes too_big(std::size_t{MAX_FRAME} + 1);
    auto refused = net.run_one(write_frame(net.a, too_big));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TransportErrorKind::FrameTooLarge);
    EXPECT_EQ(refused.error().length(), 16'777'217u);
    EXPECT_EQ(refused.error().message(), "frame of 16777217 bytes exceeds MAX_FRAME (16777216)");

    // The first bytes the peer sees belong to the next frame.
    ASSERT_TRUE(net.run_one(write_frame(net.a, bytes_of("next"))));
    auto got = net.run_one(read_frame(net.b));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, bytes_of("next"));
}

TEST(Frame, HeaderOverMaxFrameIsRefusedWithoutReadingThePayload) {
    Loopback net;
    // The header 01 00 00 01 announces 16,777,217 bytes; the four bytes after it must still be
    // unread once the read is refused.
    net.run_one(write_raw(net.a, {0x01, 0x00, 0x00, 0x01, 't', 'a', 'i', 'l'}));
    auto got = net.run_one(read_frame(net.b));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TransportErrorKind::FrameTooLarge);
    EXPECT_EQ(got.error().length(), 16'777'217u);
    EXPECT_EQ(net.run_one(read_raw(net.b, 4)), bytes_of("tail"));
}

TEST(Frame, BoundedReadRefusesLongerAnnouncedLengthWithoutWaitingForThePayload) {
    struct Case {
        Bytes header;
        std::size_t bound;
        std::uint64_t length;
        std::uint64_t limit;
    };
    // In case one, 65,570 against a bound of 65,569 reports the bound as the limit. In case two,
    // 34 is against 33. In case three, 0xffffffff also exceeds MAX_FRAME, and since that test runs
    // first, the limit reported is MAX_FRAME, not the bound of 33.
    const std::vector<Case> cases{
        {{0x00, 0x01, 0x00, 0x22}, 65'569, 65'570, 65'569},
        {{0x00, 0x00, 0x00, 0x22}, 33, 34, 33},
        {{0xff, 0xff, 0xff, 0xff}, 33, 0xffffffffu, MAX_FRAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Loopback net;
        Bytes wire = c.header;
        wire.insert(wire.end(), {'t', 'a', 'i', 'l'});
        net.run_one(write_raw(net.a, wire));
        // No payload follows the header: a reader that tried to read it would not finish.
        auto got = net.run_one(read_frame(net.b, c.bound), std::chrono::seconds(5));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), TransportErrorKind::FrameTooLarge);
        EXPECT_EQ(got.error().length(), c.length);
        EXPECT_EQ(got.error().limit(), c.limit);
        EXPECT_EQ(net.run_one(read_raw(net.b, 4)), bytes_of("tail"));
    }
}

// The caller's bound is inclusive too: a 33-byte payload under a bound of 33 is read whole.
TEST(Frame, BoundedReadAcceptsAFrameOfExactlyTheBound) {
    Loopback net;
    ASSERT_TRUE(net.run_one(write_frame(net.a, pattern(33))));
    auto got = net.run_one(read_frame(net.b, 33));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, pattern(33));
}

TEST(Frame, CloseBeforeOrWithinTheHeaderIsClosedAndWithinThePayloadIsIo) {
    struct Case {
        const char* name;
        Bytes wire;
        TransportErrorKind kind;
    };
    // The header read ends with end of file even when some header bytes arrived, so any end before
    // the fourth header byte is Closed. Once a length of 5 is read, missing payload bytes are Io.
    const std::vector<Case> cases{
        {"between frames", {}, TransportErrorKind::Closed},
        {"after 1 header byte", {0x00}, TransportErrorKind::Closed},
        {"after 2 header bytes", {0x00, 0x00}, TransportErrorKind::Closed},
        {"after 3 header bytes", {0x00, 0x00, 0x00}, TransportErrorKind::Closed},
        {"after the header", {0x00, 0x00, 0x00, 0x05}, TransportErrorKind::Io},
        {"mid-payload", {0x00, 0x00, 0x00, 0x05, 'a', 'b'}, TransportErrorKind::Io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback net;
        if (!c.wire.empty()) net.run_one(write_raw(net.a, c.wire));
        // Half-closing the writing side gives the reader end of file right after the written
        // bytes.
        net.a.shutdown(asio::ip::tcp::socket::shutdown_send);
        auto got = net.run_one(read_frame(net.b));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    }
}

TEST(Frame, CloseAfterACompleteFrameDeliversTheFrameThenClosed) {
    Loopback net;
    ASSERT_TRUE(net.run_one(write_frame(net.a, bytes_of("last"))));
    // Bytes written before close are still delivered, so the frame arrives first and only the next
    // read sees the end.
    net.a.close();
    auto first = net.run_one(read_frame(net.b));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, bytes_of("last"));
    auto second = net.run_one(read_frame(net.b));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), TransportErrorKind::Closed);
}

TEST(Frame, WriteToAConnectionTheOtherEndResetIsIo) {
    Loopback net;
    // Unread data at close makes the peer's stack answer with a reset.
    net.run_one(write_raw(net.b, {1}));
    net.a.close();
    tl::expected<void, TransportError> r;
    // Early writes can still succeed before the reset reaches this end. So 65,536-byte frames are
    // written up to 50 times, until one fails.
    for (int i = 0; i < 50 && r; ++i) r = net.run_one(write_frame(net.b, pattern(65'536)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TransportErrorKind::Io);
    // The message must carry the operating system's error text, not only the Io kind.
    EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace core::transport
