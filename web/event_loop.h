// Event loops: one epoll loop per usable CPU, each on its own thread, each owning the connections
// it accepts, their timers, their serving context (request, pools, Date) and its queue of long
// work; the loops share only the worker pool, which they own together. A connection is freed only
// once its loop holds no event for it. The exchange itself is connection's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "web/connection.h"
#include "web/handler.h"
#include "web/listener.h"
#include "web/result.h"
#include "web/serving_context.h"
#include "web/unique_fd.h"
#include "web/worker_pool.h"

namespace web {

class EventLoop;

class EventLoop final : public ConnectionHost {
    struct Token {
        explicit Token() = default;
    };

  public:
    // pool: where the loop sends what must not hold it; it must outlive the loop. probe: what the
    // loop's page cache asks of the system. copyLimit: the largest file region it sends copied.
    // longLimit: the long jobs of this loop on the pool at once. listingStall: how long a listing's
    // client may take nothing while other listings wait for room.
    [[nodiscard]] static Result<std::unique_ptr<EventLoop>, std::string>
    create(Handler &handler, WorkerPool &pool, CacheProbe probe = {},
           int64_t copyLimit = inlineFileLimit, size_t longLimit = maxLongInFlight,
           std::chrono::milliseconds listingStall = listingStallLimit);
    EventLoop(Token, Handler &handler, WorkerPool &pool, UniqueFd epoll, UniqueFd wake,
              CacheProbe probe, int64_t copyLimit, size_t longLimit,
              std::chrono::milliseconds listingStall);
    // Closes every connection still open; work of theirs still on the pool finds them gone.
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Serves on the calling thread until stop(), or after drain() until no connection is left.
    void run();
    // The four below may be called from any thread.
    void stop();
    // Every answer from now on closes its connection; drain() does this first.
    void stopKeepingAlive();
    // Stops accepting and closes the idle connections; the others end once their answer is sent.
    // begun is called on the loop's thread once the idle ones are closed.
    void drain(std::function<void()> begun);
    // The answers still being sent since the drain began, -1 before. A connection lingering in
    // its close has written its whole answer, and is not one, though the drain waits for it.
    int64_t leftInDrain() const { return leftInDrain_.load(std::memory_order_relaxed); }
    // Watches the listening socket of acceptor, which must outlive the loop's run.
    void listenTo(Acceptor &acceptor);

    // What the loop publishes at each heartbeat, for a status line read on another thread. Only
    // the loop writes, once a beat, so the hot path touches none of it.
    struct Figures {
        std::atomic<uint64_t> beats{0};
        std::atomic<uint64_t> connections{0};
        std::atomic<uint64_t> inProgress{0}; // connections that are not idle
        std::atomic<uint64_t> answers{0};
        std::atomic<uint64_t> errors{0};
    };
    // From then on the loop wakes every period, even when idle, to publish its figures; before
    // run() only. A loop that stops beating is hung.
    void beatEvery(std::chrono::milliseconds period) { beatPeriod_ = period; }
    const Figures &figures() const { return figures_; }

    // Starts serving a connection accepted on this loop's thread.
    void begin(UniqueFd socket, const sockaddr_storage &peer);

    // What its connections ask of the loop, on its thread.
    [[nodiscard]] bool watch(int fd, Connection *connection) override;
    void defer(Connection *connection) override;
    void holdAnswers(Connection *connection) override;
    void startLinger(Connection *connection) override;
    void remove(Connection *connection) override;
    void readAhead(Connection *connection, const FileRegion &region) override;
    void runOffLoop(Connection *connection, std::unique_ptr<OffLoopWork> work) override;
    void freeOffLoop(Retired retired) override;
    static constexpr auto lingerTime = std::chrono::milliseconds(500);
    // A listing whose client has taken nothing of it for this long, while other listings wait
    // for room, is ended and its room given back: with no write time limit, a client that stops
    // reading would otherwise hold its page, and keep a listing that needs the room waiting, for
    // as long as it likes.
    static constexpr auto listingStallLimit = std::chrono::milliseconds(5000);
    // Long work of one loop on the pool at a time; the rest waits in the loop's own queue, so
    // that one loop's clients cannot fill the pool for every other loop, and work for a client
    // that has gone meanwhile is dropped before it starts.
    static constexpr size_t maxLongInFlight = 2;

  private:
    using Clock = std::chrono::steady_clock;
    void watchListener();
    void acceptPending();
    void beginDrain();
    int64_t answersInProgress() const;
    int nextTimeout() const;
    void fireTimers();
    void beat();
    void resumeDeferred();
    void unlinkLinger(Connection *connection);
    void takePoolNews();
    void startLongWork();
    void endStalledListings(Clock::time_point now);
    Connection *find(uint32_t slot, uint64_t id) const;

    // What a pool job hands back: which connection it was for (slot and id) and, for long work,
    // the work with its result. A read ahead brings no work.
    struct PoolNews {
        uint32_t slot = 0;
        uint64_t id = 0;
        std::unique_ptr<OffLoopWork> work;
    };
    // Pool news, handed back here. Shared with the jobs in flight, so that one finishing after
    // the loop has gone finds the box closed rather than a freed loop, and its result is freed
    // where it is.
    struct Mailbox {
        std::mutex mutex;
        bool isOpen = true;
        std::vector<PoolNews> done;
        int wake = -1;
        void post(PoolNews news);
    };
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::vector<PoolNews> finished_;   // the loop's side of mailbox_->done
    std::deque<PoolNews> waitingLong_; // long work not yet handed to the pool
    size_t longInFlight_ = 0;
    size_t longLimit_;
    uint64_t listingRoomHandle_ = 0; // the listing budget wakes the loop when it has room again
    std::atomic<bool> roomWanted_{false}; // a listing of this loop waits for room
    bool isCountedWaiting_ = false;       // in the listing budget's count of loops that wait
    std::chrono::milliseconds listingStall_;
    Clock::time_point nextStallCheck_;
    uint64_t nextId_ = 0;
    WorkerPool &pool_;

    UniqueFd epoll_;
    LoopBeacon beacon_; // watched by the pool from construction to destruction
    UniqueFd wake_; // eventfd: written by stop(), drain(), the pool's news and the budget's room
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drainAsked_{false};
    bool draining_ = false;            // the loop's own record that it acted on drainAsked_
    std::function<void()> drainBegun_; // set before drainAsked_
    std::atomic<int64_t> leftInDrain_{-1};
    std::atomic<Acceptor *> acceptor_{nullptr};

    ServingContext context_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> retired_; // removed during this round, freed after it
    // When to watch the listening socket again after accepting failed.
    std::multimap<Clock::time_point, std::nullptr_t> listenerTimers_;
    // Lingering connections in the order their timers run out: every linger lasts lingerTime, so
    // appending keeps the list sorted and a timer costs no allocation.
    Connection *lingerFirst_ = nullptr;
    Connection *lingerLast_ = nullptr;
    std::vector<Connection *> deferred_;
    std::vector<Connection *> held_;     // answers to send at the round's end, before deferred_
    std::vector<Connection *> resuming_; // the loop's side of both while it resumes them
    std::chrono::milliseconds beatPeriod_{0}; // none: the loop publishes nothing
    Clock::time_point beatDue_{};
    alignas(64) Figures figures_; // a line of its own: the serving thread reads it
};

// Between a fork and its exec the child holds a copy of every descriptor, and a socket a loop
// closes meanwhile stays open in it: its epoll registration lives on, and an event may still name
// the connection. While such a child lives (any number of them), the loops keep the connections
// they remove, marked retired, and free them once none is left. Any thread.
void beginSharingDescriptors();
void endSharingDescriptors();

// One such child's share, from its making to its end, or to end() once the child has exec'd or
// exited: the two calls above, paired whatever path the holder takes.
class DescriptorSharing {
  public:
    DescriptorSharing() = default;
    static DescriptorSharing begin() {
        beginSharingDescriptors();
        DescriptorSharing held;
        held.isHeld_ = true;
        return held;
    }
    DescriptorSharing(DescriptorSharing &&other) noexcept
        : isHeld_(std::exchange(other.isHeld_, false)) {}
    DescriptorSharing &operator=(DescriptorSharing &&other) noexcept {
        end();
        isHeld_ = std::exchange(other.isHeld_, false);
        return *this;
    }
    DescriptorSharing(const DescriptorSharing &) = delete;
    DescriptorSharing &operator=(const DescriptorSharing &) = delete;
    ~DescriptorSharing() { end(); }
    void end() {
        if (std::exchange(isHeld_, false)) {
            endSharingDescriptors();
        }
    }

  private:
    bool isHeld_ = false;
};

// The loops of the process, each on a thread of its own, each accepting its own connections.
class EventLoops {
    struct Token {
        explicit Token() = default;
    };

  public:
    explicit EventLoops(Token) {}
    // The CPUs this process may run on (its affinity mask), at least one.
    static size_t usableCpus();

    // beatPeriod: how often each loop publishes its figures (EventLoop::beatEvery); zero for
    // never.
    [[nodiscard]] static Result<std::unique_ptr<EventLoops>, std::string>
    start(size_t count, Handler &handler,
          std::chrono::milliseconds beatPeriod = std::chrono::milliseconds(0));
    ~EventLoops(); // shutDown(), when it has not been called
    // Stops and joins every loop, then the pool, which drops its queued jobs and waits a moment
    // for the running ones. Gives whether every pool thread has ended: one that has not (a read
    // from a hung file system) may still use what its job was given.
    bool shutDown();
    // Every loop accepts from then on; the loops keep the acceptor until they are stopped.
    void listenTo(std::shared_ptr<Acceptor> acceptor);
    // EventLoop::stopKeepingAlive on every loop.
    void stopKeepingAlive();
    // Drains every loop (EventLoop::drain) and waits until all have run out of connections, or
    // for limit at most. begun is called on this thread once every loop has closed its idle
    // connections, with the answers then in progress. Gives the answers still in progress when
    // limit ran out, 0 when all finished; those are cut when the loops are freed.
    size_t drain(std::chrono::milliseconds limit, const std::function<void(size_t)> &begun);

    // The loops' figures as last published, summed; silentLoops counts the loops that have not
    // beaten since the previous call (all of them at the first). On one thread only.
    struct Figures {
        uint64_t connections = 0;
        uint64_t inProgress = 0;
        uint64_t answers = 0;
        uint64_t errors = 0;
        size_t silentLoops = 0;
    };
    Figures figures();

  private:
    std::mutex finishedMutex_;
    std::condition_variable finished_;
    size_t finishedCount_ = 0; // loops whose run() has returned; guarded by finishedMutex_
    size_t drainingCount_ = 0; // loops that have closed their idle connections; likewise
    std::shared_ptr<Acceptor> acceptor_;
    WorkerPool pool_; // before the loops, so that it outlives them
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::thread> threads_;
    std::vector<uint64_t> beatsSeen_; // by figures(), per loop
    bool isShutDown_ = false;
};

} // namespace web
