// Port text: the port named at the end of a listen address, as a number or a TCP service name of
// /etc/services or the built-in table. Opening a socket on it is the listener's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/result.h"

namespace web {

// The port named by the text after the last colon of address. Failures are whole listen
// messages ("listen tcp: address 99999: invalid port").
[[nodiscard]] Result<uint16_t, std::string> resolveListenPort(std::string_view address);

} // namespace web
