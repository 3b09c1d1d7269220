// The transport unit in one include: frames, sealed streams, the hello handshake and
// the pairing exchange.
#pragma once

#include "transport/frame.hpp"
#include "transport/hello.hpp"
#include "transport/pairing.hpp"
#include "transport/secure_stream.hpp"
#include "transport/transport_error.hpp"
