// Handler: anything that answers a request. The router and the three route handlers are handlers.
#pragma once

#include "web/request.h"
#include "web/response.h"

namespace web {

class Handler {
  public:
    virtual ~Handler() = default;
    // Answers the request through the response. In the server, serve runs on a loop thread,
    // where opens and reads must not wait (response.openMode() says so); when one would, serve
    // calls response.retryOffLoop() and returns, and then runs once more, on a pool thread, with
    // a copy of the request and a fresh response. So it may run twice: its only effects are on
    // the response and through logLine, and the lines of the run given up are dropped. Work left
    // with response.finishOffLoop runs on a pool thread after serve returns and writes the rest
    // of the answer into the response it is given. Neither keeps a reference to the request past
    // serve's return: the loop reads the next head into it, so the work copies what it needs.
    virtual void serve(Response &response, Request &request) = 0;
};

} // namespace web
