// The updater service: fetches the update manifest over HTTPS, compares versions,
// downloads the package (the new executable) and installs it over the running one
// only when its minisign signature verifies with the built-in key. Blocking; the
// UI runs it on a worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "minisign.hpp"

namespace ui::app {

enum class UpdateErrorKind {
    Network,     // transfer failed (TLS, connect, timeout, too large)
    HttpStatus,  // the server answered with a status other than 200
    Manifest,    // the manifest is not what we understand
    NotNewer,    // the offered version is not newer than the running one
    Signature,   // the package failed verification
    Install,     // writing or renaming the new executable failed
};

class UpdateError {
public:
    UpdateError(UpdateErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    UpdateError(UpdateErrorKind kind, long status) : kind_(kind), status_(status) {}
    static UpdateError signature(MinisignError e) { return UpdateError(UpdateErrorKind::Signature, e.message()); }
    UpdateErrorKind kind() const noexcept { return kind_; }
    std::string message() const;

private:
    UpdateErrorKind kind_;
    std::string detail_;
    long status_ = 0;
};

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release part after '-', empty for a release
};
// "1.2.3", "v1.2.3", "1.2.3-beta.1" (build metadata after '+' is ignored).
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive as `a` is older, equal or newer than `b`.
int compare_versions(const Version& a, const Version& b);

struct Update {
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;  // the text of the package's .minisig file
};

// Manifest: {"version": "...", "notes": "...", "url": "https://...", "signature": "..."}.
// Nothing in it is signed but the package's signature, so the version that counts
// is the one the signature's trusted comment names (below); the manifest's own
// "version" must name the same one for an update to be offered or installed.
tl::expected<Update, UpdateError> parse_manifest(std::string_view text);

// The version a package's signed trusted comment names: the comment is the product
// word "morrowfeld", one space, the version, then optionally a space or a tab and
// any further text (for example "morrowfeld 0.3.0\ttimestamp:1700000000"). A
// publisher signs with `minisign -S -m PACKAGE -t "morrowfeld 0.3.0"`. None when the
// comment has another form or the version does not parse.
std::optional<Version> signed_version(std::string_view trusted_comment);

struct UpdaterSettings {
    std::string endpoint;          // https://<host>/.../morrowfeld/latest.json
    std::string public_key;        // minisign public key (base64 line)
    std::string current_version;   // the running version
    std::string ca_file;           // extra trust anchors (tests); empty for the system's
};

// Progress of a download: bytes so far, and the total when the server said it.
using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class Updater {
public:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

    // None when the manifest's version is not newer than the running one. A newer
    // one is offered only when the signature's trusted comment verifies with the
    // built-in key and names that same version.
    tl::expected<std::optional<Update>, UpdateError> check() const;

    // Downloads `update`, verifies it, then replaces `target` (the executable) in one
    // rename. Refused before any download unless the signed version is the offered
    // one and newer than the running one (no downgrade, no replay of an older or the
    // current package). Nothing is written next to `target` before the signature
    // verified.
    tl::expected<void, UpdateError> download_and_install(const Update& update, const std::string& target,
                                                         const ProgressFn& progress) const;

private:
    // The version `update`'s signature vouches for, when it is the offered one.
    tl::expected<Version, UpdateError> signed_offer(const Update& update, const MinisignKey& key) const;

    UpdaterSettings settings_;
};

// The build's settings (endpoint host and key are CMake cache variables).
UpdaterSettings built_in_updater_settings();

}  // namespace ui::app
