#include "web/event_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "web/listing.h"
#include "web/read_ahead.h"
#include "web/text.h"

namespace web {

namespace {

std::atomic<int> descriptorSharers{0};

} // namespace

void beginSharingDescriptors() {
    descriptorSharers.fetch_add(1);
}

void endSharingDescriptors() {
    descriptorSharers.fetch_sub(1);
}

Result<std::unique_ptr<EventLoop>, std::string>
EventLoop::create(Handler &handler, WorkerPool &pool, CacheProbe probe, int64_t copyLimit,
                  size_t longLimit, std::chrono::milliseconds listingStall) {
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) {
        return unexpected("epoll_create1: " + lowerErrorText(errno));
    }
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        return unexpected("eventfd: " + lowerErrorText(errno));
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
        return unexpected("epoll_ctl: " + lowerErrorText(errno));
    }
    return std::make_unique<EventLoop>(Token{}, handler, pool, std::move(epoll), std::move(wake),
                                       std::move(probe), copyLimit, longLimit, listingStall);
}

EventLoop::EventLoop(Token, Handler &handler, WorkerPool &pool, UniqueFd epoll, UniqueFd wake,
                     CacheProbe probe, int64_t copyLimit, size_t longLimit,
                     std::chrono::milliseconds listingStall)
    : longLimit_(longLimit), listingStall_(listingStall),
      nextStallCheck_(Clock::now() + listingStall / 2), pool_(pool), epoll_(std::move(epoll)),
      wake_(std::move(wake)), context_(handler, std::move(probe), copyLimit) {
    mailbox_->wake = wake_.get();
    beacon_.epollFd = epoll_.get();
    pool_.watchLoop(beacon_);
    // Listings kept waiting for room may start once a page anywhere in the process has gone; the
    // wake has the loop look at its queue again. Only a loop that keeps one waiting is woken.
    listingRoomHandle_ = listingBudget().onRoom([wake = wake_.get(), wanted = &roomWanted_] {
        if (wanted->load()) {
            uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
        }
    });
}

EventLoop::~EventLoop() {
    pool_.forgetLoop(beacon_);
    listingBudget().forget(listingRoomHandle_);
    if (isCountedWaiting_) {
        listingBudget().noteWaiting(-1);
    }
    {
        // Work still on the pool owns all it touches; what it hands back is freed where it is.
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->isOpen = false;
    }
    waitingLong_.clear();
    // Connections give their borrowed objects back to the pools, so they go first.
    lingerFirst_ = lingerLast_ = nullptr;
    deferred_.clear();
    held_.clear();
    connections_.clear();
    retired_.clear();
}

void EventLoop::run() {
    std::array<epoll_event, eventsPerRound> events;
    while (!stopping_.load(std::memory_order_relaxed)) {
        const int timeout = deferred_.empty() && held_.empty() ? nextTimeout() : 0;
        int count =
            epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
        // Where the loop runs now, for long work on the pool that may share the CPU with it.
        beacon_.cpu.store(::sched_getcpu(), std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                // The wake of stop(), drain(), news from the pool or room in the listing budget.
                uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
                takePoolNews();
            } else if (events[i].data.ptr == this) {
                acceptPending();
            } else if (auto *connection = static_cast<Connection *>(events[i].data.ptr);
                       !connection->links.isRetired) {
                connection->onEvents(events[i].events);
            }
        }
        fireTimers();
        resumeDeferred();
        // Only here, where the loop holds no event for them any more, and where no other
        // process may hold their sockets.
        if (descriptorSharers.load() == 0) {
            retired_.clear();
        }
        // After the batch, so that a connection with an event in it is served rather than found
        // idle and closed; what it is answered meanwhile closes it already (isStopping).
        if (!draining_ && drainAsked_.load(std::memory_order_acquire)) {
            beginDrain();
        }
        if (draining_) {
            leftInDrain_.store(answersInProgress(), std::memory_order_relaxed);
            if (connections_.empty()) {
                return;
            }
        }
    }
}

void EventLoop::stop() {
    stopping_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void EventLoop::stopKeepingAlive() {
    context_.isStopping.store(true, std::memory_order_release);
}

void EventLoop::drain(std::function<void()> begun) {
    stopKeepingAlive();
    drainBegun_ = std::move(begun);
    drainAsked_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void EventLoop::beginDrain() {
    draining_ = true;
    if (Acceptor *acceptor = acceptor_.load(std::memory_order_acquire)) {
        (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, acceptor->fd(), nullptr);
    }
    // Backwards, since removing one moves the last (already visited) into its slot.
    for (size_t i = connections_.size(); i-- > 0;) {
        connections_[i]->onStop();
    }
    leftInDrain_.store(answersInProgress(), std::memory_order_relaxed);
    if (drainBegun_) {
        drainBegun_();
    }
}

int64_t EventLoop::answersInProgress() const {
    return std::count_if(connections_.begin(), connections_.end(),
                         [](const auto &connection) { return !connection->links.isLingering; });
}

void EventLoop::begin(UniqueFd socket, const sockaddr_storage &peer) {
    auto connection = std::make_unique<Connection>(*this, context_, std::move(socket), peer);
    Connection *raw = connection.get();
    raw->links.slot = static_cast<uint32_t>(connections_.size());
    raw->links.id = ++nextId_;
    connections_.push_back(std::move(connection));
    raw->start();
}

void EventLoop::listenTo(Acceptor &acceptor) {
    acceptor_.store(&acceptor, std::memory_order_release);
    watchListener();
}

// Level-triggered, so a connection left pending wakes a loop again; exclusive, so one pending
// connection wakes one waiting loop rather than all of them.
void EventLoop::watchListener() {
    Acceptor *acceptor = acceptor_.load(std::memory_order_acquire);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = this;
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, acceptor->fd(), &event);
}

void EventLoop::acceptPending() {
    Acceptor *acceptor = acceptor_.load(std::memory_order_acquire);
    const std::chrono::milliseconds pause = acceptor->acceptInto(*this);
    if (pause.count() == 0) {
        return;
    }
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, acceptor->fd(), nullptr);
    if (pause.count() > 0) {
        listenerTimers_.emplace(Clock::now() + pause, nullptr);
    }
}

bool EventLoop::watch(int fd, Connection *connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = connection;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void EventLoop::defer(Connection *connection) {
    if (!connection->links.isDeferred) {
        connection->links.isDeferred = true;
        deferred_.push_back(connection);
    }
}

void EventLoop::holdAnswers(Connection *connection) {
    if (!connection->links.isHeld) {
        connection->links.isHeld = true;
        held_.push_back(connection);
    }
}

void EventLoop::resumeDeferred() {
    // The answers held go out first, so that a short answer made in this round never waits behind
    // the turns of the long ones. A connection resumed here may hold or defer itself again; it
    // then waits for the next round, after the events that came in meanwhile.
    resuming_.swap(held_);
    const size_t heldCount = resuming_.size();
    resuming_.insert(resuming_.end(), deferred_.begin(), deferred_.end());
    deferred_.clear();
    for (size_t i = 0; i < resuming_.size(); ++i) {
        Connection *connection = resuming_[i];
        if (connection != nullptr) {
            (i < heldCount ? connection->links.isHeld : connection->links.isDeferred) = false;
            connection->onDeferred();
        }
    }
    resuming_.clear();
}

void EventLoop::startLinger(Connection *connection) {
    Connection::LoopLinks &links = connection->links;
    if (links.isLingering) {
        unlinkLinger(connection);
    }
    links.isLingering = true;
    links.lingerDue = Clock::now() + lingerTime;
    links.lingerPrevious = lingerLast_;
    links.lingerNext = nullptr;
    (lingerLast_ != nullptr ? lingerLast_->links.lingerNext : lingerFirst_) = connection;
    lingerLast_ = connection;
}

void EventLoop::unlinkLinger(Connection *connection) {
    Connection::LoopLinks &links = connection->links;
    (links.lingerPrevious != nullptr ? links.lingerPrevious->links.lingerNext : lingerFirst_) =
        links.lingerNext;
    (links.lingerNext != nullptr ? links.lingerNext->links.lingerPrevious : lingerLast_) =
        links.lingerPrevious;
    links.isLingering = false;
    links.lingerPrevious = links.lingerNext = nullptr;
}

void EventLoop::remove(Connection *connection) {
    Connection::LoopLinks &links = connection->links;
    if (links.isLingering) {
        unlinkLinger(connection);
    }
    if (links.isDeferred || links.isHeld) {
        for (std::vector<Connection *> *list : {&deferred_, &held_, &resuming_}) {
            std::replace(list->begin(), list->end(), connection,
                         static_cast<Connection *>(nullptr));
        }
    }
    // A connection removed while the loop works through a batch may still have an event later
    // in that batch (the reset of a peer whose answer pool news has just ended), so it is freed
    // only once the batch is done. Its socket closes now: a peer that has read its answer and
    // closes too then finds the close begun, and the teardown of both ends is not left to this
    // loop's CPU. The descriptor's number may come back in this batch's accepts; the retired
    // object no longer holds it.
    links.isRetired = true;
    connection->closeSocket();
    uint32_t slot = links.slot;
    retired_.push_back(std::move(connections_[slot]));
    if (slot + 1 != connections_.size()) {
        connections_[slot] = std::move(connections_.back());
        connections_[slot]->links.slot = slot;
    }
    connections_.pop_back();
}

void EventLoop::Mailbox::post(PoolNews news) {
    std::lock_guard lock(mutex);
    if (!isOpen) {
        return; // news destroyed here, on the pool thread
    }
    const bool wasEmpty = done.empty();
    done.push_back(std::move(news));
    // While the box holds news the loop is already due to take it.
    if (wasEmpty) {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
}

void EventLoop::readAhead(Connection *connection, const FileRegion &region) {
    // A descriptor of its own, so that the connection may close its file meanwhile.
    UniqueFd own(::fcntl(region.fd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        connection->onReadAheadDone(); // no descriptor to spare: the send waits for the disk
        return;
    }
    pool_.submit(WorkerPool::Kind::Read,
                 [file = std::make_shared<UniqueFd>(std::move(own)), offset = region.offset,
                  length = region.length, box = mailbox_, slot = connection->links.slot,
                  id = connection->links.id] {
                     readIntoCache(file->get(), offset, length);
                     box->post({slot, id, nullptr});
                 });
}

void EventLoop::runOffLoop(Connection *connection, std::unique_ptr<OffLoopWork> work) {
    waitingLong_.push_back({connection->links.slot, connection->links.id, std::move(work)});
    startLongWork();
}

void EventLoop::freeOffLoop(Retired retired) {
    pool_.submit(WorkerPool::Kind::Read,
                 [bodies = std::make_shared<Retired>(std::move(retired))] { bodies->clear(); });
}

// In the order asked, but a listing waits while the listing budget lacks the room it asked for,
// and the work behind it goes first.
void EventLoop::startLongWork() {
    // Wanted before the budget is asked, so that room coming back after the question wakes the
    // loop.
    roomWanted_.store(true);
    bool waitsForRoom = false;
    for (auto at = waitingLong_.begin(); at != waitingLong_.end() && longInFlight_ < longLimit_;) {
        if (find(at->slot, at->id) == nullptr) {
            at = waitingLong_.erase(at); // its client has gone: dropped here, on the loop
            continue;
        }
        if (at->work->kind == OffLoopKind::Listing &&
            !listingBudget().hasRoomFor(at->work->roomNeeded)) {
            waitsForRoom = true;
            ++at;
            continue;
        }
        PoolNews next = std::move(*at);
        at = waitingLong_.erase(at);
        ++longInFlight_;
        pool_.submit(WorkerPool::Kind::Long,
                     [news = std::make_shared<PoolNews>(std::move(next)), box = mailbox_] {
                         news->work->run();
                         box->post(std::move(*news));
                     });
    }
    if (!waitsForRoom) {
        roomWanted_.store(false);
    }
    if (waitsForRoom != isCountedWaiting_) {
        isCountedWaiting_ = waitsForRoom;
        listingBudget().noteWaiting(waitsForRoom ? 1 : -1);
    }
}

// Backwards, since removing one moves the last (already visited) into its slot.
void EventLoop::endStalledListings(Clock::time_point now) {
    for (size_t i = connections_.size(); i-- > 0;) {
        (void)connections_[i]->endIfStalled(now, listingStall_);
    }
}

// While its work ran, a connection may have gone, or moved to another slot when one before it
// went; the id tells.
Connection *EventLoop::find(uint32_t slot, uint64_t id) const {
    if (slot < connections_.size() && connections_[slot]->links.id == id) {
        return connections_[slot].get();
    }
    for (const auto &connection : connections_) {
        if (connection->links.id == id) {
            return connection.get();
        }
    }
    return nullptr;
}

void EventLoop::takePoolNews() {
    {
        std::lock_guard lock(mailbox_->mutex);
        finished_.swap(mailbox_->done);
    }
    for (PoolNews &news : finished_) {
        Connection *found = find(news.slot, news.id);
        if (news.work) {
            --longInFlight_;
            if (found != nullptr) {
                found->onWorkDone(std::move(news.work));
            }
        } else if (found != nullptr) {
            found->onReadAheadDone();
        }
    }
    finished_.clear(); // the results of work whose connection has gone
    startLongWork();
}

int EventLoop::nextTimeout() const {
    std::optional<Clock::time_point> due;
    if (beatPeriod_.count() > 0) {
        due = beatDue_;
    }
    if (!listenerTimers_.empty() && (!due || listenerTimers_.begin()->first < *due)) {
        due = listenerTimers_.begin()->first;
    }
    if (lingerFirst_ != nullptr && (!due || lingerFirst_->links.lingerDue < *due)) {
        due = lingerFirst_->links.lingerDue;
    }
    // Only a loop with connections has listings to look at.
    if (!connections_.empty() && (!due || nextStallCheck_ < *due)) {
        due = nextStallCheck_;
    }
    if (!due) {
        return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return wait.count() < 0 ? 0 : static_cast<int>(wait.count());
}

void EventLoop::fireTimers() {
    const auto now = Clock::now();
    if (beatPeriod_.count() > 0 && beatDue_ <= now) {
        beatDue_ = now + beatPeriod_;
        beat();
    }
    while (!listenerTimers_.empty() && listenerTimers_.begin()->first <= now) {
        listenerTimers_.erase(listenerTimers_.begin());
        if (!draining_) {
            watchListener();
        }
    }
    // Each connection is looked at twice within listingStall_, so a stall is seen within one and
    // a half of it.
    if (now >= nextStallCheck_) {
        nextStallCheck_ = now + listingStall_ / 2;
        if (listingBudget().hasWaiting()) {
            endStalledListings(now);
        }
    }
    // A connection's timer may start its linger again, which puts it at the end of the list with
    // a later time, so the walk ends.
    while (lingerFirst_ != nullptr && lingerFirst_->links.lingerDue <= now) {
        Connection *connection = lingerFirst_;
        unlinkLinger(connection);
        connection->onTimer();
    }
}

void EventLoop::beat() {
    // As the stop counts them: a connection lingering in its close has written its whole answer.
    const auto inProgress = std::ranges::count_if(connections_, [](const auto &connection) {
        return !connection->isIdle() && !connection->links.isLingering;
    });
    figures_.connections.store(connections_.size(), std::memory_order_relaxed);
    figures_.inProgress.store(static_cast<uint64_t>(inProgress), std::memory_order_relaxed);
    figures_.answers.store(context_.counts.answers, std::memory_order_relaxed);
    figures_.errors.store(context_.counts.errors, std::memory_order_relaxed);
    figures_.beats.fetch_add(1, std::memory_order_relaxed);
}

size_t EventLoops::usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<size_t>(count) : 1;
}

Result<std::unique_ptr<EventLoops>, std::string>
EventLoops::start(size_t count, Handler &handler, std::chrono::milliseconds beatPeriod) {
    auto loops = std::make_unique<EventLoops>(Token{});
    for (size_t i = 0; i < count; ++i) {
        auto loop = EventLoop::create(handler, loops->pool_, {}, copyLimitFor(count));
        if (!loop) {
            return unexpected(loop.error());
        }
        (*loop)->beatEvery(beatPeriod);
        loops->loops_.push_back(std::move(*loop));
    }
    loops->beatsSeen_.assign(count, 0);
    for (auto &loop : loops->loops_) {
        loops->threads_.emplace_back([raw = loop.get(), all = loops.get()] {
            raw->run();
            std::lock_guard lock(all->finishedMutex_);
            ++all->finishedCount_;
            all->finished_.notify_all();
        });
    }
    return loops;
}

EventLoops::~EventLoops() {
    (void)shutDown();
}

bool EventLoops::shutDown() {
    if (!isShutDown_) {
        isShutDown_ = true;
        for (auto &loop : loops_) {
            loop->stop();
        }
        for (auto &thread : threads_) {
            thread.join();
        }
        loops_.clear();
    }
    return pool_.stop(WorkerPool::stopWait);
}

void EventLoops::listenTo(std::shared_ptr<Acceptor> acceptor) {
    acceptor_ = std::move(acceptor);
    for (auto &loop : loops_) {
        loop->listenTo(*acceptor_);
    }
}

EventLoops::Figures EventLoops::figures() {
    Figures sum;
    for (size_t i = 0; i < loops_.size(); ++i) {
        const EventLoop::Figures &figures = loops_[i]->figures();
        const uint64_t beats = figures.beats.load(std::memory_order_relaxed);
        sum.silentLoops += beats == beatsSeen_[i] ? 1 : 0;
        beatsSeen_[i] = beats;
        sum.connections += figures.connections.load(std::memory_order_relaxed);
        sum.inProgress += figures.inProgress.load(std::memory_order_relaxed);
        sum.answers += figures.answers.load(std::memory_order_relaxed);
        sum.errors += figures.errors.load(std::memory_order_relaxed);
    }
    return sum;
}

void EventLoops::stopKeepingAlive() {
    for (auto &loop : loops_) {
        loop->stopKeepingAlive();
    }
}

size_t EventLoops::drain(std::chrono::milliseconds limit,
                         const std::function<void(size_t)> &begun) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto &loop : loops_) {
        loop->drain([this] {
            std::lock_guard lock(finishedMutex_);
            ++drainingCount_;
            finished_.notify_all();
        });
    }
    const auto answersLeft = [this] {
        size_t left = 0;
        for (const auto &loop : loops_) {
            left += static_cast<size_t>(std::max<int64_t>(loop->leftInDrain(), 0));
        }
        return left;
    };
    std::unique_lock lock(finishedMutex_);
    (void)finished_.wait_until(lock, deadline, [this] { return drainingCount_ == loops_.size(); });
    lock.unlock();
    begun(answersLeft());
    lock.lock();
    if (finished_.wait_until(lock, deadline, [this] { return finishedCount_ == loops_.size(); })) {
        return 0;
    }
    return answersLeft();
}

} // namespace web
