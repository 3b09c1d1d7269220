// One running instance per user: the first start listens on a Unix socket in the
// user's runtime folder; a later start hands its working directory and arguments
// to it and ends. The socket is owner-only and the peer's uid is checked, so no
// other user can hand a path to this instance.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace ui::app {

// What a later start hands over.
struct Handover {
    std::string cwd;
    std::vector<std::string> args;  // the program's path first
    bool operator==(const Handover&) const = default;
};

// Wire form: cwd NUL arg0 NUL arg1 NUL ... (each text ends with a NUL).
std::string encode_handover(const Handover& h);
// None when the bytes are not such a list (no terminating NUL, or empty).
std::optional<Handover> decode_handover(std::string_view bytes);

enum class InstanceErrorKind {
    RuntimeDir,  // the folder for the socket is missing, foreign or open to others
    Socket,      // socket, bind or listen failed
    PathTooLong,
};

class InstanceError {
public:
    InstanceError(InstanceErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    InstanceErrorKind kind() const noexcept { return kind_; }
    std::string message() const;

private:
    InstanceErrorKind kind_;
    std::string detail_;
};

// The folder of the socket: $XDG_RUNTIME_DIR, else /tmp/morrowfeld-<uid> (created
// 0700 and checked to be ours and closed to others).
tl::expected<std::string, InstanceError> default_socket_dir();

// The first instance's listening end. Handovers are read on a thread of its own and
// passed to `on_handover` on that thread; the callback must hand them on to the UI
// thread itself. The socket file is removed when this goes away.
class InstanceServer {
public:
    using Callback = std::function<void(Handover)>;
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    void serve(Callback on_handover);
    const std::string& path() const noexcept;

    struct Impl;
    explicit InstanceServer(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// Either this start became the first instance (a server), or its handover was
// delivered to the running one (none).
using InstanceOutcome = std::unique_ptr<InstanceServer>;

// Tries to hand `h` to a running instance whose socket is `dir`/`name`; when none
// answers (no socket, or a stale one left by a killed instance) becomes the first.
tl::expected<InstanceOutcome, InstanceError> claim_instance(const std::string& dir, const std::string& name,
                                                            const Handover& h);

}  // namespace ui::app
