/*
 * Tests the sync-message codec from outside, through raw byte frames. Hand-built malformed inputs
 * must fail with an exact error kind and text, while the smallest valid forms must decode. Every
 * message kind must round-trip to identical bytes, and a few encodings are pinned byte for byte.
 * Further tests cover the codec's leniency toward short or trailing fields, the 16-bit length
 * limits on encode, clip digests, RGBA payload parsing, the split-encode and buffer-taking decode
 * paths, and how copies of image bytes are shared.
 */
#include "message/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/crypto.hpp"
#include "support/vectors.hpp"

namespace core::message {
namespace {

using filetransfer::Accept;
using filetransfer::Cancel;
using filetransfer::Chunk;
using filetransfer::Done;
using filetransfer::Offer;
using testsupport::unhex;
using wire::FrameErrorKind;

// Records a non-fatal failure when encoding fails; the message is streamed only on failure, so
// error() is never read from a success. It then returns empty bytes so the test keeps going and a
// later byte comparison fails visibly.
Bytes encoded(const SyncMessage& m) {
    auto r = encode(m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Bytes{};
}

// One refused input: the raw frame, plus the error kind and exact message text decode must report
// for it.
struct DecodeErrorCase {
    const char* name;
    Bytes input;
    FrameErrorKind kind;
    const char* message;
};

// A file frame of `total` bytes: tag 4, the sub-tag, then zeros. With 18 bytes the 16-byte
// transfer id is whole, so 17 is the shortest truncated case. A total of 1 gives the tag alone,
// which is why the sub-tag write is guarded.
Bytes file_bytes(std::uint8_t sub, std::size_t total) {
    Bytes b(total, 0);
    b[0] = 4;
    if (total > 1) b[1] = sub;
    return b;
}

// An offer frame whose 62 zero bytes stand for the head and the 8-, 32- and 4-byte fields before
// the name. A big-endian name length `q` follows, then `name`, which need not be q bytes long.
// Example: q=4 with "abc" claims one byte more than is present.
Bytes offer_with_name_len(std::uint16_t q, std::string_view name) {
    Bytes b = file_bytes(1, 18);
    b.resize(18 + 8 + 32 + 4, 0);
    b.push_back(static_cast<std::uint8_t>(q >> 8));
    b.push_back(static_cast<std::uint8_t>(q));
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

// The two-byte tag-and-length prefix that is cut ({1, 0}) is Truncated. A frame with a whole,
// empty origin and no kind byte ({1, 0, 0}) reports Empty instead. For {1, 0, 3, 'a', 'b'}, the
// origin claims 3 bytes but only 2 follow. In "image part without its head", 19 bytes follow the
// sub-tag, one short of the u32, u32, u32, u64 head. Unknown extension sub-tags are refused even
// when payload bytes follow.
TEST(SyncMessageDecode, RefusesMalformedInputWithTheRightError) {
    const std::vector<DecodeErrorCase> cases = {
        {"nothing", {}, FrameErrorKind::Empty, "empty frame"},
        {"clip without kind byte", {1, 0, 0}, FrameErrorKind::Empty, "empty frame"},
        {"clip of two bytes", {1, 0}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"clip origin past the end", {1, 0, 3, 'a', 'b'}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"clip kind 3", {1, 0, 0, 3}, FrameErrorKind::UnknownClipKind, "unknown clip kind tag: 0x3"},
        {"clip kind 255", {1, 0, 0, 0xff}, FrameErrorKind::UnknownClipKind, "unknown clip kind tag: 0xff"},
        {"tag 0", {0}, FrameErrorKind::UnknownMessageTag, "unknown sync message tag: 0x0"},
        {"tag 6", {6}, FrameErrorKind::UnknownMessageTag, "unknown sync message tag: 0x6"},
        {"extension tag alone", {5}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"extension sub-tag 0", {5, 0}, FrameErrorKind::UnknownExtensionTag, "unknown extension message tag: 0x0"},
        {"extension sub-tag 0xee", {5, 0xee, 1, 2}, FrameErrorKind::UnknownExtensionTag,
         "unknown extension message tag: 0xee"},
        {"clip age with no bytes", {5, 3}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"image part without its head", {5, 0x10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0},
         FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"image part of sub-tag only", {5, 0x10}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"extension sub-tag 0x1f", {5, 0x1f, 0}, FrameErrorKind::UnknownExtensionTag,
         "unknown extension message tag: 0x1f"},
        {"hash deferred with a short id", {5, 0x30, 1, 2, 3}, FrameErrorKind::Truncated,
         "frame truncated or malformed"},
        {"file hash without its digest", {5, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"image with one byte after kind", {1, 0, 0, 2, 0}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"image mime past the end", {1, 0, 0, 2, 0, 2, 'a'}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"image mime not utf-8", {1, 0, 0, 2, 0, 1, 0xff}, FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"origin not utf-8", {1, 0, 1, 0xc0, 1}, FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"text not utf-8", {1, 0, 0, 1, 'h', 0xe2, 0x82}, FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"text with a surrogate", {1, 0, 0, 1, 0xed, 0xa0, 0x80}, FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"peers of two bytes", {2, 0}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"peers count 1, no entry", {2, 0, 1}, FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"peers entry with a 31-byte key", [] { Bytes b = {2, 0, 1, 0, 1, 'a'}; b.resize(b.size() + 31, 7); return b; }(),
         FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"peers id not utf-8", [] { Bytes b = {2, 0, 1, 0, 1, 0x80}; b.resize(b.size() + 32, 7); return b; }(),
         FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"not-trusted id not utf-8", {3, 0xfe}, FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"file tag alone", {4}, FrameErrorKind::Empty, "empty frame"},
        {"file of 2 bytes", file_bytes(4, 2), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"file of 17 bytes", file_bytes(1, 17), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"file sub-tag 9", file_bytes(9, 18), FrameErrorKind::UnknownFileMessageTag, "unknown file message tag: 0x9"},
        {"file sub-tag 0", file_bytes(0, 18), FrameErrorKind::UnknownFileMessageTag, "unknown file message tag: 0x0"},
        {"accept without offset", file_bytes(2, 18), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"accept with 7 offset bytes", file_bytes(2, 25), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"chunk without offset", file_bytes(3, 20), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"offer without size", file_bytes(1, 18), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"offer cut before name length", file_bytes(1, 18 + 8 + 37), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"offer name one past the end", offer_with_name_len(4, "abc"), FrameErrorKind::Truncated, "frame truncated or malformed"},
        {"offer name not utf-8", offer_with_name_len(2, "\xc3\x28"), FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
        {"cancel reason not utf-8", [] { Bytes b = file_bytes(5, 18); b.push_back(0xff); return b; }(),
         FrameErrorKind::InvalidUtf8, "text payload was not valid UTF-8"},
    };
    // SCOPED_TRACE puts the case name into any failure. ASSERT_FALSE ends the test before error()
    // would be read from an accepted input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode(c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Each form is the minimum its kind can be. {1, 0, 0, 1} is a tag, a zero origin length, the text
// kind and empty text. The image form has a one-byte mime and no data. NotTrusted is the bare tag,
// because its id runs to the frame's end. A file frame with sub-tag 4 and only the id is a Done.
TEST(SyncMessageDecode, AcceptsTheSmallestForms) {
    auto text = decode(Bytes{1, 0, 0, 1});
    ASSERT_TRUE(text);
    EXPECT_EQ(std::get<Clip>(*text), (Clip{"", TextContent{""}}));

    auto image = decode(Bytes{1, 0, 0, 2, 0, 1, 'x'});
    ASSERT_TRUE(image);
    EXPECT_EQ(std::get<Clip>(*image), (Clip{"", ImageContent{"x", {}}}));

    auto peers = decode(Bytes{2, 0, 0});
    ASSERT_TRUE(peers);
    EXPECT_TRUE(std::get<Peers>(*peers).peers.empty());

    auto nt = decode(Bytes{3});
    ASSERT_TRUE(nt);
    EXPECT_EQ(std::get<NotTrusted>(*nt).device_id, "");

    auto done = decode(file_bytes(4, 18));
    ASSERT_TRUE(done);
    EXPECT_TRUE(std::holds_alternative<Done>(std::get<filetransfer::FileMessage>(*done)));
}

// Besides decode(encode(m)) == m, re-encoding the decoded value must reproduce the same bytes, so
// each kind has one encoding. The rows include edge values: empty strings and lists, non-ASCII
// text, bit 63 in Features, and an ImagePart with a null buffer and 0xffffffff.
TEST(SyncMessageCodec, EveryKindRoundTrips) {
    filetransfer::TransferId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    crypto::Key32 key{};
    key.fill(0x5a);
    // A size of 5,000,000,000 does not fit in 32 bits, so the round trip exercises the full 8-byte
    // size field.
    Offer offer{id, "Zoë's report.pdf", 5'000'000'000ULL, {}, 1 << 20};
    offer.sha256.fill(0x11);
    const std::vector<SyncMessage> messages = {
        Clip{"Bob's Mac", TextContent{"héllo – ☃\nline two"}},
        Clip{"", TextContent{""}},
        Clip{"a", ImageContent{RGBA_MIME, make_rgba(1, 1, Bytes{0xff, 0, 0, 0xff})}},
        Clip{"a", ImageContent{"image/png", {}}},
        Peers{{{"alpha", key}, {"", key}, {"Ωmega", key}}},
        Peers{},
        NotTrusted{"stranger"},
        filetransfer::FileMessage{offer},
        filetransfer::FileMessage{Accept{id, 123456789012ULL}},
        filetransfer::FileMessage{Chunk{id, 1 << 20, Bytes(1000, 0x42)}},
        filetransfer::FileMessage{Chunk{id, 0, {}}},
        filetransfer::FileMessage{Done{id}},
        filetransfer::FileMessage{Cancel{id, "declined by the user"}},
        filetransfer::FileMessage{Cancel{id, ""}},
        Extension{Features{feature::LIVENESS | feature::CLIP_AGE | (1ULL << 63), 47653}},
        Extension{Features{}},
        Extension{Ping{}},
        Extension{Ping{true}},
        Extension{ClipAge{0x0102030405060708ULL}},
        Extension{ImagePart{7, 3840, 2160, 0x0102030405ULL, std::make_shared<const Bytes>(Bytes{9, 8, 7, 6}), 1, 2}},
        Extension{ImagePart{0xffffffffu, 0, 0, 0, nullptr, 0, 0}},
        Extension{HashDeferred{id}},
        Extension{FileHash{id, {1, 2, 3, 0xfe, 0xff}}},
    };
    for (const auto& m : messages) {
        // m.index() names only which variant alternative failed, not which row.
        SCOPED_TRACE(m.index());
        const Bytes b = encoded(m);
        auto back = decode(b);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, m);
        EXPECT_EQ(encoded(*back), b);
    }
}

TEST(SyncMessageCodec, LaysOutTheKnownBytes) {
    // The bytes are 01 tag, 0005 origin length, "alpha", 01 text kind, then "hello" with no
    // length, because the text runs to the end.
    EXPECT_EQ(crypto::to_hex(encoded(Clip{"alpha", TextContent{"hello"}})), "010005616c7068610168656c6c6f");
    // A NotTrusted id is written raw after tag 3, with no length.
    EXPECT_EQ(crypto::to_hex(encoded(NotTrusted{"ab"})), "036162");
    filetransfer::TransferId id{};
    id[15] = 1;
    // Offset 258 is 0x0102, written as 8 big-endian bytes after sub-tag 02 and the 16-byte id.
    EXPECT_EQ(crypto::to_hex(encoded(filetransfer::FileMessage{Accept{id, 258}})),
              "040200000000000000000000000000000001" "0000000000000102");
    // Features lays out 05 01, the u64 bits (3), then the u16 port 0x1234.
    EXPECT_EQ(crypto::to_hex(encoded(Extension{Features{3, 0x1234}})), "050100000000000000031234");
    EXPECT_EQ(crypto::to_hex(encoded(Extension{Ping{}})), "050200");
    EXPECT_EQ(crypto::to_hex(encoded(Extension{Ping{true}})), "050201");
    // The flag byte of Ping may be absent: {5, 2} decodes to the same Ping{} that encodes as
    // 050200.
    auto bare = decode(Bytes{5, 2});
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::get<Extension>(*bare), Extension{Ping{}});
    // 1000 is 0x3e8, written as a big-endian u64.
    EXPECT_EQ(crypto::to_hex(encoded(Extension{ClipAge{1000}})), "050300000000000003e8");
    const auto bytes = std::make_shared<const Bytes>(Bytes{0xaa, 0xbb, 0xcc});
    // The buffer holds aa bb cc, but with the last two arguments 1 and 2, only bb cc reaches the
    // wire after the u32, u32, u32, u64 head.
    EXPECT_EQ(crypto::to_hex(encoded(Extension{ImagePart{2, 0xf00, 0x870, 0x10000, bytes, 1, 2}})),
              "0510" "00000002" "00000f00" "00000870" "0000000000010000" "bbcc");
    EXPECT_EQ(crypto::to_hex(encoded(Extension{HashDeferred{id}})), "0530" "00000000000000000000000000000001");
    core::filetransfer::Sha256Digest sha{};
    sha[0] = 0xab;
    sha[31] = 0xcd;
    EXPECT_EQ(crypto::to_hex(encoded(Extension{FileHash{id, sha}})),
              "0531" "00000000000000000000000000000001"
              "ab000000000000000000000000000000000000000000000000000000000000cd");
}

// A bits field shorter than 8 bytes reads as 0 rather than failing. A missing port reads as 0, and
// bytes after the port are ignored. Example: 7 bits bytes give {0, 0}.
TEST(SyncMessageDecode, FeaturesReadWhatIsThereAndIgnoreTheRest) {
    const struct {
        const char* name;
        Bytes input;
        Features expected;
    } cases[] = {
        {"nothing after the sub-tag", {5, 1}, {0, 0}},
        {"bits cut short", {5, 1, 0, 0, 0, 0, 0, 0, 1}, {0, 0}},
        {"bits alone", {5, 1, 0, 0, 0, 0, 0, 0, 0, 2}, {2, 0}},
        {"bits and port", {5, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0xaa, 0xbb}, {2, 0xaabb}},
        {"later fields", {5, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0xaa, 0xbb, 9, 9, 9}, {2, 0xaabb}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode(c.input);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(std::get<Extension>(*got), Extension{c.expected});
    }
}

// Fields with their own length, or a fixed size, leave an appended byte unread. The offer's 'z'
// lands after the length-counted name "n" and is dropped. By contrast, a text clip's text takes
// every remaining byte.
TEST(SyncMessageDecode, IgnoresTrailingBytesWhereTheFormatAllows) {
    crypto::Key32 key{};
    Bytes peers = encoded(Peers{{{"x", key}}});
    peers.push_back(0x99);
    auto p = decode(peers);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::get<Peers>(*p).peers.size(), 1u);

    filetransfer::TransferId id{};
    Bytes accept = encoded(filetransfer::FileMessage{Accept{id, 7}});
    accept.push_back(1);
    auto a = decode(accept);
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<Accept>(std::get<filetransfer::FileMessage>(*a)).offset, 7u);

    Bytes offer = encoded(filetransfer::FileMessage{Offer{id, "n", 1, {}, 2}});
    offer.push_back('z');
    auto o = decode(offer);
    ASSERT_TRUE(o);
    EXPECT_EQ(std::get<Offer>(std::get<filetransfer::FileMessage>(*o)).name, "n");
}

TEST(SyncMessageEncode, RefusesStringsTheLengthFieldCannotHoldInsteadOfCutting) {
    // 65536 is one more than a 16-bit length can state, and 65535 is the largest it can.
    const std::string big(65536, 'a');
    const std::string max(65535, 'a');
    crypto::Key32 key{};
    filetransfer::TransferId id{};

    auto clip = encode(Clip{big, TextContent{"x"}});
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().kind(), FrameErrorKind::FieldTooLong);
    EXPECT_EQ(clip.error().message(), "field of 65536 bytes is too long for the wire (at most 65535)");
    EXPECT_FALSE(encode(Clip{"a", ImageContent{big, {}}}));
    EXPECT_FALSE(encode(Peers{{{big, key}}}));
    EXPECT_FALSE(encode(filetransfer::FileMessage{Offer{id, big, 0, {}, 0}}));
    // The peers count is also 16 bits, so 65536 entries are refused and 65535 accepted.
    EXPECT_FALSE(encode(Peers{std::vector<PeerKey>(65536, PeerKey{"a", key})}));

    // A 65535-byte origin is the largest allowed, and the 65536-byte text passes because text
    // carries no length field.
    EXPECT_TRUE(encode(Clip{max, TextContent{big}})) << "text tails carry no length";
    EXPECT_TRUE(encode(Peers{std::vector<PeerKey>(65535, PeerKey{"", key})}));
}

TEST(ClipDigest, MatchesKnownAnswers) {
    // Known answers come from the shared protocol.json vectors. Each one is checked both directly
    // and through a Clip with an origin, since the origin must not enter the digest.
    const auto doc = testsupport::load_json("protocol.json");
    for (const auto& v : doc["clip_digests"]) {
        SCOPED_TRACE(v["digest"].get<std::string>());
        ClipContent c = v["kind"] == "text"
                            ? ClipContent{TextContent{v["text"].get<std::string>()}}
                            : ClipContent{ImageContent{v["mime"].get<std::string>(), unhex(v["data"])}};
        EXPECT_EQ(crypto::to_hex(content_digest(c)), v["digest"]);
        EXPECT_EQ(crypto::to_hex(Clip{"any origin", c}.digest()), v["digest"]);
    }
}

TEST(ClipDigest, IgnoresOriginAndSeparatesKinds) {
    EXPECT_EQ((Clip{"a", TextContent{"x"}}.digest()), (Clip{"b", TextContent{"x"}}.digest()));
    // The same string as text and as an image mime must hash differently.
    EXPECT_NE(content_digest(TextContent{"x"}), content_digest(ImageContent{"x", {}}));
    // The zero byte between mime and data keeps these two apart.
    EXPECT_NE(content_digest(ImageContent{"ab", {'c'}}), content_digest(ImageContent{"a", {'b', 'c'}}));
}

TEST(RgbaImage, ParsesOnlyExactPixelCounts) {
    // 2×3 pixels at 4 bytes each need exactly 24 bytes after the 8-byte header, so 23 and 25 are
    // refused below. A 0×0 image is the header alone.
    EXPECT_TRUE(parse_rgba(make_rgba(2, 3, Bytes(24, 1))));
    EXPECT_TRUE(parse_rgba(make_rgba(0, 0, {})));
    EXPECT_FALSE(parse_rgba(Bytes(7, 0)));
    EXPECT_FALSE(parse_rgba(make_rgba(2, 3, Bytes(23, 1))));
    EXPECT_FALSE(parse_rgba(make_rgba(2, 3, Bytes(25, 1))));
    // 4·0xffffffff·0xffffffff exceeds 64 bits. Only 4 pixel bytes are present, so a product that
    // wrapped around must not make the count seem to match.
    EXPECT_FALSE(parse_rgba(make_rgba(0xffffffff, 0xffffffff, Bytes(4, 1)))) << "no overflow of 4·w·h";
    const Bytes one = make_rgba(1, 1, Bytes{1, 2, 3, 4});
    auto v = parse_rgba(one);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 1u);
    // pixels starts after the 8-byte header, so its index 3 is the last input byte.
    EXPECT_EQ(v->pixels[3], 4);
}

// For each message, the head and tail from encode_split must join to exactly the whole encoding.
// decode_taking must give the same message whether or not it takes the buffer.
TEST(ClipBuffers, LargePartsAreSplitForSealingAndTakenWhereTheyLie) {
    Bytes pixels(4 * 3 * 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    struct Case {
        const char* name;
        SyncMessage message;
        bool takes_buffer;
    };
    const Case cases[] = {
        {"image clip", Clip{"laptop", ImageContent{RGBA_MIME, make_rgba(3, 2, pixels)}}, true},
        {"image clip without data", Clip{"", ImageContent{"image/png", {}}}, true},
        {"text clip", Clip{"laptop", TextContent{"hello"}}, false},
        {"file chunk", filetransfer::FileMessage{Chunk{{}, 9, Bytes{1, 2, 3}}}, false},
        {"not trusted", NotTrusted{"phone"}, false},
        {"image part", Extension{ImagePart{1, 3, 2, 4, std::make_shared<const Bytes>(pixels), 4, 8}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes whole = encoded(c.message);
        Bytes head;
        auto tail = encode_split(c.message, head);
        ASSERT_TRUE(tail);
        Bytes joined = head;
        joined.insert(joined.end(), tail->begin(), tail->end());
        EXPECT_EQ(joined, whole);

        // As in an opened frame: the message lies after the nonce.
        Bytes buffer(12 + whole.size(), 0xee);
        std::copy(whole.begin(), whole.end(), buffer.begin() + 12);
        auto decoded = decode_taking(buffer, ByteView(buffer).subspan(12));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.message);
        // Only image clips, even those without data, take the buffer and leave it empty. An image
        // part, a chunk and the other kinds leave the buffer as it was.
        EXPECT_EQ(buffer.empty(), c.takes_buffer);
    }
}

TEST(ClipBuffers, AMalformedImageClipIsRefusedAsByDecodeAndKeepsTheBuffer) {
    // The inputs are, in order: a mime length cut to one byte; a mime claiming 5 bytes with 1
    // present; an origin of one 0xff byte, which is not UTF-8.
    const Bytes inputs[] = {{1, 0, 0, 2, 0}, {1, 0, 0, 2, 0, 5, 'a'}, {1, 0, 1, 0xff, 2, 0, 0}};
    for (const auto& input : inputs) {
        Bytes buffer = input;
        // The message starts at offset 0 here. On failure the error must equal plain decode's, and
        // the buffer must be left unchanged so the caller still owns its bytes.
        auto taken = decode_taking(buffer, buffer);
        auto plain = decode(input);
        ASSERT_FALSE(taken);
        ASSERT_FALSE(plain);
        EXPECT_EQ(taken.error(), plain.error());
        EXPECT_EQ(buffer, input);
    }
}

TEST(ClipBuffers, CopiesOfAClipShareItsBytesAndCompareByContent) {
    const ImageContent a{RGBA_MIME, make_rgba(1, 1, Bytes{1, 2, 3, 4})};
    const ImageContent copy = a;
    // A copy holds the same buffer handle, so the data pointers match.
    EXPECT_EQ(copy.data.data(), a.data.data());
    // Content built separately lives in a different buffer, yet still compares and digests equal.
    // Changing one pixel byte makes it unequal.
    const ImageContent equal{RGBA_MIME, make_rgba(1, 1, Bytes{1, 2, 3, 4})};
    EXPECT_NE(equal.data.data(), a.data.data());
    EXPECT_EQ(equal, a);
    EXPECT_NE(a, (ImageContent{RGBA_MIME, make_rgba(1, 1, Bytes{1, 2, 3, 5})}));
    EXPECT_EQ(content_digest(equal), content_digest(a));
}

}  // namespace
}  // namespace core::message
