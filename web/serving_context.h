// What the connections of one loop share, one connection at a time: the handler, the request in
// hand, the pools they borrow from, the page cache's policy, the current Date text and whether the
// server stops. Owned by the loop, used on its thread only but for that last.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "web/body.h"
#include "web/body_sender.h"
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

// The most events a loop takes from one wait: one round, whose answers go out together at its
// end.
inline constexpr size_t eventsPerRound = 256;

struct ServingContext {
    explicit ServingContext(Handler &servedBy, CacheProbe probe = {},
                            int64_t fileCopyLimit = inlineFileLimit)
        : handler(servedBy), pageCache(std::move(probe)), copyLimit(fileCopyLimit) {}

    Handler &handler;
    Request request; // the head in hand; one at a time per loop
    Pool<Response> responses{16};
    // A round's worth: every connection served in a round keeps its outbox until the round ends
    // (its answer is held for then), and outboxes freed beyond the kept number would be made anew
    // in the next round, a few allocations each. Pooled chains keep little room (keptCapacity).
    Pool<Outbox> outboxes{eventsPerRound};
    BufferPool buffers;
    PageCache pageCache;
    const int64_t copyLimit; // the largest file region sent copied (copyLimitFor the loops)
    DateCache date;
    // Counted as answers are framed, errors being the handlers' 5xx answers and handler
    // failures (a fixed answer to a malformed request, 501 and 505 included, is the client's
    // fault, not one of the server's); the loop alone reads them, and publishes them for the
    // status line.
    struct Counts {
        uint64_t answers = 0;
        uint64_t errors = 0;
    } counts;
    // Set from any thread when the server stops, and read as each answer is framed: an answer
    // framed after it closes its connection, whenever the loop itself gets to the stop.
    std::atomic<bool> isStopping{false};
};

} // namespace web
