/*
 * Builds PairingError values and renders their text. Each factory sets the kind and only the
 * fields that kind uses. message() then reads just the optionals its case relies on, such as
 * connect_ for Unreachable and refusal_ for Refused.
 */
#include "node/pairing_error.hpp"

#include <utility>

namespace desktop::node {
namespace {
// One text serves WrongCode, because a failed exchange cannot tell a wrong code from a device that
// never answered.
constexpr const char* JOIN_FAILED = "wrong code, or the device didn't respond";
}  // namespace

PairingError PairingError::no_host() { return PairingError{PairingErrorKind::NoHost}; }

PairingError PairingError::not_found(std::string device_id) {
    PairingError e{PairingErrorKind::NotFound};
    e.subject_ = std::move(device_id);
    return e;
}

PairingError PairingError::unresolved(std::string host, std::error_code ec) {
    PairingError e{PairingErrorKind::Unresolved};
    e.subject_ = std::move(host);
    e.code_ = ec;
    return e;
}

PairingError PairingError::no_address(std::string host) {
    PairingError e{PairingErrorKind::NoAddress};
    e.subject_ = std::move(host);
    return e;
}

// An empty address marks a device reached through the address book, and message() then leaves out
// the "can't reach" prefix.
PairingError PairingError::unreachable(ConnectError cause, std::string address) {
    PairingError e{PairingErrorKind::Unreachable};
    e.subject_ = std::move(address);
    e.connect_ = cause;
    return e;
}

PairingError PairingError::io(std::error_code ec) {
    PairingError e{PairingErrorKind::Io};
    e.code_ = ec;
    return e;
}

PairingError PairingError::wrong_code() { return PairingError{PairingErrorKind::WrongCode}; }

PairingError PairingError::refused(std::string device_id, trust::EntryRefusal why) {
    PairingError e{PairingErrorKind::Refused};
    e.subject_ = std::move(device_id);
    e.refusal_ = why;
    return e;
}

// The TrustError is kept whole, and its own message becomes the shown text.
PairingError PairingError::not_saved(trust::TrustError cause) {
    PairingError e{PairingErrorKind::NotSaved};
    e.trust_ = cause;
    return e;
}

std::string PairingError::message() const {
    switch (kind_) {
        case PairingErrorKind::NoHost: return "enter the other device's IP address";
        case PairingErrorKind::NotFound: return "device '" + subject_ + "' not found on the network";
        case PairingErrorKind::Unresolved: return "can't resolve '" + subject_ + "': " + io_error_text(code_);
        case PairingErrorKind::NoAddress: return "no address found for '" + subject_ + "'";
        case PairingErrorKind::Unreachable:
            // Only the connect error's text is shown when no address was given, as join_pairing
            // does.
            if (subject_.empty()) return connect_->message();
            return "can't reach " + subject_ + ": " + connect_->message();
        case PairingErrorKind::Io: return io_error_text(code_);
        case PairingErrorKind::WrongCode: return JOIN_FAILED;
        case PairingErrorKind::Refused:
            return "refused to trust paired device '" + trust::shown_id(subject_) + "': " +
                   trust::refusal_reason(*refusal_);
        case PairingErrorKind::NotSaved: return trust_->message();
    }
    // Reached only for a kind value outside the enumerators, since the switch returns for each of
    // them.
    return "unknown pairing error";
}

}  // namespace desktop::node
