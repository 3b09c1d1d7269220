/*
 * Exercises SecureStream over a loopback socket pair: frames that fail to open or decode, messages
 * refused before anything is written, split halves carrying traffic both ways on one thread or on
 * strands of a multi-threaded context, the two-step seal/write and read/open forms run on another
 * thread with recycled buffers, large frames opened head first, and how closing or dropping halves
 * ends the connection. RawToSecure leaves one end raw so a test can write or read frames by hand
 * with write_frame and read_frame and check exact bytes. Each test builds its own Loopback and
 * drives it with run_one, spawn and run.
 */
#include "transport/secure_stream.hpp"

#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "transport/loopback_test_support.hpp"

namespace core::transport {
namespace {

using message::SyncMessage;
using transport_test::bytes_of;
using transport_test::Loopback;
using transport_test::pattern;
using transport_test::read_raw;
using transport_test::receive_n;
using transport_test::send_each;

// Every byte of the key is `fill`, so different fills give keys that cannot open each other's
// frames, as the "sealed under another key" case relies on.
crypto::SecretKey key_of(std::uint8_t fill) {
    crypto::Key32 k{};
    k.fill(fill);
    return crypto::SecretKey{k};
}

SyncMessage text_clip(std::string origin, std::string text) {
    return message::Clip{std::move(origin), message::TextContent{std::move(text)}};
}

// A chunk of n pattern bytes at offset 42; id_fill sets every id byte, so chunks of equal size
// still compare unequal.
SyncMessage chunk_of(std::size_t n, std::uint8_t id_fill = 7) {
    filetransfer::Chunk c;
    c.id.fill(id_fill);
    c.offset = 42;
    c.data = pattern(n);
    return filetransfer::FileMessage{std::move(c)};
}

// Bytes a chunk message adds around its data: tag, sub-tag, id, offset.
constexpr std::size_t CHUNK_HEADER = 1 + 1 + 16 + 8;

// One end raw (frames written by hand), the other wrapped in a SecureStream.
struct RawToSecure : Loopback {
    // Declared before `secure`, which is built from it, so it is initialised first; `b` comes from
    // the Loopback base and is moved into the stream, leaving `a` raw.
    crypto::SecretKey key = key_of(0x11);
    SecureStream secure{std::move(b), key};
};

// What send puts on the wire, built without a SecureWriter: the encoding sealed under `key`; the
// dereference assumes the message encodes.
Bytes sealed_encoding(const crypto::SecretKey& key, const SyncMessage& m) {
    return crypto::encrypt(key, *message::encode(m));
}

// Each case writes one bad frame and then a good one, expects the bad frame's error and then the
// good message, so every error here leaves the stream aligned on the next frame.
TEST(SecureStream, FramesThatDoNotOpenOrDecodeGiveTheirErrors) {
    const crypto::SecretKey key = key_of(0x11);
    Bytes bad_tag = sealed_encoding(key, text_clip("a", "hi"));
    // Flipping the last byte changes the tag, so decryption must fail.
    bad_tag.back() ^= 0x01;
    Bytes bad_nonce = sealed_encoding(key, text_clip("a", "hi"));
    // Flipping a bit in the first byte changes the nonce rather than the ciphertext.
    bad_nonce.front() ^= 0x80;
    Bytes large_bad_tag = sealed_encoding(key, chunk_of(200'000));
    large_bad_tag.back() ^= 0x01;
    // First byte 4 is the file-message tag and second byte 9 an unknown sub-tag, as the expected
    // UnknownFileMessageTag 9 shows; the 100'000 size sends it down the path that opens large
    // frames in two pieces.
    Bytes large_unknown_file(100'000, 0x00);
    large_unknown_file[0] = 4;
    large_unknown_file[1] = 9;

    struct Case {
        const char* name;
        Bytes payload;
        TransportError expected;
    };
    using crypto::CryptoError;
    using crypto::CryptoErrorKind;
    using wire::FrameError;
    using wire::FrameErrorKind;
    const std::vector<Case> cases{
        {"tag does not verify", bad_tag, TransportError::crypto(CryptoError{CryptoErrorKind::DecryptionFailed})},
        {"nonce changed", bad_nonce, TransportError::crypto(CryptoError{CryptoErrorKind::DecryptionFailed})},
        {"sealed under another key", sealed_encoding(key_of(0x22), text_clip("a", "hi")),
         TransportError::crypto(CryptoError{CryptoErrorKind::DecryptionFailed})},
        {"shorter than a nonce", pattern(11), TransportError::crypto(CryptoError{CryptoErrorKind::CiphertextTooShort})},
        {"empty frame", {}, TransportError::crypto(CryptoError{CryptoErrorKind::CiphertextTooShort})},
        {"nonce but no tag", pattern(27), TransportError::crypto(CryptoError{CryptoErrorKind::DecryptionFailed})},
        {"empty plaintext", crypto::encrypt(key, {}), TransportError::frame(FrameError{FrameErrorKind::Empty})},
        {"unknown tag", crypto::encrypt(key, Bytes{0x06}),
         TransportError::frame(FrameError{FrameErrorKind::UnknownMessageTag, 6})},
        // Large frames are opened in two pieces; they fail the same ways.
        {"large chunk whose tag does not verify", large_bad_tag,
         TransportError::crypto(CryptoError{CryptoErrorKind::DecryptionFailed})},
        {"large frame of an unknown tag", crypto::encrypt(key, Bytes(100'000, 0x06)),
         TransportError::frame(FrameError{FrameErrorKind::UnknownMessageTag, 6})},
        {"large extension of an unknown sub-tag", crypto::encrypt(key, Bytes(100'000, 0x05)),
         TransportError::frame(FrameError{FrameErrorKind::UnknownExtensionTag, 5})},
        {"large file message of an unknown sub-tag", crypto::encrypt(key, large_unknown_file),
         TransportError::frame(FrameError{FrameErrorKind::UnknownFileMessageTag, 9})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case, so a failure in one case cannot leave bytes for the next.
        RawToSecure net;
        // Both frames are written before the first recv, so the good frame is already queued
        // behind the bad one.
        ASSERT_TRUE(net.run_one(write_frame(net.a, c.payload)));
        // The stream stays aligned on frames after each of these errors.
        ASSERT_TRUE(net.run_one(write_frame(net.a, sealed_encoding(key, text_clip("a", "after")))));
        auto got = net.run_one(net.secure.recv());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected) << got.error().message();
        auto next = net.run_one(net.secure.recv());
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(*next, text_clip("a", "after"));
    }
}

TEST(SecureStream, TransportErrorsOfTheFramePassThroughUnchanged) {
    RawToSecure net;
    // Only a length prefix, read big-endian: 0x01000001 is 16'777'217, above recv's default bound;
    // no payload follows, so the error can only come from the length, before any payload is read.
    net.run_one(transport_test::write_raw(net.a, {0x01, 0x00, 0x00, 0x01}));
    auto got = net.run_one(net.secure.recv());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), TransportError::frame_too_large(16'777'217));
}

TEST(SecureStream, SentMessageIsOneSealedFrameOfTheEncoding) {
    RawToSecure net;
    const SyncMessage m = text_clip("desk", "hello");
    ASSERT_TRUE(net.run_one(net.secure.send(m)));
    auto frame = net.run_one(read_frame(net.a));
    ASSERT_TRUE(frame) << frame.error().message();
    const Bytes encoded = *message::encode(m);
    // The frame's size is the encoding plus the seal overhead, so the payload holds nothing but
    // the sealed encoding.
    EXPECT_EQ(frame->size(), encoded.size() + crypto::SEAL_OVERHEAD);
    auto opened = crypto::decrypt(net.key, *frame);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, encoded);
}

TEST(SecureStream, MessageWhoseSealedFormExceedsMaxFrameIsRefusedAndTheConnectionStaysUsable) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x33);
    SecureStream sender(std::move(net.a), key);
    SecureStream receiver(std::move(net.b), key);

    // The largest chunk data whose sealed frame is exactly MAX_FRAME: MAX_FRAME minus the seal
    // overhead minus the 26 header bytes; one more data byte makes the frame MAX_FRAME + 1, the
    // length the error reports.
    const std::size_t largest_data = MAX_FRAME - crypto::SEAL_OVERHEAD - CHUNK_HEADER;
    auto refused = net.run_one(sender.send(chunk_of(largest_data + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransportError::frame_too_large(std::uint64_t{MAX_FRAME} + 1));

    // The split writer is checked too, so refusal holds both for SecureStream::send and for
    // SecureWriter::send.
    auto [reader, writer] = std::move(sender).split();
    refused = net.run_one(writer.send(chunk_of(largest_data + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), TransportError::frame_too_large(std::uint64_t{MAX_FRAME} + 1));

    // A string its 16-bit length cannot express is refused the same way, nothing sent.
    refused = net.run_one(writer.send(text_clip(std::string(70'000, 'x'), "t")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TransportErrorKind::Frame);

    // The next messages are the first the peer sees; the largest one fits exactly.
    // Coroutine lambdas are named: their captures live in the closure object.
    auto send_two = [&]() -> asio::awaitable<bool> {
        if (!co_await writer.send(text_clip("a", "still here"))) co_return false;
        co_return static_cast<bool>(co_await writer.send(chunk_of(largest_data)));
    };
    auto receive_two = [&]() -> asio::awaitable<std::vector<SyncMessage>> {
        std::vector<SyncMessage> got;
        for (int i = 0; i < 2; ++i) {
            // Stops at the first error, so a missing or failed message shows up as a short vector.
            auto m = co_await receiver.recv();
            if (!m) break;
            got.push_back(std::move(*m));
        }
        co_return got;
    };
    // Both coroutines are spawned before run, so sending and receiving interleave on the one
    // io_context.
    auto sent = net.spawn(send_two());
    auto received = net.spawn(receive_two());
    net.run();
    EXPECT_TRUE(Loopback::get(sent));
    const auto got = Loopback::get(received);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], text_clip("a", "still here"));
    // The second message is the chunk of exactly largest_data, so a frame of exactly MAX_FRAME is
    // accepted.
    EXPECT_TRUE(got[1] == chunk_of(largest_data));
}

// Both ends split; on each end a reader coroutine and a writer coroutine run at once,
// so large frames cross in both directions at the same time.
TEST(SecureStream, SplitHalvesCarryTrafficBothWaysAtOnce) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x44);
    auto [ra, wa] = SecureStream(std::move(net.a), key).split();
    auto [rb, wb] = SecureStream(std::move(net.b), key).split();

    auto messages_from = [](std::string who) {
        std::vector<SyncMessage> ms;
        for (int i = 0; i < 6; ++i) {
            ms.push_back(text_clip(who, "clip " + std::to_string(i)));
            // Chunks just over 1 MiB, each a byte larger than the last and with its own id,
            // interleaved with small clips, so large and small frames alternate in both
            // directions.
            ms.push_back(chunk_of((1u << 20) + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
        }
        return ms;
    };
    const auto from_a = messages_from("a");
    const auto from_b = messages_from("b");

    // Four coroutines: a writer and a reader on each end, run together so frames cross both ways
    // at once.
    auto sent_a = net.spawn(send_each(wa, from_a));
    auto sent_b = net.spawn(send_each(wb, from_b));
    auto got_b = net.spawn(receive_n(rb, from_a.size()));
    auto got_a = net.spawn(receive_n(ra, from_b.size()));
    net.run();
    EXPECT_TRUE(Loopback::get(sent_a));
    EXPECT_TRUE(Loopback::get(sent_b));
    EXPECT_TRUE(Loopback::get(got_b) == from_a);
    EXPECT_TRUE(Loopback::get(got_a) == from_b);
}

// The way a session runs its halves: both coroutines of one end on one strand, the
// io_context run by several threads.
TEST(SecureStream, HalvesOnOneStrandWorkFromAMultiThreadedContext) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x47);
    auto [ra, wa] = SecureStream(std::move(net.a), key).split();
    auto [rb, wb] = SecureStream(std::move(net.b), key).split();
    std::vector<SyncMessage> ms;
    for (int i = 0; i < 20; ++i) {
        // Chunk sizes run from 0 up to 950'000 bytes, the first one empty.
        ms.push_back(chunk_of(static_cast<std::size_t>(i) * 50'000, static_cast<std::uint8_t>(i)));
    }

    // Each end gets its own strand and both its halves run on it, as the header requires; the two
    // ends may still run in parallel on different threads.
    auto end_a = asio::make_strand(net.io);
    auto end_b = asio::make_strand(net.io);
    auto sent_a = net.spawn_on(end_a, send_each(wa, ms));
    auto got_a = net.spawn_on(end_a, receive_n(ra, ms.size()));
    auto sent_b = net.spawn_on(end_b, send_each(wb, ms));
    auto got_b = net.spawn_on(end_b, receive_n(rb, ms.size()));
    std::vector<std::thread> threads;
    // run_for puts a limit on how long a hang can last instead of blocking the test forever.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&net] { net.io.run_for(std::chrono::seconds(30)); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Loopback::get(sent_a));
    EXPECT_TRUE(Loopback::get(sent_b));
    EXPECT_TRUE(Loopback::get(got_a) == ms);
    EXPECT_TRUE(Loopback::get(got_b) == ms);
}

// Takes pointers, which the coroutine frame copies; the pointees live in the awaiting caller's
// frame, which stays suspended until this returns, so they outlive the call.
asio::awaitable<tl::expected<void, TransportError>> seal_there(SecureWriter* writer, const SyncMessage* m,
                                                               Bytes* out) {
    co_return writer->seal(*m, *out);
}

asio::awaitable<tl::expected<SyncMessage, TransportError>> open_there(SecureReader* reader, const Bytes* frame) {
    co_return reader->open(*frame);
}

// The two-step forms as a session uses them: every message sealed on another thread
// into a recycled buffer, then written; every frame read into a recycled buffer, then
// opened on another thread. Sizes go up and down, so a reused buffer must hold
// exactly its own frame.
TEST(SecureStream, StepwiseSealingAndOpeningElsewhereWithRecycledBuffersKeepEveryMessage) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x48);
    auto [ra, wa] = SecureStream(std::move(net.a), key).split();
    auto [rb, wb] = SecureStream(std::move(net.b), key).split();
    std::vector<SyncMessage> ms;
    for (const std::size_t n : {std::size_t{1} << 20, std::size_t{300'000}, std::size_t{0}, (std::size_t{1} << 20) + 5,
                                std::size_t{17}, std::size_t{200'000}}) {
        ms.push_back(chunk_of(n, static_cast<std::uint8_t>(ms.size())));
        ms.push_back(text_clip("a", "after " + std::to_string(n)));
    }
    // One worker thread, the "other thread" where sealing and opening happen.
    asio::thread_pool elsewhere(1);

    auto send_all = [&]() -> asio::awaitable<bool> {
        for (const auto& m : ms) {
            // The buffer may come back holding an earlier, larger frame's capacity; seal must
            // leave it holding exactly this frame, which the up-and-down sizes check.
            Bytes frame = wa.take_buffer();
            auto sealing = asio::co_spawn(elsewhere, seal_there(&wa, &m, &frame), asio::use_awaitable);
            // Awaiting the spawned seal keeps this coroutine suspended until sealing ends, so only
            // one seal runs at a time and write_sealed sees the finished frame.
            auto sealed = co_await std::move(sealing);
            if (!sealed) co_return false;
            if (!co_await wa.write_sealed(frame)) co_return false;
            // Recycled once written, so the next take_buffer can reuse its memory.
            wa.recycle(std::move(frame));
        }
        co_return true;
    };
    auto receive_all = [&]() -> asio::awaitable<std::vector<SyncMessage>> {
        std::vector<SyncMessage> got;
        while (got.size() < ms.size()) {
            auto frame = co_await rb.read_sealed();
            if (!frame) break;
            // The frame is opened on the worker thread while this coroutine waits, so open and
            // read_sealed never use the frame at the same time.
            auto opening = asio::co_spawn(elsewhere, open_there(&rb, &*frame), asio::use_awaitable);
            auto opened = co_await std::move(opening);
            // Recycled only after open has finished with it, and before the result is checked, so
            // the buffer goes back even when opening fails.
            rb.recycle(std::move(*frame));
            if (!opened) break;
            got.push_back(std::move(*opened));
        }
        co_return got;
    };
    auto sent = net.spawn(send_all());
    auto received = net.spawn(receive_all());
    net.run();
    EXPECT_TRUE(Loopback::get(sent));
    EXPECT_TRUE(Loopback::get(received) == ms);
}

TEST(SecureStream, LargeFramesOpenAlikeWhetherChunksOrNotWhileChunkBuffersAreReused) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x49);
    auto [ra, wa] = SecureStream(std::move(net.a), key).split();
    auto [rb, wb] = SecureStream(std::move(net.b), key).split();
    (void)ra;
    (void)wb;
    // An image of 150'000 bytes and a 90'000-byte NotTrusted text are large frames that are not
    // chunks, so they open head first through the non-chunk path.
    message::ImageContent image{"image/png", pattern(150'000)};
    const std::vector<SyncMessage> ms{
        chunk_of(1u << 20, 1),
        message::Clip{"a", image},
        chunk_of(70'000, 2),
        message::NotTrusted{std::string(90'000, 'x')},
        chunk_of((1u << 20) - 3, 3),
        chunk_of(1u << 20, 4),
    };
    auto send_all = [&]() -> asio::awaitable<bool> {
        for (const auto& m : ms) {
            if (!co_await wa.send(m)) co_return false;
        }
        co_return true;
    };
    // Each chunk's buffer goes back for reuse as soon as it has been compared, so
    // the later chunks are opened into memory earlier ones held.
    auto receive_all = [&]() -> asio::awaitable<std::size_t> {
        std::size_t matched = 0;
        for (const auto& want : ms) {
            auto got = co_await rb.recv();
            if (!got || *got != want) co_return matched;
            ++matched;
            // Hands the chunk's data buffer back, so the next chunk is opened into memory this one
            // held.
            if (auto* file = std::get_if<filetransfer::FileMessage>(&*got)) filetransfer::recycle_chunk_data(*file);
        }
        co_return matched;
    };
    auto sent = net.spawn(send_all());
    auto received = net.spawn(receive_all());
    net.run();
    EXPECT_TRUE(Loopback::get(sent));
    EXPECT_EQ(Loopback::get(received), ms.size());
}

TEST(SecureStream, DroppingBothHalvesClosesTheConnectionButOneHalfKeepsItOpen) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x55);
    SecureStream peer(std::move(net.b), key);
    {
        auto [reader, writer] = SecureStream(std::move(net.a), key).split();
        { SecureReader dropped = std::move(reader); }
        ASSERT_TRUE(net.run_one(writer.send(text_clip("a", "reader gone"))));
        auto got = net.run_one(peer.recv());
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, text_clip("a", "reader gone"));
    }
    // Both halves are gone at the end of the block, so the connection is closed and the peer's
    // recv reports Closed.
    auto after = net.run_one(peer.recv());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), TransportErrorKind::Closed);
}

TEST(SecureStream, ClosingOneHalfEndsAReceiveWaitingOnTheOther) {
    Loopback net;
    const crypto::SecretKey key = key_of(0x66);
    auto [reader, writer] = SecureStream(std::move(net.a), key).split();
    // Nothing will arrive, so this recv waits until the connection is closed under it.
    auto pending = net.spawn(reader.recv());
    // Posted after the receive was spawned, so the close runs while the read is already waiting.
    asio::post(net.io, [&writer] { writer.close(); });
    // The five-second limit ends the test if the close does not wake the receive.
    net.run(std::chrono::seconds(5));
    auto got = Loopback::get(pending);
    ASSERT_FALSE(got);
    // Io, not Closed: this end closed its own socket, which is not the peer closing.
    EXPECT_EQ(got.error().kind(), TransportErrorKind::Io) << got.error().message();
    // The peer sees the connection end.
    auto rest = net.run_one(transport_test::read_to_eof(net.b));
    // The peer reads end-of-file with no bytes, so nothing was written before the close.
    EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace core::transport
