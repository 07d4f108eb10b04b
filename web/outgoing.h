// Outgoing: the answers queued on one connection and their sending. It borrows a body chain from
// the loop's pool while answers wait, sends it in bounded turns, and says what the sending waits
// for: the socket, the loop's next turn, or a cold file region read ahead off the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "web/body.h"
#include "web/pool.h"

namespace web {

using Retired = std::vector<std::unique_ptr<BodyGenerator>>;

class Outgoing {
  public:
    enum class Wait : uint8_t { None, Socket, Turn, ReadAhead };
    enum class Flush : uint8_t { Sent, Waiting, Failed };

    // The chain answers queue in, borrowed from pool when there is none.
    BodyChain &chain(Pool<BodyChain> &pool);
    bool hasChain() const { return static_cast<bool>(chain_); }
    int64_t pending() const { return chain_ ? chain_->pending() : 0; }

    // Sends what is not held. Sent: all of it is on its way (with nothing held the chain goes
    // back to pool). Waiting: wait() says for what; for a read ahead, coldRegion() names it.
    // Generators that are slow to free, once their answers are done, are moved to retired.
    Flush flush(int socket, Pool<BodyChain> &pool, Retired &retired);
    Wait wait() const { return wait_; }
    const BodyChain::Region &coldRegion() const { return chain_->coldRegion(); }
    // The region coldRegion() named has been read into the cache.
    void readAheadDone();
    // Drops every answer, sent or not, and gives the chain back.
    void clear(Pool<BodyChain> &pool, Retired &retired);

  private:
    std::unique_ptr<BodyChain> chain_;
    Wait wait_ = Wait::None;
};

} // namespace web
