/*
 * Tests for the identity code: port parsing, the data folder path, the device-name fallbacks run
 * against a private PATH, reading and writing the key file, and resolve_identity. The resolve
 * tests use an in-memory secret store that can fail reads or writes, hold its calls, and report
 * its value and write count. The fixtures set or clear environment variables through ScopedEnv, so
 * each test's environment is fixed.
 */
#include "node/identity.hpp"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/test_dir.hpp"

namespace desktop::node {
namespace {

using namespace std::chrono_literals;
using desktop::testing::mode_of;
using desktop::testing::read_file;
using desktop::testing::ScopedEnv;
using desktop::testing::TempDir;
using desktop::testing::write_file;
using secret_store::MemorySecretStore;

// The key as a raw byte string, for comparing with what is in a file.
std::string bytes_of(const core::crypto::Key32& k) { return std::string(k.begin(), k.end()); }

// Bytes seed, seed+1, … wrapping at 256. For example, key_of(40) holds 40 to 71, so different
// seeds give different keys.
core::crypto::Key32 key_of(std::uint8_t seed) {
    core::crypto::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

// Used to check that an upper-case store value is accepted as is and not rewritten.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

TEST(ListenPort, TakesOnlyAPlainDecimalU16) {
    // A leading "+" is accepted. Surrounding spaces, a sign of "-", an empty string and a value
    // over 65535 all give the default. "0" is a valid port.
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
        {"+5000", 5000}, {"5000", 5000}, {"5000 ", 47653}, {" 5000", 47653}, {"-1", 47653}, {"65536", 47653},
        {"65535", 65535}, {"", 47653},   {"0", 0},         {"abc", 47653},  {std::nullopt, 47653}, {"+", 47653},
    };
    for (const auto& [value, port] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // std::nullopt stands for the variable being unset, as the trace's "(unset)" label shows.
        ScopedEnv env("TALLOWMERE_PORT", value);
        EXPECT_EQ(listen_port(), port);
    }
}

TEST(DataDir, IsTheHomeDirectoryJoinedWithTheFolderName) {
    // The home path need not exist: data_dir only joins paths.
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(data_dir(), std::filesystem::path("/home/someone/.tallowmere"));
}

// Members are built in order: `bin` exists before `path` reads its path, and PATH holds only that
// empty folder. So `hostname` runs only when a test writes one.
class DeviceNameTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir bin;  // a PATH holding only what a test puts there
    ScopedEnv computer{"COMPUTERNAME", std::nullopt};
    ScopedEnv host{"HOSTNAME", std::nullopt};
    ScopedEnv path{"PATH", bin.path().string()};

    // A shell script made executable for the owner, which posix_spawnp finds through PATH.
    void fake_hostname(const std::string& script_body) {
        const auto p = bin / "hostname";
        write_file(p, "#!/bin/sh\n" + script_body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
};

TEST_F(DeviceNameTest, ExistingFileIsTrimmedAndNotRewritten) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   laptop\n", "laptop"}, {" \t\n ", ""}, {"Bob's Mac", "Bob's Mac"}, {"\xc2\xa0studio\r\n", "studio"}};
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(expected);
        write_file(dir / "device_id", content);
        EXPECT_EQ(device_name(dir.path()).value(), expected);
        // The file is left exactly as it was, untrimmed.
        EXPECT_EQ(read_file(dir / "device_id"), content);
    }
}

TEST_F(DeviceNameTest, UnreadableOrNonUtf8FileIsAnError) {
    // The trailing byte makes the file invalid UTF-8; the directory case below is an entry that
    // exists but cannot be read as text.
    write_file(dir / "device_id", "bad\xff");
    EXPECT_EQ(device_name(dir.path()).error().kind(), IdentityErrorKind::ReadDeviceId);
    std::filesystem::remove(dir / "device_id");
    std::filesystem::create_directory(dir / "device_id");
    EXPECT_EQ(device_name(dir.path()).error().kind(), IdentityErrorKind::ReadDeviceId);
}

TEST_F(DeviceNameTest, FallsBackThroughEnvironmentCommandAndDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> computer, host, hostname_script;
        std::string expected;
    };
    // COMPUTERNAME is taken untrimmed and ahead of HOSTNAME. Empty variables are skipped. Command
    // output that is empty, starts with a dot or is not UTF-8 falls through to "desktop".
    const std::vector<Case> cases = {
        {"computername unchanged", " Bob's Mac ", "other", std::nullopt, " Bob's Mac "},
        {"hostname variable trimmed", std::nullopt, "  host1 \n", std::nullopt, "host1"},
        {"empty variables skipped", "", "", "echo box", "box"},
        {"command cut at first dot", std::nullopt, std::nullopt, "echo mac-mini.local", "mac-mini"},
        {"command printing nothing", std::nullopt, std::nullopt, "exit 0", "desktop"},
        {"command printing a dot first", std::nullopt, std::nullopt, "echo .local", "desktop"},
        {"command printing non-UTF-8", std::nullopt, std::nullopt, "printf 'a\\377'", "desktop"},
        {"no command at all", std::nullopt, std::nullopt, std::nullopt, "desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed each time; otherwise the first case's saved name would be read back
        // by every later case.
        std::filesystem::remove(dir / "device_id");
        std::filesystem::remove(bin / "hostname");
        ScopedEnv e1("COMPUTERNAME", c.computer);
        ScopedEnv e2("HOSTNAME", c.host);
        if (c.hostname_script) fake_hostname(*c.hostname_script);
        EXPECT_EQ(device_name(dir.path()).value(), c.expected);
        EXPECT_EQ(read_file(dir / "device_id"), c.expected);
        // The temporary sibling used for the replacing write must not be left behind.
        EXPECT_FALSE(std::filesystem::exists(dir / "device_id.tmp"));
    }
}

TEST(IdentityKeyFile, ReadsTheFirst32BytesAndRefusesFewer) {
    TempDir dir;
    const auto p = dir / "identity.key";
    // The cause carries the errno of the failed open.
    EXPECT_EQ(read_identity_key(p).error().cause(), base::IoError::from_errno(ENOENT));
    write_file(p, std::string(31, 'a'));
    EXPECT_EQ(read_identity_key(p).error().cause().kind(), base::IoErrorKind::UnexpectedEof);
    // Forty bytes: only the first 32 are the key.
    write_file(p, bytes_of(key_of(1)) + "12345678");
    EXPECT_EQ(read_identity_key(p).value(), key_of(1));
}

TEST(IdentityKeyFile, RewriteEndsAtMode0600EvenWhenTheOldFileWasWider) {
    TempDir dir;
    const auto p = dir / "identity.key";
    write_file(p, "old");
    ::chmod(p.c_str(), 0644);
    ASSERT_TRUE(write_identity_key(p, core::crypto::SecretKey(key_of(7))));
    EXPECT_EQ(read_file(p), bytes_of(key_of(7)));
    EXPECT_EQ(mode_of(p), 0600u);
    // The write goes through a temporary sibling, which must be gone afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir / "identity.tmp"));
}

class ResolveIdentityTest : public ::testing::Test {
protected:
    TempDir home;
    // Not created here; resolve_identity must create it.
    std::filesystem::path data = home / ".tallowmere";
    std::filesystem::path key_file = data / "identity.key";
    std::shared_ptr<MemorySecretStore> keychain = std::make_shared<MemorySecretStore>();
    // A fixed COMPUTERNAME makes the device id predictable without running any command.
    ScopedEnv computer{"COMPUTERNAME", "alpha"};

    // A 2-second wait by default keeps the tests shorter than KEYCHAIN_WAIT.
    IdentitySources sources(std::chrono::milliseconds wait = 2s) { return {data, keychain, wait}; }
    void put_key_file(const std::string& bytes) {
        std::filesystem::create_directories(data);
        write_file(key_file, bytes);
    }
};

TEST_F(ResolveIdentityTest, FreshDeviceCreatesTheKeyFileAndStoresItInTheKeychain) {
    auto r = resolve_identity(sources()).value();
    EXPECT_EQ(r.device_id, "alpha");
    EXPECT_EQ(read_file(key_file), bytes_of(r.identity.secret.bytes()));
    // No group or other permission bits on the key file.
    EXPECT_EQ(mode_of(key_file) & 0077, 0u);
    EXPECT_EQ(keychain->value(), core::crypto::to_hex(r.identity.secret.view()));
    EXPECT_EQ(read_file(data / "device_id"), "alpha");
}

TEST_F(ResolveIdentityTest, UsableKeychainValueWinsAndTheFileIsMadeToMatch) {
    const auto k = key_of(40);
    const std::string hex = upper(core::crypto::to_hex(k));
    struct Case {
        const char* name;
        std::optional<std::string> file;
    };
    // Missing, different and short files are all replaced by the store's key; a matching file
    // keeps the same content.
    for (const auto& c : std::vector<Case>{{"no file", std::nullopt},
                                           {"different file", bytes_of(key_of(1))},
                                           {"short file", std::string(31, 'x')},
                                           {"same file", bytes_of(k)}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(key_file);
        if (c.file) put_key_file(*c.file);
        // A fresh store per case, so the write count starts at zero.
        keychain = std::make_shared<MemorySecretStore>(hex);
        auto r = resolve_identity(sources()).value();
        EXPECT_EQ(r.identity.secret.bytes(), k);
        EXPECT_EQ(r.identity.public_key, core::crypto::Identity::from_secret(k).public_key);
        EXPECT_EQ(read_file(key_file), bytes_of(k));
        // The keychain is not written: it keeps its upper-case value.
        EXPECT_EQ(keychain->writes(), 0);
        EXPECT_EQ(keychain->value(), hex);
    }
}

TEST_F(ResolveIdentityTest, MalformedKeychainValueIsReplacedByTheFilesIdentity) {
    const auto good = core::crypto::to_hex(key_of(40));
    // 63 digits, 65 digits, a non-hex character and an empty value are all unusable.
    for (const auto& bad : {good.substr(0, 63), good + "0", good.substr(0, 63) + "g", std::string("")}) {
        SCOPED_TRACE(bad);
        put_key_file(bytes_of(key_of(9)));
        keychain = std::make_shared<MemorySecretStore>(bad);
        auto r = resolve_identity(sources()).value();
        EXPECT_EQ(r.identity.secret.bytes(), key_of(9));
        // The store now holds the file's key, in the lower-case hex that to_hex produces.
        EXPECT_EQ(keychain->value(), core::crypto::to_hex(key_of(9)));
    }
}

TEST_F(ResolveIdentityTest, WithoutKeychainAShortKeyFileStopsStartUpAndALongOneIsCut) {
    // The default store here holds no item, so the short file decides the outcome.
    put_key_file(std::string(31, 'x'));
    EXPECT_EQ(resolve_identity(sources()).error().kind(), IdentityErrorKind::ReadIdentityKey);

    put_key_file(bytes_of(key_of(3)) + "eightmor");
    auto r = resolve_identity(sources()).value();
    EXPECT_EQ(r.identity.secret.bytes(), key_of(3));
    // A long file is read for its first 32 bytes but not rewritten.
    EXPECT_EQ(read_file(key_file), bytes_of(key_of(3)) + "eightmor");  // left unchanged
}

TEST_F(ResolveIdentityTest, KeychainFailuresNeverStopStartUp) {
    keychain->fail_reads(true);
    keychain->fail_writes(true);
    put_key_file(bytes_of(key_of(5)));
    EXPECT_EQ(resolve_identity(sources()).value().identity.secret.bytes(), key_of(5));
    // With no store at all, the key file alone decides, with the default wait.
    EXPECT_EQ(resolve_identity(IdentitySources{data, nullptr}).value().identity.secret.bytes(), key_of(5));
}

TEST_F(ResolveIdentityTest, DeviceNameFailureStopsStartUpButKeepsTheNewKeyFile) {
    // A directory where `device_id` belongs makes the name unreadable.
    std::filesystem::create_directories(data / "device_id");
    EXPECT_EQ(resolve_identity(sources()).error().kind(), IdentityErrorKind::ReadDeviceId);
    EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
    // Nothing is written to the store, because the write-back comes after the device name.
    EXPECT_FALSE(keychain->value().has_value());
}

TEST_F(ResolveIdentityTest, KeychainThatNeverAnswersCountsAsEmptyAfterTheWait) {
    put_key_file(bytes_of(key_of(11)));
    // The store holds its calls unanswered until release, so the read times out.
    keychain->hold(true);
    const auto start = std::chrono::steady_clock::now();
    auto r = resolve_identity(sources(KEYCHAIN_WAIT));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->identity.secret.bytes(), key_of(11));
    // At least one full wait passed before resolve_identity returned.
    EXPECT_GE(waited, KEYCHAIN_WAIT);
    // The late calls finish on their own threads once the store answers; the late
    // read is dropped, the write-back still lands.
    keychain->release();
    // Polls for up to 200 × 10 ms = 2 s for the detached write-back to land.
    for (int i = 0; i < 200 && keychain->writes() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(keychain->value(), core::crypto::to_hex(key_of(11)));
}

TEST_F(ResolveIdentityTest, ReadKeychainIdentitySendsNoneOnAnyFailure) {
    auto [tx, rx] = base::make_channel<std::optional<std::string>>(1);
    keychain->fail_reads(true);
    read_keychain_identity(keychain, tx);
    EXPECT_EQ(rx.try_receive().value(), std::nullopt);
    keychain->fail_reads(false);
    read_keychain_identity(keychain, tx);
    // Reads now succeed, but the store has no item, which is also sent as none.
    EXPECT_EQ(rx.try_receive().value(), std::nullopt);  // no item
    { auto gone = std::move(rx); }
    read_keychain_identity(keychain, tx);  // nobody waits: dropped quietly
}

}  // namespace
}  // namespace desktop::node
