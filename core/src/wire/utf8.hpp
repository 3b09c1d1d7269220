// The UTF-8 check every decoder applies to the text it takes from a peer.
#pragma once

#include <string_view>

namespace core::wire {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

}  // namespace core::wire
