/*
 * Turns each FrameErrorKind into its fixed text. The four unknown-tag kinds append the offending
 * tag in hex, and FieldTooLong appends the refused length in decimal.
 */
#include "wire/frame_error.hpp"

#include <cstdio>

namespace core::wire {
namespace {

std::string hex_tag(std::uint64_t v) {
    // 24 bytes hold "0x", up to 16 hex digits of a 64-bit value and the terminator.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

std::string FrameError::message() const {
    switch (kind_) {
        case FrameErrorKind::Empty: return "empty frame";
        case FrameErrorKind::UnknownClipKind: return "unknown clip kind tag: " + hex_tag(value_);
        case FrameErrorKind::UnknownMessageTag: return "unknown sync message tag: " + hex_tag(value_);
        case FrameErrorKind::UnknownFileMessageTag: return "unknown file message tag: " + hex_tag(value_);
        case FrameErrorKind::UnknownExtensionTag: return "unknown extension message tag: " + hex_tag(value_);
        case FrameErrorKind::Truncated: return "frame truncated or malformed";
        case FrameErrorKind::InvalidUtf8: return "text payload was not valid UTF-8";
        case FrameErrorKind::FieldTooLong:
            return "field of " + std::to_string(value_) + " bytes is too long for the wire (at most 65535)";
    }
    // Reached only for a kind_ outside the listed enumerators, since every case returns.
    return "unknown frame error";
}

}  // namespace core::wire
