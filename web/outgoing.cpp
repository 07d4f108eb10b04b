#include "web/outgoing.h"

namespace web {

BodyChain &Outgoing::chain(Pool<Outbox> &pool) {
    if (!outbox_) {
        outbox_ = pool.take();
    }
    return outbox_->chain;
}

Outgoing::Flush Outgoing::flush(int socket, Pool<Outbox> &pool, PageCache &cache, Retired &retired,
                                int64_t copyLimit) {
    if (!outbox_) {
        return Flush::Sent;
    }
    wait_ = Wait::None;
    switch (sendChain(outbox_->chain, outbox_->notes, socket, cache, copyLimit)) {
    case Send::Done:
        // While an answer's body waits for its head, the outbox stays with the connection, even
        // when that body is empty (a HEAD answer whose request body is still being drained).
        if (outbox_->chain.empty() && !outbox_->chain.isHeld()) {
            retired = outbox_->chain.takeRetired();
            pool.give(std::move(outbox_));
        }
        return Flush::Sent;
    case Send::WouldBlock:
        wait_ = Wait::Socket;
        return Flush::Waiting;
    case Send::Yield:
        wait_ = Wait::Turn;
        return Flush::Waiting;
    case Send::NeedsRead:
        wait_ = Wait::ReadAhead;
        return Flush::Waiting;
    case Send::Failed:
        break;
    }
    return Flush::Failed;
}

void Outgoing::readAheadDone() {
    // clear() leaves wait_ at None, so a completion arriving after it does not reach the null
    // outbox_.
    if (wait_ == Wait::ReadAhead) {
        wait_ = Wait::None;
        outbox_->notes.warmed();
    }
}

void Outgoing::clear(Pool<Outbox> &pool, Retired &retired) {
    if (outbox_) {
        outbox_->chain.clear();
        outbox_->notes = CacheNotes{};
        retired = outbox_->chain.takeRetired();
        pool.give(std::move(outbox_));
    }
    wait_ = Wait::None;
}

} // namespace web
