/*
 * Turns a ClipboardError into the text the engine reports. Unknown and UnsupportedMime append
 * their detail, while ConversionFailure keeps its detail out of the text.
 */
#include "clipboard/clipboard.hpp"

namespace desktop::clipboard {

std::string ClipboardError::message() const {
    switch (kind_) {
        case ClipboardErrorKind::Unavailable:
            return "The selected clipboard is not supported with the current system configuration.";
        case ClipboardErrorKind::Unknown:
            return "Unknown error while interacting with the clipboard: " + detail_;
        case ClipboardErrorKind::ConversionFailure:
            return "The image or the text that was about the be transferred to/from the clipboard "
                   "could not be converted to the appropriate format.";
        case ClipboardErrorKind::UnsupportedMime: return "unsupported image mime: " + detail_;
        case ClipboardErrorKind::MalformedRgba: return "malformed rgba image";
    }
    // Reached only for a kind outside the enumerators, such as one cast from an integer.
    return "unknown clipboard error";
}

}  // namespace desktop::clipboard
