#include "web/event_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include "web/file_tree.h"
#include "web/read_ahead.h"
#include "web/text.h"

namespace web {

Result<std::unique_ptr<EventLoop>, std::string> EventLoop::create(Handler &handler) {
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
    return std::make_unique<EventLoop>(Token{}, handler, std::move(epoll), std::move(wake));
}

EventLoop::EventLoop(Token, Handler &handler, UniqueFd epoll, UniqueFd wake)
    : epoll_(std::move(epoll)), wake_(std::move(wake)), context_(handler) {
    mailbox_->wake = wake_.get();
}

EventLoop::~EventLoop() {
    {
        // Work off the loop writes into its connection's answer, so it ends before they go.
        std::unique_lock lock(mailbox_->mutex);
        mailbox_->settled.wait(lock, [this] { return mailbox_->inFlight == 0; });
        mailbox_->isOpen = false;
    }
    // Connections give their borrowed objects back to the pools, so they go first.
    lingerFirst_ = lingerLast_ = nullptr;
    deferred_.clear();
    connections_.clear();
}

void EventLoop::run() {
    setOpensMustNotWait(true);
    std::array<epoll_event, 256> events;
    while (!stopping_.load(std::memory_order_relaxed)) {
        const int timeout = deferred_.empty() ? nextTimeout() : 0;
        int count =
            epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr) {
                // The wake of stop(), drain() or a finished read-ahead.
                uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
                takePoolNews();
            } else if (events[i].data.ptr == this) {
                acceptPending();
            } else {
                static_cast<Connection *>(events[i].data.ptr)->onEvents(events[i].events);
            }
        }
        fireTimers();
        resumeDeferred();
        // After the batch, so a request that arrived with the stop is read rather than cut.
        if (!draining_ && drainAsked_.load(std::memory_order_acquire)) {
            beginDrain();
        }
        if (draining_) {
            leftInDrain_.store(static_cast<int64_t>(connections_.size()),
                               std::memory_order_relaxed);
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

void EventLoop::drain(std::function<void()> begun) {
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
        Connection *connection = connections_[i].get();
        if (connection->isIdle()) {
            remove(connection);
        } else {
            connection->closeAfterAnswer();
        }
    }
    leftInDrain_.store(static_cast<int64_t>(connections_.size()), std::memory_order_relaxed);
    if (drainBegun_) {
        drainBegun_();
    }
}

void EventLoop::begin(UniqueFd socket, const sockaddr_storage &peer, bool hasInput) {
    auto connection = std::make_unique<Connection>(*this, context_, std::move(socket), peer);
    Connection *raw = connection.get();
    raw->links.slot = static_cast<uint32_t>(connections_.size());
    raw->links.id = ++nextId_;
    connections_.push_back(std::move(connection));
    raw->start(hasInput);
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

void EventLoop::resumeDeferred() {
    // A connection resumed here may defer itself again; it then waits for the next round, after
    // the events that came in meanwhile.
    resuming_.swap(deferred_);
    for (size_t i = 0; i < resuming_.size(); ++i) {
        Connection *connection = resuming_[i];
        if (connection != nullptr) {
            connection->links.isDeferred = false;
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
    if (links.isDeferred) {
        for (std::vector<Connection *> *list : {&deferred_, &resuming_}) {
            std::replace(list->begin(), list->end(), connection,
                         static_cast<Connection *>(nullptr));
        }
    }
    uint32_t slot = links.slot;
    if (slot + 1 != connections_.size()) {
        connections_[slot] = std::move(connections_.back());
        connections_[slot]->links.slot = slot;
    }
    connections_.pop_back(); // frees it, closing its socket and so its epoll registration
}

std::function<void()> EventLoop::newsFor(Connection *connection) {
    {
        std::lock_guard lock(mailbox_->mutex);
        ++mailbox_->inFlight;
    }
    return [box = mailbox_, slot = connection->links.slot, id = connection->links.id] {
        std::lock_guard lock(box->mutex);
        --box->inFlight;
        box->settled.notify_all();
        if (!box->isOpen) {
            return;
        }
        const bool wasEmpty = box->done.empty();
        box->done.emplace_back(slot, id);
        // While the box holds news the loop is already due to take it.
        if (wasEmpty) {
            uint64_t one = 1;
            (void)!::write(box->wake, &one, sizeof one);
        }
    };
}

void EventLoop::readAhead(Connection *connection, const BodyChain::Region &region) {
    readAheadOffLoop(region.fd, region.offset, region.length, newsFor(connection));
}

void EventLoop::runOffLoop(Connection *connection, std::function<void()> work) {
    web::runOffLoop([work = std::move(work), news = newsFor(connection)] {
        work();
        news();
    });
}

void EventLoop::takePoolNews() {
    {
        std::lock_guard lock(mailbox_->mutex);
        finished_.swap(mailbox_->done);
    }
    // While its read ran, a connection may have gone, or moved to another slot when one before
    // it went; the id tells.
    for (const auto &[slot, id] : finished_) {
        Connection *found = nullptr;
        if (slot < connections_.size() && connections_[slot]->links.id == id) {
            found = connections_[slot].get();
        } else {
            for (const auto &connection : connections_) {
                if (connection->links.id == id) {
                    found = connection.get();
                    break;
                }
            }
        }
        if (found != nullptr) {
            found->onPoolDone();
        }
    }
    finished_.clear();
}

int EventLoop::nextTimeout() const {
    std::optional<Clock::time_point> due;
    if (!listenerTimers_.empty()) {
        due = listenerTimers_.begin()->first;
    }
    if (lingerFirst_ != nullptr && (!due || lingerFirst_->links.lingerDue < *due)) {
        due = lingerFirst_->links.lingerDue;
    }
    if (!due) {
        return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return wait.count() < 0 ? 0 : static_cast<int>(wait.count());
}

void EventLoop::fireTimers() {
    const auto now = Clock::now();
    while (!listenerTimers_.empty() && listenerTimers_.begin()->first <= now) {
        listenerTimers_.erase(listenerTimers_.begin());
        if (!draining_) {
            watchListener();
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

size_t EventLoops::usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<size_t>(count) : 1;
}

Result<std::unique_ptr<EventLoops>, std::string> EventLoops::start(size_t count, Handler &handler) {
    auto loops = std::make_unique<EventLoops>(Token{});
    for (size_t i = 0; i < count; ++i) {
        auto loop = EventLoop::create(handler);
        if (!loop) {
            return unexpected(loop.error());
        }
        loops->loops_.push_back(std::move(*loop));
    }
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
    for (auto &loop : loops_) {
        loop->stop();
    }
    for (auto &thread : threads_) {
        thread.join();
    }
}

void EventLoops::listenTo(std::shared_ptr<Acceptor> acceptor) {
    acceptor_ = std::move(acceptor);
    for (auto &loop : loops_) {
        loop->listenTo(*acceptor_);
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
