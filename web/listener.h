// Listener: the dual-stack listening socket and the accept loop, which hands every connection to
// one of the event loops.
#pragma once

#include <string>
#include <string_view>

#include "web/handler.h"

namespace web {

// Opens ":" + port and serves until listening or accepting fails for good; gives that failure's
// message ("listen tcp: address 99999: invalid port", "accept tcp [::]:8080: accept4: ...").
std::string listenAndServe(std::string_view address, Handler &handler);

} // namespace web
