/*
 * Checks start-up's error line, that `Runtime::start` loads its state under the home folder and
 * keeps the same identity across starts, that a failing trust store is reported at its own step,
 * and that `run` then `stop` ends the run loop cleanly. Each start test points HOME at a fresh
 * temporary folder, so the data folder and its files are the test's own.
 */
#include "node/runtime.hpp"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "clipboard/memory_clipboard.hpp"
#include "node/engine_test_support.hpp"
#include "node/identity.hpp"
#include "base/test_dir.hpp"

namespace desktop::node {
namespace {

using namespace std::chrono_literals;
using desktop::testing::free_port;
using desktop::testing::ScopedEnv;
using desktop::testing::TempDir;

TEST(StartError, NamesTheStepBeforeTheCause) {
    EXPECT_EQ(StartError(StartStep::LoadIdentity, "the random source is not available").message(),
              "load identity: the random source is not available");
    EXPECT_EQ(StartError(StartStep::OpenTrustStore, "Permission denied (os error 13)").message(),
              "open trust store: Permission denied (os error 13)");
}

class RuntimeStart : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    // No secret store: the identity comes from `identity.key` in the data folder alone.
    StartOptions options{nullptr, home / "saved"};
};

TEST_F(RuntimeStart, LoadsTheStateIntoTheDataFolderOfTheHome) {
    auto runtime = Runtime::start(options);
    ASSERT_TRUE(runtime) << runtime.error().message();
    const Runtime& r = **runtime;
    EXPECT_EQ(r.data_dir(), home / ".tallowmere");
    EXPECT_TRUE(std::filesystem::exists(r.data_dir() / IDENTITY_KEY_FILE));
    EXPECT_FALSE(r.control().device_id.empty());
    ASSERT_TRUE(r.control().identity);
    ASSERT_TRUE(r.control().transfers);
    // A second start finds the same identity.
    auto again = Runtime::start(options);
    ASSERT_TRUE(again);
    // The second start reads the key file written by the first, so the device id and public key
    // match.
    EXPECT_EQ((*again)->control().device_id, r.control().device_id);
    EXPECT_EQ((*again)->control().identity->public_key, r.control().identity->public_key);
}

TEST_F(RuntimeStart, AnUnreadableTrustStoreStopsAtItsStep) {
    // A directory at the trust file's path makes loading fail after the identity step has
    // succeeded.
    std::filesystem::create_directories(home / ".tallowmere" / "trusted");  // a folder where the file goes
    auto runtime = Runtime::start(options);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().step(), StartStep::OpenTrustStore);
    EXPECT_TRUE(runtime.error().message().starts_with("open trust store: ")) << runtime.error().message();
}

TEST_F(RuntimeStart, RunThenStopEndsTheRunLoopWithinTheWait) {
    auto runtime = Runtime::start(options);
    ASSERT_TRUE(runtime);
    Runtime& r = **runtime;
    base::EventReceiver events = r.take_events();
    // Discovery and signal handling are off and the port is free, so the run loop only binds and
    // listens.
    NodeOptions o;
    o.discovery = false;
    o.handle_signals = false;
    o.port = free_port();
    o.clipboard = std::make_shared<clipboard::MemoryClipboard>();
    std::promise<bool> ended;
    r.run(o, [&](std::exception_ptr e) { ended.set_value(e == nullptr); });
    // The run loop reports itself listening once it has bound its port.
    auto first = events.receive_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(base::event_type(*first), std::string("listening"));
    EXPECT_TRUE(r.stop());
    auto f = ended.get_future();
    // `stop` joins the runtime threads, and `on_end` runs on one of them, so the promise is
    // already set.
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    // `stop` cleared the threads, so this call returns true at once.
    EXPECT_TRUE(r.stop());  // a second stop does nothing
}

}  // namespace
}  // namespace desktop::node
