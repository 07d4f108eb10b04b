#include "web/outgoing.h"

namespace web {

BodyChain &Outgoing::chain(Pool<BodyChain> &pool) {
    if (!chain_) {
        chain_ = pool.take();
    }
    return *chain_;
}

Outgoing::Flush Outgoing::flush(int socket, Pool<BodyChain> &pool, Retired &retired) {
    if (!chain_) {
        return Flush::Sent;
    }
    wait_ = Wait::None;
    switch (chain_->sendTo(socket)) {
    case BodyChain::Send::Done:
        // While an answer's body waits for its head, the chain stays with the connection.
        if (chain_->empty()) {
            retired = chain_->takeRetired();
            pool.give(std::move(chain_));
        }
        return Flush::Sent;
    case BodyChain::Send::WouldBlock:
        wait_ = Wait::Socket;
        return Flush::Waiting;
    case BodyChain::Send::Yield:
        wait_ = Wait::Turn;
        return Flush::Waiting;
    case BodyChain::Send::NeedsRead:
        wait_ = Wait::ReadAhead;
        return Flush::Waiting;
    case BodyChain::Send::Failed:
        break;
    }
    return Flush::Failed;
}

void Outgoing::readAheadDone() {
    if (wait_ == Wait::ReadAhead) {
        wait_ = Wait::None;
        chain_->warmed();
    }
}

void Outgoing::clear(Pool<BodyChain> &pool, Retired &retired) {
    if (chain_) {
        chain_->clear();
        retired = chain_->takeRetired();
        pool.give(std::move(chain_));
    }
    wait_ = Wait::None;
}

} // namespace web
