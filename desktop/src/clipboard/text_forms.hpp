// Conversions between UTF-8 and the Latin-1 of X11's STRING target, shared by the
// clipboard layers. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clipboard/clipboard.hpp"

namespace desktop::clipboard::detail {

std::string latin1_to_utf8(const std::uint8_t* p, std::size_t n);
// Characters outside Latin-1 become '?', as STRING cannot hold them.
Bytes utf8_to_latin1(const Bytes& s);

}  // namespace desktop::clipboard::detail
