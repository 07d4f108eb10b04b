// The pool's order and its stop: reads before long work, never the last thread to long work,
// and a stop that does not wait for a job that never ends.
#include "web/worker_pool.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "web/unique_fd.h"

namespace web {
namespace {

// A gate jobs wait at until the test opens it; a limit only catches a test that hangs.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        isOpen_ = true;
        changed_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return isOpen_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool isOpen_ = false;
};

// Counts up to a number the test waits for.
class Count {
  public:
    void add(const std::string &what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(what);
        changed_.notify_all();
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return seen_.size() >= count; });
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

TEST(WorkerPoolTest, ReadsGoFirstAndLongWorkLeavesAThreadForThem) {
    WorkerPool pool(3);
    Gate gate;
    Count started;
    // Two long jobs take two of the three threads; a third waits although a thread is free.
    for (const char *name : {"long 1", "long 2", "long 3"}) {
        pool.submit(WorkerPool::Kind::Long, [&, name] {
            started.add(name);
            (void)gate.waitOpen();
        });
    }
    ASSERT_TRUE(started.waitFor(2));
    // The free thread takes the reads, the queued long job notwithstanding.
    for (const char *name : {"read 1", "read 2"}) {
        pool.submit(WorkerPool::Kind::Read, [&, name] { started.add(name); });
    }
    ASSERT_TRUE(started.waitFor(4));
    EXPECT_EQ(started.seen()[2], "read 1");
    EXPECT_EQ(started.seen()[3], "read 2");
    gate.open();
    ASSERT_TRUE(started.waitFor(5));
    EXPECT_EQ(started.seen()[4], "long 3");
}

TEST(WorkerPoolTest, StopDropsQueuedJobsAndDoesNotWaitForOneThatHangs) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    Count started;
    {
        WorkerPool pool(2);
        pool.submit(WorkerPool::Kind::Long, [gate, &started] {
            started.add("hung");
            (void)gate->waitOpen();
        });
        ASSERT_TRUE(started.waitFor(1));
        // The hung job holds all the long work may take of two threads, so this one stays queued.
        pool.submit(WorkerPool::Kind::Long, [&ran] { ++ran; });
        EXPECT_FALSE(pool.stop(std::chrono::milliseconds(50)));
    }
    EXPECT_EQ(ran.load(), 0);
    // The hung job, left to itself, ends on its own later without harm.
    gate->open();
}

TEST(WorkerPoolTest, StopWaitsForJobsThatEnd) {
    WorkerPool pool(2);
    Count done;
    pool.submit(WorkerPool::Kind::Read, [&] { done.add("read"); });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(pool.stop(std::chrono::seconds(30)));
}

// A loop's stand-in as the pool sees it: an epoll descriptor that watches an eventfd, with
// events waiting from the start when isWaiting.
struct StandInLoop {
    explicit StandInLoop(bool isWaiting)
        : epoll(epoll_create1(EPOLL_CLOEXEC)),
          event(eventfd(isWaiting ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        epoll_event watched{};
        watched.events = EPOLLIN;
        isMade =
            epoll && event && epoll_ctl(epoll.get(), EPOLL_CTL_ADD, event.get(), &watched) == 0;
        beacon.epollFd = epoll.get();
    }
    UniqueFd epoll;
    UniqueFd event;
    bool isMade = false;
    LoopBeacon beacon;
};

// What long work asks before it gives its CPU up: a watched loop that last ran on that CPU and
// has events waiting. An idle loop, one that ran elsewhere and one forgotten do not count.
TEST(WorkerPoolTest, LongWorkGivesWayOnlyToALoopWaitingOnItsCpu) {
    WorkerPool pool;
    StandInLoop loop(false);
    ASSERT_TRUE(loop.isMade);
    LoopBeacon &beacon = loop.beacon;
    beacon.cpu = 3;
    pool.watchLoop(beacon);
    EXPECT_FALSE(pool.hasLoopWaitingOn(3));
    const uint64_t one = 1;
    ASSERT_EQ(write(loop.event.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(pool.hasLoopWaitingOn(3));
    EXPECT_FALSE(pool.hasLoopWaitingOn(4));
    pool.forgetLoop(beacon);
    EXPECT_FALSE(pool.hasLoopWaitingOn(3));
}

// Giving way takes the pool thread off its CPU, a voluntary switch, rather than leaving it
// runnable for the scheduler to pick again (a yield counts, if anything, as an involuntary
// one); and without a waiting loop giveWay does not leave the CPU. A thread may block now and
// then for reasons of its own (a lock of the sanitizer's runtime, a page fault), so the test
// asks for many switches in the one case and allows a few in the other, where giving way to
// no loop would make one for every interval.
TEST(WorkerPoolTest, GivingWayLeavesTheCpuOnlyForAWaitingLoop) {
    constexpr long intervals = 40;
    for (const bool loopWaits : {true, false}) {
        SCOPED_TRACE(loopWaits ? "a loop waits" : "no loop waits");
        WorkerPool pool;
        StandInLoop loop(loopWaits);
        ASSERT_TRUE(loop.isMade);
        LoopBeacon &beacon = loop.beacon;
        pool.watchLoop(beacon);
        Count done;
        std::atomic<long> switches{-1};
        pool.submit(WorkerPool::Kind::Long, [&] {
            const auto voluntary = [] {
                rusage usage{};
                (void)getrusage(RUSAGE_THREAD, &usage);
                return usage.ru_nvcsw;
            };
            long before = 0;
            // Looks at the loop for many of giveWay's intervals, or, with wanted, until the
            // thread has left its CPU that many times (the limit only catches a hang).
            const auto look = [&](long wanted) {
                const auto start = std::chrono::steady_clock::now();
                for (long calls = 0;; ++calls) {
                    const auto spent = std::chrono::steady_clock::now() - start;
                    if (spent > std::chrono::seconds(10) ||
                        (wanted > 0 ? voluntary() - before >= wanted
                                    : calls >= 64 * intervals &&
                                          spent >= intervals * WorkerPool::giveWayInterval)) {
                        return;
                    }
                    beacon.cpu.store(sched_getcpu());
                    WorkerPool::giveWay();
                }
            };
            // First until the pool's other threads, woken by the submit, wait again: the lock
            // they take could otherwise put this one to sleep.
            look(0);
            before = voluntary();
            look(loopWaits ? intervals / 4 : 0);
            switches = voluntary() - before;
            done.add("long");
        });
        ASSERT_TRUE(done.waitFor(1));
        if (loopWaits) {
            EXPECT_GE(switches.load(), intervals / 4);
        } else {
            EXPECT_LE(switches.load(), intervals / 10);
        }
        pool.forgetLoop(beacon);
    }
}

} // namespace
} // namespace web
