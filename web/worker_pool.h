// Worker pool: the few threads that do for the event loops what must not hold a loop: reading
// cold file regions into the page cache, and long work (listings, handlers run again where opens
// may wait, long Range values). It runs jobs; what a job touches and where its result goes is
// the job's business, and the loops keep their own queues of long work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace web {

// A loop as long work on the pool sees it: its epoll descriptor, readable while events wait for
// the loop, and the CPU it last ran on.
struct LoopBeacon {
    int epollFd = -1;
    std::atomic<int> cpu{-1};
};

class WorkerPool {
  public:
    // Reads are short (a MiB each) and an answer is waiting on each, so they go first; long work
    // never takes the last thread, so a read never waits behind a listing.
    enum class Kind { Read, Long };
    using Job = std::function<void()>;

    // delay: a pause before each job, a seam for tests of what waits meanwhile.
    explicit WorkerPool(size_t threads = defaultThreads,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Drops the queued jobs and waits up to stopWait for the running ones; a job still running
    // then (a read from a hung file system) is left to end on its own, and finished() is false.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // May be called from any thread. Threads are started on first use.
    void submit(Kind kind, Job job);
    // Drops what is queued and waits for what runs, up to limit; gives whether every thread ended.
    bool stop(std::chrono::milliseconds limit);

    // A loop registers its beacon for as long as it lives; from the pool's threads' point of view
    // it is gone once forgetLoop returns.
    void watchLoop(const LoopBeacon &beacon);
    void forgetLoop(const LoopBeacon &beacon);
    // Long work calls this often, at least every few microseconds of its own CPU time. A pool
    // thread that shares its CPU with a loop that has events waiting gives the CPU up at once,
    // sleeping for giveWaySleep: the scheduler would otherwise let it run out its slice,
    // milliseconds in which every connection of that loop waits. It looks at most every
    // giveWayInterval, and steps aside only for such a loop, so that beside other busy work of
    // the host it keeps its share. Off the pool's threads it does nothing.
    static void giveWay();
    static constexpr auto giveWayInterval = std::chrono::microseconds(200);
    // Long enough for a loop's round and for the peers it answered to run; with the kernel's
    // default timer slack the sleep lasts about 0.1 ms.
    static constexpr auto giveWaySleep = std::chrono::microseconds(50);
    // What giveWay asks: whether a watched loop that last ran on cpu has events waiting.
    bool hasLoopWaitingOn(int cpu) const;

    // A handful of threads: enough to keep a disk's queue busy, few enough to cost nothing idle.
    static constexpr size_t defaultThreads = 4;
    static constexpr auto stopWait = std::chrono::milliseconds(500);

  private:
    struct State;
    // The pool of the calling thread, set only on the pool's own threads.
    static thread_local State *poolOfThread_;
    static void work(const std::shared_ptr<State> &state);
    static bool hasLoopWaiting(State &state, int cpu);

    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

} // namespace web
