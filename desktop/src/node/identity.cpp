/*
 * Works out this device's identity secret and name at start-up. resolve_identity first asks the
 * secret store for a 64-digit hex value, on a detached thread whose answer is awaited only until a
 * deadline. It then creates the data folder and tightens its permissions. A usable store value is
 * written to `identity.key` when the file differs; otherwise the file is read, or a fresh random
 * secret is written to it. That secret is then copied into the store, also with a bounded wait.
 * device_name reads `device_id`, or builds a name from the environment, the `hostname` command or
 * "desktop" and saves it. Buffers that held secret bytes are wiped once they are used.
 */
#include "node/identity.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "wire/utf8.hpp"

// Passed to posix_spawnp so that the `hostname` child gets this process's environment, including
// the PATH it is looked up on.
extern char** environ;

namespace desktop::node {
namespace {

using base::IoError;

// Wraps a kind and its cause in the error branch, so each failure path here is a single return.
tl::unexpected<IdentityError> fail(IdentityErrorKind k, IoError e) { return tl::unexpected(IdentityError(k, e)); }

// None when the variable is unset, empty or not valid UTF-8; the value is otherwise returned
// untrimmed, and callers decide whether to trim it.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string s(v);
    if (!core::wire::is_valid_utf8(s)) return std::nullopt;
    return s;
}

// Standard output of `hostname` (looked up on PATH, no arguments), or none when it
// cannot be started. Output beyond 64 KiB is not read.
std::optional<std::string> hostname_output() {
    int fds[2];
    // Both ends are close-on-exec; dup2 clears that flag on the child's stdout copy, so the write
    // end survives exec only as standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char arg0[] = "hostname";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // The parent's write end was closed above, so read returns 0 once the child exits and its
    // stdout closes; without that close this loop would never end.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The check comes before the append, so output can pass 64 KiB by up to one buffer (65000
        // + 4096 = 69096). Later reads are discarded but still drained, so the child never blocks
        // on a full pipe.
        if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child so that it does not linger as a zombie; its exit status is not used.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that could not exec the program exits 127 with no output; either way
    // the empty output falls through to the next source.
    return out;
}

// Sources in order: COMPUTERNAME as given, HOSTNAME trimmed, then `hostname` output trimmed and
// cut at the first dot, then "desktop". For "mac-mini.local\n", trimming gives "mac-mini.local"
// and find('.') is 8, so the name is "mac-mini". For ".local", find gives 0, the name is empty,
// and the result is "desktop". Output with no dot gives npos, which keeps the whole string.
std::string fallback_name() {
    if (auto v = env_text("COMPUTERNAME")) return *v;
    if (auto v = env_text("HOSTNAME")) return std::string(base::trim(*v));
    if (auto out = hostname_output(); out && core::wire::is_valid_utf8(*out)) {
        auto name = base::trim(*out);
        name = name.substr(0, name.find('.'));
        if (!name.empty()) return std::string(name);
    }
    return "desktop";
}

// True when there is an entry at `p` (a dangling link counts); an error other than
// "not found" counts too, so that the read that follows reports it.
bool something_exists(const std::filesystem::path& p) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing still counts as present.
    if (::lstat(p.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
}

// Exactly 64 hex digits in either case, which decode to the 32 bytes of a Key32; any other length
// or character makes the store value unusable.
bool is_hex_secret(std::string_view v) {
    if (v.size() != 64) return false;
    for (char c : v) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Wipes a secret held as text when it goes.
struct WipedText {
    std::string text;
    ~WipedText() { core::crypto::wipe(text.data(), text.size()); }
};

// The keychain read on its own detached thread; waits at most `wait`.
std::optional<core::crypto::Key32> keychain_secret(const std::shared_ptr<secret_store::SecretStore>& store,
                                                   std::chrono::milliseconds wait) {
    // With no store there is no thread and no wait.
    if (!store) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Capacity 1 lets the reader's single try_send succeed without a waiting receiver. The thread
    // holds its own copies of `store` and `tx`, so it can finish after this function has returned.
    auto [tx, rx] = base::make_channel<std::optional<std::string>>(1);
    std::thread([store, tx = std::move(tx)]() mutable {
        read_keychain_identity(store, tx);
    }).detach();
    // `answer` is empty when the deadline passed first; `*answer` is empty when the store had no
    // usable value.
    auto answer = rx.receive_until(deadline);
    if (!answer || !*answer) return std::nullopt;
    // The text moves into a WipedText, so it is wiped on every return below, including the
    // malformed case.
    WipedText value{std::move(**answer)};
    core::crypto::wipe((*answer)->data(), (*answer)->size());
    if (!is_hex_secret(value.text)) return std::nullopt;
    // This cannot fail here: is_hex_secret already checked for 64 hex digits, so exactly 32 bytes
    // come back and fill `key`.
    auto bytes = base::hex_decode(value.text);
    core::crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    core::crypto::wipe(bytes->data(), bytes->size());
    return key;
}

// The keychain write of a fresh or file-held secret. It may block (a prompt, a
// hung service), so it runs on a detached thread and start-up goes on after `wait`
// whatever happened; every failure is ignored.
void store_in_keychain(const std::shared_ptr<secret_store::SecretStore>& store, const core::crypto::SecretKey& secret,
                       std::chrono::milliseconds wait) {
    if (!store) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto [tx, rx] = base::make_channel<bool>(1);
    // Shared with the thread, so the hex text lives until the write is done even after the wait
    // gives up; the last owner wipes it.
    auto hex = std::make_shared<WipedText>(WipedText{core::crypto::to_hex(secret.view())});
    std::thread([store, hex, tx = std::move(tx)]() mutable {
        (void)tx.try_send(store->write_secret(hex->text).has_value());
    }).detach();
    (void)rx.receive_until(deadline);
}

}  // namespace

std::filesystem::path data_dir() {
    const auto home = base::home_dir();
    return home ? *home / DATA_FOLDER : std::filesystem::path(DATA_FOLDER);
}

tl::expected<core::crypto::Key32, IdentityError> read_identity_key(const std::filesystem::path& path) {
    // Reads until 32 bytes or end of file; any bytes past the first 32 are ignored. Reads
    // interrupted by a signal are retried.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(IdentityErrorKind::ReadIdentityKey, IoError::from_errno(errno));
    core::crypto::Key32 key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which could overwrite it.
            const int e = errno;
            ::close(fd);
            core::crypto::wipe(key.data(), key.size());
            return fail(IdentityErrorKind::ReadIdentityKey, IoError::from_errno(e));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < key.size()) {
        core::crypto::wipe(key.data(), key.size());
        return fail(IdentityErrorKind::ReadIdentityKey, IoError(base::IoErrorKind::UnexpectedEof));
    }
    return key;
}

tl::expected<void, IdentityError> write_identity_key(const std::filesystem::path& path,
                                                     const core::crypto::SecretKey& secret) {
    // The raw 32 secret bytes, not hex, are what `identity.key` holds.
    const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
    if (auto r = base::write_replacing(path, bytes, 0600, true); !r) {
        return fail(IdentityErrorKind::WriteIdentityKey, r.error());
    }
    return {};
}

tl::expected<std::string, IdentityError> device_name(const std::filesystem::path& dir) {
    const auto path = dir / DEVICE_ID_FILE;
    // Once an entry exists, any failure to read it is ReadDeviceId: a directory, or content that
    // is not UTF-8. It is never rewritten. A file that trims to nothing yields an empty id.
    if (something_exists(path)) {
        auto text = base::read_text_file(path);
        if (!text) return fail(IdentityErrorKind::ReadDeviceId, text.error());
        return std::string(base::trim(*text));
    }
    std::string name = fallback_name();
    // The name is persisted, so later start-ups read this file and skip the fallbacks.
    if (auto r = base::write_replacing(path, name); !r) return fail(IdentityErrorKind::WriteDeviceId, r.error());
    return name;
}

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
    const auto v = base::parse_u64(text);
    // "65536" is rejected by the bound; "0" passes and becomes port 0.
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::uint16_t listen_port() {
    const char* v = std::getenv("TALLOWMERE_PORT");
    // Unset and unparsable values both fall back to DEFAULT_PORT.
    if (!v) return DEFAULT_PORT;
    return parse_port(v).value_or(DEFAULT_PORT);
}

std::shared_ptr<secret_store::SecretStore> keychain_entry() {
    return std::make_shared<secret_store::LibsecretStore>(secret_store::SERVICE, secret_store::ACCOUNT);
}

void read_keychain_identity(const std::shared_ptr<secret_store::SecretStore>& store,
                            const base::Sender<std::optional<std::string>>& reply) {
    std::optional<std::string> value;
    if (store) {
        // A failed read and a read that found no item both leave `value` empty.
        if (auto r = store->read_secret(); r && *r) value = std::move(**r);
    }
    if (auto sent = reply.try_send(std::move(value)); !sent) {
        // The waiting side gave up; nothing else holds the value.
    }
}

tl::expected<ResolvedIdentity, IdentityError> resolve_identity(const IdentitySources& sources) {
    const auto key_path = sources.data_dir / IDENTITY_KEY_FILE;
    // The store is asked first, so its answer (or the timeout) is settled before the data folder
    // is touched.
    const auto from_keychain = keychain_secret(sources.keychain, sources.keychain_wait);

    if (auto made = base::create_private_dir(sources.data_dir); !made)
        return fail(IdentityErrorKind::CreateDataDir, made.error());
    // Every program resolves its identity before anything else opens the data folder:
    // whatever an older version or a looser umask left readable is closed here.
    base::make_private_tree(sources.data_dir);

    if (from_keychain) {
        core::crypto::SecretKey k(*from_keychain);
        auto on_disk = read_identity_key(key_path);
        // A missing, short or unreadable file gives `matches` false, so the file is rewritten from
        // the store value rather than failing start-up.
        const bool matches = on_disk && *on_disk == *from_keychain;
        if (on_disk) core::crypto::wipe(on_disk->data(), on_disk->size());
        if (!matches) {
            if (auto w = write_identity_key(key_path, k); !w) return tl::unexpected(w.error());
        }
        auto id = device_name(sources.data_dir);
        if (!id) return tl::unexpected(id.error());
        // No write back to the store in this branch: it already holds the value, in whatever
        // letter case it was stored.
        auto identity = core::crypto::Identity::from_secret(k.bytes());
        return ResolvedIdentity{std::move(*id), std::move(identity)};
    }

    std::optional<core::crypto::Identity> identity;
    // With no store value, an existing key file wins. A read failure, such as a file under 32
    // bytes, stops start-up. A longer file is used for its first 32 bytes and left as it is.
    if (something_exists(key_path)) {
        auto bytes = read_identity_key(key_path);
        if (!bytes) return tl::unexpected(bytes.error());
        identity = core::crypto::Identity::from_secret(*bytes);
        core::crypto::wipe(bytes->data(), bytes->size());
    } else {
        core::crypto::Key32 fresh{};
        core::crypto::random_bytes(fresh);
        identity = core::crypto::Identity::from_secret(fresh);
        core::crypto::wipe(fresh.data(), fresh.size());
        // The key file is written before the device name is resolved, so a device-name failure
        // still leaves the new key on disk.
        if (auto w = write_identity_key(key_path, identity->secret); !w) return tl::unexpected(w.error());
    }
    auto id = device_name(sources.data_dir);
    if (!id) return tl::unexpected(id.error());
    // Runs only after the device name succeeded, so a failed start-up never writes to the store.
    store_in_keychain(sources.keychain, identity->secret, sources.keychain_wait);
    return ResolvedIdentity{std::move(*id), std::move(*identity)};
}

tl::expected<ResolvedIdentity, IdentityError> resolve_identity() {
    return resolve_identity(IdentitySources{data_dir(), keychain_entry(), KEYCHAIN_WAIT});
}

}  // namespace desktop::node
