/*
 * Tests of the transfer service, driving it directly from test code rather than from transfer
 * tasks. Each fixture test builds a fresh service over its own temporary data folder and keeps the
 * receiving end of the service's event queue, so `drain` shows exactly what the service reported.
 * The tests cover the start-up sweep of records, the receive-preference file and commands, the
 * bounds on waiting offers, inbox registration, replacement and closing, cancels of offers and
 * running transfers, and the `.job` and `.meta` record texts.
 */
#include "transfer/transfers.hpp"

#include <gtest/gtest.h>

#include "base/test_dir.hpp"
#include "transfer/transfer_test_support.hpp"

namespace desktop::transfer {
namespace {

using core::filetransfer::Cancel;
using core::filetransfer::FileMessage;
using core::message::SyncMessage;
using core::filetransfer::transfer_id_hex;
using desktop::testing::read_file;
using desktop::testing::id_of;
using desktop::testing::TempDir;
using desktop::testing::write_file;
using base::NodeEvent;
using base::ReceiveError;

// The save folder is placed under the temporary folder, so building the service and sweeping
// records never touch a real download folder.
class TransfersTest : public ::testing::Test {
protected:
    TempDir dir;
    base::EventReceiver events;
    std::shared_ptr<Transfers> t;

    TransfersTest() {
        auto [tx, rx] = base::make_event_queue();
        events = std::move(rx);
        t = make_transfers(dir.path(), dir / "Downloads" / "Morrowfeld", std::move(tx));
    }
    // `try_receive` does not wait, so this returns only what was queued before the call and
    // empties the queue; a later call sees only newer events.
    std::vector<NodeEvent> drain() {
        std::vector<NodeEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    // Writes a one-byte file at each of the three record paths, so a test can see which of them an
    // operation removes; `any_record` is true while any of them is left.
    void touch_records(const TransferId& id) {
        for (const auto& p : {t->part_path(id), t->meta_path(id), t->job_path(id)}) write_file(p, "x");
    }
    bool any_record(const TransferId& id) {
        return std::filesystem::exists(t->part_path(id)) || std::filesystem::exists(t->meta_path(id)) ||
               std::filesystem::exists(t->job_path(id));
    }
};

TEST_F(TransfersTest, BuildingCreatesTheRecordFoldersButNotTheSaveFolder) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / "transfers" / "send"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "transfers" / "recv"));
    EXPECT_FALSE(std::filesystem::exists(t->save_dir));
    // A `.job` is named by the hex form of its id plus ".job", inside `transfers/send`.
    EXPECT_EQ(t->job_path(id_of(1)), dir / "transfers" / "send" / (transfer_id_hex(id_of(1)) + ".job"));
    // The staging names of one transfer's .job and .meta are equal, in different folders.
    EXPECT_EQ(base::tmp_sibling(t->job_path(id_of(1))).filename(), base::tmp_sibling(t->meta_path(id_of(1))).filename());
}

// The sweep runs inside `make_transfers`, so the test ages files under the first service's folders
// and then builds a second service over the same folders.
TEST_F(TransfersTest, StartUpRemovesRecordsNobodyResumedForDays) {
    using std::chrono::hours;
    struct Case {
        std::string file;
        hours age;
        bool kept;
    };
    const auto hex = transfer_id_hex(id_of(1));
    // Changing the first hex digit gives each case its own id. Each age lies one hour on either
    // side of a limit, so the time between setting it and the sweep cannot flip a case. A `.done`
    // record outlives `STALE_PARTIAL_AGE` and goes only after `DONE_RECORD_AGE`, and a file with
    // another name stays however old it is.
    const Case cases[] = {
        {hex + ".part", STALE_PARTIAL_AGE - hours(1), true},
        {hex + ".meta", STALE_PARTIAL_AGE - hours(1), true},
        {"b" + hex.substr(1) + ".part", STALE_PARTIAL_AGE + hours(1), false},
        {"b" + hex.substr(1) + ".meta", STALE_PARTIAL_AGE + hours(1), false},
        {"b" + hex.substr(1) + ".tmp", STALE_PARTIAL_AGE + hours(1), false},
        {"c" + hex.substr(1) + ".done", STALE_PARTIAL_AGE + hours(1), true},
        {"d" + hex.substr(1) + ".done", DONE_RECORD_AGE + hours(1), false},
        {"notes.txt", DONE_RECORD_AGE + hours(1), true},
    };
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& c : cases) {
        write_file(t->recv_dir / c.file, "x");
        std::filesystem::last_write_time(t->recv_dir / c.file, now - c.age);
    }
    // The `.job` is dated past even the longest limit and must still survive, because the sweep
    // never removes send jobs.
    const auto job = t->job_path(id_of(2));
    write_file(job, "x");
    std::filesystem::last_write_time(job, now - DONE_RECORD_AGE - hours(1));
    // In the save folder only a save's unfinished copy goes, never a saved file.
    struct Saved {
        std::string file;
        hours age;
        bool kept;
    };
    // Only the dot-prefixed staging copy older than `STALE_PARTIAL_AGE` goes. A younger one stays,
    // and so does the same name without the dot, even at `DONE_RECORD_AGE`.
    const Saved saved[] = {
        {"." + hex + ".part", STALE_PARTIAL_AGE + hours(1), false},
        {".b" + hex.substr(1) + ".part", STALE_PARTIAL_AGE - hours(1), true},
        {hex + ".part", DONE_RECORD_AGE + hours(1), true},
        {"photo.jpg", DONE_RECORD_AGE + hours(1), true},
    };
    std::filesystem::create_directories(t->save_dir);
    for (const auto& c : saved) {
        write_file(t->save_dir / c.file, "x");
        std::filesystem::last_write_time(t->save_dir / c.file, now - c.age);
    }

    auto [tx, rx] = base::make_event_queue();
    auto again = make_transfers(dir.path(), t->save_dir, std::move(tx));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(std::filesystem::exists(again->recv_dir / c.file), c.kept);
    }
    for (const auto& c : saved) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(std::filesystem::exists(again->save_dir / c.file), c.kept);
    }
    EXPECT_TRUE(std::filesystem::exists(job)) << "a send job waits for its device however long it takes";
}

// Fields are trimmed and split at a TAB, never at a plain space. Modes must match exactly and
// lower case, and an empty id or a third field makes the line be skipped. CR LF endings are read,
// and a later line for the same id wins.
TEST(ReceivePrefsFile, LoadsTrimmedLinesAndSkipsWhatDoesNotParse) {
    using Map = std::map<std::string, ReceiveMode>;
    const std::vector<std::pair<std::string, Map>> cases = {
        {" beta \t prompt \n", {{"beta", ReceiveMode::Prompt}}},
        {"beta\tauto\n", {{"beta", ReceiveMode::Auto}}},
        {"beta\tPROMPT\n", {}},
        {"\tprompt\n", {}},
        {"beta prompt\n", {}},
        {"a\tprompt\r\na\tauto", {{"a", ReceiveMode::Auto}}},
        {"a\tprompt\tx\n", {}},
    };
    for (const auto& [text, map] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_receive_prefs_lines(text), map);
    }
    TempDir dir;
    // With that stray byte in the file, loading yields no modes at all, not even the valid line
    // before it.
    write_file(dir / "receive-prefs", "a\tprompt\n\xff\n");
    EXPECT_TRUE(load_receive_prefs(dir / "receive-prefs").modes.empty());
}

// A refused mode text writes nothing. An id holding a TAB is kept only in memory, because the file
// format leaves it out. Setting "auto" removes the entry, so the file becomes empty, and the file
// is rewritten even when nothing was set before.
TEST_F(TransfersTest, SetReceiveModeAcceptsOnlyTheExactTexts) {
    EXPECT_EQ(get_receive_mode(*t, "beta"), "auto");
    EXPECT_FALSE(set_receive_mode(*t, "beta", "Prompt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "receive-prefs"));

    EXPECT_TRUE(set_receive_mode(*t, "beta", "prompt"));
    EXPECT_EQ(get_receive_mode(*t, "beta"), "prompt");
    EXPECT_EQ(read_file(dir / "receive-prefs"), "beta\tprompt\n");

    EXPECT_TRUE(set_receive_mode(*t, "tab\tid", "prompt"));  // kept in memory only
    EXPECT_EQ(get_receive_mode(*t, "tab\tid"), "prompt");
    EXPECT_EQ(read_file(dir / "receive-prefs"), "beta\tprompt\n");

    EXPECT_TRUE(set_receive_mode(*t, "beta", "auto"));
    EXPECT_EQ(read_file(dir / "receive-prefs"), "");
    std::filesystem::remove(dir / "receive-prefs");
    EXPECT_TRUE(set_receive_mode(*t, "never-set", "auto"));  // still rewrites the file
    EXPECT_TRUE(std::filesystem::exists(dir / "receive-prefs"));
    EXPECT_EQ(load_receive_prefs(dir / "receive-prefs").modes, (std::map<std::string, ReceiveMode>{}));
}

// There is no running transfer to cancel, so the answer is false. The offer and its records still
// go, no event reaches the page, and the offering device still gets a Cancel on the session's
// outbox.
TEST_F(TransfersTest, CancelOfAPendingOfferAnswersFalseButRemovesItAndItsRecords) {
    const auto id = id_of(2);
    auto [outbox, wire] = base::make_outbox();
    ASSERT_TRUE(t->keep_pending(id, PendingOffer{"beta", "f", outbox, 1, {}, 0}));
    touch_records(id);
    EXPECT_FALSE(cancel_transfer(*t, transfer_id_hex(id)));
    EXPECT_EQ(t->pending_count(), 0u);
    EXPECT_FALSE(any_record(id));
    EXPECT_TRUE(drain().empty());
    // The offering device learns that its offer will not be answered.
    EXPECT_EQ(wire.try_receive(), (SyncMessage{FileMessage{Cancel{id, "canceled"}}}));
}

TEST_F(TransfersTest, WaitingOffersAreBoundedPerDeviceAndInAllByCountAndBytes) {
    // Each offer costs its name plus PENDING_OFFER_COST (256).
    t->limits.pending_per_peer = 3;
    t->limits.pending_bytes_per_peer = 1000;
    t->limits.pending_total = 4;
    t->limits.pending_bytes_total = 1600;
    auto [beta_out, beta_wire] = base::make_outbox();
    auto [gamma_out, gamma_wire] = base::make_outbox();
    // Each offer costs its name plus 256. Three 10-byte offers from beta cost 798, and a fourth
    // passes the count of 3. Replacing id 1 with a 100-byte name gives 266+266+356=888, but a
    // 500-byte name gives 1288, past 1000. Gamma's 500-byte name would bring the total to
    // 888+756=1644, past 1600, while 10 bytes gives 1154 and fills the count of 4 for all devices.
    // An 800-byte first offer costs 1056, past beta's 1000 on its own.
    struct Step {
        const char* what;
        const char* from;
        std::uint8_t id;
        std::size_t name_bytes;
        bool kept;
        std::size_t waiting;  // offers kept after the step
    } steps[] = {
        {"one name past the device's bytes", "beta", 9, 800, false, 0},
        {"beta's first", "beta", 1, 10, true, 1},
        {"beta's second", "beta", 2, 10, true, 2},
        {"beta's third", "beta", 3, 10, true, 3},
        {"beta's fourth passes its count", "beta", 4, 10, false, 3},
        {"beta's first again, longer, takes its own place", "beta", 1, 100, true, 3},
        {"beta's first again, past its bytes", "beta", 1, 500, false, 3},
        {"gamma offering beta's id", "gamma", 1, 10, false, 3},
        {"gamma's first passes the bytes of all", "gamma", 5, 500, false, 3},
        {"gamma's small first fits", "gamma", 6, 10, true, 4},
        {"gamma's second passes the count of all", "gamma", 7, 0, false, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Each offer carries its own device's outbox, so `drop_session_offers(beta_out)` later
        // matches only beta's offers.
        const auto& out = std::string(step.from) == "beta" ? beta_out : gamma_out;
        EXPECT_EQ(t->keep_pending(id_of(step.id), PendingOffer{step.from, std::string(step.name_bytes, 'n'), out, 1, {}, 0}),
                  step.kept);
        EXPECT_EQ(t->pending_count(), step.waiting);
    }
    EXPECT_TRUE(drain().empty()) << "a refused offer is never shown";
    // Taking id 1 leaves beta with two waiting offers, so the drop reports two cancels and leaves
    // only gamma's offer, which makes room for id 7.
    const auto first = t->take_pending(id_of(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from, "beta");
    EXPECT_EQ(first->name.size(), 100u);
    // A device's session ending lets its offers go, and makes room for others.
    t->drop_session_offers(beta_out);
    EXPECT_EQ(drain().size(), 2u);
    EXPECT_EQ(t->pending_count(), 1u);
    EXPECT_TRUE(t->keep_pending(id_of(7), PendingOffer{"gamma", "", gamma_out, 1, {}, 0}));
}

// The cancel closes the task's inbox, sends exactly one Cancel to the other device, removes the
// records and reports once. A second cancel of the same id, or a text that is not an id, answers
// false and reports nothing.
TEST_F(TransfersTest, CancelOfARunningTransferClosesItsInboxAndReportsOnce) {
    const auto id = id_of(3);
    auto [outbox, wire] = base::make_outbox();
    auto inbox = t->open_inbox(id, "beta", outbox);
    touch_records(id);
    EXPECT_TRUE(cancel_transfer(*t, transfer_id_hex(id)));
    EXPECT_EQ(inbox.try_receive().error(), ReceiveError::Closed);
    EXPECT_EQ(wire.try_receive(), (SyncMessage{FileMessage{Cancel{id, "canceled"}}}));
    EXPECT_EQ(wire.try_receive().error(), ReceiveError::Empty);
    EXPECT_FALSE(any_record(id));
    EXPECT_EQ(drain(), (std::vector<NodeEvent>{base::event::FileCanceled{transfer_id_hex(id), "canceled"}}));
    EXPECT_FALSE(cancel_transfer(*t, transfer_id_hex(id)));
    EXPECT_FALSE(cancel_transfer(*t, "not an id"));
    EXPECT_TRUE(drain().empty());
}

TEST_F(TransfersTest, InboxesAreFoundOnlyForTheirOwnPeerAndReplacingOneClosesTheOld) {
    const auto id = id_of(4);
    auto first = t->open_inbox(id, "beta");
    EXPECT_FALSE(t->inbox_for(id, "gamma"));
    // The clone is released before the entry is replaced; while held, it would keep the first
    // inbox from closing.
    auto tx = t->inbox_for(id, "beta");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->try_send(Cancel{id, "x"}));
    tx.reset();
    auto second = t->open_inbox(id, "beta");
    EXPECT_TRUE(first.try_receive().has_value());  // what was queued still arrives
    EXPECT_EQ(first.try_receive().error(), ReceiveError::Closed);
    EXPECT_EQ(second.try_receive().error(), ReceiveError::Empty);
}

// Dropping a device ends only that device's tasks. Its records stay so that a later transfer can
// resume, and no event is shown.
TEST_F(TransfersTest, DroppingAPeersInboxesEndsItsTasksAndKeepsTheRecords) {
    auto a = t->open_inbox(id_of(5), "beta");
    auto b = t->open_inbox(id_of(6), "beta");
    auto c = t->open_inbox(id_of(7), "gamma");
    touch_records(id_of(5));
    t->drop_peer_inboxes("beta");
    EXPECT_EQ(a.try_receive().error(), ReceiveError::Closed);
    EXPECT_EQ(b.try_receive().error(), ReceiveError::Closed);
    EXPECT_EQ(c.try_receive().error(), ReceiveError::Empty);
    EXPECT_TRUE(std::filesystem::exists(t->job_path(id_of(5))));
    EXPECT_TRUE(drain().empty());
}

TEST_F(TransfersTest, FinishAndDiscardRemoveTheirRecords) {
    const auto id = id_of(8);
    auto inbox = t->open_inbox(id, "beta");
    touch_records(id);
    // With no reason given, only the `.job` and the inbox entry go. The `.part` stays, and nothing
    // is reported.
    t->finish_transfer(id, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(t->job_path(id)));
    EXPECT_TRUE(std::filesystem::exists(t->part_path(id)));
    EXPECT_EQ(inbox.try_receive().error(), ReceiveError::Closed);
    // Given a reason, the cancel is reported with that text even though no inbox entry is left for
    // the id.
    t->finish_transfer(id, "read failed: x");
    EXPECT_EQ(drain(), (std::vector<NodeEvent>{base::event::FileCanceled{transfer_id_hex(id), "read failed: x"}}));

    t->discard_partial(id);
    EXPECT_FALSE(any_record(id));
}

// The record is one key=value line per field. A value may hold '=', and a size past 32 bits reads
// back unchanged. A CR or a line feed in any field refuses the whole record, and nothing is
// written to disk.
TEST_F(TransfersTest, JobRecordRoundTripsAndOneThatWouldReadBackWrongIsRefused) {
    SendJob job{"/home/u/a=b file.txt", "Bob's Mac", "a=b file.txt", id_of(9), 5000000000ULL};
    ASSERT_TRUE(t->write_job(job));
    EXPECT_EQ(read_file(t->job_path(job.id)), "id=" + transfer_id_hex(job.id) +
                                                  "\npath=/home/u/a=b file.txt\ndest=Bob's Mac\nname=a=b file.txt\n"
                                                  "size=5000000000\n");
    EXPECT_EQ(parse_job(read_file(t->job_path(job.id))), job);

    for (auto bad : {SendJob{"/tmp/x\n/etc/passwd", "b", "n", id_of(10), 1}, SendJob{"/tmp/x\r", "b", "n", id_of(10), 1},
                     SendJob{"/p", "b\nc", "n", id_of(10), 1}}) {
        EXPECT_FALSE(format_job(bad));
        EXPECT_FALSE(t->write_job(bad));
        EXPECT_FALSE(std::filesystem::exists(t->job_path(bad.id)));
    }
}

// The id, path and dest fields are required, and the id must read as hex. A missing name falls
// back to "file", and a size that does not parse reads as 0.
TEST(JobRecord, ReadingRulesForEachField) {
    const std::string id = "00112233445566778899aabbccddeeff";
    EXPECT_FALSE(parse_job("path=/p\ndest=b\n"));
    EXPECT_FALSE(parse_job("id=" + id + "\ndest=b\n"));
    EXPECT_FALSE(parse_job("id=" + id + "\npath=/p\n"));
    EXPECT_FALSE(parse_job("id=zz\npath=/p\ndest=b\n"));
    const auto job = parse_job("id=" + id + "\npath=/p\ndest=b\nsize=lots\n");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->name, "file");
    EXPECT_EQ(job->size, 0u);
    // A record written by a program without the refusal: the path is cut at the break.
    const auto cut = parse_job("id=" + id + "\npath=/tmp/x\n/etc/passwd\ndest=b\n");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->path, "/tmp/x");
}

// The sha must be exactly 64 hex digits. A record holding only such a sha parses, with "file" as
// the name, an empty sender and a size of 0.
TEST(MetaRecord, RoundTripsAndNeedsAUsableSha) {
    ReceiveMeta meta{"photo.jpg", "beta", 42, {}};
    meta.sha.fill(0xab);
    const auto text = format_meta(meta);
    ASSERT_TRUE(text);
    std::string sha;
    for (int i = 0; i < 32; ++i) sha += "ab";
    EXPECT_EQ(*text, "name=photo.jpg\nfrom=beta\nsize=42\nsha=" + sha + "\n");
    EXPECT_EQ(parse_meta(*text), meta);
    EXPECT_FALSE(parse_meta("name=x\nsize=1\n"));
    EXPECT_FALSE(parse_meta("sha=abcd\n"));
    const auto bare = parse_meta("sha=" + std::string(64, '0'));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->name, "file");
    EXPECT_EQ(bare->from, "");
    EXPECT_EQ(bare->size, 0u);
}

}  // namespace
}  // namespace desktop::transfer
