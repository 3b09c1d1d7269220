// The decoders' error type, shared by the sync-message codec and the file-message
// codec (the two halves of one wire format).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core::wire {

enum class FrameErrorKind {
    Empty,
    UnknownClipKind,
    UnknownMessageTag,
    UnknownFileMessageTag,
    // An extension message (tag 5) whose sub-tag this side does not know: skipped.
    UnknownExtensionTag,
    Truncated,
    InvalidUtf8,
    // Raised by the encoder only: a string or list too long for its 16-bit length.
    FieldTooLong,
};

class FrameError {
public:
    explicit FrameError(FrameErrorKind kind, std::uint64_t value = 0) noexcept : kind_(kind), value_(value) {}
    FrameErrorKind kind() const noexcept { return kind_; }
    // The offending tag byte for the Unknown* kinds, the length for FieldTooLong.
    std::uint64_t value() const noexcept { return value_; }
    std::string message() const;
    bool operator==(const FrameError&) const = default;

private:
    FrameErrorKind kind_;
    std::uint64_t value_;
};

}  // namespace core::wire
