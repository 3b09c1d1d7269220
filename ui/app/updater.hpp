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
tl::expected<Update, UpdateError> parse_manifest(std::string_view text);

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

    // None when the offered version is not newer than the running one.
    tl::expected<std::optional<Update>, UpdateError> check() const;

    // Downloads `update`, verifies it, then replaces `target` (the executable) in one
    // rename. Nothing is written next to `target` before the signature verified.
    tl::expected<void, UpdateError> download_and_install(const Update& update, const std::string& target,
                                                         const ProgressFn& progress) const;

private:
    UpdaterSettings settings_;
};

// The build's settings (endpoint host and key are CMake cache variables).
UpdaterSettings built_in_updater_settings();

}  // namespace ui::app
