#include "web/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace web {

// Shared with the threads, so that one still running after the pool has given up on it finds
// the state it needs rather than a freed pool.
struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable ready; // a job was queued, or the pool stops
    std::condition_variable ended; // a thread has returned
    std::deque<Job> reads;
    std::deque<Job> longs;
    size_t threads = 0;
    size_t longRunning = 0;
    size_t alive = 0;
    bool stopping = false;
    std::chrono::milliseconds delay{0};
    std::vector<const LoopBeacon *> loops;

    // Called with mutex held.
    bool hasWork() const { return !reads.empty() || (!longs.empty() && longRunning + 1 < threads); }
};

WorkerPool::WorkerPool(size_t threads, std::chrono::milliseconds delay)
    : state_(std::make_shared<State>()) {
    state_->threads = threads < 2 ? 2 : threads;
    state_->delay = delay;
}

WorkerPool::~WorkerPool() {
    (void)stop(stopWait);
}

void WorkerPool::submit(Kind kind, Job job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return;
        }
        if (threads_.empty()) {
            state_->alive = state_->threads;
            for (size_t i = 0; i < state_->threads; ++i) {
                threads_.emplace_back([state = state_] { work(state); });
            }
        }
        (kind == Kind::Read ? state_->reads : state_->longs).push_back(std::move(job));
    }
    state_->ready.notify_all();
}

bool WorkerPool::stop(std::chrono::milliseconds limit) {
    if (stopped_) {
        return state_->alive == 0;
    }
    stopped_ = true;
    std::deque<Job> dropped[2];
    bool allEnded = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        dropped[0].swap(state_->reads);
        dropped[1].swap(state_->longs);
        state_->ready.notify_all();
        allEnded = state_->ended.wait_for(lock, limit, [this] { return state_->alive == 0; });
    }
    for (std::thread &thread : threads_) {
        if (allEnded) {
            thread.join();
        } else {
            thread.detach();
        }
    }
    threads_.clear();
    return allEnded;
}

void WorkerPool::watchLoop(const LoopBeacon &beacon) {
    std::lock_guard lock(state_->mutex);
    state_->loops.push_back(&beacon);
}

void WorkerPool::forgetLoop(const LoopBeacon &beacon) {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->loops, &beacon);
}

thread_local WorkerPool::State *WorkerPool::poolOfThread_ = nullptr;

void WorkerPool::giveWay() {
    State *const state = poolOfThread_;
    if (state == nullptr) {
        return;
    }
    // The clock is read once in a while, not per call: callers call in tight loops.
    thread_local uint32_t calls = 0;
    thread_local std::chrono::steady_clock::time_point lastLook;
    if (++calls % 64 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook < giveWayInterval) {
        return;
    }
    lastLook = now;
    // A sleep rather than a yield: a yielding thread stays runnable, and the scheduler picks it
    // again whenever the loop has had more than its fair share of the CPU lately, as a loop
    // sending long answers has. Asleep it is off the CPU, which goes to the loop at once; it
    // comes back without preempting the loop, once the loop waits again or its slice ends.
    if (hasLoopWaiting(*state, ::sched_getcpu())) {
        std::this_thread::sleep_for(giveWaySleep);
    }
}

bool WorkerPool::hasLoopWaiting(State &state, int cpu) {
    // Held while polling, so that no loop goes, and its descriptor with it, meanwhile.
    std::lock_guard lock(state.mutex);
    for (const LoopBeacon *loop : state.loops) {
        if (loop->cpu.load(std::memory_order_relaxed) != cpu) {
            continue;
        }
        pollfd ready{loop->epollFd, POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) {
            return true;
        }
    }
    return false;
}

bool WorkerPool::hasLoopWaitingOn(int cpu) const {
    return hasLoopWaiting(*state_, cpu);
}

void WorkerPool::work(const std::shared_ptr<State> &state) {
    poolOfThread_ = state.get();
    // A batch thread keeps its share of the CPU beside other work of the host (at nice 19 it would
    // get next to none beside any busy process, and a listing would wait for them), and does not
    // preempt a loop when it wakes; a loop that wakes while it runs on their shared core gets the
    // core at its next giveWay.
    sched_param none{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &none);
    for (;;) {
        Job job;
        bool isLong = false;
        {
            std::unique_lock lock(state->mutex);
            state->ready.wait(lock, [&] { return state->stopping || state->hasWork(); });
            if (state->stopping) {
                break;
            }
            if (!state->reads.empty()) {
                job = std::move(state->reads.front());
                state->reads.pop_front();
            } else {
                job = std::move(state->longs.front());
                state->longs.pop_front();
                isLong = true;
                ++state->longRunning;
            }
        }
        if (state->delay.count() > 0) {
            std::this_thread::sleep_for(state->delay);
        }
        job();
        job = nullptr;
        if (isLong) {
            std::lock_guard lock(state->mutex);
            --state->longRunning;
            // The thread it held may be the one a queued long job waits for.
            state->ready.notify_one();
        }
    }
    std::lock_guard lock(state->mutex);
    --state->alive;
    state->ended.notify_all();
}

} // namespace web
