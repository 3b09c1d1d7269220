// Hostile peers against real file transfers: a real node with its real session and
// transfer hooks, real files in a scratch folder, and a trusted handmade peer on
// loopback that sends chunks out of order, past the announced end, for transfers
// that do not run, forged digests and names, or answers the node's own offers with
// garbage. Nothing the offer did not announce may ever be saved, records are kept
// or removed as the transfer's end says, and after every case the node still serves.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.hpp"
#include "node/engine_test_support.hpp"
#include "node/handmade_peer.hpp"
#include "transfer/receive.hpp"
#include "transfer/send.hpp"
#include "transfer/space.hpp"
#include "transfer/transfer_test_support.hpp"
#include "transfer/transfers.hpp"

namespace desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace ev = base::event;
using core::filetransfer::Accept;
using core::filetransfer::Cancel;
using core::filetransfer::Chunk;
using core::filetransfer::Done;
using core::filetransfer::FileMessage;
using core::filetransfer::Offer;
using core::filetransfer::Sha256Digest;
using core::filetransfer::TransferId;
using core::filetransfer::transfer_id_hex;

constexpr auto WAIT = 20s;
constexpr std::uint8_t BRAVO_SEED = 2;
constexpr std::uint8_t CHARLIE_SEED = 3;
const std::string INTEGRITY = "received file failed integrity check";

FileMessage offer_of(const TransferId& id, const std::string& name, const std::string& content,
                     std::optional<Sha256Digest> digest = std::nullopt) {
    return Offer{id, name, content.size(), digest.value_or(sha_of(content)),
                 static_cast<std::uint32_t>(transfer::CHUNK_SIZE)};
}

FileMessage chunk_of(const TransferId& id, std::uint64_t offset, std::string_view data) {
    return Chunk{id, offset, bytes_of(data)};
}

EventLog::Pred canceled(const std::string& hex, const std::string& reason) {
    return is<ev::FileCanceled>([=](auto& c) { return c.transfer_id == hex && c.reason == reason; });
}
EventLog::Pred canceled_any(const std::string& hex) {
    return is<ev::FileCanceled>([=](auto& c) { return c.transfer_id == hex; });
}
EventLog::Pred received(const std::string& hex) {
    return is<ev::FileReceived>([=](auto& r) { return r.transfer_id == hex; });
}
EventLog::Pred sent(const std::string& hex) {
    return is<ev::FileSent>([=](auto& s) { return s.transfer_id == hex; });
}
EventLog::Pred progress(const std::string& hex, std::uint64_t transferred) {
    return is<ev::FileProgress>([=](auto& p) { return p.transfer_id == hex && p.transferred == transferred; });
}
// Any transfer event about `hex`.
EventLog::Pred about(const std::string& hex) {
    return [hex](const base::NodeEvent& e) {
        return std::visit(
            [&](const auto& v) {
                if constexpr (requires { v.transfer_id; }) {
                    return v.transfer_id == hex;
                } else {
                    return false;
                }
            },
            e);
    };
}

// Transfer ids for floods: the index in the first two bytes.
TransferId nth_id(unsigned n) {
    TransferId id{};
    id.fill(0xab);
    id[0] = static_cast<std::uint8_t>(n >> 8);
    id[1] = static_cast<std::uint8_t>(n);
    return id;
}

// Descriptors this process holds now.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++n;
    return n;
}

// Resident memory of this process, from /proc.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// The soft limit on descriptors, as `ulimit -Sn` sets it, for one test.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        struct rlimit lower = old_;
        lower.rlim_cur = std::min(soft, old_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

private:
    struct rlimit old_ {};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory aside, so resident memory says nothing there.
constexpr bool MEASURES_MEMORY = false;
#else
constexpr bool MEASURES_MEMORY = true;
#endif

// One node, "alpha", with its real transfer service, trusting "bravo",
// whose part the handmade peers play.
class HostilePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        alpha.trust("bravo", core::crypto::Identity::from_secret(secret_for(BRAVO_SEED)).public_key);
        alpha.trust("charlie", core::crypto::Identity::from_secret(secret_for(CHARLIE_SEED)).public_key);
    }

    // Alpha runs from the first connection on, so a test can set its transfer
    // limits before any task reads them.
    void start_alpha() {
        if (started_) return;
        started_ = true;
        cluster.start(alpha, alpha.options());
    }

    // Alpha again over the same folder, as after a restart of the program.
    void restart_alpha() {
        cluster.stop(alpha);
        const auto limits = transfers().limits;
        alpha.rebuild();
        transfers().limits = limits;
        cluster.start(alpha, alpha.options());
    }

    // A new session from bravo (or charlie), registered on alpha's side and reading:
    // its jobs have been resumed, so a file sent from now on is offered exactly once.
    std::unique_ptr<HandmadePeer> connect(const std::string& id = "bravo", std::uint8_t seed = BRAVO_SEED) {
        start_alpha();
        const auto before = alpha.events->count(paired_with(id));
        auto peer = std::make_unique<HandmadePeer>(alpha.port, id, seed);
        EXPECT_TRUE(alpha.events->wait_count(paired_with(id), before + 1, WAIT)) << alpha.events->dump();
        expect_clip_applies(*peer, id);
        return peer;
    }

    // Ends bravo's side and waits for alpha to notice.
    void disconnect(HandmadePeer& peer) {
        const auto before = alpha.events->count(is<ev::Disconnected>());
        peer.close();
        ASSERT_TRUE(alpha.events->wait_count(is<ev::Disconnected>(), before + 1, WAIT)) << alpha.events->dump();
    }

    transfer::Transfers& transfers() { return *alpha.control.transfers; }
    // `send_file` as the page's command reaches it: with the outbox of the device's
    // live session, if any.
    auto send_file(const std::string& device_id, const std::string& path) {
        return transfer::send_file(alpha.control.transfers, device_id, alpha.control.session_outbox(device_id), path);
    }
    fs::path part(const TransferId& id) { return transfers().part_path(id); }
    fs::path meta(const TransferId& id) { return transfers().meta_path(id); }
    const fs::path& save_dir() { return transfers().save_dir; }

    std::vector<std::string> saved_names() {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(save_dir(), ec), end; !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The session still carries traffic: a clip from bravo reaches alpha's clipboard.
    void expect_clip_applies(HandmadePeer& peer, const std::string& from = "bravo") {
        const auto text = "still serving " + std::to_string(++clips_);
        const auto before = alpha.events->count(is<ev::ClipApplied>());
        peer.send(core::message::Clip{from, core::message::TextContent{text}});
        ASSERT_TRUE(alpha.events->wait_count(is<ev::ClipApplied>(), before + 1, WAIT)) << alpha.events->dump();
        EXPECT_EQ(std::get<std::string>(alpha.clipboard->content()), text);
    }

    // The next file message alpha sends about `id`, skipping those about others.
    static std::optional<FileMessage> next_about(HandmadePeer& peer, const TransferId& id) {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = peer.receive_file(left);
            if (!m) return std::nullopt;
            if (core::filetransfer::transfer_id(*m) == id) return m;
        }
    }

    static void expect_next(HandmadePeer& peer, const TransferId& id, const FileMessage& expected) {
        auto m = next_about(peer, id);
        ASSERT_TRUE(m) << "nothing about " << transfer_id_hex(id) << " reached the peer";
        EXPECT_EQ(*m, expected);
    }

    TestNode alpha{"alpha", 1};
    Cluster cluster;

private:
    int clips_ = 0;
    bool started_ = false;
};

TEST_F(HostilePeerTest, RejectedIncomingTransfersTellThePeerAndLeaveNoRecordsAndNoFile) {
    auto peer = connect();
    const auto body = pattern(3000);
    const auto longer = body + pattern(500, 9);
    using Chunks = std::vector<std::pair<std::uint64_t, std::string>>;
    struct Case {
        const char* name;
        std::optional<Sha256Digest> digest;  // none: the digest of `body`
        Chunks chunks;
        std::string reason;
    };
    const Case cases[] = {
        {"first chunk not at the start", {}, {{1000, body.substr(1000, 1000)}}, "chunk offset out of order"},
        {"a chunk skips ahead", {}, {{0, body.substr(0, 1000)}, {2000, body.substr(2000)}}, "chunk offset out of order"},
        {"a chunk is sent twice", {}, {{0, body.substr(0, 1000)}, {0, body.substr(0, 1000)}}, "chunk offset out of order"},
        {"the last chunk overruns the size", {}, {{0, body.substr(0, 1000)}, {1000, longer.substr(1000)}}, INTEGRITY},
        {"the overrun is covered by the digest", sha_of(longer),
         {{0, longer.substr(0, 1000)}, {1000, longer.substr(1000)}}, INTEGRITY},
        {"the digest is of other bytes", sha_of(pattern(3000, 99)),
         {{0, body.substr(0, 1000)}, {1000, body.substr(1000, 1000)}, {2000, body.substr(2000)}}, INTEGRITY},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = id_of(++n);
        const auto hex = transfer_id_hex(id);
        peer->send(offer_of(id, "report.pdf", body, c.digest));
        expect_next(*peer, id, Accept{id, 0});
        for (const auto& [offset, data] : c.chunks) peer->send(chunk_of(id, offset, data));

        expect_next(*peer, id, Cancel{id, c.reason});
        ASSERT_TRUE(alpha.events->wait_for(canceled(hex, c.reason), WAIT)) << alpha.events->dump();
        EXPECT_FALSE(fs::exists(part(id)));
        EXPECT_FALSE(fs::exists(meta(id)));
        EXPECT_EQ(saved_names(), std::vector<std::string>{});
        expect_clip_applies(*peer);
        EXPECT_EQ(alpha.events->count(canceled_any(hex)), 1u) << alpha.events->dump();
        EXPECT_EQ(alpha.events->count(received(hex)), 0u);
    }
}

TEST_F(HostilePeerTest, BytesPastTheAnnouncedEndAreNeverSaved) {
    auto peer = connect();
    const auto body = pattern(3000);
    const auto longer = body + pattern(500, 9);

    // A chunk after the announced end arrives once the file is complete: the file
    // is saved with exactly the announced bytes and the extra chunk goes nowhere.
    const auto whole = id_of(1);
    peer->send(offer_of(whole, "whole.bin", body));
    expect_next(*peer, whole, Accept{whole, 0});
    peer->send(chunk_of(whole, 0, body));
    peer->send(chunk_of(whole, body.size(), pattern(500, 9)));
    expect_next(*peer, whole, Done{whole});
    ASSERT_TRUE(alpha.events->wait_for(received(transfer_id_hex(whole)), WAIT)) << alpha.events->dump();
    EXPECT_EQ(read_file(save_dir() / "whole.bin"), body);
    expect_clip_applies(*peer);

    // A `.part` longer than the offer, left with a matching `.meta`, resumes at the
    // offered size and fails the check, even though the digest covers all of it.
    const auto stale = id_of(2);
    ASSERT_TRUE(transfers().write_meta(stale, transfer::ReceiveMeta{"stale.bin", "bravo", body.size(), sha_of(longer)}));
    write_file(part(stale), longer);
    peer->send(offer_of(stale, "stale.bin", body, sha_of(longer)));
    expect_next(*peer, stale, Accept{stale, body.size()});
    expect_next(*peer, stale, Cancel{stale, INTEGRITY});
    ASSERT_TRUE(alpha.events->wait_for(canceled(transfer_id_hex(stale), INTEGRITY), WAIT)) << alpha.events->dump();
    EXPECT_FALSE(fs::exists(part(stale)));
    EXPECT_FALSE(fs::exists(meta(stale)));
    EXPECT_EQ(saved_names(), std::vector<std::string>{"whole.bin"});
    expect_clip_applies(*peer);
}

TEST_F(HostilePeerTest, LocalFailuresReachThePeerAndLeaveNoRecords) {
    auto peer = connect();
    const auto body = pattern(3000);
    struct Case {
        const char* name;
        std::function<void(const TransferId&)> break_disk;
        std::function<void()> mend_disk;
        bool accepted;  // the failure comes after the Accept
        std::string reason;
    };
    const Case cases[] = {
        {"the partial file is a folder", [&](const TransferId& id) { fs::create_directories(part(id)); }, [] {}, false,
         "open .part failed: " + base::os_error_text(EISDIR)},
        {"the save folder is a file", [&](const TransferId&) { write_file(save_dir(), "not a folder"); },
         [&] { fs::remove(save_dir()); }, true,
         "could not save file in " + transfer::shown_folder(save_dir(), base::home_dir()) + ": " +
             base::os_error_text(ENOTDIR)},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = id_of(++n);
        const auto hex = transfer_id_hex(id);
        c.break_disk(id);
        peer->send(offer_of(id, "report.pdf", body));
        // Dropped for want of a transfer when the task has already ended.
        peer->send(chunk_of(id, 0, body));
        if (c.accepted) expect_next(*peer, id, Accept{id, 0});
        expect_next(*peer, id, Cancel{id, c.reason});
        ASSERT_TRUE(alpha.events->wait_for(canceled(hex, c.reason), WAIT)) << alpha.events->dump();
        EXPECT_FALSE(fs::exists(part(id)));
        EXPECT_FALSE(fs::exists(meta(id)));
        EXPECT_EQ(alpha.events->count(received(hex)), 0u);
        c.mend_disk();
        expect_clip_applies(*peer);
    }
}

TEST_F(HostilePeerTest, MessagesForNoRunningTransferAreDroppedAndTheSessionStays) {
    auto peer = connect();
    const auto body = pattern(3000);

    // Never offered.
    const auto unknown = id_of(9);
    peer->send(chunk_of(unknown, 0, body));
    peer->send(FileMessage{Accept{unknown, 0}});
    peer->send(FileMessage{Done{unknown}});
    peer->send(FileMessage{Cancel{unknown, "whatever"}});
    expect_clip_applies(*peer);
    EXPECT_EQ(alpha.events->count(about(transfer_id_hex(unknown))), 0u) << alpha.events->dump();
    EXPECT_FALSE(fs::exists(part(unknown)));
    EXPECT_FALSE(fs::exists(meta(unknown)));

    // Canceled by the sender, or here by the user: later chunks find no transfer.
    struct Case {
        const char* name;
        std::function<void(const TransferId&)> cancel;
        std::string reason;
    };
    const Case cases[] = {
        {"canceled by the sender", [&](const TransferId& id) { peer->send(FileMessage{Cancel{id, "sender gave up"}}); },
         "sender gave up"},
        {"canceled here",
         [&](const TransferId& id) {
             EXPECT_TRUE(transfer::cancel_transfer(transfers(), transfer_id_hex(id)));
             expect_next(*peer, id, Cancel{id, "canceled"});
         },
         "canceled"},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = id_of(++n);
        const auto hex = transfer_id_hex(id);
        peer->send(offer_of(id, "notes.txt", body));
        expect_next(*peer, id, Accept{id, 0});
        peer->send(chunk_of(id, 0, body.substr(0, 1000)));
        ASSERT_TRUE(alpha.events->wait_for(progress(hex, 1000), WAIT)) << alpha.events->dump();

        c.cancel(id);
        ASSERT_TRUE(alpha.events->wait_for(canceled(hex, c.reason), WAIT)) << alpha.events->dump();
        peer->send(chunk_of(id, 1000, body.substr(1000, 1000)));
        peer->send(chunk_of(id, 2000, body.substr(2000)));
        expect_clip_applies(*peer);
        EXPECT_FALSE(fs::exists(part(id)));
        EXPECT_FALSE(fs::exists(meta(id)));
        EXPECT_EQ(saved_names(), std::vector<std::string>{});
        EXPECT_EQ(alpha.events->count(canceled_any(hex)), 1u) << alpha.events->dump();
        EXPECT_EQ(alpha.events->count(progress(hex, 2000)), 0u);
        EXPECT_EQ(alpha.events->count(received(hex)), 0u);
    }
}

TEST_F(HostilePeerTest, OffersAboveTwoGibibytesAreTaken) {
    auto peer = connect();
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"exactly 2 GiB", std::uint64_t{2} << 30},
        {"one byte over 2 GiB", (std::uint64_t{2} << 30) + 1},
        {"3 GB", 3'000'000'000},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = id_of(++n);
        const auto hex = transfer_id_hex(id);
        peer->send(FileMessage{Offer{id, "huge.iso", c.size, sha_of("x"), 1u << 20}});
        expect_next(*peer, id, Accept{id, 0});
        peer->send(FileMessage{Cancel{id, "sender gave up"}});
        ASSERT_TRUE(alpha.events->wait_for(canceled(hex, "sender gave up"), WAIT)) << alpha.events->dump();
        EXPECT_FALSE(fs::exists(part(id)));
        expect_clip_applies(*peer);
    }
}

// More than any disk holds: refused before a byte moves, in words that speak of
// space, shown on this side as a failure of that file; as the offer arrives and
// when the user accepts it. A resumable `.part` of that id goes too.
TEST_F(HostilePeerTest, AnOfferTheDisksCannotHoldIsRefusedBeforeItStreams) {
    auto peer = connect();
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
    const auto refusal_prefix = "not enough space in " + transfer::shown_folder(save_dir(), base::home_dir()) +
                                ": needs " +
                                transfer::decimal_size(transfer::space_needed(huge), transfer::Rounding::Up) + ", ";
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked first" : "taken at once");
        ASSERT_TRUE(transfer::set_receive_mode(transfers(), "bravo", asked ? "prompt" : "auto"));
        const auto id = id_of(asked ? 2 : 1);
        const auto hex = transfer_id_hex(id);
        ASSERT_TRUE(transfers().write_meta(id, transfer::ReceiveMeta{"disk.img", "bravo", huge, sha_of("x")}));
        write_file(part(id), "an earlier start");
        peer->send(FileMessage{Offer{id, "disk.img", huge, sha_of("x"), 1u << 20}});
        if (asked) {
            ASSERT_TRUE(alpha.events->wait_for(
                is<ev::FileOffered>([&](auto& o) { return o.transfer_id == hex; }), WAIT))
                << alpha.events->dump();
            EXPECT_TRUE(transfer::accept_file(alpha.control.transfers, hex));
        }
        auto answer = next_about(*peer, id);
        ASSERT_TRUE(answer);
        const auto* cancel = std::get_if<Cancel>(&*answer);
        ASSERT_TRUE(cancel) << "the first answer is no Cancel";
        EXPECT_EQ(cancel->reason.rfind(refusal_prefix, 0), 0u) << cancel->reason;
        EXPECT_TRUE(cancel->reason.ends_with(" free")) << cancel->reason;
        ASSERT_TRUE(alpha.events->wait_for(is<ev::FileCanceled>([&](auto& c) {
            return c.transfer_id == hex && c.reason == cancel->reason && c.name == "disk.img" &&
                   c.direction == "recv" && c.failed;
        }), WAIT)) << alpha.events->dump();
        EXPECT_EQ(alpha.events->count(progress(hex, 0)), 0u) << "nothing was accepted";
        EXPECT_FALSE(fs::exists(part(id)));
        EXPECT_FALSE(fs::exists(meta(id)));
        // Data the sender had already sent finds no transfer.
        peer->send(chunk_of(id, 0, "x"));
        expect_clip_applies(*peer);
    }
}

// The node streams a file to a peer that stops reading, so the session's outbox is
// full, and that peer offers a file no disk holds. The refusal neither waits in the
// session's read loop (the peer's clips still arrive) nor is lost: it reaches the
// peer once the outbox has room, so the peer does not stream a file nobody keeps.
TEST_F(HostilePeerTest, ARefusalWhileTheOutboxIsFullReachesThePeerOnceThereIsRoom) {
    auto peer = connect();
    const auto path = *alpha.dir / "outgoing.img";
    { std::ofstream(path).close(); }
    fs::resize_file(path, std::uint64_t{64} << 20);
    auto hex = send_file("bravo", path.string());
    ASSERT_TRUE(hex) << hex.error().message();
    const auto outgoing = *core::filetransfer::parse_transfer_id(*hex);
    auto offer = next_about(*peer, outgoing);
    ASSERT_TRUE(offer && std::holds_alternative<Offer>(*offer));
    peer->send(FileMessage{Accept{outgoing, 0}});
    // The peer reads nothing now: the node's chunks fill the connection, then its outbox.
    auto sent_so_far = [&] { return alpha.events->count(is<ev::FileProgress>([&](auto& p) { return p.transfer_id == *hex; })); };
    std::size_t last = 0;
    for (int quiet = 0, n = 0; quiet < 5 && n < 200; ++n) {
        std::this_thread::sleep_for(100ms);
        const auto now = sent_so_far();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    ASSERT_LT(last, 64u) << "the whole file left: the outbox never filled";

    const auto huge = id_of(0x51);
    const auto huge_hex = transfer_id_hex(huge);
    peer->send(FileMessage{Offer{huge, "disk.img", std::numeric_limits<std::uint64_t>::max() / 2, sha_of("x"), 1u << 20}});
    ASSERT_TRUE(alpha.events->wait_for(
        is<ev::FileCanceled>([&](auto& c) { return c.transfer_id == huge_hex && c.failed; }), WAIT))
        << alpha.events->dump();
    expect_clip_applies(*peer);  // the read loop goes on

    auto answer = next_about(*peer, huge);
    ASSERT_TRUE(answer) << "the refusal was lost";
    const auto* cancel = std::get_if<Cancel>(&*answer);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->reason.rfind("not enough space in ", 0), 0u) << cancel->reason;
    EXPECT_TRUE(transfer::cancel_transfer(transfers(), *hex));
}

TEST_F(HostilePeerTest, APeerThatGoesAwayMidTransferResumesAtThePartLength) {
    const auto body = pattern(3000);
    const auto id = id_of(1);
    const auto hex = transfer_id_hex(id);
    {
        auto peer = connect();
        peer->send(offer_of(id, "movie.mkv", body));
        expect_next(*peer, id, Accept{id, 0});
        peer->send(chunk_of(id, 0, body.substr(0, 1000)));
        ASSERT_TRUE(alpha.events->wait_for(progress(hex, 1000), WAIT)) << alpha.events->dump();
        disconnect(*peer);
    }
    EXPECT_EQ(alpha.events->count(canceled_any(hex)), 0u) << alpha.events->dump();
    EXPECT_EQ(read_file(part(id)), body.substr(0, 1000));
    EXPECT_TRUE(fs::exists(meta(id)));

    auto peer = connect();
    peer->send(offer_of(id, "movie.mkv", body));
    expect_next(*peer, id, Accept{id, 1000});
    peer->send(chunk_of(id, 1000, body.substr(1000)));
    expect_next(*peer, id, Done{id});
    ASSERT_TRUE(alpha.events->wait_for(received(hex), WAIT)) << alpha.events->dump();
    EXPECT_EQ(alpha.events->count(progress(hex, 1000)), 2u);  // the write, then the resume point
    EXPECT_EQ(read_file(save_dir() / "movie.mkv"), body);
    EXPECT_FALSE(fs::exists(part(id)));
    EXPECT_FALSE(fs::exists(meta(id)));
    EXPECT_EQ(alpha.events->count(canceled_any(hex)), 0u);
    expect_clip_applies(*peer);
}

TEST_F(HostilePeerTest, OfferedNamesAreSavedOnlyInsideTheSaveFolder) {
    auto peer = connect();
    // A link already in the save folder whose target does not exist: the file must
    // neither replace the link nor be written through it.
    const auto outside = *alpha.dir / "outside.txt";
    fs::create_directories(save_dir());
    fs::create_symlink(outside, save_dir() / "link.txt");

    const std::string long_name = std::string(300, 'n') + ".txt";
    struct Case {
        std::string offered;
        std::optional<std::string> saved;  // none: any name directly in the save folder
    };
    const Case cases[] = {
        {"../x", "x"},
        {"/etc/passwd", "passwd"},
        {"a/b", "b"},
        {"..", "file"},
        {"", "file (1)"},
        {".", "file (2)"},
        {"../../etc/", "file (3)"},
        {"link.txt", "link (1).txt"},
        {"..\\y", "..\\y"},
        {"line\nbreak.txt", "line\nbreak.txt"},  // no `.meta` can hold it; the save does not care
        {long_name, std::nullopt},
    };
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("offered \"" + c.offered + "\"");
        const auto id = id_of(++n);
        const auto hex = transfer_id_hex(id);
        const auto content = pattern(100 + n, n);
        peer->send(offer_of(id, c.offered, content));
        expect_next(*peer, id, Accept{id, 0});
        peer->send(chunk_of(id, 0, content));
        expect_next(*peer, id, Done{id});
        ASSERT_TRUE(alpha.events->wait_for(received(hex), WAIT)) << alpha.events->dump();
        const auto got = alpha.events->of<ev::FileReceived>().back();
        EXPECT_EQ(got.name, c.offered);
        const fs::path path = got.path;
        EXPECT_EQ(path.parent_path(), save_dir());
        if (c.saved) {
            EXPECT_EQ(path.filename(), *c.saved);
        }
        EXPECT_LE(path.filename().string().size(), 255u);
        EXPECT_EQ(read_file(path), content);
    }
    EXPECT_EQ(saved_names().size(), std::size(cases) + 1);  // and the link
    EXPECT_TRUE(fs::is_symlink(save_dir() / "link.txt"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(save_dir().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(save_dir() / "a"));
    expect_clip_applies(*peer);
}

TEST_F(HostilePeerTest, AnOfferRepeatedMidTransferTakesItOverAtThePartLength) {
    auto peer = connect();
    const auto body = pattern(3000);
    const auto id = id_of(1);
    const auto hex = transfer_id_hex(id);
    peer->send(offer_of(id, "again.bin", body));
    expect_next(*peer, id, Accept{id, 0});
    peer->send(chunk_of(id, 0, body.substr(0, 1000)));
    ASSERT_TRUE(alpha.events->wait_for(progress(hex, 1000), WAIT)) << alpha.events->dump();

    peer->send(offer_of(id, "again.bin", body));
    expect_next(*peer, id, Accept{id, 1000});
    peer->send(chunk_of(id, 1000, body.substr(1000)));
    expect_next(*peer, id, Done{id});
    ASSERT_TRUE(alpha.events->wait_for(received(hex), WAIT)) << alpha.events->dump();
    EXPECT_EQ(read_file(save_dir() / "again.bin"), body);
    EXPECT_EQ(saved_names(), std::vector<std::string>{"again.bin"});

    // Offered once more after the save: answered as saved, nothing saved twice.
    peer->send(offer_of(id, "again.bin", body));
    expect_next(*peer, id, Done{id});
    expect_clip_applies(*peer);
    EXPECT_EQ(saved_names(), std::vector<std::string>{"again.bin"});
    EXPECT_EQ(alpha.events->count(canceled_any(hex)), 0u) << alpha.events->dump();
    EXPECT_EQ(alpha.events->count(received(hex)), 1u);
}

TEST_F(HostilePeerTest, ChunksBeforeTheUserAcceptsAreDropped) {
    ASSERT_TRUE(transfer::set_receive_mode(transfers(), "bravo", "prompt"));
    auto peer = connect();
    const auto body = pattern(3000);
    const auto id = id_of(1);
    const auto hex = transfer_id_hex(id);
    peer->send(offer_of(id, "asked.bin", body));
    ASSERT_TRUE(alpha.events->wait_for(is<ev::FileOffered>([&](auto& o) { return o.transfer_id == hex; }), WAIT))
        << alpha.events->dump();
    peer->send(chunk_of(id, 0, body));
    expect_clip_applies(*peer);
    EXPECT_FALSE(fs::exists(part(id)));
    EXPECT_EQ(alpha.events->count(is<ev::FileProgress>()), 0u) << alpha.events->dump();

    ASSERT_TRUE(transfer::accept_file(alpha.control.transfers, hex));
    expect_next(*peer, id, Accept{id, 0});
    peer->send(chunk_of(id, 0, body));
    expect_next(*peer, id, Done{id});
    ASSERT_TRUE(alpha.events->wait_for(received(hex), WAIT)) << alpha.events->dump();
    EXPECT_EQ(read_file(save_dir() / "asked.bin"), body);
}

// Alpha sends a file; the peer answers with garbage. Only the peer's Done makes
// the file sent; a cancel ends it with the peer's reason and drops the `.job`.
TEST_F(HostilePeerTest, GarbageAnswersToAnOutgoingFileNeverCountAsSent) {
    auto peer = connect();
    const auto content = pattern(2000, 3);
    const auto size = static_cast<std::uint64_t>(content.size());
    const auto other = id_of(0xee);
    struct Case {
        const char* name;
        std::function<void(const TransferId&)> answer;
        std::optional<std::string> reason;  // none: the file counts as sent
    };
    auto read_whole_file = [&](const TransferId& id) {
        std::string got;
        while (got.size() < content.size()) {
            auto m = next_about(*peer, id);
            ASSERT_TRUE(m) << "the chunks stopped at " << got.size();
            auto* chunk = std::get_if<Chunk>(&*m);
            ASSERT_TRUE(chunk) << "not a chunk";
            ASSERT_EQ(chunk->offset, got.size());
            got.append(chunk->data.begin(), chunk->data.end());
        }
        EXPECT_EQ(got, content);
    };
    const Case cases[] = {
        {"a cancel before any accept",
         [&](const TransferId& id) { peer->send(FileMessage{Cancel{id, "declined"}}); }, "declined"},
        {"an accept past the end, a Done for another transfer, then a cancel",
         [&](const TransferId& id) {
             peer->send(FileMessage{Accept{id, size + 1000}});
             peer->send(FileMessage{Done{other}});
             peer->send(FileMessage{Cancel{id, "receiver gave up"}});
         },
         "receiver gave up"},
        {"the whole file, a second accept, a Done for another transfer, then a cancel",
         [&](const TransferId& id) {
             peer->send(FileMessage{Accept{id, 0}});
             read_whole_file(id);
             peer->send(FileMessage{Accept{id, 0}});
             peer->send(FileMessage{Done{other}});
             peer->send(FileMessage{Cancel{id, "receiver gave up"}});
         },
         "receiver gave up"},
        {"an accept at an offset no file can have",
         [&](const TransferId& id) { peer->send(FileMessage{Accept{id, std::uint64_t{1} << 63}}); }, "seek failed"},
        {"an accept past the end, then the Done",
         [&](const TransferId& id) {
             peer->send(FileMessage{Accept{id, size + 1000}});
             peer->send(FileMessage{Done{id}});
         },
         std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = *alpha.dir / ("outgoing-" + std::to_string(++n) + ".bin");
        write_file(path, content);
        auto hex = send_file("bravo", path.string());
        ASSERT_TRUE(hex) << hex.error().message();
        const auto id = *core::filetransfer::parse_transfer_id(*hex);
        expect_next(*peer, id,
                    Offer{id, path.filename().string(), size, sha_of(content),
                          static_cast<std::uint32_t>(transfer::CHUNK_SIZE)});
        c.answer(id);

        if (c.reason) {
            ASSERT_TRUE(alpha.events->wait_for(canceled(*hex, *c.reason), WAIT)) << alpha.events->dump();
            EXPECT_EQ(alpha.events->count(sent(*hex)), 0u) << alpha.events->dump();
        } else {
            ASSERT_TRUE(alpha.events->wait_for(sent(*hex), WAIT)) << alpha.events->dump();
            EXPECT_EQ(alpha.events->count(canceled_any(*hex)), 0u) << alpha.events->dump();
        }
        EXPECT_TRUE(eventually([&] { return !fs::exists(transfers().job_path(id)); }));
        expect_clip_applies(*peer);
        // One end and nothing after it.
        EXPECT_EQ(alpha.events->count(about(*hex)),
                  alpha.events->count(is<ev::FileProgress>([&](auto& p) { return p.transfer_id == *hex; })) + 1)
            << alpha.events->dump();
    }
}

TEST_F(HostilePeerTest, AReceiverThatGoesAwayWithoutDoneGetsTheFileOfferedAgain) {
    const auto content = pattern(2000, 3);
    const auto path = *alpha.dir / "outgoing.bin";
    write_file(path, content);
    const Offer expected_offer{{}, "outgoing.bin", content.size(), sha_of(content),
                               static_cast<std::uint32_t>(transfer::CHUNK_SIZE)};
    std::string hex;
    TransferId id{};
    {
        auto peer = connect();
        auto started = send_file("bravo", path.string());
        ASSERT_TRUE(started) << started.error().message();
        hex = *started;
        id = *core::filetransfer::parse_transfer_id(hex);
        auto offer = expected_offer;
        offer.id = id;
        expect_next(*peer, id, offer);
        peer->send(FileMessage{Accept{id, 0}});
        auto chunk = next_about(*peer, id);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(*chunk, (FileMessage{Chunk{id, 0, bytes_of(content)}}));
        peer->send(FileMessage{Done{id_of(0xee)}});
        ASSERT_TRUE(alpha.events->wait_for(progress(hex, content.size()), WAIT)) << alpha.events->dump();
        disconnect(*peer);
    }
    EXPECT_EQ(alpha.events->count(sent(hex)), 0u) << alpha.events->dump();
    EXPECT_EQ(alpha.events->count(canceled_any(hex)), 0u) << alpha.events->dump();
    EXPECT_TRUE(fs::exists(transfers().job_path(id)));

    // The next session offers the same file under the same id; the peer's Done
    // finally makes it sent.
    auto peer = connect();
    auto offer = expected_offer;
    offer.id = id;
    expect_next(*peer, id, offer);
    peer->send(FileMessage{Done{id}});
    ASSERT_TRUE(alpha.events->wait_for(sent(hex), WAIT)) << alpha.events->dump();
    const auto done = alpha.events->of<ev::FileSent>().back();
    EXPECT_EQ(done.name, "outgoing.bin");
    EXPECT_EQ(done.to, "bravo");
    EXPECT_TRUE(eventually([&] { return !fs::exists(transfers().job_path(id)); }));
    expect_clip_applies(*peer);
}

TEST_F(HostilePeerTest, AFloodOfOffersWithoutDataHoldsNoDescriptorsAndOthersStillGetThrough) {
    auto peer = connect();
    const auto held = open_descriptors();
    // Room for this test's peers and the node's sessions, not for a `.part` per offer.
    SoftDescriptorLimit limit(held + 160);
    constexpr unsigned OFFERS = 1100;
    const auto body = pattern(3000);
    std::size_t accepted = 0;
    std::size_t refused = 0;
    // One answer at a time, so that no refusal is lost to a full outbox.
    for (unsigned i = 0; i < OFFERS; ++i) {
        const auto id = nth_id(i);
        peer->send(offer_of(id, "flood.bin", body));
        auto m = next_about(*peer, id);
        ASSERT_TRUE(m) << "no answer to offer " << i;
        if (*m == FileMessage{Accept{id, 0}}) {
            ++accepted;
        } else {
            ASSERT_EQ(*m, (FileMessage{Cancel{id, transfer::TOO_MANY_INCOMING}})) << "offer " << i;
            ++refused;
        }
    }
    EXPECT_EQ(accepted, transfer::MAX_INCOMING_PER_PEER);
    EXPECT_EQ(refused, OFFERS - transfer::MAX_INCOMING_PER_PEER);
    // The waiting transfers hold no `.part` open, and refusals raise no event.
    EXPECT_LE(open_descriptors(), held + 16);
    EXPECT_EQ(alpha.events->count(is<ev::FileCanceled>()), 0u);

    // Another trusted device connects, and its file arrives.
    auto charlie = connect("charlie", CHARLIE_SEED);
    const auto id = id_of(1);
    charlie->send(offer_of(id, "genuine.txt", body));
    expect_next(*charlie, id, Accept{id, 0});
    charlie->send(chunk_of(id, 0, body));
    expect_next(*charlie, id, Done{id});
    ASSERT_TRUE(alpha.events->wait_for(received(transfer_id_hex(id)), WAIT)) << alpha.events->dump();
    EXPECT_EQ(read_file(save_dir() / "genuine.txt"), body);
    expect_clip_applies(*peer);
}

TEST_F(HostilePeerTest, IncomingTransfersAreCappedPerDeviceAndInTotal) {
    transfers().limits.incoming_per_peer = 2;
    transfers().limits.incoming_total = 3;
    auto bravo = connect();
    auto charlie = connect("charlie", CHARLIE_SEED);
    const auto body = pattern(3000);
    struct Step {
        const char* name;
        HandmadePeer* peer;
        std::uint8_t id;
        bool accepted;
    };
    const Step steps[] = {
        {"bravo's first", bravo.get(), 1, true},
        {"bravo's second", bravo.get(), 2, true},
        {"bravo's third passes its cap", bravo.get(), 3, false},
        {"bravo's first offered again takes its own place", bravo.get(), 1, true},
        {"charlie's first", charlie.get(), 4, true},
        {"charlie's second passes the total", charlie.get(), 5, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto id = id_of(step.id);
        step.peer->send(offer_of(id, "capped.bin", body));
        if (step.accepted) {
            expect_next(*step.peer, id, Accept{id, 0});
        } else {
            expect_next(*step.peer, id, Cancel{id, transfer::TOO_MANY_INCOMING});
        }
    }
    EXPECT_EQ(alpha.events->count(is<ev::FileCanceled>()), 0u) << alpha.events->dump();

    // A finished transfer gives its place back.
    const auto done = id_of(2);
    bravo->send(chunk_of(done, 0, body));
    expect_next(*bravo, done, Done{done});
    const auto again = id_of(5);
    charlie->send(offer_of(again, "capped.bin", body));
    expect_next(*charlie, again, Accept{again, 0});

    // An offer the user accepts while the caps are reached is refused the same way,
    // and the user sees why.
    ASSERT_TRUE(transfer::set_receive_mode(transfers(), "charlie", "prompt"));
    const auto asked = id_of(6);
    const auto asked_hex = transfer_id_hex(asked);
    charlie->send(offer_of(asked, "capped.bin", body));
    ASSERT_TRUE(alpha.events->wait_for(
        is<ev::FileOffered>([&](auto& o) { return o.transfer_id == asked_hex; }), WAIT))
        << alpha.events->dump();
    EXPECT_TRUE(transfer::accept_file(alpha.control.transfers, asked_hex));
    expect_next(*charlie, asked, Cancel{asked, transfer::TOO_MANY_INCOMING});
    EXPECT_TRUE(alpha.events->wait_for(canceled(asked_hex, transfer::TOO_MANY_INCOMING), WAIT))
        << alpha.events->dump();
}

TEST_F(HostilePeerTest, AReceiveThatGetsNoDataEndsQuietlyAndTheNextOfferResumes) {
    transfers().limits.idle = 200ms;
    auto peer = connect();
    const auto body = pattern(3000);
    struct Case {
        const char* name;
        std::size_t kept;  // bytes already in the `.part`
    };
    const Case cases[] = {{"no data ever came", 0}, {"a first part came earlier", 1000}};
    std::uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = id_of(++n);
        const auto hex = transfer_id_hex(id);
        if (c.kept != 0) {
            ASSERT_TRUE(transfers().write_meta(id, transfer::ReceiveMeta{"slow.bin", "bravo", body.size(), sha_of(body)}));
            write_file(part(id), body.substr(0, c.kept));
        }
        peer->send(offer_of(id, "slow.bin", body));
        expect_next(*peer, id, Accept{id, c.kept});
        ASSERT_TRUE(eventually([&] { return !transfers().has_inbox(id); }, WAIT))
            << "the silent transfer still runs";
        EXPECT_EQ(read_file(part(id)), body.substr(0, c.kept));
        EXPECT_TRUE(fs::exists(meta(id)));
        EXPECT_EQ(alpha.events->count(canceled_any(hex)), 0u) << alpha.events->dump();
        // Nothing went to the sender in between: its next offer resumes.
        peer->send(offer_of(id, "slow.bin", body));
        expect_next(*peer, id, Accept{id, c.kept});
    }
    expect_clip_applies(*peer);
}

// A trusted device floods offers of long names at a user who is asked first: the
// first ones wait, within the bounds, the rest are declined at once and never shown,
// and the memory they took goes back once the device leaves.
TEST_F(HostilePeerTest, WaitingOffersAreBoundedDeclinedBeyondAndGiveTheirMemoryBack) {
    ASSERT_TRUE(transfer::set_receive_mode(transfers(), "bravo", "prompt"));
    auto peer = connect();
    // Each offer's event carries its long name: the log counts them only.
    alpha.events->forget(is<ev::FileOffered>());
    const unsigned offers = MEASURES_MEMORY ? 2000 : 600;
    const std::string name = std::string(65000, 'n') + ".bin";
    const auto body = pattern(3000);
    const auto before = static_cast<long long>(resident_bytes());
    for (unsigned i = 0; i < offers; ++i) peer->send(offer_of(nth_id(i), name, body));
    expect_clip_applies(*peer);  // every offer has been handled
    const auto grown = static_cast<long long>(resident_bytes()) - before;
    const auto kept = std::min(transfer::MAX_PENDING_PER_PEER,
                               transfer::MAX_PENDING_BYTES_PER_PEER / (name.size() + transfer::PENDING_OFFER_COST));
    EXPECT_EQ(alpha.events->forgotten(), kept);
    EXPECT_EQ(transfers().pending_count(), kept);
    EXPECT_EQ(alpha.events->count(is<ev::FileCanceled>()), 0u) << "a declined flood shows nothing";
    if (MEASURES_MEMORY) {
        EXPECT_LT(grown, 8ll << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
    }
    // One more offer now is declined with the reason, which the peer reads after
    // the flood's (a refusal that finds the outbox full is lost rather than waited
    // for, but the flood's answers have left it by now).
    const auto more = nth_id(offers);
    peer->send(offer_of(more, name, body));
    expect_next(*peer, more, Cancel{more, transfer::TOO_MANY_OFFERS});
    // The first ones are those that wait.
    EXPECT_TRUE(transfer::decline_file(alpha.control.transfers, transfer_id_hex(nth_id(0))));
    EXPECT_FALSE(transfer::decline_file(alpha.control.transfers, transfer_id_hex(nth_id(kept))));

    disconnect(*peer);
    EXPECT_TRUE(alpha.events->wait_count(
        is<ev::FileCanceled>([](auto& c) { return c.reason == transfer::OFFER_WITHDRAWN; }), kept - 1, WAIT));
    EXPECT_FALSE(transfer::accept_file(alpha.control.transfers, transfer_id_hex(nth_id(kept - 1))));
    EXPECT_EQ(transfers().pending_count(), 0u);
    if (MEASURES_MEMORY) {
        const auto left = static_cast<long long>(resident_bytes()) - before;
        EXPECT_LT(left, 8ll << 20) << "after the device left, resident memory is up by " << (left >> 20) << " MiB";
    }
}

TEST_F(HostilePeerTest, ASavedFileOfferedAgainAfterARestartIsAnsweredWithDone) {
    const auto body = pattern(3000);
    const auto id = id_of(1);
    const auto hex = transfer_id_hex(id);
    {
        auto peer = connect();
        peer->send(offer_of(id, "photo.jpg", body));
        expect_next(*peer, id, Accept{id, 0});
        peer->send(chunk_of(id, 0, body));
        ASSERT_TRUE(alpha.events->wait_for(received(hex), WAIT)) << alpha.events->dump();
        // The sender goes before it reads the Done.
        disconnect(*peer);
    }
    restart_alpha();
    auto peer = connect();
    peer->send(offer_of(id, "photo.jpg", body));
    expect_next(*peer, id, Done{id});
    expect_clip_applies(*peer);
    EXPECT_EQ(saved_names(), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(alpha.events->count(about(hex)), 0u) << alpha.events->dump();
    EXPECT_FALSE(fs::exists(part(id)));
    EXPECT_FALSE(fs::exists(meta(id)));

    // Other bytes under that id are another file, and are received.
    const auto changed = pattern(3000, 5);
    peer->send(offer_of(id, "photo.jpg", changed));
    expect_next(*peer, id, Accept{id, 0});
    peer->send(chunk_of(id, 0, changed));
    expect_next(*peer, id, Done{id});
    EXPECT_EQ(read_file(save_dir() / "photo (1).jpg"), changed);
}

}  // namespace
}  // namespace desktop::testing
