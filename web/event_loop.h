// Event loops: one epoll loop per usable CPU, each on its own thread, each owning the connections
// handed to it, their timers, the cached Date text and the scratch objects its connections borrow
// while they have work. Nothing here is shared between loops; the exchange itself is connection's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "web/handler.h"
#include "web/listener.h"
#include "web/result.h"
#include "web/socket.h"
#include "web/unique_fd.h"

namespace web {

class Connection;
class EventLoop;

// Objects a connection borrows while it has work and gives back when it idles, so an idle
// connection holds almost nothing and a busy one allocates nothing once the loop is warm.
template <class T> class Pool {
  public:
    explicit Pool(size_t keep) : keep_(keep) {}
    std::unique_ptr<T> take() {
        if (free_.empty()) {
            return std::make_unique<T>();
        }
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return item;
    }
    // The item must be reset by the caller; beyond the kept number it is freed.
    void give(std::unique_ptr<T> item) {
        if (item && free_.size() < keep_) {
            free_.push_back(std::move(item));
        }
    }

  private:
    size_t keep_;
    std::vector<std::unique_ptr<T>> free_;
};

// Read buffers of the standard size, borrowed the same way. Larger ones (long heads) are freed.
class BufferPool {
  public:
    static constexpr uint32_t standardSize = 16384;
    std::unique_ptr<char[]> take();
    void give(std::unique_ptr<char[]> buffer, uint32_t capacity);

  private:
    std::vector<std::unique_ptr<char[]>> free_;
};

class EventLoop {
  public:
    [[nodiscard]] static Result<std::unique_ptr<EventLoop>, std::string> create(Handler &handler);
    ~EventLoop(); // closes every connection still open
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Serves on the calling thread until stop(), or after drain() until no connection is left.
    void run();
    // All three may be called from any thread.
    void stop();
    // Stops accepting and closes the idle connections; the others end once their answer is sent.
    void drain();
    void adopt(UniqueFd socket, const sockaddr_storage &peer);
    // Watches the listening socket of acceptor, which must outlive the loop's run.
    void listenTo(Acceptor &acceptor);

    // The rest is for this loop's own connections, on its thread.
    // Starts serving a connection accepted on this loop's thread.
    void begin(UniqueFd socket, const sockaddr_storage &peer);
    Handler &handler() { return handler_; }
    // Registers once for the connection's life: edge-triggered input, output and peer shutdown.
    [[nodiscard]] bool watch(int fd, Connection *connection);
    // Resumes the connection once the loop has served the events in hand, without waiting for
    // one of its own: for work left over when its turn ended.
    void defer(Connection *connection);
    // Calls the connection's onTimer lingerTime from now, replacing a timer it had.
    void startLinger(Connection *connection);
    static constexpr auto lingerTime = std::chrono::milliseconds(500);
    // Ends the connection and frees it; the caller must not touch it afterwards.
    void remove(Connection *connection);
    // The current time in the IMF-fixdate form, formatted at most once a second.
    std::string_view date();

    Request &request() { return request_; } // the head in hand; one at a time per loop
    Pool<Response> &responses() { return responses_; }
    Pool<Outbox> &outboxes() { return outboxes_; }
    BufferPool &buffers() { return buffers_; }

  private:
    using Clock = std::chrono::steady_clock;
    EventLoop(Handler &handler, UniqueFd epoll, UniqueFd wake);
    void takeAdopted();
    void watchListener();
    void acceptPending();
    void beginDrain();
    int nextTimeout() const;
    void fireTimers();
    void resumeDeferred();
    void unlinkLinger(Connection *connection);

    Handler &handler_;
    UniqueFd epoll_;
    UniqueFd wake_; // eventfd: written when the adoption queue turns non-empty, and by stop()
    std::atomic<bool> stopping_{false};
    std::atomic<bool> drainAsked_{false};
    bool draining_ = false; // the loop's own record that it acted on drainAsked_
    std::atomic<Acceptor *> acceptor_{nullptr};

    std::mutex adoptMutex_;
    struct Adopted {
        UniqueFd socket;
        sockaddr_storage peer;
    };
    std::vector<Adopted> adopted_;   // guarded by adoptMutex_
    std::vector<Adopted> adopting_;  // the loop's side of the swap

    std::vector<std::unique_ptr<Connection>> connections_;
    // When to watch the listening socket again after accepting failed.
    std::multimap<Clock::time_point, std::nullptr_t> listenerTimers_;
    // Lingering connections in the order their timers run out: every linger lasts lingerTime, so
    // appending keeps the list sorted and a timer costs no allocation.
    Connection *lingerFirst_ = nullptr;
    Connection *lingerLast_ = nullptr;
    std::vector<Connection *> deferred_;
    std::vector<Connection *> resuming_; // the loop's side of deferred_ while it resumes them

    int64_t dateSecond_ = -1;
    char date_[29] = {};

    Request request_;
    Pool<Response> responses_{16};
    Pool<Outbox> outboxes_{16};
    BufferPool buffers_;
};

// The loops of the process, each on a thread of its own, taking connections in turn.
class EventLoops {
  public:
    // The CPUs this process may run on (its affinity mask), at least one.
    static size_t usableCpus();

    [[nodiscard]] static Result<std::unique_ptr<EventLoops>, std::string> start(size_t count,
                                                                              Handler &handler);
    ~EventLoops(); // stops and joins every loop
    void adopt(UniqueFd socket, const sockaddr_storage &peer);
    // Every loop accepts from then on; the loops keep the acceptor until they are stopped.
    void listenTo(std::shared_ptr<Acceptor> acceptor);
    // Drains every loop (EventLoop::drain) and waits until all have run out of connections, or
    // for limit at most. Gives whether they all did; the rest are cut when the loops are freed.
    bool drain(std::chrono::milliseconds limit);

  private:
    EventLoops() = default;
    std::mutex finishedMutex_;
    std::condition_variable finished_;
    size_t finishedCount_ = 0; // loops whose run() has returned; guarded by finishedMutex_
    std::shared_ptr<Acceptor> acceptor_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::thread> threads_;
    size_t next_ = 0;
};

} // namespace web
