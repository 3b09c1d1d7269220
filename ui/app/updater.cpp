/*
 * Fetches a JSON update manifest over HTTPS, decides whether it offers a version newer than the
 * running one, and installs the offered executable only after its minisign signature verifies.
 * Both check() and download_and_install() go through fetch(), which downloads into memory with a
 * byte cap, and then through parse_manifest() and parse_version(). The version that counts is the
 * one named in the signature's trusted comment, and signed_offer() requires it to match the
 * manifest's version exactly. download_and_install() repeats every version and signature test that
 * check() makes, so it can be called with an Update that never passed check(). The package stays
 * wholly in memory until verify_minisign() accepts it.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "preflight.hpp"
#include "base/fd.hpp"

#ifndef MF_UPDATE_ENDPOINT
// Build-time default for the manifest address; a definition given to the compiler replaces it.
#define MF_UPDATE_ENDPOINT "https://updates.morrowfeld.example/morrowfeld/latest.json"
#endif
#ifndef MF_UPDATE_PUBKEY
// Build-time default for the minisign public key line that parse_minisign_key() reads; a compiler
// definition replaces it.
#define MF_UPDATE_PUBKEY ""
#endif

namespace ui::app {

namespace {

// Caps on the bytes fetch() accepts: 64 KiB (65536) for the manifest and 512 MiB (536870912) for a
// package.
constexpr std::size_t MAX_MANIFEST = 64 * 1024;
constexpr std::size_t MAX_PACKAGE = 512 * 1024 * 1024;

struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

using desktop::base::FileHandle;

// Runs curl_global_init once per process, because a function-local static is initialized only on
// the first call and that initialization is thread-safe since C++11. The result is not consulted
// afterwards.
void global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ok;
}

// Write-callback state for one transfer. too_large tells fetch() that the cap ended the transfer,
// not the network; total starts empty and is handed to the callback as it stands.
struct Sink {
    std::vector<std::uint8_t> bytes;
    std::size_t limit;
    const ProgressFn* progress;
    std::optional<std::uint64_t> total;
    bool too_large = false;
};

// Appends each chunk unless it would push the buffer past limit. Returning a count other than the
// chunk's length makes curl abort the transfer with a write error. With a limit of 65536 and 65000
// bytes already held, a 1000-byte chunk is refused whole, not trimmed.
std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t len = size * n;
    if (sink->bytes.size() + len > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    sink->bytes.insert(sink->bytes.end(), ptr, ptr + len);
    // Progress is reported after each accepted chunk with the running byte count; an empty
    // std::function is skipped.
    if (sink->progress && *sink->progress) (*sink->progress)(sink->bytes.size(), sink->total);
    return len;
}

// Downloads url into memory. Only https is allowed, both for the first request and for up to five
// redirects, and any proxy is bypassed for every host. A connect over 15 seconds, or a rate under
// 1 byte per second for 30 seconds, fails the transfer. Success needs both CURLE_OK and a final
// status of exactly 200, so an error page body is never returned as data.
tl::expected<std::vector<std::uint8_t>, UpdateError> fetch(const std::string& url, const std::string& ca_file,
                                                           std::size_t limit, const ProgressFn* progress) {
    global_init();
    // Checked before curl runs as well, so a non-HTTPS address fails with a readable message
    // instead of a protocol error.
    if (!url.starts_with("https://")) return tl::unexpected(UpdateError(UpdateErrorKind::Network, "not an HTTPS address: " + url));
    CurlHandle curl(curl_easy_init());
    if (!curl) return tl::unexpected(UpdateError(UpdateErrorKind::Network, "no transfer handle"));
    Sink sink{{}, limit, progress, std::nullopt, false};
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    // Keeps curl from using signals for its timeouts, which is needed when transfers run on a
    // worker thread as the UI does.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Morrowfeld/0.2.0");
    // An empty ca_file leaves curl's default trust store in place; the tests pass their
    // self-signed certificate here.
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because a refused chunk also makes rc an error, and the cap is the more
    // useful cause to report.
    if (sink.too_large) return tl::unexpected(UpdateError(UpdateErrorKind::Network, "download larger than allowed"));
    if (rc != CURLE_OK)
        return tl::unexpected(UpdateError(UpdateErrorKind::Network, *error ? std::string(error) : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // This is the status of the last response after redirects; anything but 200 becomes
    // HttpStatus.
    if (status != 200) return tl::unexpected(UpdateError(UpdateErrorKind::HttpStatus, status));
    return std::move(sink.bytes);
}

// Parses one version component: digits only, no sign, no 64-bit overflow, and no leading zero
// except for a lone "0". "01" and "" fail the first test; "1x" fails because from_chars stops
// before the end.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// HttpStatus reads status_; every other kind reads detail_.
std::string UpdateError::message() const {
    switch (kind_) {
        case UpdateErrorKind::Network:
            return "update download failed: " + detail_;
        case UpdateErrorKind::HttpStatus:
            return "update server answered with status " + std::to_string(status_);
        case UpdateErrorKind::Manifest:
            return "update manifest is invalid: " + detail_;
        case UpdateErrorKind::NotNewer:
            return "offered version " + detail_ + " is not newer than this one";
        case UpdateErrorKind::Signature:
            return "update refused: " + detail_;
        case UpdateErrorKind::Install:
            return "update could not be installed: " + detail_;
    }
    // Reached only for a value outside the enumerators.
    return detail_;
}

// Parses "[v]MAJOR.MINOR.PATCH[-PRE][+BUILD]" by cutting the build metadata first, then the
// pre-release part, then reading exactly three dot-separated numbers. Example: "v1.2.3-rc.1+b5"
// drops "v" and "+b5", sets pre to "rc.1", and reads 1, 2 and 3 from "1.2.3".
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Version v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        // A dash with nothing after it, as in "1.2.3-", is rejected instead of being read as a
        // release.
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        if (!parse_number(text.substr(0, dot), *parts[i])) return std::nullopt;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

// Compares major, minor and patch as numbers, so 0.10.0 is newer than 0.9.9. When the numbers are
// equal, a release ranks above any pre-release (0.3.0 > 0.3.0-rc.1), and two pre-release parts
// compare as plain byte strings.
int compare_versions(const Version& a, const Version& b) {
    auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = three(a.major, b.major)) return c;
    if (int c = three(a.minor, b.minor)) return c;
    if (int c = three(a.patch, b.patch)) return c;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    return a.pre < b.pre ? -1 : a.pre > b.pre ? 1 : 0;
}

tl::expected<Update, UpdateError> parse_manifest(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return tl::unexpected(UpdateError(UpdateErrorKind::Manifest, "not a JSON object"));
    // Reads one string field. An absent key and a null value are treated alike, and any non-string
    // type is an error that names the key.
    auto text_of = [&](const char* key, bool required) -> tl::expected<std::string, UpdateError> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required) return tl::unexpected(UpdateError(UpdateErrorKind::Manifest, std::string("missing ") + key));
            return std::string();
        }
        if (!it->is_string()) return tl::unexpected(UpdateError(UpdateErrorKind::Manifest, std::string(key) + " is not a string"));
        return it->get<std::string>();
    };
    Update u;
    auto version = text_of("version", true);
    if (!version) return tl::unexpected(version.error());
    if (!parse_version(*version)) return tl::unexpected(UpdateError(UpdateErrorKind::Manifest, "version " + *version));
    auto notes = text_of("notes", false);
    auto url = text_of("url", true);
    auto sig = text_of("signature", true);
    // All three fields are read first, then errors are reported in the fixed order notes, url,
    // signature.
    if (!notes) return tl::unexpected(notes.error());
    if (!url) return tl::unexpected(url.error());
    if (!sig) return tl::unexpected(sig.error());
    if (!url->starts_with("https://")) return tl::unexpected(UpdateError(UpdateErrorKind::Manifest, "package address is not HTTPS"));
    u.version = *version;
    u.notes = *notes;
    u.url = *url;
    u.signature = *sig;
    return u;
}

// Takes the word after PRODUCT (one space included), up to the next space or tab, and parses it as
// a version. Example: "<product> 1.10.2\ttimestamp:..." leaves rest "1.10.2\ttimestamp:...", which
// is cut to "1.10.2". A second space gives an empty word and so no version. When no separator
// follows, npos keeps the whole rest.
std::optional<Version> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view PRODUCT = "morrowfeld ";
    if (!trusted_comment.starts_with(PRODUCT)) return std::nullopt;
    std::string_view rest = trusted_comment.substr(PRODUCT.size());
    return parse_version(rest.substr(0, rest.find_first_of(" \t")));
}

// Verifies only the signature's trusted comment against key, without the package bytes, and reads
// the version it names. That version must equal the manifest's version, pre-release part included,
// so a comment signed as 0.3.0-rc.1 fails for an offer of 0.3.0. The signed Version is what gets
// returned.
tl::expected<Version, UpdateError> Updater::signed_offer(const Update& update, const MinisignKey& key) const {
    auto comment = verify_trusted_comment(key, update.signature);
    if (!comment) return tl::unexpected(UpdateError::signature(comment.error()));
    auto vouched = signed_version(*comment);
    if (!vouched) return tl::unexpected(UpdateError(UpdateErrorKind::Signature, "the signature names no version"));
    auto offered = parse_version(update.version);
    if (!offered || compare_versions(*vouched, *offered) != 0)
        return tl::unexpected(UpdateError(UpdateErrorKind::Signature,
                                          "the package is signed as another version than " + update.version));
    return *vouched;
}

// Fetches and parses the manifest and returns an empty optional when its version is not newer than
// the running one. A newer offer is returned only after signed_offer() passes. A running version
// that does not parse is reported as a Manifest error.
tl::expected<std::optional<Update>, UpdateError> Updater::check() const {
    auto body = fetch(settings_.endpoint, settings_.ca_file, MAX_MANIFEST, nullptr);
    if (!body) return tl::unexpected(body.error());
    auto update = parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (!update) return tl::unexpected(update.error());
    // parse_manifest already proved this version parses, so offered always holds a value here.
    auto offered = parse_version(update->version);
    auto current = parse_version(settings_.current_version);
    if (!current) return tl::unexpected(UpdateError(UpdateErrorKind::Manifest, "running version " + settings_.current_version));
    // The unsigned field may only hold an offer back, never make one.
    if (compare_versions(*offered, *current) <= 0) return std::optional<Update>{};
    // The key is parsed only for a newer offer, so an older or equal offer is answered without it.
    auto key = parse_minisign_key(settings_.public_key);
    if (!key) return tl::unexpected(UpdateError::signature(key.error()));
    if (auto vouched = signed_offer(*update, *key); !vouched) return tl::unexpected(vouched.error());
    return std::optional<Update>(std::move(*update));
}

// Steps run in a fixed order. The version tests, the key and the signed comment come first, so
// nothing is downloaded for a downgrade or a replay. Next comes the package download under the 512
// MiB cap, then verification of its bytes, and only after that any file I/O.
tl::expected<void, UpdateError> Updater::download_and_install(const Update& update, const std::string& target,
                                                              const ProgressFn& progress) const {
    auto offered = parse_version(update.version);
    auto current = parse_version(settings_.current_version);
    if (!offered || !current || compare_versions(*offered, *current) <= 0)
        return tl::unexpected(UpdateError(UpdateErrorKind::NotNewer, update.version));
    auto key = parse_minisign_key(settings_.public_key);
    if (!key) return tl::unexpected(UpdateError::signature(key.error()));
    // `update` may not come from check(): the signed version is tested here again.
    auto vouched = signed_offer(update, *key);
    if (!vouched) return tl::unexpected(vouched.error());
    // signed_offer matched the signed version to the manifest's version, so this repeats the
    // newer-than test on the signed value itself.
    if (compare_versions(*vouched, *current) <= 0)
        return tl::unexpected(UpdateError(UpdateErrorKind::NotNewer, update.version));

    auto bytes = fetch(update.url, settings_.ca_file, MAX_PACKAGE, &progress);
    if (!bytes) return tl::unexpected(bytes.error());
    auto verified = verify_minisign(*key, update.signature, *bytes);
    if (!verified) return tl::unexpected(UpdateError::signature(verified.error()));

    // Only verified bytes reach the disk: a sibling of the target, then one rename.
    std::filesystem::path dir = std::filesystem::path(target).parent_path();
    // The temporary file sits in the target's directory so that rename() stays within one file
    // system and swaps the name in one step. mkostemp fills in the six X characters and opens the
    // file with close-on-exec.
    std::string tmp = (dir / ".morrowfeld-update-XXXXXX").string();
    FileHandle fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(UpdateError(UpdateErrorKind::Install, os_error_text(errno)));
    // Removes the half-written temporary file before reporting, so a failed install leaves only
    // the old target.
    auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        return tl::unexpected(UpdateError(UpdateErrorKind::Install, os_error_text(err)));
    };
    // Loops because write() may store fewer bytes than asked. An interrupted call is retried, and
    // a zero-byte write is reported as EIO so the loop cannot spin forever.
    std::size_t off = 0;
    while (off < bytes->size()) {
        ssize_t n = ::write(fd.get(), bytes->data() + off, bytes->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        off += static_cast<std::size_t>(n);
    }
    // Mode 0755 makes the new file executable before it takes the target's name.
    if (::fchmod(fd.get(), 0755) != 0) return fail(errno);
    // Flushing to disk before the rename keeps the target name from pointing at data that is not
    // yet stored.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    // rename() replaces an existing target in one step; if it fails, the target is left as it was.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

// Endpoint and key come from the build macros above, the running version is fixed at 0.2.0, and an
// empty ca_file means the system trust store is used.
UpdaterSettings built_in_updater_settings() {
    return UpdaterSettings{MF_UPDATE_ENDPOINT, MF_UPDATE_PUBKEY, "0.2.0", {}};
}

}  // namespace ui::app
