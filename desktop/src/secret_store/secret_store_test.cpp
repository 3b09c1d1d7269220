/*
 * Tests MemorySecretStore for value replacement, its write count and holding calls across threads.
 * Tests LibsecretStore with an unreachable session bus, where both calls must fail as Unavailable.
 */
#include "secret_store/secret_store.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace desktop::secret_store {
namespace {

TEST(MemorySecretStore, WriteReplacesTheValue) {
    MemorySecretStore store;
    EXPECT_EQ(store.read_secret().value(), std::nullopt);
    ASSERT_TRUE(store.write_secret("one"));
    ASSERT_TRUE(store.write_secret("two"));
    EXPECT_EQ(store.read_secret().value(), "two");
    EXPECT_EQ(store.writes(), 2);
}

TEST(MemorySecretStore, HeldCallsWaitUntilReleased) {
    MemorySecretStore store("v");
    store.hold(true);
    std::optional<std::string> got;
    std::thread reader([&] { got = store.read_secret().value(); });
    // The reader may reach the wait before or after this release; either order ends with "v".
    store.release();
    reader.join();
    EXPECT_EQ(got, "v");
}

// No session bus at all: every call fails at once instead of waiting.
TEST(LibsecretStore, WithoutASecretServiceEveryCallFailsAsUnavailable) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mf-no-bus", 1);
    ::unsetenv("DISPLAY");
    LibsecretStore store(SERVICE, ACCOUNT);
    auto r = store.read_secret();
    ASSERT_FALSE(r);
    // The socket path does not exist, so the failure comes from the bus layer, which `to_error`
    // maps to Unavailable.
    EXPECT_EQ(r.error().kind(), SecretStoreErrorKind::Unavailable);
    EXPECT_FALSE(r.error().message().empty());
    auto w = store.write_secret("00");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), SecretStoreErrorKind::Unavailable);
}

}  // namespace
}  // namespace desktop::secret_store
