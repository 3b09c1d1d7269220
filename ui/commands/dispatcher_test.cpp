/*
 * Drives Dispatcher with a FakeShell that records what reaches it, a TestEngine's Control and an
 * io_context as the runtime. The call helper runs the runtime until the answer comes and checks
 * that exactly one answer arrived. Tests that need a raw dispatch or a dropped runtime build their
 * own Dispatcher.
 */
#include "commands/dispatcher.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "node/test_control.hpp"
#include "transfer/transfers.hpp"

namespace ui::commands {
namespace {

struct FakeShell final : Shell {
    int hides = 0;
    std::vector<std::string> revealed;
    std::vector<std::uint64_t> pasted;
    // Engaged at the start, so only the first take_pending_send returns this path.
    std::optional<std::string> pending = std::string("/home/u/a.txt");
    std::optional<std::string> preflight_error;

    Json device_info() override {
        Json j = Json::object();
        j["device_id"] = "desk";
        j["public_key"] = "0011223344556677";
        j["local_ip"] = "10.0.0.2";
        j["version"] = "0.2.0";
        return j;
    }
    tl::expected<void, std::string> update_preflight() override {
        if (preflight_error) return tl::unexpected(*preflight_error);
        return {};
    }
    PasteResult clip_history_paste(const desktop::node::Control&, std::uint64_t id) override {
        pasted.push_back(id);
        // A fixed result, so the test can check that the dispatcher serialises whatever the shell
        // returns.
        return {true, false, true};
    }
    void hide_main() override { ++hides; }
    void reveal(const std::string& p) override { revealed.push_back(p); }
    std::optional<std::string> take_pending_send() override {
        auto out = std::move(pending);
        // A moved-from optional stays engaged, so it is reset so that the next call returns none.
        pending.reset();
        return out;
    }
};

class Dispatch : public ::testing::Test {
protected:
    // Clearing either flag leaves that piece unset, so commands needing it reject as not managed.
    Services services(bool with_control = true, bool with_shell = true) {
        Services s;
        if (with_control) s.control = engine_.control;
        if (with_shell) s.shell = &shell_;
        s.runtime = io_.get_executor();
        return s;
    }

    // Runs one call to its answer (running the runtime for the asynchronous ones).
    Answer call(const Call& c, Services s) {
        Dispatcher d(std::move(s));
        std::optional<Answer> got;
        int answers = 0;
        d.invoke(c, [&](Answer a) {
            ++answers;
            got = std::move(a);
        });
        // restart is needed because an io_context that has already run stays stopped. run_for
        // bounds a task that never answers to ten seconds.
        io_.restart();
        io_.run_for(std::chrono::seconds(10));
        EXPECT_EQ(answers, 1) << c.name;
        // With no answer this returns an error, so the checks that follow fail instead of reading
        // an empty optional.
        return got.value_or(tl::unexpected(std::string("no answer")));
    }
    Answer call(const std::string& name, Json args = Json::object()) { return call(Call{name, std::move(args)}, services()); }

    // Control, data folder and sessions come from this engine, named "alpha".
    desktop::testing::TestEngine engine_{"alpha"};
    FakeShell shell_;
    asio::io_context io_;
};

TEST_F(Dispatch, NamesOutsideTheTableAreDeclinedAndRejectedAsNotFound) {
    // Case changes, the empty name and a trailing space all miss the table, since matching is
    // exact.
    for (const char* name : {"nope", "Get_info", "GET_PEERS", "", "get_peers "}) {
        SCOPED_TRACE(name);
        Dispatcher d(services());
        bool called = false;
        Reply r = [&](Answer) { called = true; };
        // Declined by dispatch: false, and the Reply is left uncalled.
        EXPECT_FALSE(d.dispatch(Call{name}, r));
        EXPECT_FALSE(called);
        // Through invoke, the same name is rejected with the not-found text.
        auto a = call(name);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), std::string("Command ") + name + " not found");
    }
}

TEST_F(Dispatch, TheTableHoldsTheTwentyThreeNamesInOrder) {
    const std::vector<std::string> want = {
        "get_info",        "get_peers",         "host_pairing",       "cancel_pairing",     "join_pairing",
        "add_peer_manual", "connect_peer",      "disconnect_peer",    "clear_trust",        "update_preflight",
        "clip_history",    "clip_history_copy", "clip_history_clear", "clip_history_paste", "hide_main",
        "send_file",       "accept_file",       "decline_file",       "cancel_transfer",    "set_receive_mode",
        "get_receive_mode", "reveal_file",      "take_pending_send"};
    auto names = Dispatcher::names();
    // Checks the order as well as the names, since a name's position selects its case in dispatch.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), want);
}

TEST_F(Dispatch, ArgumentsThatCannotBeReadRejectWithTheBridgeTexts) {
    struct Case {
        const char* name;
        Json args;
        bool bytes;
        const char* text;
    };
    const Case cases[] = {
        {"connect_peer", Json::object(), false,
         "invalid args `deviceId` for command `connect_peer`: command connect_peer missing required key deviceId"},
        {"clip_history_copy", Json{{"id", "5"}}, false,
         "invalid args `id` for command `clip_history_copy`: invalid type: string \"5\", expected u64"},
        {"clip_history_copy", Json{{"id", -1}}, false,
         "invalid args `id` for command `clip_history_copy`: invalid value: integer `-1`, expected u64"},
        {"clip_history_copy", Json{{"id", 1.5}}, false,
         "invalid args `id` for command `clip_history_copy`: invalid type: floating point `1.5`, expected u64"},
        {"set_receive_mode", Json{{"deviceId", "beta"}, {"mode", true}}, false,
         "invalid args `mode` for command `set_receive_mode`: invalid type: boolean `true`, expected a string"},
        {"set_receive_mode", Json::object(), true,
         "invalid args `deviceId` for command `set_receive_mode`: command set_receive_mode expected a value for key "
         "deviceId but the IPC call used a bytes payload"},
        {"send_file", Json{{"deviceId", "beta"}}, false,
         "invalid args `path` for command `send_file`: command send_file missing required key path"},
        {"send_file", Json{{"deviceId", "beta"}, {"paths", "/tmp/x"}}, false,
         "invalid args `paths` for command `send_file`: invalid type: string \"/tmp/x\", expected a sequence of strings"},
        {"send_file", Json{{"deviceId", "beta"}, {"paths", Json::array({"/tmp/x", 3})}}, false,
         "invalid args `paths` for command `send_file`: invalid type: integer `3`, expected a sequence of strings"},
        {"reveal_file", Json{{"path", nullptr}}, false,
         "invalid args `path` for command `reveal_file`: invalid type: null, expected a string"},
        {"join_pairing", Json{{"deviceId", "beta"}}, false,
         "invalid args `pin` for command `join_pairing`: command join_pairing missing required key pin"},
        {"add_peer_manual", Json{{"pin", "123456"}}, false,
         "invalid args `host` for command `add_peer_manual`: command add_peer_manual missing required key host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto a = call(Call{c.name, c.args, c.bytes}, services());
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), c.text);
    }
}

TEST_F(Dispatch, ExtraMembersAreIgnoredAndANumericIdRuns) {
    // Built from a C++ int, this id is stored signed and is still accepted as u64.
    auto a = call("clip_history_copy", Json{{"id", 7}, {"unused", "x"}});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, Json(false));  // no item 7, no clipboard thread
}

TEST_F(Dispatch, StateThatWasNeverManagedRejectsNamingTheParameterAndCommand) {
    struct Case {
        const char* name;
        Json args;
        bool control;
        bool shell;
        const char* text;
    };
    const Case cases[] = {
        {"get_peers", Json::object(), false, true, "state `control` of command `get_peers` is not managed"},
        {"get_info", Json::object(), true, false, "state `info` of command `get_info` is not managed"},
        {"take_pending_send", Json::object(), true, false,
         "state `state` of command `take_pending_send` is not managed"},
        {"clip_history_paste", Json{{"id", 1}}, true, false,
         "state `focus` of command `clip_history_paste` is not managed"},
        // Control is taken before the JSON argument, so its absence is what is reported.
        {"clip_history_paste", Json{{"id", "x"}}, false, true,
         "state `control` of command `clip_history_paste` is not managed"},
        {"join_pairing", Json{{"deviceId", "b"}, {"pin", "1"}}, false, true,
         "state `control` of command `join_pairing` is not managed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call(Call{c.name, c.args}, services(c.control, c.shell));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), c.text);
    }
}

TEST_F(Dispatch, EngineCommandsAnswerTheirResultsAsJson) {
    {
        // A trust entry for beta, with a default value, is enough for beta to be listed as a peer.
        auto trust = engine_.control.trust->lock();
        trust->keys["beta"] = {};
    }
    EXPECT_EQ(call("get_peers")->dump(), R"([["beta","offline"]])");
    auto code = call("host_pairing");
    ASSERT_TRUE(code && code->is_string());
    // The hosting code is six characters.
    EXPECT_EQ(code->get<std::string>().size(), 6u);
    EXPECT_EQ(*call("cancel_pairing"), Json(nullptr));
    EXPECT_EQ(*call("set_receive_mode", Json{{"deviceId", "beta"}, {"mode", "prompt"}}), Json(true));
    // "Auto" is refused with false, while "prompt" is accepted.
    EXPECT_EQ(*call("set_receive_mode", Json{{"deviceId", "beta"}, {"mode", "Auto"}}), Json(false));
    EXPECT_EQ(*call("get_receive_mode", Json{{"deviceId", "beta"}}), Json("prompt"));
    // A device with no stored mode reads as "auto".
    EXPECT_EQ(*call("get_receive_mode", Json{{"deviceId", "gamma"}}), Json("auto"));
    EXPECT_EQ(*call("cancel_transfer", Json{{"transferId", "not-hex"}}), Json(false));
    EXPECT_EQ(*call("clip_history"), Json::array());
    EXPECT_EQ(*call("clip_history_clear"), Json(nullptr));
    // The first clear removes beta's trust and answers true; the second finds nothing and answers
    // false, and beta is gone from the peers.
    EXPECT_EQ(*call("clear_trust", Json{{"deviceId", "beta"}}), Json(true));
    EXPECT_EQ(*call("clear_trust", Json{{"deviceId", "beta"}}), Json(false));
    EXPECT_EQ(call("get_peers")->dump(), "[]");
}

TEST_F(Dispatch, HistoryRowsKeepTheirMemberOrder) {
    {
        auto h = engine_.control.history->lock();
        // The first item pushed gets id 1.
        desktop::history::push_history(*h, core::message::ClipContent{core::message::TextContent{"hello"}});
    }
    EXPECT_EQ(call("clip_history")->dump(), R"([{"id":1,"kind":"text","preview":"hello","bytes":0}])");
}

TEST_F(Dispatch, FileCommandsReachTheTransferServiceWithTheDevicesSession) {
    auto& transfers = engine_.control.transfers;
    // With no session for beta, the send is refused.
    auto not_connected = call("send_file", Json{{"deviceId", "beta"}, {"path", "/tmp/x"}});
    ASSERT_FALSE(not_connected);
    EXPECT_EQ(not_connected.error(), "device is not connected");

    // wire reads what the dispatcher's send puts into beta's outbox.
    auto [outbox, wire] = desktop::base::make_outbox();
    {
        auto sessions = engine_.control.sessions->lock();
        (*sessions)["beta"] = desktop::node::SessionHandle{std::make_shared<desktop::base::WakeSignal>(), outbox};
    }
    const auto missing = (engine_.dir / "missing").string();
    // Now that beta has a session, the failure comes from reading the file and carries the OS
    // text.
    auto unreadable = call("send_file", Json{{"deviceId", "beta"}, {"path", missing}});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "can't read " + missing + ": No such file or directory (os error 2)");

    // A file that is sent: its id comes back and its offer goes out on beta's session.
    const auto path = engine_.dir / "a.txt";
    std::ofstream(path) << "hello";
    auto sent = call("send_file", Json{{"deviceId", "beta"}, {"path", path.string()}});
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(sent->is_string());
    // The answer is the transfer id's text, and it has to parse back into a TransferId.
    const auto id = core::filetransfer::parse_transfer_id(sent->get<std::string>());
    ASSERT_TRUE(id);
    auto offered = wire.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(offered);
    const auto* offer = std::get_if<core::filetransfer::Offer>(&std::get<core::filetransfer::FileMessage>(*offered));
    ASSERT_TRUE(offer);
    // The offer on the wire carries the id that was answered.
    EXPECT_EQ(offer->id, *id);
    // A folder, or a list of paths, answers with every file it sends, which go one
    // after another: the first offer comes now, the next after it has ended.
    // Outside the data folder, whose files a folder never carries.
    desktop::testing::TempDir elsewhere;
    const auto folder = elsewhere / "album";
    std::filesystem::create_directories(folder / "inner");
    std::ofstream(folder / "inner" / "b.png") << "bee";
    std::ofstream(folder / "a.png") << "ay";
    // The same folder is sent once as path and once as a one-element paths list; both answer with
    // both files, in name order.
    for (const auto& args : {Json{{"deviceId", "beta"}, {"path", folder.string()}},
                             Json{{"deviceId", "beta"}, {"paths", Json::array({folder.string()})}}}) {
        SCOPED_TRACE(args.dump());
        auto several = call("send_file", args);
        ASSERT_TRUE(several) << several.error();
        ASSERT_TRUE(several->is_array());
        ASSERT_EQ(several->size(), 2u);
        EXPECT_EQ((*several)[0]["name"], "a.png");
        EXPECT_EQ((*several)[1]["name"], "b.png");
        auto first = wire.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
        ASSERT_TRUE(first);
        const auto* first_offer = std::get_if<core::filetransfer::Offer>(&std::get<core::filetransfer::FileMessage>(*first));
        ASSERT_TRUE(first_offer);
        // Only the first offer is read: the files go one after another.
        EXPECT_EQ(core::filetransfer::transfer_id_hex(first_offer->id), (*several)[0]["transferId"]);
    }
    // An empty list is a list, so it reaches send_files and is refused there.
    auto none = call("send_file", Json{{"deviceId", "beta"}, {"paths", Json::array()}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no files to send");

    // The session ends: the send tasks stop waiting for an answer.
    transfers->drop_peer_inboxes("beta");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each send task holds a reference to the service; the count falling to one shows they have
    // ended.
    while (transfers.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(transfers.use_count(), 1) << "the send task did not end";

    // A waiting offer is answered through the service; an unknown id is not.
    EXPECT_EQ(*call("accept_file", Json{{"transferId", std::string(32, '0')}}), Json(false));
    EXPECT_EQ(*call("decline_file", Json{{"transferId", std::string(32, '0')}}), Json(false));
    core::filetransfer::TransferId waiting{};
    waiting.fill(7);
    // Registers a waiting offer from beta under an id made of sevens, on beta's outbox.
    transfers->keep_pending(waiting, desktop::transfer::PendingOffer{"beta", "f", outbox, 1, {}, 0});
    const auto hex = core::filetransfer::transfer_id_hex(waiting);
    EXPECT_EQ(*call("decline_file", Json{{"transferId", hex}}), Json(true));
    // Declining sends a Cancel with reason "declined" on beta's outbox.
    EXPECT_EQ(wire.try_receive(), (core::message::SyncMessage{core::filetransfer::FileMessage{
                                      core::filetransfer::Cancel{waiting, "declined"}}}));
    // After the decline the offer is gone, so accepting it answers false.
    EXPECT_EQ(*call("accept_file", Json{{"transferId", hex}}), Json(false));
}

TEST_F(Dispatch, ShellCommandsReachTheShell) {
    EXPECT_EQ(call("get_info")->dump(),
              R"({"device_id":"desk","public_key":"0011223344556677","local_ip":"10.0.0.2","version":"0.2.0"})");
    EXPECT_EQ(*call("take_pending_send"), Json("/home/u/a.txt"));
    // The pending path is given only once.
    EXPECT_EQ(*call("take_pending_send"), Json(nullptr));
    EXPECT_EQ(*call("hide_main"), Json(nullptr));
    EXPECT_EQ(shell_.hides, 1);
    // hide_main with no shell still answers null.
    EXPECT_EQ(*call(Call{"hide_main"}, services(true, false)), Json(nullptr));
    EXPECT_EQ(call("clip_history_paste", Json{{"id", 4}})->dump(),
              R"({"copied":true,"pasted":false,"needs_permission":true})");
    // The shell got the id the page asked for.
    EXPECT_EQ(shell_.pasted, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(*call("update_preflight"), Json(nullptr));
    shell_.preflight_error = "not writable";
    // A pre-flight error text is passed through unchanged.
    EXPECT_EQ(call("update_preflight").error(), "not writable");
}

TEST_F(Dispatch, RevealFileResolvesThePathOrRejectsWithTheSystemText) {
    const auto dir = engine_.dir.path();
    std::ofstream(dir / "file.txt") << "x";
    std::filesystem::create_symlink(dir / "file.txt", dir / "link");
    std::filesystem::create_directory(dir / "sub");
    // The path goes through a "..", then a symlink, and the shell must get the canonical target.
    EXPECT_EQ(*call("reveal_file", Json{{"path", (dir / "sub" / ".." / "link").string()}}), Json(nullptr));
    ASSERT_EQ(shell_.revealed.size(), 1u);
    EXPECT_EQ(shell_.revealed[0], std::filesystem::canonical(dir / "file.txt").string());

    auto missing = call("reveal_file", Json{{"path", (dir / "gone.txt").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // A failed resolution never reaches the shell.
    EXPECT_EQ(shell_.revealed.size(), 1u);
}

TEST_F(Dispatch, PairingCommandsAnswerLaterFromTheRuntime) {
    Dispatcher d(services());
    std::optional<Answer> got;
    Reply r = [&](Answer a) { got = std::move(a); };
    EXPECT_TRUE(d.dispatch(Call{"join_pairing", Json{{"deviceId", "ghost"}, {"pin", "123456"}}}, r));
    // dispatch returns true at once, but the answer waits for the runtime.
    EXPECT_FALSE(got) << "answered before the runtime ran the task";
    io_.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "device 'ghost' not found on the network");

    // A whitespace-only host gets its rejection from add_peer_manual, through the task.
    auto blank = call("add_peer_manual", Json{{"host", "  \t"}, {"pin", "123456"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "enter the other device's IP address");
}

TEST_F(Dispatch, APairingTaskThatNeverRunsStillAnswersOnce) {
    int answers = 0;
    std::optional<Answer> got;
    {
        // An io_context that is destroyed without ever running drops the spawned task.
        asio::io_context dropped;
        auto s = services();
        s.runtime = dropped.get_executor();
        Dispatcher d(s);
        d.invoke(Call{"join_pairing", Json{{"deviceId", "b"}, {"pin", "1"}}}, [&](Answer a) {
            ++answers;
            got = std::move(a);
        });
        // Nothing has answered while the context is still alive.
        EXPECT_EQ(answers, 0);
    }
    // Destroying the context releases the last OnceReply, whose destructor answers exactly once,
    // with a rejection.
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(got && !*got);

    auto s = services();
    // An empty executor counts as no runtime, and the call is rejected at once.
    s.runtime = {};
    auto no_runtime = call(Call{"add_peer_manual", Json{{"host", "x"}, {"pin", "1"}}}, s);
    ASSERT_FALSE(no_runtime);
    EXPECT_EQ(no_runtime.error(), "state `runtime` of command `add_peer_manual` is not managed");
}

}  // namespace
}  // namespace ui::commands
