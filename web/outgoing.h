// Outgoing: the answers queued on one connection and their sending. It borrows an outbox (a body
// chain, and what sending it has learnt of its files) from the loop's pool while answers wait,
// sends it in bounded turns through body_sender, and says what the sending waits for: the
// socket, the loop's next turn, or a cold file region read ahead off the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "web/body.h"
#include "web/body_sender.h"
#include "web/page_cache.h"
#include "web/pool.h"

namespace web {

// Borrowed together, so that an idle connection holds neither.
struct Outbox {
    BodyChain chain;
    CacheNotes notes;
};

using Retired = std::vector<std::unique_ptr<BodyGenerator>>;

class Outgoing {
  public:
    enum class Wait : uint8_t { None, Socket, Turn, ReadAhead };
    enum class Flush : uint8_t { Sent, Waiting, Failed };

    // The chain answers queue in, borrowed from pool when there is none.
    BodyChain &chain(Pool<Outbox> &pool);
    bool hasChain() const { return static_cast<bool>(outbox_); }
    int64_t pending() const { return outbox_ ? outbox_->chain.pending() : 0; }

    // Sends what is not held. Sent: all of it is on its way (with nothing held the outbox goes
    // back to pool). Waiting: wait() says for what; for a read ahead, coldRegion() names it.
    // Generators that are slow to free, once their answers are done, are moved to retired.
    // copyLimit: the largest file region sent copied (sendChain).
    Flush flush(int socket, Pool<Outbox> &pool, PageCache &cache, Retired &retired,
                int64_t copyLimit);
    Wait wait() const { return wait_; }
    const FileRegion &coldRegion() const { return outbox_->notes.coldRegion(); }
    // The region coldRegion() named has been read into the cache.
    void readAheadDone();
    // Drops every answer, sent or not, and gives the outbox back.
    void clear(Pool<Outbox> &pool, Retired &retired);

  private:
    std::unique_ptr<Outbox> outbox_;
    Wait wait_ = Wait::None;
};

} // namespace web
