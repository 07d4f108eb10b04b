// Worker pool: the few threads that do for the event loops what must not hold a loop: reading
// cold file regions into the page cache, and long work (listings, handlers run again where opens
// may wait, long Range values). It runs jobs; what a job touches and where its result goes is
// the job's business, and the loops keep their own queues of long work.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace web {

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

    // A handful of threads: enough to keep a disk's queue busy, few enough to cost nothing idle.
    static constexpr size_t defaultThreads = 4;
    static constexpr auto stopWait = std::chrono::milliseconds(500);

  private:
    struct State;
    static void work(const std::shared_ptr<State> &state);

    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

} // namespace web
