// The updater against a real HTTPS server on 127.0.0.1 with a self-signed
// certificate, and packages signed by minisign with test keys (tests/updater).
#include "updater.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace ui::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// Returns the second line of a minisign public key file, which is the base64 key, without its
// newline. For "untrusted comment: x\nRWQ...\n" the first find gives the end of the comment line
// and the second gives the end of the key line. Without a second newline, the rest of the text is
// returned.
std::string key_line(const fs::path& pub) {
    std::string text = read_text(pub);
    return text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
}

// Directory with the test keys, signatures and sample package, set by the build.
const fs::path DATA = MF_UPDATER_DATA;

// One HTTPS server for the whole suite, stopped by pid at the end (it also stops by
// itself after two minutes).
class HttpsServer {
public:
    // Makes a per-process work directory and a self-signed P-256 certificate for 127.0.0.1. The
    // certificate carries a matching IP subject alternative name so curl's host check passes. The
    // server script is then started with the certificate, the www root and a 120-second lifetime.
    // Any failed step leaves port_ at 0, which ok() reports.
    HttpsServer() {
        dir_ = fs::temp_directory_path() / ("mf-updater-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "www" / "morrowfeld");
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                          (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                          "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        // In the child, stdout is sent into the pipe so the parent can read the port the server
        // prints.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string(),
                        www = (dir_ / "www").string();
            // The system's interpreter when there is one: a version manager's shim
            // in PATH may print notices of its own.
            const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            ::execlp(python, python, MF_HTTPS_SERVER, cert.c_str(), key.c_str(), www.c_str(), "120",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line that is a number is the port.
        std::string line;
        // Reads one byte at a time so nothing after the port line is consumed. End of file, a read
        // error or a line that reaches 4096 characters stops the search.
        char c;
        while (port_ == 0 && line.size() < 4096) {
            ssize_t n = ::read(out[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            // A line made only of digits, such as "43121", is taken as the port; any other line is
            // dropped.
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) port_ = std::atoi(line.c_str());
            line.clear();
        }
        // Keep the pipe open: the server may still write, and must not die of it.
        pipe_ = out[0];
    }
    // Stops the server and waits for it before the pipe is closed and the directory removed, so
    // the server exits before its files go.
    ~HttpsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0) ::close(pipe_);
        // Removal errors are ignored so teardown cannot throw.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return port_ > 0; }
    // Addresses use the loopback IP that the certificate was issued for.
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    fs::path www() const { return dir_ / "www"; }
    std::string ca() const { return (dir_ / "cert.pem").string(); }
    fs::path dir() const { return dir_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int pipe_ = -1;
};

// Shared by every test; UpdaterEnv creates and destroys it.
HttpsServer* server = nullptr;

class UpdaterEnv : public ::testing::Environment {
public:
    void SetUp() override { server = new HttpsServer(); }
    void TearDown() override {
        delete server;
        server = nullptr;
    }
};
// Registered during static initialization, so gtest sets up the server once before any test and
// tears it down after all of them.
const auto* const ENV = ::testing::AddGlobalTestEnvironment(new UpdaterEnv);

class UpdaterTest : public ::testing::Test {
protected:
    // Each test gets a fresh install directory that holds only the target, with the text "old
    // program", which expect_untouched() later relies on. A failed ASSERT here keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_TRUE(server && server->ok()) << "HTTPS test server did not start";
        install_dir_ = server->dir() / ("install-" + std::to_string(counter_++));
        fs::create_directories(install_dir_);
        target_ = install_dir_ / "morrowfeld";
        write_text(target_, "old program");
        package_ = read_text(DATA / "package.bin");
    }

    // Publishes a manifest offering `version`, whose package is `body` signed by `sig`;
    // returns the package's address.
    std::string publish(const std::string& version, const std::string& body, const std::string& sig) {
        // A new package name on each call keeps one case's package from being served in the next,
        // while the manifest path is overwritten every time.
        std::string name = "pkg-" + std::to_string(counter_++) + ".bin";
        write_text(server->www() / name, body);
        nlohmann::json m{{"version", version}, {"notes", "Fixes"}, {"url", server->url("/" + name)}, {"signature", sig}};
        write_text(server->www() / "morrowfeld" / "latest.json", m.dump());
        return server->url("/" + name);
    }

    // Uses the second line of pub as the key, 0.2.0 as the running version, and the server's
    // certificate as the only extra trust anchor.
    Updater updater(const std::string& pub = "test.pub") const {
        return Updater(UpdaterSettings{server->url("/morrowfeld/latest.json"), key_line(DATA / pub), "0.2.0", server->ca()});
    }

    // Nothing replaced: the old program is in place and no temporary sibling is left.
    void expect_untouched() const {
        EXPECT_EQ(read_text(target_), "old program");
        // Exactly one entry means the installer's temporary sibling was either never created or
        // was removed.
        int files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(install_dir_)) ++files;
        EXPECT_EQ(files, 1);
    }

    // Shared across all tests, so install directory and package names never repeat within a run.
    static inline int counter_ = 0;
    fs::path install_dir_;
    fs::path target_;
    std::string package_;
};

TEST_F(UpdaterTest, InstallsANewerPackageWhoseSignatureVerifies) {
    // Both signature files must be accepted; the target is reset each round because the previous
    // round replaced it.
    for (const char* sig : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
        SCOPED_TRACE(sig);
        write_text(target_, "old program");
        publish("0.3.0", package_, read_text(DATA / sig));
        auto u = updater();
        auto offered = u.check();
        ASSERT_TRUE(offered) << offered.error().message();
        ASSERT_TRUE(offered->has_value());
        EXPECT_EQ((*offered)->version, "0.3.0");
        EXPECT_EQ((*offered)->notes, "Fixes");
        std::uint64_t last = 0;
        // The callback keeps the last received count, which must equal the package size once the
        // download ends.
        auto r = u.download_and_install(**offered, target_.string(), [&](std::uint64_t got, auto) { last = got; });
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read_text(target_), package_);
        EXPECT_EQ(last, package_.size());
        EXPECT_TRUE((fs::status(target_).permissions() & fs::perms::owner_exec) != fs::perms::none);
    }
}

TEST_F(UpdaterTest, RefusesPackagesThatDoNotVerifyAndReplacesNothing) {
    std::string good_sig = read_text(DATA / "package.bin.minisig");
    std::string bad_sig = good_sig;
    // A character in the middle of the signature line, changed.
    std::size_t pos = bad_sig.find('\n') + 40;
    bad_sig[pos] = bad_sig[pos] == 'A' ? 'B' : 'A';
    std::string changed = package_;
    // Flips one bit of the middle byte while the signature stays untouched.
    changed[changed.size() / 2] ^= 0x01;
    struct Case {
        const char* name;
        std::string body;
        std::string sig;
        const char* key;
        UpdateErrorKind kind;
    };
    const Case cases[] = {
        {"bad signature", package_, bad_sig, "test.pub", UpdateErrorKind::Signature},
        {"changed byte", changed, good_sig, "test.pub", UpdateErrorKind::Signature},
        {"wrong key", package_, read_text(DATA / "package.bin.other.minisig"), "test.pub", UpdateErrorKind::Signature},
        {"package signed right, program holds another key", package_, good_sig, "other.pub", UpdateErrorKind::Signature},
        {"signature is not minisign", package_, "not a signature", "test.pub", UpdateErrorKind::Signature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = publish("0.3.0", c.body, c.sig);
        auto u = updater(c.key);
        // Only a changed package still carries a signed comment that verifies, so
        // only it is offered at all; installing is refused either way.
        auto offered = u.check();
        // In every case except the changed byte, the trusted comment either fails against the key
        // or cannot be read, so check() already refuses with a Signature error. The changed
        // package keeps a valid comment and is offered, and it fails only after the download, when
        // its bytes are checked.
        if (c.body == package_) {
            ASSERT_FALSE(offered);
            EXPECT_EQ(offered.error().kind(), c.kind) << offered.error().message();
        } else {
            ASSERT_TRUE(offered && offered->has_value());
        }
        // Installing is tried directly with the case's signature, as a caller that ignores check()
        // would do.
        auto r = u.download_and_install(Update{"0.3.0", "", url, c.sig}, target_.string(), {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        expect_untouched();
    }
}

// Signs like `minisign -S` (prehashed) with a key made for the test, so that each
// case can carry the trusted comment it needs.
class TestSigner {
public:
    // Creates a fresh Ed25519 key pair and a random 8-byte key id for each instance; the
    // destructor wipes the secret key.
    TestSigner() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key_, secret_key_);
        randombytes_buf(key_id_, sizeof key_id_);
    }
    ~TestSigner() { sodium_memzero(secret_key_, sizeof secret_key_); }
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    // Builds the public key line in minisign layout: the algorithm bytes "Ed", the 8-byte key id
    // and the 32-byte key. These 42 bytes encode to 56 base64 characters.
    std::string public_line() const {
        std::vector<std::uint8_t> raw = {'E', 'd'};
        raw.insert(raw.end(), key_id_, key_id_ + 8);
        raw.insert(raw.end(), public_key_, public_key_ + 32);
        return b64(raw);
    }

    // The .minisig text for `data` with `comment` as its trusted comment.
    std::string sign(const std::string& data, const std::string& comment) const {
        std::uint8_t digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                           nullptr, 0);
        std::uint8_t sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_key_);
        std::vector<std::uint8_t> line = {'E', 'D'};
        line.insert(line.end(), key_id_, key_id_ + 8);
        line.insert(line.end(), sig, sig + sizeof sig);
        std::vector<std::uint8_t> signed_comment(sig, sig + sizeof sig);
        signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
        std::uint8_t global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, signed_comment.data(), signed_comment.size(), secret_key_);
        return "untrusted comment: signature from the test key\n" + b64(line) + "\ntrusted comment: " + comment +
               "\n" + b64(std::vector<std::uint8_t>(global, global + sizeof global)) + "\n";
    }

private:
    static std::string b64(const std::vector<std::uint8_t>& raw) {
        std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
        // sodium_base64_encoded_len counts the trailing NUL, which the std::string must not keep.
        out.resize(out.size() - 1);  // the terminating NUL
        return out;
    }

    std::uint8_t public_key_[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t secret_key_[crypto_sign_SECRETKEYBYTES];
    std::uint8_t key_id_[8];
};

// The running version is 0.2.0. Every package below is genuinely signed with the
// key the updater holds; what differs is the version its signed comment names and
// the version the unsigned manifest claims.
TEST_F(UpdaterTest, OnlyThePackageSignedAsTheOfferedNewerVersionIsOfferedAndInstalled) {
    TestSigner signer;
    const std::string old_package = "version 0.1.0 of the program";
    const std::string same_package = "version 0.2.0 of the program";
    const std::string new_package = "version 0.3.0 of the program";
    const std::string old_sig = signer.sign(old_package, "morrowfeld 0.1.0");
    const std::string new_sig = signer.sign(new_package, "morrowfeld 0.3.0");
    // The old package's own signature line under the new one's comment and comment
    // signature: the comment signature covers the line it belongs to.
    auto lines_of = [](const std::string& sig) {
        std::vector<std::string> out;
        std::istringstream in(sig);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    // Indices 0 to 3 hold the untrusted comment, the signature line, the trusted comment line and
    // the comment signature.
    const auto o = lines_of(old_sig), n = lines_of(new_sig);
    // The new comment signature covers the new signature bytes, so it cannot verify when paired
    // with the old signature line.
    const std::string spliced = o[0] + "\n" + o[1] + "\n" + n[2] + "\n" + n[3] + "\n";
    std::string forged_comment = old_sig;
    // Overwrites the 16 characters of the old comment with the new version's text, while the
    // comment signature still covers the old text.
    forged_comment.replace(forged_comment.find("morrowfeld 0.1.0"), 16, "morrowfeld 0.3.0");

    enum class Outcome { Installed, NotOffered, Refused };
    struct Case {
        const char* name;
        const char* manifest_version;
        std::string body;
        std::string sig;
        Outcome outcome;
        UpdateErrorKind refusal = UpdateErrorKind::Signature;
    };
    // A manifest version not newer than 0.2.0 gives NotOffered, and the install attempt gives
    // NotNewer before any key is read. Otherwise the signed comment must verify and name exactly
    // the manifest's version. In the replay case the manifest says 0.3.0 but the comment says
    // 0.2.0, so signed_offer refuses with Signature.
    const Case cases[] = {
        {"downgrade: an old package offered as newer", "0.3.0", old_package, old_sig, Outcome::Refused},
        {"replay of the running version offered as newer", "0.3.0", same_package,
         signer.sign(same_package, "morrowfeld 0.2.0"), Outcome::Refused},
        {"old package offered as what it is", "0.1.0", old_package, old_sig, Outcome::NotOffered,
         UpdateErrorKind::NotNewer},
        {"running version offered as what it is", "0.2.0", same_package, signer.sign(same_package, "morrowfeld 0.2.0"),
         Outcome::NotOffered, UpdateErrorKind::NotNewer},
        {"new package offered as a still newer version", "0.4.0", new_package, new_sig, Outcome::Refused},
        {"signed as a pre-release of the offered version", "0.3.0", new_package,
         signer.sign(new_package, "morrowfeld 0.3.0-rc.1"), Outcome::Refused},
        {"comment names no version", "0.3.0", new_package,
         signer.sign(new_package, "timestamp:1700000000\tfile:package.bin\thashed"), Outcome::Refused},
        {"comment names another product", "0.3.0", new_package, signer.sign(new_package, "otherapp 0.3.0"),
         Outcome::Refused},
        {"comment of the old package rewritten", "0.3.0", old_package, forged_comment, Outcome::Refused},
        {"old package under the new package's comment", "0.3.0", old_package, spliced, Outcome::Refused},
        {"new package, more text after the version", "0.3.0", new_package,
         signer.sign(new_package, "morrowfeld 0.3.0\ttimestamp:1700000000"), Outcome::Installed},
        {"new package", "0.3.0", new_package, new_sig, Outcome::Installed},
    };
    // One updater serves all cases and holds the test signer's key.
    const Updater u(UpdaterSettings{server->url("/morrowfeld/latest.json"), signer.public_line(), "0.2.0", server->ca()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset because each installed case replaces the target.
        write_text(target_, "old program");
        const std::string url = publish(c.manifest_version, c.body, c.sig);
        auto offered = u.check();
        if (c.outcome == Outcome::Refused) {
            ASSERT_FALSE(offered);
            EXPECT_EQ(offered.error().kind(), c.refusal) << offered.error().message();
        } else {
            ASSERT_TRUE(offered) << offered.error().message();
            // NotOffered cases succeed with an empty optional; only installable cases carry an
            // update.
            EXPECT_EQ(offered->has_value(), c.outcome == Outcome::Installed);
        }
        // Installing what the manifest names, as a caller that skipped the check would.
        auto r = u.download_and_install(Update{c.manifest_version, "", url, c.sig}, target_.string(), {});
        if (c.outcome == Outcome::Installed) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(read_text(target_), c.body);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.refusal) << r.error().message();
            expect_untouched();
        }
    }
}

// The cases follow signed_version's rules: exactly one space after the lower-case product word, a
// three-part version, and a version that ends at the first space or tab.
TEST(UpdateSignedVersion, ReadsTheVersionAfterTheProductWord) {
    struct Case {
        const char* comment;
        std::optional<const char*> version;
    };
    const Case cases[] = {
        {"morrowfeld 0.3.0", "0.3.0"},
        {"morrowfeld 0.3.0 legacy", "0.3.0"},
        {"morrowfeld 1.10.2\ttimestamp:1700000000", "1.10.2"},
        {"morrowfeld v0.3.0", "0.3.0"},
        {"morrowfeld 0.3.0-rc.1", "0.3.0-rc.1"},
        {"morrowfeld  0.3.0", std::nullopt},
        {"morrowfeld\t0.3.0", std::nullopt},
        {"Morrowfeld 0.3.0", std::nullopt},
        {"morrowfeld", std::nullopt},
        {"morrowfeld 0.3", std::nullopt},
        {"timestamp:1700000000\tfile:morrowfeld\thashed", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comment);
        auto got = signed_version(c.comment);
        ASSERT_EQ(got.has_value(), c.version.has_value());
        if (got) {
            // compare_versions returns 0 only when the pre-release parts match as well; the second
            // check states that directly.
            EXPECT_EQ(compare_versions(*got, *parse_version(*c.version)), 0);
            EXPECT_EQ(got->pre, parse_version(*c.version)->pre);
        }
    }
}

TEST_F(UpdaterTest, AMissingPackageIsRefused) {
    publish("0.3.0", package_, read_text(DATA / "package.bin.minisig"));
    auto u = updater();
    auto offered = u.check();
    ASSERT_TRUE(offered && offered->has_value());
    // Copies the verified offer and points its url at a path the server does not have.
    Update gone = **offered;
    gone.url = server->url("/no-such-package.bin");
    auto r = u.download_and_install(gone, target_.string(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), UpdateErrorKind::HttpStatus);
    // The 404 must come back as HttpStatus before any byte is verified or written.
    EXPECT_EQ(r.error().message(), "update server answered with status 404");
    expect_untouched();
}

TEST_F(UpdaterTest, AMissingManifestIsAnError) {
    // The server answers 404 for this path, so check() fails before anything is parsed.
    auto u = Updater(UpdaterSettings{server->url("/elsewhere/morrowfeld/latest.json"), key_line(DATA / "test.pub"),
                                     "0.2.0", server->ca()});
    auto offered = u.check();
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error().kind(), UpdateErrorKind::HttpStatus);
    expect_untouched();
}

TEST_F(UpdaterTest, AnOlderOrEqualVersionIsNotOfferedNorInstalled) {
    // 0.2.0-rc.1 ranks below the 0.2.0 release, so it counts as older.
    for (const char* version : {"0.1.9", "0.2.0", "0.2.0-rc.1"}) {
        SCOPED_TRACE(version);
        publish(version, package_, read_text(DATA / "package.bin.minisig"));
        auto u = updater();
        auto offered = u.check();
        ASSERT_TRUE(offered) << offered.error().message();
        EXPECT_FALSE(offered->has_value());
        // The url is the manifest's own; it is never fetched because the version test fails first.
        Update forced{version, "", server->url("/morrowfeld/latest.json"), read_text(DATA / "package.bin.minisig")};
        auto r = u.download_and_install(forced, target_.string(), {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), UpdateErrorKind::NotNewer);
        expect_untouched();
    }
}

TEST_F(UpdaterTest, AServerWithoutTrustedCertificateIsRefused) {
    publish("0.3.0", package_, read_text(DATA / "package.bin.minisig"));
    // A key file given as the CA bundle holds no certificate, so the self-signed server cannot be
    // verified and the transfer fails as Network.
    Updater u(UpdaterSettings{server->url("/morrowfeld/latest.json"), key_line(DATA / "test.pub"), "0.2.0",
                              (DATA / "test.pub").string()});
    auto offered = u.check();
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error().kind(), UpdateErrorKind::Network);
}

TEST(UpdateManifest, RejectsManifestsItDoesNotUnderstand) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"[]", "not an object"},
        {"{", "not JSON"},
        {R"({"url":"https://h/p","signature":"s"})", "no version"},
        {R"({"version":"1.2","url":"https://h/p","signature":"s"})", "two-part version"},
        {R"({"version":"1.2.x","url":"https://h/p","signature":"s"})", "non-numeric version"},
        {R"({"version":"1.2.3","url":"http://h/p","signature":"s"})", "plain HTTP package"},
        {R"({"version":"1.2.3","url":"https://h/p"})", "no signature"},
        {R"({"version":"1.2.3","url":7,"signature":"s"})", "url not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind(), UpdateErrorKind::Manifest);
    }
    // A "v" prefix is accepted, and notes may be absent.
    EXPECT_TRUE(parse_manifest(R"({"version":"v1.2.3","url":"https://h/p","signature":"s"})"));
}

TEST(UpdateVersion, OrdersReleasesAndPreReleases) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // "0.10.0" above "0.9.9" shows that parts compare as numbers; "+build.5" shows that build
    // metadata is ignored.
    const Case cases[] = {
        {"0.2.0", "0.2.0", 0},   {"0.2.1", "0.2.0", 1},      {"0.10.0", "0.9.9", 1},
        {"1.0.0", "0.99.99", 1}, {"0.3.0-rc.1", "0.3.0", -1}, {"0.3.0-rc.1", "0.2.0", 1},
        {"v0.2.0", "0.2.0", 0},  {"0.2.0+build.5", "0.2.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        auto a = parse_version(c.a);
        auto b = parse_version(c.b);
        ASSERT_TRUE(a && b);
        int r = compare_versions(*a, *b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    // Each string breaks a different rule: empty text, too few or too many parts, a leading zero,
    // an empty pre-release, non-digits, and an empty part.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "a.b.c", "1..3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_version(bad));
    }
}

// verify_minisign returns the trusted comment on success. Changing the comment breaks the comment
// signature even though the package signature is untouched.
TEST(Minisign, VerifiesTheTrustedCommentToo) {
    auto key = parse_minisign_key(read_text(DATA / "test.pub"));
    ASSERT_TRUE(key);
    std::string pkg = read_text(DATA / "package.bin");
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(pkg.data()), pkg.size());
    std::string sig = read_text(DATA / "package.bin.minisig");
    auto ok = verify_minisign(*key, sig, data);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "morrowfeld 0.3.0");
    std::string forged = sig;
    forged.replace(forged.find("morrowfeld 0.3.0"), 16, "morrowfeld 9.9.9");
    auto bad = verify_minisign(*key, forged, data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), MinisignErrorKind::BadSignature);
    // The comment alone, without the file: the same answers.
    EXPECT_EQ(verify_trusted_comment(*key, sig), "morrowfeld 0.3.0");
    EXPECT_EQ(verify_trusted_comment(*key, forged).error().kind(), MinisignErrorKind::BadSignature);
    auto other = parse_minisign_key(read_text(DATA / "other.pub"));
    ASSERT_TRUE(other);
    // A key whose id differs from the signature's is reported as KeyMismatch, not as a bad
    // signature.
    EXPECT_EQ(verify_trusted_comment(*other, sig).error().kind(), MinisignErrorKind::KeyMismatch);
    EXPECT_FALSE(parse_minisign_key("RWQ"));
    EXPECT_TRUE(parse_minisign_key(built_in_updater_settings().public_key));
}

// Checks the build-time endpoint for the https scheme and the expected manifest path.
TEST(UpdaterSettingsTest, BuiltInEndpointEndsInTheManifestPath) {
    auto s = built_in_updater_settings();
    EXPECT_TRUE(s.endpoint.starts_with("https://"));
    EXPECT_TRUE(s.endpoint.ends_with("/morrowfeld/latest.json"));
    EXPECT_EQ(s.current_version, "0.2.0");
}

}  // namespace
}  // namespace ui::app
