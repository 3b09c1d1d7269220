// The transfer tasks against in-process queues: the test plays the peer, reading
// what a task queues for the session and feeding the task's inbox as a session
// would. The runtime is a real io_context on its own thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "base/offload.hpp"
#include "base/sync_queues.hpp"
#include "base/test_dir.hpp"
#include "transfer/blocking.hpp"
#include "transfer/file_io.hpp"
#include "transfer/receive.hpp"
#include "transfer/send.hpp"
#include "transfer/transfer_test_support.hpp"

namespace desktop::transfer {
namespace {

namespace fs = std::filesystem;
using core::filetransfer::Accept;
using core::filetransfer::Cancel;
using core::filetransfer::Chunk;
using core::filetransfer::Done;
using core::filetransfer::Offer;
using core::filetransfer::transfer_id_hex;
using core::message::SyncMessage;
using desktop::testing::bytes_of;
using desktop::testing::id_of;
using desktop::testing::pattern;
using desktop::testing::sha_of;
using desktop::testing::read_file;
using desktop::testing::TempDir;
using desktop::testing::write_file;
using base::NodeEvent;
namespace ev = base::event;

// Bound on every wait for a queued message or an event; long enough for a loaded machine, and a
// wait that reaches it throws, which fails the test instead of hanging it.
constexpr auto WAIT = std::chrono::seconds(20);
// The only device with a session in each `Rig`; any other device name has no outbox and is refused
// as not connected.
const std::string PEER = "bravo";

// One node's transfer service with a runtime thread, whose only session is with
// `PEER`, and that session's outbox read by the test (`wire`).
class Rig {
public:
    // Declared first, so it is built before `t` uses folders under it and destroyed after
    // everything else.
    TempDir dir;
    // Receiving end of the event queue whose sending end `make_transfers` keeps; `event` and
    // `no_event` read it.
    base::EventReceiver events;
    // Each running task holds a copy of this pointer, so a use count above 1 means some task still
    // runs; `tasks_ended` and the destructor wait on that.
    std::shared_ptr<Transfers> t;
    // Handed to every send and offer as the session's outbox; its receiving end is `wire`.
    base::Outbox outbox;
    // What the test reads as the peer: every file message or extension a task queues comes out
    // here in order.
    base::OutboxReceiver wire;

    // The work guard keeps `io_.run` from returning while no task is queued yet, and the runner
    // thread starts only after the service has its runtime, so no task is spawned onto the
    // blocking pool instead.
    Rig() : work_(asio::make_work_guard(io_)) {
        auto [tx, rx] = base::make_event_queue();
        events = std::move(rx);
        // Node data under `data`, received files under a nested save folder that does not exist
        // yet, so the first save creates it.
        t = make_transfers(dir / "data", dir / "save" / "Morrowfeld", tx);
        t->set_runtime(io_.get_executor());
        auto [o, w] = base::make_outbox();
        outbox = o;
        wire = std::move(w);
        runner_ = std::thread([this] { io_.run(); });
    }

    // Teardown order matters: the tasks must end and drop their hold on the service before the
    // runtime stops, and the runner thread must be joined before `io_` is destroyed with the
    // members.
    ~Rig() {
        // The peer goes away: every task ends at its next wait.
        t->drop_peer_inboxes(PEER);
        // Releasing both ends of the outbox leaves nothing for a task to queue into.
        wire = {};
        outbox = {};
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        // Bounded by `WAIT`, so a task that never ends makes the teardown slow but does not hang
        // it.
        while (t.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A pool job can still be letting go of its hold on io_ after its task ended.
        if (!base::wait_offload_idle(std::chrono::steady_clock::now() + WAIT))
            ADD_FAILURE() << "pool jobs still running at teardown";
        // Without the guard `run` may return once the queue is empty; `stop` also abandons
        // anything still queued, and the join waits for the thread.
        work_.reset();
        io_.stop();
        runner_.join();
    }

    // The next file message the task queued for the peer.
    FileMessage sent(std::chrono::milliseconds wait = WAIT) {
        // Only a message queued before the deadline counts; an empty wait throws, which the test
        // reports as a failure with this text.
        auto got = wire.receive_until(std::chrono::steady_clock::now() + wait);
        if (!got) throw std::runtime_error("nothing queued for the peer");
        // An `Extension` or any other non-file message is a failure here; `sent_message` is for
        // tests that expect those.
        auto* file = std::get_if<FileMessage>(&*got);
        if (!file) throw std::runtime_error("not a file message");
        return std::move(*file);
    }
    // The next message of any kind the task queued for the peer.
    SyncMessage sent_message(std::chrono::milliseconds wait = WAIT) {
        auto got = wire.receive_until(std::chrono::steady_clock::now() + wait);
        if (!got) throw std::runtime_error("nothing queued for the peer");
        return std::move(*got);
    }
    // Absence can only be shown by waiting, so the short default window keeps such checks quick
    // while still catching a message a task queues right away.
    bool nothing_sent(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
        return !wire.receive_until(std::chrono::steady_clock::now() + wait).has_value();
    }
    // Queues into the inbox of `id` as the session's read loop would; false when
    // there is no inbox for it (the session would drop the message).
    bool feed(const TransferId& id, FileMessage m) {
        // The lookup names both the transfer and `PEER`, so a transfer that has ended, or that
        // belongs to another device, finds no inbox.
        auto inbox = t->inbox_for(id, PEER);
        // True only when the message was actually queued; a closed inbox gives no value.
        return inbox && inbox->send_blocking(std::move(m)).has_value();
    }

    // The page's `send_file`: only `PEER` has a session.
    tl::expected<std::string, TransferError> send(const std::string& device, const std::string& path) {
        // A device other than `PEER` gets no outbox, which `send_file` answers with "device is not
        // connected".
        return send_file(t, device, device == PEER ? std::optional<base::Outbox>(outbox) : std::nullopt, path);
    }

    NodeEvent event() {
        auto got = events.receive_until(std::chrono::steady_clock::now() + WAIT);
        if (!got) throw std::runtime_error("no event");
        return std::move(*got);
    }
    // The next event that is not a file_progress.
    NodeEvent event_past_progress() {
        // Progress events come one per chunk, and their number depends on the file's size; tests
        // that check only how a transfer ended skip them here.
        for (;;) {
            auto e = event();
            if (!std::holds_alternative<ev::FileProgress>(e)) return e;
        }
    }
    bool no_event(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
        return !events.receive_until(std::chrono::steady_clock::now() + wait).has_value();
    }

    // Written straight under the temporary folder, so the file's name is the one the offer
    // carries.
    fs::path file(const std::string& name, const std::string& content) {
        const auto p = dir / name;
        write_file(p, content);
        return p;
    }
    fs::path save_dir() const { return t->save_dir; }

    // Waits until no task holds the service any more.
    bool tasks_ended() {
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (t.use_count() > 1) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // Declared before `work_`, which the constructor builds from it; members are initialized in
    // declaration order.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread runner_;
};

// Takes the 32 hex digits that `send_file` and `send_files` return and dereferences the result, so
// it is used only on ids those calls produced.
TransferId parse_id(const std::string& hex) { return *core::filetransfer::parse_transfer_id(hex); }

// ---------------------------------------------------------------------------
// Sending

TEST(SendFile, RefusesInTheOrderOfItsChecks) {
    // One `Rig` serves every case, since no case starts a transfer that could leave state behind.
    Rig rig;
    const auto folder = rig.dir / "folder";
    fs::create_directory(folder);
    const auto missing = (rig.dir / "missing").string();
    struct Case {
        std::string device, path, error;
    } cases[] = {
        {"charlie", missing, "device is not connected"},
        {PEER, missing, "can't read " + missing + ": No such file or directory (os error 2)"},
        {PEER, folder.string(), "not a file"},
    };
    // The first case pairs a missing path with an unknown device and still expects the device
    // error, so the device is checked before the path; the second and third show that the file is
    // read before its type is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = rig.send(c.device, c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
    // A refused send writes no `.job` record.
    EXPECT_TRUE(fs::is_empty(rig.t->send_dir));
    EXPECT_TRUE(rig.nothing_sent());
}

// A receiver built with a 2 GiB limit refuses such an offer with its own reason,
// which is what the user is shown.
TEST(SendFile, OffersFilesAboveTwoGibibytes) {
    // The file stays sparse: `ftruncate` sets its length without writing data blocks.
    Rig rig;
    const auto big = rig.dir / "sparse.bin";
    // One byte past 2 GiB, just beyond the receiver's limit the test's leading comment describes.
    constexpr off_t SIZE = (off_t{2} << 30) + 1;
    { base::FileHandle f(::open(big.c_str(), O_WRONLY | O_CREAT, 0644)); ASSERT_EQ(::ftruncate(f.get(), SIZE), 0); }
    auto id = rig.send(PEER, big.string());
    ASSERT_TRUE(id) << id.error().message();
    // The offer comes after a hash of all 2 GiB, which takes a while on a busy machine.
    auto offer = std::get<Offer>(rig.sent(std::chrono::minutes(2)));
    EXPECT_EQ(offer.size, static_cast<std::uint64_t>(SIZE));
    EXPECT_EQ(offer.name, "sparse.bin");
    // The test plays a receiver that refuses the offer; the reason travels back in the `Cancel`.
    rig.feed(offer.id, Cancel{offer.id, "file exceeds receiver size limit"});
    // The sender's event carries the receiver's reason word for word, together with the file's
    // name and the direction "send".
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileCanceled{*id, "file exceeds receiver size limit", "sparse.bin", "send", true}));
}

// The files of a request go one after another: the next is offered once the one
// before it has ended.
TEST(SendFiles, SendsEveryFileOfFoldersAndListsInTurnWithoutFollowingLinks) {
    // The tree holds files two levels deep, an empty file, a link to a file outside it and a link
    // back to the temporary folder; neither link is followed, so neither `outside.txt` nor the
    // folder behind the loop is sent.
    Rig rig;
    const auto tree = rig.dir / "Photos";
    fs::create_directories(tree / "2025" / "summer");
    write_file(tree / "b.jpg", "bee");
    write_file(tree / "2025" / "summer" / "a.jpg", "ay");
    write_file(tree / "2025" / "empty.txt", "");
    write_file(rig.dir / "outside.txt", "not in the tree");
    fs::create_symlink(rig.dir / "outside.txt", tree / "link.txt");
    fs::create_directory_symlink(rig.dir.path(), tree / "loop");
    const auto single = rig.file("notes.txt", "note");
    // The single file comes before the folder in the request and therefore goes first; the
    // folder's files follow in path order.
    auto started = send_files(rig.t, PEER, rig.outbox, {single.string(), tree.string()});
    ASSERT_TRUE(started) << started.error().message();
    std::vector<std::string> names;
    for (const auto& s : *started) names.push_back(s.name);
    // Paths in order: "2025/empty.txt" before "2025/summer/a.jpg".
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "empty.txt", "a.jpg", "b.jpg"}));
    const std::vector<std::string> contents{"note", "", "ay", "bee"};
    // Each file is offered only after the one before it got its `Done`, so the loop answers one
    // offer at a time.
    for (std::size_t i = 0; i < started->size(); ++i) {
        SCOPED_TRACE(names[i]);
        const auto id = parse_id((*started)[i].transfer_id);
        const auto offer = std::get<Offer>(rig.sent());
        EXPECT_EQ(offer.id, id);
        EXPECT_EQ(offer.name, names[i]);
        EXPECT_EQ(offer.sha256, sha_of(contents[i]));
        // While this offer is unanswered the next file is not offered.
        EXPECT_TRUE(rig.nothing_sent()) << "the next file waits for this one";
        // `Done` ends this file's transfer, and the next one starts.
        rig.feed(id, Done{id});
        EXPECT_EQ(rig.event_past_progress(), NodeEvent(ev::FileSent{(*started)[i].transfer_id, names[i], PEER}));
    }
    EXPECT_TRUE(rig.nothing_sent());
    EXPECT_TRUE(rig.tasks_ended());
    // Every file was answered, so no `.job` record is left behind.
    EXPECT_TRUE(fs::is_empty(rig.t->send_dir));
}

TEST(SendFiles, ARequestWithAnyRefusedPathStartsNothing) {
    Rig rig;
    const auto empty = rig.dir / "empty";
    fs::create_directories(empty / "inner");
    const auto many = rig.dir / "many";
    fs::create_directory(many);
    // The loop runs up to and including `MAX_FILES_PER_SEND`, so the folder holds one file over
    // the limit.
    for (std::size_t i = 0; i <= MAX_FILES_PER_SEND; ++i) write_file(many / ("f" + std::to_string(i)), "");
    const auto fine = rig.file("fine.txt", "x").string();
    const auto missing = (rig.dir / "missing").string();
    struct Case {
        const char* what;
        std::string device;
        std::vector<std::string> paths;
        std::string error;
    } cases[] = {
        {"no session", "charlie", {fine}, "device is not connected"},
        {"a missing path after a good one", PEER, {fine, missing},
         "can't read " + missing + ": No such file or directory (os error 2)"},
        {"only empty folders", PEER, {empty.string()}, "no files to send"},
        {"the node's own data folder, which holds its keys", PEER, {(rig.dir / "data").string()}, "no files to send"},
        {"nothing at all", PEER, {}, "no files to send"},
        {"a folder of too many files", PEER, {many.string()}, "more than 256 files at once"},
        {"a device file", PEER, {fine, "/dev/null"}, "not a file"},
    };
    // Every case must fail as a whole: a good path before a bad one does not start on its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = send_files(rig.t, c.device, c.device == PEER ? std::optional<base::Outbox>(rig.outbox) : std::nullopt,
                              c.paths);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.error);
    }
    // Refused requests leave no record behind, not even for the paths that would have been
    // accepted.
    EXPECT_TRUE(fs::is_empty(rig.t->send_dir));
    EXPECT_TRUE(rig.nothing_sent());
}

TEST(SendFiles, AFolderHoldingTheNodesDataFolderLeavesItsKeysBehind) {
    Rig rig;
    // `make_transfers` has already created the transfers folder inside the data folder.
    ASSERT_TRUE(fs::exists(rig.dir / "data" / "transfers"));
    // A file in the node's data folder, which a walk of any folder above it must pass over.
    write_file(rig.dir / "data" / "identity.key", "secret");
    rig.file("only.txt", "x");
    // The whole temporary folder is sent; of its contents only `only.txt` is a file outside the
    // data folder.
    auto started = send_files(rig.t, PEER, rig.outbox, {rig.dir.path().string()});
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_EQ(started->size(), 1u);
    EXPECT_EQ((*started)[0].name, "only.txt");
}

TEST(SendFiles, ACanceledFileThatHasNotStartedIsPassedOver) {
    Rig rig;
    const auto a = rig.file("a.txt", "a"), b = rig.file("b.txt", "b"), c = rig.file("c.txt", "c");
    auto started = send_files(rig.t, PEER, rig.outbox, {a.string(), b.string(), c.string()});
    ASSERT_TRUE(started);
    ASSERT_EQ(started->size(), 3u);
    const auto first = parse_id((*started)[0].transfer_id);
    EXPECT_EQ(std::get<Offer>(rig.sent()).id, first);
    // The second file is canceled while the first is still waiting for its answer, so the second
    // was never offered.
    EXPECT_TRUE(cancel_transfer(*rig.t, (*started)[1].transfer_id));
    // Canceling a transfer that had not started yet raises only the plain "canceled" event.
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileCanceled{(*started)[1].transfer_id, "canceled"}));
    (void)rig.sent();  // the Cancel for the peer, which never saw that offer
    // When the first file ends, the canceled second is passed over and the third is offered next.
    rig.feed(first, Done{first});
    EXPECT_EQ(std::get<ev::FileSent>(rig.event_past_progress()).name, "a.txt");
    EXPECT_EQ(std::get<Offer>(rig.sent()).name, "c.txt");
}

TEST(SendTask, StreamsFromTheAcceptedOffsetAndIsSentOnlyAfterDone) {
    Rig rig;
    const auto content = pattern(5'000'000);
    const auto path = rig.file("data.bin", content);
    auto hex = rig.send(PEER, path.string());
    ASSERT_TRUE(hex);
    const auto id = parse_id(*hex);
    // The `.job` record is written before the offer goes out, with the path, peer, name, id and
    // size the test expects.
    auto job = parse_job(read_file(rig.t->job_path(id)));
    ASSERT_TRUE(job);
    EXPECT_EQ(*job, (SendJob{path.string(), PEER, "data.bin", id, 5'000'000}));

    auto offer = std::get<Offer>(rig.sent());
    // The offer carries the full size, the whole file's digest and the chunk size of 1 MiB.
    EXPECT_EQ(offer, (Offer{id, "data.bin", 5'000'000, sha_of(content), 1u << 20}));
    // The receiver asks to resume at byte 3,000,000, so nothing before it is sent.
    ASSERT_TRUE(rig.feed(id, Accept{id, 3'000'000}));

    // From offset 3,000,000 the first chunk is a full 1,048,576 bytes, ending at 4,048,576; the
    // second carries the remaining 951,424 bytes of the 5,000,000.
    auto c1 = std::get<Chunk>(rig.sent());
    auto c2 = std::get<Chunk>(rig.sent());
    EXPECT_EQ(c1.offset, 3'000'000u);
    EXPECT_EQ(c1.data, bytes_of(std::string_view(content).substr(3'000'000, 1u << 20)));
    EXPECT_EQ(c2.offset, 4'048'576u);
    EXPECT_EQ(c2.data, bytes_of(std::string_view(content).substr(4'048'576)));
    // One progress event per chunk, each counting the offset reached after that chunk.
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{*hex, "send", 4'048'576, 5'000'000}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{*hex, "send", 5'000'000, 5'000'000}));

    // Everything is queued, but nothing counts as sent before the receiver's answer.
    EXPECT_TRUE(rig.no_event());
    // The job record stays until the receiver answers, so a lost session could still resume it.
    EXPECT_TRUE(fs::exists(rig.t->job_path(id)));
    ASSERT_TRUE(rig.feed(id, Done{id}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileSent{*hex, "data.bin", PEER}));
    // Looked at as soon as the event is seen: the records went before it.
    EXPECT_FALSE(fs::exists(rig.t->job_path(id)));
    // The inbox is gone, so a late message for this id would be dropped by the session.
    EXPECT_FALSE(rig.t->inbox_for(id, PEER));
    EXPECT_TRUE(rig.tasks_ended());
}

TEST(SendTask, ReceiverAnswersEndTheTransfer) {
    // Done while the offer waits: saved in an earlier session whose answer was lost.
    struct Case {
        const char* when;
        bool accept_first;
        FileMessage (*answer)(const TransferId&);
        NodeEvent (*expected)(const std::string& hex);
    } cases[] = {
        {"cancel before accept", false, [](const TransferId& id) -> FileMessage { return Cancel{id, "declined"}; },
         [](const std::string& hex) -> NodeEvent { return ev::FileCanceled{hex, "declined"}; }},
        {"done before accept", false, [](const TransferId& id) -> FileMessage { return Done{id}; },
         [](const std::string& hex) -> NodeEvent { return ev::FileSent{hex, "a.txt", PEER}; }},
        {"cancel after the last chunk", true,
         [](const TransferId& id) -> FileMessage { return Cancel{id, "received file failed integrity check"}; },
         [](const std::string& hex) -> NodeEvent {
             return ev::FileCanceled{hex, "received file failed integrity check", "a.txt", "send", true};
         }},
    };
    // A fresh `Rig` per case, so no task or record carries over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        Rig rig;
        auto hex = rig.send(PEER, rig.file("a.txt", "hello").string());
        ASSERT_TRUE(hex);
        const auto id = parse_id(*hex);
        (void)std::get<Offer>(rig.sent());
        // The five bytes fit one chunk, which is followed by a single progress event.
        if (c.accept_first) {
            rig.feed(id, Accept{id, 0});
            EXPECT_EQ(std::get<Chunk>(rig.sent()).data, bytes_of("hello"));
            (void)rig.event();  // progress
        }
        // The answer arrives while the task waits, either on its offer or after its last chunk.
        rig.feed(id, c.answer(id));
        EXPECT_EQ(rig.event(), c.expected(*hex));
        // Each answer ends the task and removes the job record, with exactly one event.
        EXPECT_TRUE(rig.tasks_ended());
        EXPECT_FALSE(fs::exists(rig.t->job_path(id)));
        EXPECT_TRUE(rig.no_event());
    }
}

TEST(SendTask, EmptyFileSendsNoChunk) {
    Rig rig;
    auto hex = rig.send(PEER, rig.file("empty", "").string());
    ASSERT_TRUE(hex);
    const auto id = parse_id(*hex);
    auto offer = std::get<Offer>(rig.sent());
    EXPECT_EQ(offer.size, 0u);
    EXPECT_EQ(offer.sha256, sha_of(""));
    rig.feed(id, Accept{id, 0});
    // An accepted empty file has no chunk to send; the task only waits for the answer.
    EXPECT_TRUE(rig.nothing_sent());
    rig.feed(id, Done{id});
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileSent{*hex, "empty", PEER}));
}

TEST(SendTask, SessionEndAfterTheLastChunkKeepsTheJobForTheNextSession) {
    Rig rig;
    const auto path = rig.file("notes.txt", pattern(1500));
    auto hex = rig.send(PEER, path.string());
    ASSERT_TRUE(hex);
    const auto id = parse_id(*hex);
    (void)std::get<Offer>(rig.sent());
    rig.feed(id, Accept{id, 0});
    (void)std::get<Chunk>(rig.sent());
    (void)rig.event();  // progress

    // Dropping the inboxes is the session ending: the task stops without an event and keeps its
    // job record.
    rig.t->drop_peer_inboxes(PEER);  // the session ends
    EXPECT_TRUE(rig.tasks_ended());
    EXPECT_TRUE(rig.no_event());
    EXPECT_TRUE(fs::exists(rig.t->job_path(id)));

    // The next session resumes it under the same id.
    auto [outbox, wire] = base::make_outbox();
    // A session with another device finds no job of its own to restart, so its outbox stays empty.
    resume_jobs(*rig.t, "someone-else", outbox);
    EXPECT_FALSE(wire.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    // Restarted for `PEER`, the job is offered again under its id, name and size, sent through the
    // new session's outbox.
    resume_jobs(*rig.t, PEER, outbox);
    auto got = wire.receive_until(std::chrono::steady_clock::now() + WAIT);
    ASSERT_TRUE(got);
    auto offer = std::get<Offer>(std::get<FileMessage>(*got));
    EXPECT_EQ(offer.id, id);
    EXPECT_EQ(offer.name, "notes.txt");
    EXPECT_EQ(offer.size, 1500u);
    // Ends the restarted task, which would otherwise wait on the new session for good.
    rig.t->drop_peer_inboxes(PEER);
}

TEST(SendTask, AJobResumedWhileItsFirstTaskHashesIsOfferedOnce) {
    // A session that starts while a file is being sent resumes its job: the task
    // that was hashing gives way, so the receiver sees one offer, not two racing.
    // The blocking pool is held busy until both tasks wait for their hash, so the
    // first task's hash ends only after the resumption has taken its job over.
    Rig rig;
    const auto path = rig.file("big", pattern(1 << 20));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 8; ++i) detail::blocking_pool().post([released] { released.wait(); });
    auto hex = rig.send(PEER, path.string());
    ASSERT_TRUE(hex);
    const auto id = parse_id(*hex);
    // The restart happens while the first task is still queued behind the held pool, waiting for
    // its hash.
    resume_jobs(*rig.t, PEER, rig.outbox);
    release.set_value();
    EXPECT_EQ(std::get<Offer>(rig.sent()).id, id);
    // A full second without a second offer shows that only one of the two tasks reached the peer.
    EXPECT_TRUE(rig.nothing_sent(std::chrono::seconds(1)));
    rig.feed(id, Done{id});
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileSent{*hex, "big", PEER}));
}

// A peer that announced it takes the digest at the end is offered the file at once
// (a version tag in the offer's digest field) and sent the digest of the whole file after the last
// chunk, also when it resumes; a peer that did not is offered the digest first.
TEST(SendTask, TheDigestGoesAfterTheLastChunkOnlyToAPeerThatAnnouncedIt) {
    using core::message::Extension;
    const auto content = pattern(2'500'000);
    struct Case {
        const char* what;
        // The feature bits the service reports for `PEER`; every other device gets none.
        std::optional<std::uint64_t> bits;
        std::uint64_t resume_at;
        bool at_end;
    } cases[] = {
        {"announced, from the start", core::message::feature::TRANSFER_HASH_AT_END, 0, true},
        {"announced, resumed mid-file", core::message::feature::TRANSFER_HASH_AT_END | 1, 1'500'000, true},
        {"other features only", core::message::feature::LIVENESS, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Replaces the service's view of the peer's announced features for this case.
        rig.t->peer_features = [bits = c.bits](const std::string& peer) {
            return peer == PEER ? bits : std::nullopt;
        };
        const auto path = rig.file("data.bin", content);
        // Taken before the send so that the expected version tag describes the file exactly as it
        // is sent.
        const auto key = file_key(path.c_str());
        ASSERT_TRUE(key);
        auto hex = rig.send(PEER, path.string());
        ASSERT_TRUE(hex);
        const auto id = parse_id(*hex);
        // Before the offer, a peer that takes the digest at the end is told that this id's digest
        // is deferred.
        if (c.at_end) {
            EXPECT_EQ(std::get<Extension>(rig.sent_message()), Extension{core::message::HashDeferred{id}});
        }
        const auto offer = std::get<Offer>(rig.sent());
        // The digest field of an offer whose digest comes at the end tags the version.
        EXPECT_EQ(offer, (Offer{id, "data.bin", content.size(), c.at_end ? version_tag(*key) : sha_of(content),
                                1u << 20}));
        ASSERT_TRUE(rig.feed(id, Accept{id, c.resume_at}));
        std::string got;
        // Collects chunks until the file's end, checking that each one continues where the last
        // one stopped.
        while (c.resume_at + got.size() < content.size()) {
            auto chunk = std::get<Chunk>(rig.sent());
            ASSERT_EQ(chunk.offset, c.resume_at + got.size());
            got.append(chunk.data.begin(), chunk.data.end());
        }
        EXPECT_EQ(got, content.substr(c.resume_at));
        // After the last chunk comes the digest of the whole file, also when the transfer resumed
        // in mid-file.
        if (c.at_end) {
            const Extension told{core::message::FileHash{id, sha_of(content)}};
            EXPECT_EQ(std::get<Extension>(rig.sent_message()), told);
        }
        // Nothing more goes out until the receiver answers.
        EXPECT_TRUE(rig.nothing_sent());
        ASSERT_TRUE(rig.feed(id, Done{id}));
        EXPECT_EQ(rig.event_past_progress(), NodeEvent(ev::FileSent{*hex, "data.bin", PEER}));
    }
}

// The tag changes with any of the file's identity, size and modification time.
TEST(HashAtEnd, AVersionTagChangesWithEveryPartOfTheKey) {
    // A key differs from each of the `others` in one field only, so each comparison tests one
    // field.
    const FileKey key{1, 2, 3, 4};
    const FileKey others[] = {{9, 2, 3, 4}, {1, 9, 3, 4}, {1, 2, 9, 4}, {1, 2, 3, 9}};
    EXPECT_EQ(version_tag(key), version_tag(FileKey{1, 2, 3, 4}));
    for (const auto& o : others) EXPECT_NE(version_tag(o), version_tag(key));
}

// The digest of a file sent whole is remembered: sent again unchanged, even to a
// peer that needs the digest first, its offer needs no hashing; changed, it is
// hashed again.
TEST(SendTask, ARepeatSendOfAnUnchangedFileReusesItsDigest) {
    Rig rig;
    const auto path = rig.file("again.bin", pattern(300'000));
    const auto key = file_key(path.c_str());
    ASSERT_TRUE(key);
    // A made-up digest, so an offer carrying it shows that the remembered value was used and no
    // fresh hash taken.
    const Sha256Digest remembered{0x5a};
    rig.t->hash_at_end.remember_digest(*key, remembered);
    auto hex = rig.send(PEER, path.string());
    ASSERT_TRUE(hex);
    EXPECT_EQ(std::get<Offer>(rig.sent()).sha256, remembered);
    rig.feed(parse_id(*hex), Done{parse_id(*hex)});
    (void)rig.event();

    // One byte more changes the size and with it the file's key, so the remembered digest no
    // longer applies.
    write_file(path, pattern(300'001));
    auto changed = rig.send(PEER, path.string());
    ASSERT_TRUE(changed);
    EXPECT_EQ(std::get<Offer>(rig.sent()).sha256, sha_of(pattern(300'001)));
    ASSERT_TRUE(file_key(path.c_str()));
    // The new digest is remembered once hashed, before any answer from the receiver.
    EXPECT_EQ(rig.t->hash_at_end.known_digest(*file_key(path.c_str())), sha_of(pattern(300'001)));
}

TEST(SendTask, CancelTransferStopsTheTaskWithOneEvent) {
    Rig rig;
    auto hex = rig.send(PEER, rig.file("x", pattern(4 << 20)).string());
    ASSERT_TRUE(hex);
    const auto id = parse_id(*hex);
    (void)std::get<Offer>(rig.sent());
    // True for a transfer the service knows; the task ends and its record goes.
    EXPECT_TRUE(cancel_transfer(*rig.t, *hex));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileCanceled{*hex, "canceled"}));
    // The receiver is told, so that it drops what it holds of the file.
    EXPECT_EQ(std::get<Cancel>(rig.sent()), (Cancel{id, "canceled"}));
    // Its inbox is already gone, so the receiver's late accept finds nothing to go to.
    EXPECT_FALSE(rig.feed(id, Accept{id, 0}));  // the session would drop it
    EXPECT_TRUE(rig.tasks_ended());
    EXPECT_TRUE(rig.no_event());
    EXPECT_TRUE(rig.nothing_sent());
    // The job record is removed, so the next session does not offer the file again.
    EXPECT_FALSE(fs::exists(rig.t->job_path(id)));
}

TEST(SendTask, UnreadableFileEndsWithCantRead) {
    Rig rig;
    const auto path = rig.file("gone", "x");
    // A job for a file with size 1 whose file is removed before the task starts.
    SendJob job{path.string(), PEER, "gone", id_of(3), 1};
    fs::remove(path);
    // Started directly, as resumption would do, without the checks of `send_file`; the failure
    // then shows only as the task's event.
    start_send(rig.t, job, rig.outbox);
    EXPECT_EQ(rig.event(),
              NodeEvent(ev::FileCanceled{transfer_id_hex(id_of(3)),
                                         "can't read file: No such file or directory (os error 2)", "gone", "send", true}));
}

// ---------------------------------------------------------------------------
// Receiving

Offer offer_for(const TransferId& id, const std::string& name, const std::string& content) {
    // Digest of the content and chunks of 1 MiB, matching the shape of what the sending side
    // offers.
    return Offer{id, name, content.size(), sha_of(content), 1u << 20};
}

// Feeds `content` as chunks of `chunk` bytes from `from`.
void feed_chunks(Rig& rig, const TransferId& id, const std::string& content, std::size_t from, std::size_t chunk) {
    // The last chunk may be shorter; an assertion failing here returns only from this helper, and
    // the caller goes on.
    for (std::size_t at = from; at < content.size(); at += chunk)
        ASSERT_TRUE(rig.feed(id, Chunk{id, at, bytes_of(std::string_view(content).substr(at, chunk))}));
}

TEST(Receive, AutoModeSavesTheExactBytesAndAnswersDone) {
    Rig rig;
    const auto id = id_of(1);
    const auto content = pattern(2'500'000);
    // In the default mode the offer is accepted at once, from byte 0.
    handle_offer(*rig.t, PEER, offer_for(id, "photo.jpg", content), rig.outbox);
    EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 0}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(id), "recv", 0, 2'500'000}));
    // The meta record is written on acceptance, so a broken session can resume from the `.part`.
    EXPECT_TRUE(fs::exists(rig.t->meta_path(id)));
    feed_chunks(rig, id, content, 0, 1u << 20);
    // One progress event per written chunk, at 1 MiB, 2 MiB and the full 2,500,000.
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(id), "recv", 1u << 20, 2'500'000}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(id), "recv", 2u << 20, 2'500'000}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(id), "recv", 2'500'000, 2'500'000}));
    const auto saved = rig.save_dir() / "photo.jpg";
    // The file is saved under its offered name in the save folder before `Done` is queued.
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileReceived{transfer_id_hex(id), "photo.jpg", PEER, saved.string()}));
    EXPECT_EQ(std::get<Done>(rig.sent()), (Done{id}));
    EXPECT_EQ(read_file(saved), content);
    // After the save neither the meta record nor the `.part` is left, and the inbox is gone.
    EXPECT_FALSE(fs::exists(rig.t->meta_path(id)));
    EXPECT_FALSE(fs::exists(rig.t->part_path(id)));
    EXPECT_FALSE(rig.t->inbox_for(id, PEER));

    // The sender missed the Done and offers the same id again: answered at once.
    handle_offer(*rig.t, PEER, offer_for(id, "photo.jpg", content), rig.outbox);
    EXPECT_EQ(std::get<Done>(rig.sent()), (Done{id}));
    EXPECT_TRUE(rig.no_event());
    EXPECT_FALSE(fs::exists(rig.save_dir() / "photo (1).jpg"));
}

TEST(Receive, EmptyFileIsSavedWithoutChunks) {
    Rig rig;
    const auto id = id_of(2);
    handle_offer(*rig.t, PEER, offer_for(id, "empty.txt", ""), rig.outbox);
    EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 0}));
    // Progress 0 of 0; with no chunks to wait for, the file is saved right after.
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(id), "recv", 0, 0}));
    const auto saved = rig.save_dir() / "empty.txt";
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileReceived{transfer_id_hex(id), "empty.txt", PEER, saved.string()}));
    EXPECT_EQ(fs::file_size(saved), 0u);
}

TEST(Receive, PromptModeWaitsForTheUser) {
    Rig rig;
    // In prompt mode an offer waits for the user's choice instead of being accepted.
    ASSERT_TRUE(set_receive_mode(*rig.t, PEER, "prompt"));
    const auto id = id_of(4), other = id_of(5);
    handle_offer(*rig.t, PEER, offer_for(id, "first.txt", "one"), rig.outbox);
    // A second offer under the same id replaces the first.
    handle_offer(*rig.t, PEER, offer_for(id, "second.txt", "two!"), rig.outbox);
    handle_offer(*rig.t, PEER, offer_for(other, "other.txt", "x"), rig.outbox);
    // Each offer raises its own event, the replaced one included, with name and size.
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileOffered{transfer_id_hex(id), PEER, "first.txt", 3}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileOffered{transfer_id_hex(id), PEER, "second.txt", 4}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileOffered{transfer_id_hex(other), PEER, "other.txt", 1}));
    // Nothing is answered while the user has not chosen.
    EXPECT_TRUE(rig.nothing_sent());
    // No meta record exists until the offer is accepted.
    EXPECT_FALSE(fs::exists(rig.t->meta_path(id)));

    EXPECT_FALSE(accept_file(rig.t, "not an id"));
    EXPECT_TRUE(accept_file(rig.t, transfer_id_hex(id)));
    // The first acceptance used up the pending offer, so a second one finds nothing.
    EXPECT_FALSE(accept_file(rig.t, transfer_id_hex(id)));
    EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 0}));
    (void)rig.event();  // progress 0 of 4
    // The chunk holds the second offer's content and the saved file has its name, so the
    // replacement took effect.
    rig.feed(id, Chunk{id, 0, bytes_of("two!")});
    EXPECT_EQ(std::get<ev::FileReceived>(rig.event_past_progress()).name, "second.txt");
    (void)rig.sent();  // Done

    // An id that was never offered cannot be declined.
    EXPECT_FALSE(decline_file(rig.t, transfer_id_hex(id_of(9))));
    EXPECT_TRUE(decline_file(rig.t, transfer_id_hex(other)));
    // Declining answers the peer with a `Cancel` saying "declined".
    EXPECT_EQ(std::get<Cancel>(rig.sent()), (Cancel{other, "declined"}));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileCanceled{transfer_id_hex(other), "declined"}));
    // A declined offer can no longer be accepted.
    EXPECT_FALSE(accept_file(rig.t, transfer_id_hex(other)));
}

TEST(Receive, OffersAboveTwoGibibytesAreTaken) {
    Rig rig;
    for (const Offer& offer : {Offer{id_of(6), "big", std::uint64_t{2} << 30, {}, 1u << 20},
                               Offer{id_of(7), "bigger", (std::uint64_t{2} << 30) + 1, {}, 1u << 20}}) {
        SCOPED_TRACE(offer.name);
        handle_offer(*rig.t, PEER, offer, rig.outbox);
        EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{offer.id, 0}));
        EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(offer.id), "recv", 0, offer.size}));
    }
}

TEST(Receive, ResumesFromThePartFileOnlyWhenTheMetaRecordMatches) {
    const auto content = pattern(5'000'000);
    const auto id = id_of(8);
    struct Case {
        const char* what;
        std::uint64_t meta_size;
        std::string meta_content;  // what the recorded sha is of
        bool write_meta;
        std::uint64_t expected_offset;
    } cases[] = {
        {"matching record", 5'000'000, content, true, 3'000'000},
        {"other size", 4'000'000, content, true, 0},
        {"other digest", 5'000'000, "changed", true, 0},
        {"no record", 5'000'000, content, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // A `.part` holding the first 3,000,000 bytes, as an earlier session might leave it.
        write_file(rig.t->part_path(id), content.substr(0, 3'000'000));
        if (c.write_meta) {
            // The record's size and digest decide whether the `.part` is trusted; in each
            // mismatching case one of the two differs from the offer.
            ASSERT_TRUE(rig.t->write_meta(id, ReceiveMeta{"big.bin", PEER, c.meta_size, sha_of(c.meta_content)}));
        }
        handle_offer(*rig.t, PEER, offer_for(id, "big.bin", content), rig.outbox);
        // Only the matching record resumes at 3,000,000; every other case starts over at 0.
        EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, c.expected_offset}));
        EXPECT_EQ(rig.event(), NodeEvent(ev::FileProgress{transfer_id_hex(id), "recv", c.expected_offset, 5'000'000}));
        // Starting over cuts the `.part` back to empty, so the file the receiver checks is built
        // from the new chunks alone.
        EXPECT_EQ(fs::file_size(rig.t->part_path(id)), c.expected_offset);
        feed_chunks(rig, id, content, c.expected_offset, 1u << 20);
        auto done = std::get<ev::FileReceived>(rig.event_past_progress());
        EXPECT_EQ(read_file(done.path), content);
    }
}

TEST(Receive, BadSequencesEndWithTheirReasonAndNoSavedFile) {
    const auto content = pattern(3'000'000);
    struct Case {
        const char* what;
        void (*play)(Rig&, const TransferId&, const std::string&);
        std::string reason;
        bool cancel_to_sender;
    } cases[] = {
        {"chunk out of order",
         [](Rig& rig, const TransferId& id, const std::string&) {
             // The first chunk claims offset 1 MiB, while the receiver expects 0.
             rig.feed(id, Chunk{id, 1u << 20, std::vector<std::uint8_t>(10)});
         },
         "chunk offset out of order", true},
        {"wrong bytes",
         [](Rig& rig, const TransferId& id, const std::string& c) {
             auto bad = c;
             // One flipped bit in the middle of the first chunk.
             bad[12345] ^= 1;
             feed_chunks(rig, id, bad, 0, 1u << 20);
         },
         "received file failed integrity check", true},
        {"more bytes than announced",
         [](Rig& rig, const TransferId& id, const std::string& c) { feed_chunks(rig, id, c + "tail", 0, 2'000'000); },
         "received file failed integrity check", true},
        {"sender cancels",
         [](Rig& rig, const TransferId& id, const std::string& c) {
             rig.feed(id, Chunk{id, 0, bytes_of(c.substr(0, 100))});
             // The sender gives up after 100 bytes with its own reason.
             rig.feed(id, Cancel{id, "read failed: Input/output error (os error 5)"});
         },
         "read failed: Input/output error (os error 5)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const auto id = id_of(10);
        handle_offer(*rig.t, PEER, offer_for(id, "f.bin", content), rig.outbox);
        EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 0}));
        c.play(rig, id, content);
        EXPECT_EQ(rig.event_past_progress(), NodeEvent(ev::FileCanceled{transfer_id_hex(id), c.reason, "f.bin", "recv", true}));
        // A transfer the sender canceled is not answered with a `Cancel` of its own.
        if (c.cancel_to_sender) {
            EXPECT_EQ(std::get<Cancel>(rig.sent()), (Cancel{id, c.reason}));
        }
        EXPECT_TRUE(rig.tasks_ended());
        // A failed transfer leaves neither records nor a saved file.
        EXPECT_FALSE(fs::exists(rig.t->part_path(id)));
        EXPECT_FALSE(fs::exists(rig.t->meta_path(id)));
        EXPECT_FALSE(fs::exists(rig.save_dir() / "f.bin"));
        // Anything later for the id finds no transfer.
        EXPECT_FALSE(rig.feed(id, Chunk{id, 0, {}}));
        EXPECT_TRUE(rig.no_event());
    }
}

TEST(Receive, CorruptedPartFileFailsTheCheckOnResume) {
    Rig rig;
    const auto id = id_of(11);
    const auto content = pattern(2'000'000);
    auto part = content.substr(0, 1'000'000);
    // A bit flipped inside the kept prefix, which no chunk covers again.
    part[10] ^= 0x40;
    write_file(rig.t->part_path(id), part);
    ASSERT_TRUE(rig.t->write_meta(id, ReceiveMeta{"c.bin", PEER, content.size(), sha_of(content)}));
    handle_offer(*rig.t, PEER, offer_for(id, "c.bin", content), rig.outbox);
    // The record matches the offer, so the damaged `.part` is resumed at 1,000,000 bytes; only the
    // check at the end finds the fault.
    EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 1'000'000}));
    feed_chunks(rig, id, content, 1'000'000, 1u << 20);
    EXPECT_EQ(rig.event_past_progress(),
              NodeEvent(ev::FileCanceled{transfer_id_hex(id), "received file failed integrity check", "c.bin", "recv", true}));
    EXPECT_FALSE(fs::exists(rig.save_dir() / "c.bin"));
    EXPECT_FALSE(fs::exists(rig.t->part_path(id)));
}

// An offer announced as deferred carries no digest: the digest that arrives after
// the chunks (or before the last of them are written) decides, and a resumed
// `.part`'s prefix is read from disk into it, so a changed prefix fails.
TEST(Receive, ADigestThatComesAtTheEndIsCheckedBeforeTheFileIsSaved) {
    const auto content = pattern(2'500'000);
    struct Case {
        const char* what;
        std::string told;  // what the announced digest is of
        bool early;        // delivered before the chunks
        std::string part;  // a `.part` left by an earlier attempt
        bool saved;
    } cases[] = {
        {"the right digest after the chunks", content, false, "", true},
        {"the right digest before the chunks", content, true, "", true},
        {"a wrong digest", content + "x", false, "", false},
        {"resumed from a matching part", content, false, content.substr(0, 1'200'000), true},
        {"resumed from a changed part", content, false, "X" + content.substr(1, 1'199'999), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const auto id = id_of(21);
        // The resumed cases leave a `.part` and a meta record of the right size from an earlier
        // attempt.
        if (!c.part.empty()) {
            write_file(rig.t->part_path(id), c.part);
            ASSERT_TRUE(rig.t->write_meta(id, ReceiveMeta{"late.bin", PEER, content.size(), Sha256Digest{}}));
        }
        auto offer = offer_for(id, "late.bin", content);
        // No digest in the offer; the announcement below tells the receiver to wait for one.
        offer.sha256 = {};
        // Announced for this id and `PEER` before the offer, as the deferred-digest extension
        // arrives ahead of it on the wire.
        rig.t->hash_at_end.announce(id, PEER);
        handle_offer(*rig.t, PEER, offer, rig.outbox);
        // The offer is accepted at the `.part`'s length: 0 without one, 1,200,000 with one.
        EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, c.part.size()}));
        // In the early case the digest is there before the first chunk.
        if (c.early) rig.t->hash_at_end.deliver(id, PEER, sha_of(c.told));
        // Another device's digest for the id is not this transfer's.
        rig.t->hash_at_end.deliver(id, "charlie", sha_of("other"));
        feed_chunks(rig, id, content, c.part.size(), 1u << 20);
        if (!c.early) {
            // Every byte is written before the digest comes: the task waits for it.
            for (;;) {
                auto e = rig.event();
                auto* p = std::get_if<ev::FileProgress>(&e);
                ASSERT_TRUE(p) << "ended before the digest came";
                if (p->transferred == content.size()) break;
            }
            // With every byte written and no digest yet, the task raises nothing more and waits.
            EXPECT_TRUE(rig.no_event());
            rig.t->hash_at_end.deliver(id, PEER, sha_of(c.told));
        }
        const auto end = rig.event_past_progress();
        if (c.saved) {
            const auto saved = rig.save_dir() / "late.bin";
            EXPECT_EQ(end, NodeEvent(ev::FileReceived{transfer_id_hex(id), "late.bin", PEER, saved.string()}));
            EXPECT_EQ(read_file(saved), content);
            EXPECT_EQ(std::get<Done>(rig.sent()), (Done{id}));
            // Offered again after a lost Done, the id alone answers.
            rig.t->hash_at_end.announce(id, PEER);
            handle_offer(*rig.t, PEER, offer, rig.outbox);
            EXPECT_EQ(std::get<Done>(rig.sent()), (Done{id}));
        } else {
            // A wrong digest, or a changed prefix read back from disk, fails the check and saves
            // nothing.
            EXPECT_EQ(end, NodeEvent(ev::FileCanceled{transfer_id_hex(id), "received file failed integrity check",
                                                      "late.bin", "recv", true}));
            EXPECT_FALSE(fs::exists(rig.save_dir() / "late.bin"));
            EXPECT_FALSE(fs::exists(rig.t->part_path(id)));
        }
        EXPECT_TRUE(rig.tasks_ended());
    }
}

// Without the announcement an all-zero digest is taken as the offer's digest, as
// a peer that speaks only the base vocabulary means it; an announcement from
// another device does not count.
TEST(Receive, AZeroDigestWithoutTheAnnouncementIsTheDigest) {
    Rig rig;
    const auto id = id_of(22);
    const auto content = pattern(1000);
    auto offer = offer_for(id, "zero.bin", content);
    offer.sha256 = {};
    // Announced for another device only, so it does not apply to this offer from `PEER`.
    rig.t->hash_at_end.announce(id, "charlie");
    handle_offer(*rig.t, PEER, offer, rig.outbox);
    EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 0}));
    feed_chunks(rig, id, content, 0, 1u << 20);
    // The digest field is checked as sent, the content does not match it, and the transfer fails.
    EXPECT_EQ(rig.event_past_progress(),
              NodeEvent(ev::FileCanceled{transfer_id_hex(id), "received file failed integrity check", "zero.bin", "recv",
                                         true}));
}

TEST(Receive, SessionEndKeepsTheRecordsAndCancelTransferRemovesThem) {
    Rig rig;
    const auto id = id_of(12);
    const auto content = pattern(3'000'000);
    handle_offer(*rig.t, PEER, offer_for(id, "k.bin", content), rig.outbox);
    (void)rig.sent();
    rig.feed(id, Chunk{id, 0, bytes_of(content.substr(0, 1u << 20))});
    (void)rig.event();
    (void)rig.event();
    // The session ends: the task stops without an event, keeping the 1 MiB `.part` and the meta
    // record.
    rig.t->drop_peer_inboxes(PEER);
    EXPECT_TRUE(rig.tasks_ended());
    EXPECT_TRUE(rig.no_event());
    EXPECT_EQ(fs::file_size(rig.t->part_path(id)), 1u << 20);
    EXPECT_TRUE(fs::exists(rig.t->meta_path(id)));

    // Resumed, then canceled by the user mid-way.
    handle_offer(*rig.t, PEER, offer_for(id, "k.bin", content), rig.outbox);
    EXPECT_EQ(std::get<Accept>(rig.sent()), (Accept{id, 1u << 20}));
    (void)rig.event();
    EXPECT_TRUE(cancel_transfer(*rig.t, transfer_id_hex(id)));
    EXPECT_EQ(rig.event(), NodeEvent(ev::FileCanceled{transfer_id_hex(id), "canceled"}));
    EXPECT_TRUE(rig.tasks_ended());
    // After the cancel the transfer's inbox is gone, so a late chunk finds nothing.
    EXPECT_FALSE(rig.feed(id, Chunk{id, 1u << 20, {}}));
    // The sender is told, so that it neither waits for an answer nor offers the
    // file again at the next connection.
    EXPECT_EQ(std::get<Cancel>(rig.sent()), (Cancel{id, "canceled"}));
    EXPECT_TRUE(rig.nothing_sent());
    EXPECT_TRUE(rig.no_event());
    EXPECT_FALSE(fs::exists(rig.t->part_path(id)));
    EXPECT_FALSE(fs::exists(rig.t->meta_path(id)));
}

TEST(Receive, NamesFromThePeerNeverSelectAFolder) {
    struct Case {
        std::string offered, saved;
    } cases[] = {
        {"../x", "x"}, {"/etc/passwd", "passwd"}, {"a/b", "b"}, {"..", "file"}, {"", "file"}, {".", "file"},
        {"../../..", "file"}, {"dir/", "file"},
    };
    Rig rig;
    // Each case gets its own id, from 20 upward.
    std::uint8_t n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        const auto id = id_of(n++);
        handle_offer(*rig.t, PEER, offer_for(id, c.offered, "payload"), rig.outbox);
        (void)rig.sent();
        rig.feed(id, Chunk{id, 0, bytes_of("payload")});
        auto got = std::get<ev::FileReceived>(rig.event_past_progress());
        (void)rig.sent();
        // The event keeps the offered name as given, while the file on disk carries the name made
        // from it.
        EXPECT_EQ(got.name, c.offered);
        // However the name was written, the file lands directly in the save folder.
        EXPECT_EQ(fs::path(got.path).parent_path(), rig.save_dir());
        // Only a prefix is compared, leaving room for any suffix added to a taken name.
        EXPECT_EQ(fs::path(got.path).filename().string().substr(0, c.saved.size()), c.saved);
        EXPECT_EQ(read_file(got.path), "payload");
        // Removed at once, so the next case's name is not taken by this one.
        fs::remove(got.path);
    }
    // Nothing was written outside the save folder, neither beside the temporary folder's files nor
    // beside the save folder.
    EXPECT_FALSE(fs::exists(rig.dir / "x"));
    EXPECT_FALSE(fs::exists(rig.save_dir().parent_path() / "x"));
}

// ---------------------------------------------------------------------------
// Free names and the move

TEST(FreeName, NumberedFormsFollowTheStemAndExtension) {
    struct Case {
        std::string name;
        unsigned n;
        std::string expected;
    } cases[] = {
        {"report.txt", 1, "report (1).txt"}, {"report.txt", 2, "report (2).txt"}, {"README", 1, "README (1)"},
        {".bashrc", 1, ".bashrc (1)"},       {"a.tar.gz", 1, "a.tar (1).gz"},     {"dot.", 3, "dot (3)."},
    };
    // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz", while a
    // leading dot as in ".bashrc" counts as part of the stem.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(numbered_name(c.name, c.n), c.expected);
    }
}

TEST(FreeName, UnholdableNamesGetASoundFallback) {
    // The NUL byte inside the name is written as "_".
    EXPECT_EQ(disk_name(std::string("a\0b.txt", 7)), "a_b.txt");
    const std::string long_name = std::string(300, 'x') + ".pdf";
    const auto cut = disk_name(long_name);
    // A cut name ends at least 7 bytes under 255, and still ends in its extension.
    EXPECT_LE(cut.size() + 7, 255u);
    EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
    // Cut on a character boundary: three-byte characters throughout.
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\xE2\x82\xAC";
    // A cut through a character would come back changed from `lossy_utf8`, so equality shows the
    // cut fell between characters.
    EXPECT_EQ(lossy_utf8(disk_name(wide)), disk_name(wide));

    TempDir dir;
    const auto part = dir / "p";
    write_file(part, "z");
    // The long name is cut down and the save still succeeds in the save folder.
    auto saved = save_into(part, dir / "save", long_name, NAME_SUFFIX_LIMIT);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->parent_path(), dir / "save");
    EXPECT_EQ(read_file(*saved), "z");
}

TEST(FreeName, NeverReplacesAnExistingEntry) {
    TempDir dir;
    const auto save = dir / "save";
    fs::create_directories(save);
    write_file(save / "a.txt", "old");
    // A folder takes the first numbered name, so it counts as taken too.
    fs::create_directory(save / "a (1).txt");
    // A link to nothing is no file for the existence check, but the move still
    // must not replace it.
    fs::create_symlink(dir / "nowhere", save / "a (2).txt");
    write_file(dir / "part", "new");
    auto saved = save_into(dir / "part", save, "a.txt", NAME_SUFFIX_LIMIT);
    ASSERT_TRUE(saved);
    // The first three names are taken by a file, a folder and a link, so the save lands on the
    // fourth.
    EXPECT_EQ(*saved, save / "a (3).txt");
    EXPECT_EQ(read_file(save / "a.txt"), "old");
    EXPECT_TRUE(fs::is_symlink(save / "a (2).txt"));
    // The dangling link was neither replaced nor followed, so nothing appeared where it points.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(read_file(*saved), "new");
}

TEST(FreeName, AllNumberedNamesTakenIsAnError) {
    TempDir dir;
    const auto save = dir / "save";
    fs::create_directories(save);
    write_file(save / "n.txt", "0");
    write_file(save / "n (1).txt", "1");
    write_file(save / "n (2).txt", "2");
    write_file(dir / "part", "new");
    // A limit of 2 allows "n.txt", "n (1).txt" and "n (2).txt"; all three exist, so the save fails
    // with `EEXIST`.
    auto saved = save_into(dir / "part", save, "n.txt", 2);
    ASSERT_FALSE(saved);
    EXPECT_EQ("could not save file: " + saved.error().message(), "could not save file: File exists (os error 17)");
    // A failed save leaves the `.part` where it was and every existing file untouched.
    EXPECT_TRUE(fs::exists(dir / "part"));
    EXPECT_EQ(read_file(save / "n.txt"), "0");
}

TEST(FreeName, CreatesTheSaveFolderOnFirstSave) {
    TempDir dir;
    write_file(dir / "part", "x");
    // Neither the downloads folder nor the folder inside it exists yet; both are created by the
    // save.
    auto saved = save_into(dir / "part", dir / "Downloads" / "Morrowfeld", "x", NAME_SUFFIX_LIMIT);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, dir / "Downloads" / "Morrowfeld" / "x");
}

TEST(SaveFolder, FollowsTheXdgDownloadFolder) {
    using desktop::testing::ScopedEnv;
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    // With `XDG_CONFIG_HOME` unset, the user-dirs file is read from `.config` under `HOME`.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    {
        // Without the variable and without a user-dirs file, the save folder sits under
        // `Downloads` in the home folder.
        ScopedEnv xdg("XDG_DOWNLOAD_DIR", std::nullopt);
        EXPECT_EQ(default_save_dir(), home / "Downloads" / "Morrowfeld");
        fs::create_directories(home / ".config");
        // The file's value is used with `$HOME` replaced by the home folder; a comment line is
        // skipped.
        write_file(home / ".config" / "user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
        EXPECT_EQ(default_save_dir(), home / "Fetched" / "Morrowfeld");
        write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/in\"\n");
        EXPECT_EQ(default_save_dir(), fs::path("/srv/in") / "Morrowfeld");
    }
    // Set here while the user-dirs file still names another folder, the environment variable wins.
    ScopedEnv xdg("XDG_DOWNLOAD_DIR", "/data/dl");
    EXPECT_EQ(default_save_dir(), fs::path("/data/dl") / "Morrowfeld");
}

TEST(HashFile, MatchesTheOneShotDigest) {
    TempDir dir;
    // Sizes around the 1 MiB read size: none, one byte, exactly one block, and one byte past it.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        SCOPED_TRACE(size);
        const auto content = pattern(size);
        write_file(dir / "f", content);
        auto got = hash_file_blocking(dir / "f", 1u << 20);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, sha_of(content));
    }
    // A missing file gives no digest.
    EXPECT_FALSE(hash_file_blocking(dir / "missing"));
}

TEST(ReadInto, AReusedBufferHoldsOnlyTheBytesOfItsLastRead) {
    TempDir dir;
    const auto content = pattern((std::size_t{1} << 20) + 10);
    write_file(dir / "f", content);
    auto f = open_for_reading(dir / "f");
    ASSERT_TRUE(f);
    // Filled with 0xff, so any byte left over from before would show in the comparison.
    std::vector<std::uint8_t> buf(1u << 20, 0xff);
    ASSERT_TRUE(read_into(*f, buf, 1u << 20));
    EXPECT_EQ(buf, bytes_of(std::string_view(content).substr(0, 1u << 20)));
    // The short read at the end leaves nothing of the first read behind it.
    ASSERT_TRUE(read_into(*f, buf, 1u << 20));
    // The second read returns only the last 10 bytes, and the buffer shrinks to exactly them.
    EXPECT_EQ(buf, bytes_of(std::string_view(content).substr(1u << 20)));
    ASSERT_TRUE(read_into(*f, buf, 1u << 20));
    // At the end of the file the buffer comes back empty.
    EXPECT_TRUE(buf.empty());
}

TEST(HashFile, APrefixEntersTheDigestItsLaterBytesContinue) {
    TempDir dir;
    const auto content = pattern((std::size_t{1} << 20) + 5);
    write_file(dir / "f", content);
    // Prefix lengths of nothing, a few bytes, one whole MiB and the whole file, read in 4096-byte
    // blocks.
    for (std::size_t length : {std::size_t{0}, std::size_t{7}, std::size_t{1} << 20, content.size()}) {
        SCOPED_TRACE(length);
        core::crypto::Sha256 sha;
        ASSERT_TRUE(hash_prefix_blocking(dir / "f", length, sha, 4096));
        sha.update(core::crypto::as_bytes(std::string_view(content).substr(length)));
        EXPECT_EQ(digest_of(sha), sha_of(content));
    }
    core::crypto::Sha256 sha;
    // A prefix longer than the file is an error, as is a missing file.
    EXPECT_FALSE(hash_prefix_blocking(dir / "f", content.size() + 1, sha));
    EXPECT_FALSE(hash_prefix_blocking(dir / "missing", 1, sha));
}

}  // namespace
}  // namespace desktop::transfer
