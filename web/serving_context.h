// What the connections of one loop share, one connection at a time: the handler, the request in
// hand, the pools they borrow from, the page cache's policy and the current Date text. Owned by
// the loop, used on its thread only.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "web/body.h"
#include "web/handler.h"
#include "web/outgoing.h"
#include "web/page_cache.h"
#include "web/pool.h"
#include "web/request.h"
#include "web/response.h"

namespace web {

// The current time in the IMF-fixdate form, formatted at most once a second.
class DateCache {
  public:
    std::string_view now();

  private:
    int64_t second_ = -1;
    char text_[29] = {};
};

struct ServingContext {
    explicit ServingContext(Handler &servedBy, CacheProbe probe = {})
        : handler(servedBy), pageCache(std::move(probe)) {}

    Handler &handler;
    Request request; // the head in hand; one at a time per loop
    Pool<Response> responses{16};
    Pool<Outbox> outboxes{16};
    BufferPool buffers;
    PageCache pageCache;
    DateCache date;
};

} // namespace web
