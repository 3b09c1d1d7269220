/*
 * Tests dispatch_command against a ShellServices bundle of fakes that record what each command
 * asks of the desktop, the paste target, the clipboard and the engine. Every test goes through the
 * fixture's `call` helper, which passes a reply callback and returns the single Answer it
 * received, so a command that answers twice or never fails the test. Tests preset the fakes'
 * public fields (known ids, whether keys may be posted, a stored focus window) and then inspect
 * what was recorded (hides, revealed paths, pastes). Some tests set a services member to null to
 * check the fallback when that service is absent.
 */
#include "commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace ui::app {
namespace {

// Counts hide_main calls and keeps every path given to reveal, in call order, so tests can check
// both the effect and its absence.
struct FakeDesktop final : Desktop {
    int hides = 0;
    std::vector<std::string> revealed;
    void hide_main() override { ++hides; }
    void reveal(const std::string& p) override { revealed.push_back(p); }
};

struct FakeClipboard final : HistoryClipboard {
    std::vector<std::uint64_t> known;
    std::vector<std::uint64_t> written;
    // Succeeds only for ids listed in `known`, and the timeout is ignored, so leaving `known`
    // empty is how a test makes the copy fail; only successful ids land in `written`.
    bool write_and_confirm(std::uint64_t id, std::chrono::milliseconds) override {
        if (std::find(known.begin(), known.end(), id) == known.end()) return false;
        written.push_back(id);
        return true;
    }
};

struct FakeTarget final : PasteTarget {
    bool keys = true;
    std::vector<std::optional<unsigned long>> pastes;
    // `keys` set to false stands for a session where key events may not be posted.
    bool can_post_keys() override { return keys; }
    void paste_into(std::optional<unsigned long> w) override { pastes.push_back(w); }
};

struct FakeEngine final : EngineCommands {
    // Claims only "get_peers", answering an empty array; returning false for every other name
    // leaves the dispatcher to answer "not found".
    bool dispatch(const Call& call, Reply& reply) override {
        if (call.name != "get_peers") return false;
        reply(Json::array());
        return true;
    }
};

class Commands : public ::testing::Test {
protected:
    // `got` is filled by the reply callback; a second reply trips the EXPECT inside the lambda,
    // and a missing one trips the EXPECT after the call.
    Answer call(const std::string& name, Json args = Json::object()) {
        std::optional<Answer> got;
        dispatch_command(services_, Call{name, std::move(args)}, [&](Answer a) {
            EXPECT_FALSE(got) << "answered twice";
            got = std::move(a);
        });
        EXPECT_TRUE(got) << name << " never answered";
        // Falls back to an error Answer so a command that never answered fails the test's checks
        // instead of throwing from value().
        return got.value_or(tl::unexpected(std::string("no answer")));
    }

    DeviceInfo info_{"desk", "0011223344556677", "10.0.0.2"};
    PendingSend pending_{std::string("/home/u/a.txt")};
    FocusState focus_;
    FakeDesktop desktop_;
    FakeTarget target_;
    FakeClipboard clipboard_;
    FakeEngine engine_;
    // Holds raw pointers to the members above, which are constructed first because they are
    // declared first; tests may null single pointers to remove a service.
    ShellServices services_{&info_, &pending_, &focus_, &desktop_, &target_, &clipboard_, &engine_};
};

TEST_F(Commands, GetInfoAnswersTheDeviceFacts) {
    auto a = call("get_info");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dump(), R"({"device_id":"desk","public_key":"0011223344556677","local_ip":"10.0.0.2","version":"0.2.0"})");
}

TEST_F(Commands, UnknownNamesAreNotFoundAndOtherNamesReachTheEngine) {
    // Lookup is case sensitive and the empty name gets the same treatment as any unknown one, with
    // the text "Command <name> not found".
    for (const char* name : {"nope", "Get_info", "GET_INFO", ""}) {
        SCOPED_TRACE(name);
        auto a = call(name);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), std::string("Command ") + name + " not found");
    }
    EXPECT_TRUE(call("get_peers"));
    // Without an engine, a name only the engine handles falls back to the same not-found answer.
    services_.engine = nullptr;
    EXPECT_EQ(call("get_peers").error(), "Command get_peers not found");
}

TEST_F(Commands, TakePendingSendAnswersOnceThenNull) {
    // The first take consumes the pending path, so the second sees nothing and answers null.
    EXPECT_EQ(call("take_pending_send")->dump(), R"("/home/u/a.txt")");
    EXPECT_EQ(call("take_pending_send")->dump(), "null");
}

TEST_F(Commands, HideMainAlwaysAnswersNull) {
    // Extra arguments are ignored, and the answer is null whatever happened.
    EXPECT_EQ(call("hide_main", Json{{"extra", 1}})->dump(), "null");
    EXPECT_EQ(desktop_.hides, 1);
}

TEST_F(Commands, RevealFileResolvesThePathOrAnswersTheSystemText) {
    namespace fs = std::filesystem;
    // The process id in the folder name keeps parallel test runs from sharing the folder.
    fs::path dir = fs::temp_directory_path() / ("mf-reveal-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "f.txt") << "x";
    // The path goes through "sub/.." so the test proves reveal receives the canonical path, not
    // the text as given.
    auto ok = call("reveal_file", Json{{"path", (dir / "sub" / ".." / "f.txt").string()}});
    ASSERT_TRUE(ok);
    ASSERT_EQ(desktop_.revealed.size(), 1u);
    EXPECT_EQ(desktop_.revealed[0], fs::canonical(dir / "f.txt").string());
    auto gone = call("reveal_file", Json{{"path", (dir / "gone").string()}});
    ASSERT_FALSE(gone);
    // A missing file answers the system's error text followed by "(os error N)", and reveal is
    // never called.
    EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(desktop_.revealed.size(), 1u);
    fs::remove_all(dir);
}

TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommand) {
    struct Case {
        const char* name;
        Json args;
        std::string want;
    };
    // Each message names the key and the command, then the reason; a string, a negative number and
    // a fraction each fail an unsigned 64-bit id with their own wording.
    const Case cases[] = {
        {"reveal_file", Json::object(),
         "invalid args `path` for command `reveal_file`: command reveal_file missing required key path"},
        {"reveal_file", Json{{"path", 3}},
         "invalid args `path` for command `reveal_file`: invalid type: integer `3`, expected a string"},
        {"clip_history_paste", Json{{"id", "7"}},
         "invalid args `id` for command `clip_history_paste`: invalid type: string \"7\", expected u64"},
        {"clip_history_paste", Json{{"id", -1}},
         "invalid args `id` for command `clip_history_paste`: invalid value: integer `-1`, expected u64"},
        {"clip_history_paste", Json{{"id", 1.5}},
         "invalid args `id` for command `clip_history_paste`: invalid type: floating point `1.5`, expected u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        auto a = call(c.name, c.args);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error(), c.want);
    }
}

TEST_F(Commands, PasteTakesTheRememberedWindowHidesAndPastes) {
    clipboard_.known = {7};
    // Remembers 0x400001 as the window that was focused before the window opened.
    focus_.store(0x400001ul);
    EXPECT_EQ(call("clip_history_paste", Json{{"id", 7}})->dump(),
              R"({"copied":true,"pasted":true,"needs_permission":false})");
    EXPECT_EQ(desktop_.hides, 1);
    ASSERT_EQ(target_.pastes.size(), 1u);
    EXPECT_EQ(target_.pastes[0], 0x400001ul);
    // A second paste finds no remembered window and posts at once.
    call("clip_history_paste", Json{{"id", 7}});
    ASSERT_EQ(target_.pastes.size(), 2u);
    EXPECT_EQ(target_.pastes[1], std::nullopt);
}

TEST_F(Commands, PasteWithoutKeyEventsCopiesOnlyAndKeepsTheWindow) {
    clipboard_.known = {7};
    target_.keys = false;
    focus_.store(0x400001ul);
    // Without key events the item is still copied, but needs_permission is reported, the window is
    // not hidden and nothing is pasted.
    EXPECT_EQ(call("clip_history_paste", Json{{"id", 7}})->dump(),
              R"({"copied":true,"pasted":false,"needs_permission":true})");
    EXPECT_EQ(desktop_.hides, 0);
    EXPECT_TRUE(target_.pastes.empty());
    // peek reads the remembered window without consuming it, showing that the failed paste left it
    // for a later try.
    EXPECT_EQ(focus_.peek(), 0x400001ul);
}

TEST_F(Commands, PasteOfAnUnknownItemOrWithoutEngineWritesNothing) {
    focus_.store(5ul);
    // `known` is empty here, so the copy fails and no hide or paste follows.
    EXPECT_EQ(call("clip_history_paste", Json{{"id", 9}})->dump(),
              R"({"copied":false,"pasted":false,"needs_permission":false})");
    // A missing clipboard service answers the same all-false object, not an error.
    services_.clipboard = nullptr;
    EXPECT_EQ(call("clip_history_paste", Json{{"id", 9}})->dump(),
              R"({"copied":false,"pasted":false,"needs_permission":false})");
    EXPECT_EQ(desktop_.hides, 0);
    EXPECT_EQ(focus_.peek(), 5ul);
}

TEST_F(Commands, PreflightAnswersNullOrTheRefusalText) {
    // Replaces the preflight input with a real executable and a folder that does not exist, so the
    // refusal comes back as the system's error text.
    services_.preflight_input = [] { return PreflightInput{"/proc/self/exe", std::string("/nonexistent-tmp")}; };
    EXPECT_EQ(call("update_preflight").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ui::app
