// Runs inside a private session bus with gnome-keyring as the Secret Service (see
// keyring_test.sh). The Unlocked* cases expect an unlocked default collection, the
// Locked* cases one unlocked with the wrong password.
#include <cstdlib>

#include <gtest/gtest.h>

#include "node/identity.hpp"
#include "base/test_dir.hpp"
#include "secret_store/secret_store.hpp"

namespace desktop::secret_store {
namespace {

TEST(UnlockedKeyring, MissingItemReadsAsNoValueThenWritesReadBack) {
    LibsecretStore store(SERVICE, "probe-account");
    EXPECT_EQ(store.read_secret().value(), std::nullopt);
    ASSERT_TRUE(store.write_secret("first"));
    ASSERT_TRUE(store.write_secret("second"));
    EXPECT_EQ(store.read_secret().value(), "second");
    // Another account is another item.
    EXPECT_EQ(LibsecretStore(SERVICE, "other").read_secret().value(), std::nullopt);
}

TEST(UnlockedKeyring, IdentityOutlivesADeletedDataFolder) {
    desktop::testing::TempDir home;
    desktop::testing::ScopedEnv name("COMPUTERNAME", "probe");
    const auto data = home / ".tallowmere";
    auto first = node::resolve_identity(node::IdentitySources{data, node::keychain_entry()}).value();
    const auto stored = node::keychain_entry()->read_secret().value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, core::crypto::to_hex(first.identity.secret.view()));

    std::filesystem::remove_all(data);
    auto second = node::resolve_identity(node::IdentitySources{data, node::keychain_entry()}).value();
    EXPECT_EQ(second.identity.public_key, first.identity.public_key);
}

TEST(LockedKeyring, WriteIsRefusedAndReadGivesNoValue) {
    LibsecretStore store(SERVICE, ACCOUNT);
    auto r = store.read_secret();
    EXPECT_TRUE(!r || !*r);
    EXPECT_FALSE(store.write_secret("00"));
    desktop::testing::TempDir home;
    desktop::testing::ScopedEnv name("COMPUTERNAME", "probe");
    // Start-up goes on with a fresh identity; the refused write is ignored.
    EXPECT_TRUE(node::resolve_identity(node::IdentitySources{home / ".tallowmere", node::keychain_entry()}));
}

}  // namespace
}  // namespace desktop::secret_store
