// What the tests of restarts and upgrades share: a listening socket held as a service manager
// holds one, and clients that keep requesting and count what became of each request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A socket as a service manager holds it: bound to 127.0.0.1 on a port the system picks, and
// kept by the test across the server processes it is passed to.
struct ManagerSocket {
    int fd = -1;
    int port = 0;

    ManagerSocket();
    ~ManagerSocket();
    ManagerSocket(const ManagerSocket &) = delete;
    ManagerSocket &operator=(const ManagerSocket &) = delete;
};

// Clients that request /a.txt over and over, until stopped, and count what became of each
// request: answered whole, refused at connect, or failed in any other way.
class Load {
  public:
    enum class Connections {
        OnePerRequest, // Connection: close
        // Kept alive, and made anew once the server closes one. A request that meets the close
        // of a kept connection before any of its answer is sent again on a new one, as clients
        // do (RFC 9110 section 9.2.2), and counted as retried.
        KeptAlive,
    };
    Load(int port, int clients, Connections connections = Connections::OnePerRequest);
    ~Load();
    void stop();

    // Waits until count more requests are answered than now, or refused, as the name says;
    // false when that takes longer than timeoutMs.
    bool waitForAnswers(long count, int timeoutMs = 10000);
    bool waitForRefusal(int timeoutMs = 10000);

    long answered() const { return answered_; }
    long refused() const { return refused_; }
    long failed() const { return failed_; }
    long retried() const { return retried_; }

  private:
    enum class Outcome { Answered, Refused, Failed, Closed };

    bool waitFor(const std::atomic<long> &counter, long target, int timeoutMs);
    void count(Outcome outcome);
    void run();
    Outcome requestOnce(int &fd, bool &closes) const;

    const int port_;
    const Connections connections_;
    const std::string expected_;
    std::atomic<bool> running_{true};
    std::atomic<long> answered_{0};
    std::atomic<long> refused_{0};
    std::atomic<long> failed_{0};
    std::atomic<long> retried_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
};

} // namespace e2e
