// The error of the transfer unit's commands: why a transfer was refused before it
// started, with the text the page shows for it.
#pragma once

#include <optional>
#include <string>

#include "base/text.hpp"

namespace desktop::transfer {

enum class TransferErrorKind {
    NotConnected,  // the device has no live session
    Unreadable,    // the file could not be looked at; `cause` says why
    NotAFile,      // the path names something other than a regular file or a folder
    NoFiles,       // the folders given hold no regular file
    TooManyFiles,  // more than `MAX_FILES_PER_SEND` files in one request
};

class TransferError {
public:
    static TransferError not_connected() { return TransferError(TransferErrorKind::NotConnected); }
    static TransferError unreadable(std::string path, base::IoError cause) {
        TransferError e(TransferErrorKind::Unreadable);
        e.path_ = std::move(path);
        e.cause_ = cause;
        return e;
    }
    static TransferError not_a_file() { return TransferError(TransferErrorKind::NotAFile); }
    static TransferError no_files() { return TransferError(TransferErrorKind::NoFiles); }
    static TransferError too_many_files() { return TransferError(TransferErrorKind::TooManyFiles); }

    TransferErrorKind kind() const noexcept { return kind_; }
    // Unreadable: the path as given and the system's reason; empty otherwise.
    const std::string& path() const noexcept { return path_; }
    const std::optional<base::IoError>& cause() const noexcept { return cause_; }

    // "device is not connected", "can't read {path}: {cause}", "not a file",
    // "no files to send", "more than 256 files at once".
    std::string message() const;
    bool operator==(const TransferError&) const = default;

private:
    explicit TransferError(TransferErrorKind kind) noexcept : kind_(kind) {}

    TransferErrorKind kind_;
    std::string path_;
    std::optional<base::IoError> cause_;
};

}  // namespace desktop::transfer
