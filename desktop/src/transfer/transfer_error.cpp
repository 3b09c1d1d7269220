/*
 * Builds the page text for a refused transfer, joining an unreadable file's path with the system's
 * reason when one is held.
 */
#include "transfer/transfer_error.hpp"

namespace desktop::transfer {

std::string TransferError::message() const {
    switch (kind_) {
        case TransferErrorKind::NotConnected: return "device is not connected";
        case TransferErrorKind::Unreadable: return "can't read " + path_ + ": " + (cause_ ? cause_->message() : "");
        case TransferErrorKind::NotAFile: return "not a file";
        case TransferErrorKind::NoFiles: return "no files to send";
        case TransferErrorKind::TooManyFiles: return "more than 256 files at once";
    }
    // Reached only when kind_ holds a value outside the listed enumerators.
    return "transfer refused";
}

}  // namespace desktop::transfer
