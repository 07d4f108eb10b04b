// Handler: anything that answers a request. The router and the three route handlers are handlers.
#pragma once

#include "web/request.h"
#include "web/response.h"

namespace web {

class Handler {
  public:
    virtual ~Handler() = default;
    // Writes the whole answer into the response; keeps no reference to either after returning.
    virtual void serve(Response &response, Request &request) = 0;
};

} // namespace web
