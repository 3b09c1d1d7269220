/*
 * Tests the file-transfer message helpers: how transfer ids are written as hex and parsed back,
 * how a big-endian u64 is split off the front of a byte view, how the id is reached in every
 * `FileMessage` alternative, and how a chunk's head relates to the full sync-message encoding. The
 * last test uses the pool of chunk buffers that `recycle_chunk_buffer` fills and
 * `take_chunk_buffer` draws from.
 */
#include "filetransfer/file_message.hpp"

#include <gtest/gtest.h>

#include "message/message.hpp"

namespace core::filetransfer {
namespace {

TEST(TransferIdHex, IsLowerCaseFirstByteFirst) {
    TransferId zero{};
    EXPECT_EQ(transfer_id_hex(zero), std::string(32, '0'));
    TransferId seq{};
    for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<std::uint8_t>(i);
    // Bytes 0 to 15 show that byte 0 is written first, each byte as two lowercase digits.
    EXPECT_EQ(transfer_id_hex(seq), "000102030405060708090a0b0c0d0e0f");
    TransferId ab{};
    ab.fill(0xab);
    std::string expected;
    for (int i = 0; i < 16; ++i) expected += "ab";
    EXPECT_EQ(transfer_id_hex(ab), expected);
}

TEST(TransferIdHex, ParsesThirtyTwoHexDigitsInAnyCase) {
    const std::string lower = "00112233445566778899aabbccddeeff";
    const auto id = parse_transfer_id(lower);
    ASSERT_TRUE(id);
    EXPECT_EQ(transfer_id_hex(*id), lower);
    EXPECT_EQ(parse_transfer_id("00112233445566778899AABBCCDDEEFF"), id);
    EXPECT_EQ(parse_transfer_id("00112233445566778899aAbBcCdDeEfF"), id);
    // Each input is refused: 31 digits, 34 digits, a non-hex digit, the empty string, and 30
    // digits followed by two non-hex bytes, which is 32 bytes long but not 32 hex digits.
    for (const std::string& bad : {lower.substr(1), lower + "00", lower.substr(0, 31) + "g", std::string(""),
                                  lower.substr(0, 30) + "\xc3\xa4"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_transfer_id(bad));
    }
}


TEST(SplitU64, ReadsBigEndianAndRefusesShortInput) {
    const Bytes b = {0, 0, 0, 0, 0, 0, 1, 2, 9};
    auto r = split_u64(b);
    ASSERT_TRUE(r);
    // Six zero bytes then 1 and 2 read big-endian give 1·256 + 2 = 258, and the ninth byte, 9, is
    // left over as the remainder.
    EXPECT_EQ(r->first, 258u);
    ASSERT_EQ(r->second.size(), 1u);
    EXPECT_EQ(r->second[0], 9);
    // Seven bytes are one short of a u64, so the split fails as Truncated rather than reading past
    // the view.
    auto s = split_u64(ByteView(b).first(7));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), wire::FrameErrorKind::Truncated);
}

TEST(FileMessage, TransferIdOfEveryVariant) {
    TransferId id{};
    id[0] = 7;
    for (const FileMessage& m : {FileMessage{Offer{id, "a", 1, {}, 2}}, FileMessage{Accept{id, 0}},
                                 FileMessage{Chunk{id, 0, {}}}, FileMessage{Done{id}}, FileMessage{Cancel{id, ""}}}) {
        EXPECT_EQ(transfer_id(m), id);
    }
}

TEST(ChunkHead, IsTheEncodingUpToTheData) {
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20}) {
        SCOPED_TRACE(n);
        Chunk c;
        c.id.fill(0xab);
        c.offset = 0x0102030405060708;
        c.data.assign(n, 0x5a);
        // Starting from three stale bytes checks that `encode_chunk_head` replaces the buffer's
        // contents instead of appending to them.
        Bytes head{9, 9, 9};  // replaced, not appended to
        encode_chunk_head(c, head);
        ASSERT_EQ(head.size(), CHUNK_HEAD);
        auto back = chunk_from_head(std::span<const std::uint8_t, CHUNK_HEAD>(head.data(), CHUNK_HEAD), Bytes(c.data));
        EXPECT_EQ(back, c);
        head.insert(head.end(), c.data.begin(), c.data.end());
        // The head followed by the data equals the whole message's encoding, so a sender may write
        // the two parts separately without building the full frame.
        EXPECT_EQ(head, *message::encode(message::SyncMessage{FileMessage{c}}));
    }
    // Any other file message's head is no chunk's.
    Bytes accept = *message::encode(message::SyncMessage{FileMessage{Accept{TransferId{}, 7}}});
    // An `Accept` encodes to exactly CHUNK_HEAD bytes, so its length passes the span;
    // `chunk_from_head` must still refuse it because its content is not a chunk's head.
    ASSERT_EQ(accept.size(), CHUNK_HEAD);
    EXPECT_FALSE(chunk_from_head(std::span<const std::uint8_t, CHUNK_HEAD>(accept.data(), CHUNK_HEAD), Bytes{1}));
}

TEST(ChunkBuffers, ATakenBufferHasTheAskedSizeAndNeverAnotherOwner) {
    Bytes given(1u << 20, 0x11);
    const auto* memory = given.data();
    recycle_chunk_buffer(std::move(given));
    // Taken again, whatever size the next chunk needs; only one taker gets it.
    Bytes a = take_chunk_buffer(1000);
    Bytes b = take_chunk_buffer(1u << 20);
    EXPECT_EQ(a.size(), 1000u);
    EXPECT_EQ(b.size(), 1u << 20);
    // At most one of the two takers may end up with the recycled memory.
    EXPECT_FALSE(a.data() == memory && b.data() == memory);
    // Buffers far larger than a chunk are not kept.
    Bytes huge(64u << 20);
    recycle_chunk_buffer(std::move(huge));
    // A capacity of 2 MiB or less shows that the recycled 64 MiB buffer was not kept in the pool.
    EXPECT_LE(take_chunk_buffer(0).capacity(), 2u << 20);
}

}  // namespace
}  // namespace core::filetransfer
