// The error type of the pairing commands (`join_pairing`, `add_peer_manual`) and of
// recording a paired device. `message()` is the text the page shows.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "node/dial.hpp"
#include "trust/trust_store.hpp"

namespace desktop::node {

enum class PairingErrorKind {
    NoHost,       // the typed host is blank
    NotFound,     // no address is known for the device id
    Unresolved,   // the host name did not resolve
    NoAddress,    // the host name resolved to nothing
    Unreachable,  // the connect failed or timed out
    Io,           // the connection-kind byte could not be written
    WrongCode,    // the exchange failed: wrong code, or no answer
    Refused,      // the paired device may not be put into the trust store
    NotSaved,     // the trust store's file could not be written
};

class PairingError {
public:
    static PairingError no_host();
    static PairingError not_found(std::string device_id);
    static PairingError unresolved(std::string host, std::error_code ec);
    static PairingError no_address(std::string host);
    // `address` is the text of the address dialled by a typed host; empty when the
    // device was reached through the address book.
    static PairingError unreachable(ConnectError cause, std::string address = {});
    static PairingError io(std::error_code ec);
    static PairingError wrong_code();
    static PairingError refused(std::string device_id, trust::EntryRefusal why);
    static PairingError not_saved(trust::TrustError cause);

    PairingErrorKind kind() const noexcept { return kind_; }
    // The device id (NotFound, Refused), the typed host (Unresolved, NoAddress) or
    // the dialled address (Unreachable); empty otherwise.
    const std::string& subject() const noexcept { return subject_; }
    // The system error (Unresolved, Io).
    const std::error_code& code() const noexcept { return code_; }
    const std::optional<ConnectError>& connect_error() const noexcept { return connect_; }
    const std::optional<trust::EntryRefusal>& refusal() const noexcept { return refusal_; }
    const std::optional<trust::TrustError>& trust_error() const noexcept { return trust_; }

    std::string message() const;

private:
    explicit PairingError(PairingErrorKind kind) noexcept : kind_(kind) {}

    PairingErrorKind kind_;
    std::string subject_;
    std::error_code code_;
    std::optional<ConnectError> connect_;
    std::optional<trust::EntryRefusal> refusal_;
    std::optional<trust::TrustError> trust_;
};

}  // namespace desktop::node
