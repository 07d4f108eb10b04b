// The two loads that wrk and ab cannot make, against 127.0.0.1:PORT.
//
// load_client idle PORT PATH COUNT [HOLD_SECONDS] [WINDOW]
//   Opens COUNT keep-alive connections, sends one GET for PATH on each and reads the whole
//   answer, then holds every connection open so the caller can measure the server's memory.
//   Prints "ready N" once all N answers are in; closes everything on SIGTERM or after
//   HOLD_SECONDS (default 120). At most WINDOW (default 256) connections are connecting or
//   waiting for their answer at one time: opening ten thousand at once would overflow the
//   server's accept backlog, and the dropped SYNs would only return after the kernel's
//   one-second retransmission delay.
//
// load_client bulk PORT PATH SECONDS
//   Fetches PATH again and again over one keep-alive connection for SECONDS, reading into a
//   1 MiB buffer, and prints "RESULT requests=N bytes=B duration_us=D" (bytes include heads and
//   the part of the last answer that arrived in time). wrk reads 8 KiB at a time, which makes
//   the client, not the server, the limit of a single large transfer.
//
// load_client loopwait PORT PROBE_PATH PHASE SECONDS [ARGUMENTS]
//   The probe: a GET for PROBE_PATH at every 2 ms tick on one keep-alive connection of its own;
//   the ticks that pass while an answer is still awaited are skipped (and counted as missed),
//   so the probe never asks more often than every 2 ms. A probe's latency runs from its
//   request's write to the end of its answer: counting from the skipped ticks instead would
//   pile up without end whenever the server answers the probe less often than every 2 ms, and
//   the figure would grow with the length of the run.
//   Next to the probe, on connections of their own, PHASE adds:
//     idle                       nothing, for SECONDS;
//     cold FILE URL [FILE URL]…  passes, until SECONDS have passed (at least one): every FILE is
//                                dropped from the page cache (fdatasync, then
//                                posix_fadvise(POSIX_FADV_DONTNEED)), then every URL is
//                                downloaded at once, one connection each, 1 MiB reads, and its
//                                body must be as long as its FILE; only probes that fall due
//                                while a download runs count;
//     list URL                   one client fetching URL over and over for SECONDS, HTTP/1.0,
//                                reading the body to the close (listings are often chunked).
//   Prints "RESULT samples=N p50_us=… p99_us=… max_us=… missed=… reconnects=…" and the phase's own
//   figures: passes, load_mibps (all downloads' bytes over the time they ran), resident_pct (the
//   largest share of a FILE's pages still cached right after a drop, checked with mincore),
//   listings and listing_bytes (bytes of the last listing, head included).
//
// Exit status: 0 on success, 1 when a connection failed or answered other than 200, 2 on usage.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onTerm(int) {
    stopRequested = 1;
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "load_client: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void failWith(const std::string &message) {
    std::fprintf(stderr, "load_client: %s\n", message.c_str());
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::string requestFor(const char *path) {
    return std::string("GET ") + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: load_client\r\n\r\n";
}

// Checks a complete head (up to and including the blank line) for status 200 and returns its
// Content-Length.
long long bodyLength(std::string_view head) {
    if (head.substr(0, 12) != "HTTP/1.1 200" && head.substr(0, 12) != "HTTP/1.0 200")
        failWith("unexpected answer: " + std::string(head.substr(0, head.find('\r'))));
    constexpr std::string_view name = "content-length:";
    for (size_t pos = head.find("\r\n"); pos != std::string_view::npos && pos + 2 < head.size();) {
        size_t start = pos + 2;
        pos = head.find("\r\n", start);
        std::string_view line = head.substr(start, pos - start);
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0)
            return std::atoll(std::string(line.substr(name.size())).c_str());
    }
    failWith("answer without Content-Length");
}

// One connection's progress through its answer: head bytes until the blank line, then the
// count of body bytes still due.
struct Answer {
    std::string head;
    long long remaining = -1;
    long long length = -1;

    // Takes the next bytes read; returns how many of them belong to this answer, or -1 while
    // it is incomplete after taking all of them.
    long long take(std::string_view bytes) {
        size_t used = 0;
        if (remaining < 0) {
            size_t before = head.size();
            head.append(bytes);
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                return -1;
            remaining = bodyLength(std::string_view(head).substr(0, end + 4));
            length = remaining;
            used = end + 4 - before;
        }
        long long body = static_cast<long long>(bytes.size() - used);
        if (body < remaining) {
            remaining -= body;
            return -1;
        }
        used += static_cast<size_t>(remaining);
        remaining = 0;
        return static_cast<long long>(used);
    }
};

int runIdle(int port, const char *path, int count, double hold, int window) {
    const sockaddr_in addr = loopback(port);
    const std::string request = requestFor(path);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        fail("epoll_create1");
    std::vector<int> fds(static_cast<size_t>(count), -1);
    std::vector<Answer> answers(static_cast<size_t>(count));
    int opened = 0, inFlight = 0, answered = 0;
    const double deadline = now() + 60.0;
    static char buf[65536];

    while (answered < count) {
        for (; inFlight < window && opened < count; ++opened, ++inFlight) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                fail("socket");
            if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0 &&
                errno != EINPROGRESS)
                fail("connect");
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u32 = static_cast<uint32_t>(opened);
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0)
                fail("epoll_ctl");
            fds[static_cast<size_t>(opened)] = fd;
        }
        if (now() > deadline || stopRequested)
            failWith("only " + std::to_string(answered) + " of " + std::to_string(count) +
                     " answers arrived");
        epoll_event events[256];
        int n = epoll_wait(ep, events, 256, 1000);
        if (n < 0 && errno != EINTR)
            fail("epoll_wait");
        for (int i = 0; i < n; ++i) {
            const uint32_t id = events[i].data.u32;
            const int fd = fds[id];
            if (events[i].events & EPOLLOUT) {
                // A small request into an empty socket buffer goes out in one write.
                if (write(fd, request.data(), request.size()) !=
                    static_cast<ssize_t>(request.size()))
                    fail("write");
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = id;
                if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) < 0)
                    fail("epoll_ctl");
                continue;
            }
            ssize_t got = read(fd, buf, sizeof buf);
            if (got < 0 && errno == EAGAIN)
                continue;
            if (got <= 0)
                failWith("connection " + std::to_string(id) + " closed before its answer");
            if (answers[id].take(std::string_view(buf, static_cast<size_t>(got))) < 0)
                continue;
            Answer().head.swap(answers[id].head);
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            --inFlight;
            ++answered;
        }
    }

    std::printf("ready %d\n", answered);
    std::fflush(stdout);
    const double until = now() + hold;
    while (!stopRequested && now() < until)
        poll(nullptr, 0, 100);
    for (int fd : fds)
        close(fd);
    close(ep);
    return 0;
}

int runBulk(int port, const char *path, double seconds) {
    const sockaddr_in addr = loopback(port);
    const std::string request = requestFor(path);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0)
        fail("connect");
    std::vector<char> buf(1 << 20);
    long long requests = 0, bytes = 0;
    const double start = now(), end = start + seconds;
    while (now() < end && !stopRequested) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            fail("write");
        Answer answer;
        long long used = -1;
        while (used < 0 && now() < end) {
            ssize_t got = read(fd, buf.data(), buf.size());
            if (got <= 0)
                failWith("the server closed the connection inside an answer");
            bytes += got;
            used = answer.take(std::string_view(buf.data(), static_cast<size_t>(got)));
        }
        if (used < 0)
            break;
        ++requests;
    }
    const double elapsed = now() - start;
    close(fd);
    std::printf("RESULT requests=%lld bytes=%lld duration_us=%lld\n", requests, bytes,
                static_cast<long long>(elapsed * 1e6));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// loopwait

constexpr double probeInterval = 0.002;

int connectTo(int port) {
    const sockaddr_in addr = loopback(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0)
        fail("connect");
    // A server that stops answering ends the run instead of hanging it.
    timeval limit{};
    limit.tv_sec = 60;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

void writeAll(int fd, const std::string &bytes) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("write");
}

void sleepUntil(double when) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(when);
    ts.tv_nsec = static_cast<long>((when - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Probe {
    int port;
    std::string request;
    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::vector<double> latencies; // microseconds
    long missed = 0, reconnects = 0;

    // Sends one request and reads its whole answer. A keep-alive connection the server closed
    // between answers is opened again, once, inside the probe's time.
    void ask(int &fd) {
        static char buf[65536];
        for (int attempt = 0;; ++attempt) {
            writeAll(fd, request);
            Answer answer;
            bool any = false;
            for (;;) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 30000) == 0)
                    failWith("no probe answer within 30 s");
                ssize_t got = read(fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                any = true;
                long long used = answer.take(std::string_view(buf, static_cast<size_t>(got)));
                if (used < 0)
                    continue;
                if (used != got)
                    failWith("bytes after the probe's answer");
                return;
            }
            if (any || attempt > 0)
                failWith("the server closed the probe's connection inside an answer");
            close(fd);
            fd = connectTo(port);
            ++reconnects;
        }
    }

    void run() {
        int fd = connectTo(port);
        ask(fd); // the probe's file into the cache and the connection past its first answer
        double due = now() + probeInterval;
        while (!stop.load()) {
            sleepUntil(due);
            const bool counted = counting.load();
            const double sent = now();
            ask(fd);
            const double done = now();
            if (counted)
                latencies.push_back((done - sent) * 1e6);
            due += probeInterval;
            if (due < done) {
                const long skipped = static_cast<long>((done - due) / probeInterval) + 1;
                if (counted)
                    missed += skipped;
                due += static_cast<double>(skipped) * probeInterval;
            }
        }
        close(fd);
    }
};

// Drops a file's pages from the page cache and returns the share, in percent, still cached.
double evict(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        failWith(std::string("cannot open ") + path + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) < 0 || st.st_size == 0)
        failWith(std::string("empty or unreadable ") + path);
    // Dirty pages are not dropped, so a file just written is first written out.
    fdatasync(fd);
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
        fail("posix_fadvise");
    const size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        fail("mmap");
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    if (mincore(map, size, resident.data()) < 0)
        fail("mincore");
    munmap(map, size);
    close(fd);
    const auto cached = std::count_if(resident.begin(), resident.end(),
                                      [](unsigned char v) { return (v & 1) != 0; });
    return 100.0 * static_cast<double>(cached) / static_cast<double>(resident.size());
}

long long fileSize(const char *path) {
    struct stat st {};
    if (stat(path, &st) < 0)
        failWith(std::string("cannot stat ") + path);
    return static_cast<long long>(st.st_size);
}

// One whole download over a connection of its own; returns the bytes read.
long long download(int port, const char *url, long long expected) {
    int fd = connectTo(port);
    writeAll(fd, requestFor(url));
    std::vector<char> buf(1 << 20);
    Answer answer;
    long long bytes = 0, used = -1;
    while (used < 0) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            failWith(std::string("the download of ") + url + " ended inside its answer");
        bytes += got;
        used = answer.take(std::string_view(buf.data(), static_cast<size_t>(got)));
    }
    close(fd);
    if (answer.length != expected)
        failWith(std::string(url) + " answered " + std::to_string(answer.length) +
                 " body bytes for a file of " + std::to_string(expected));
    return bytes;
}

// One listing, HTTP/1.0, the body read to the close; returns the bytes read.
long long fetchToClose(int port, const char *url) {
    int fd = connectTo(port);
    writeAll(fd, std::string("GET ") + url +
                     " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: load_client\r\n\r\n");
    std::vector<char> buf(1 << 20);
    long long bytes = 0;
    for (;;) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read of a listing");
        if (got == 0)
            break;
        if (bytes == 0 && (got < 12 || std::string_view(buf.data(), 12).substr(9, 3) != "200"))
            failWith(std::string(url) + " did not answer 200");
        bytes += got;
    }
    close(fd);
    return bytes;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty())
        return 0;
    size_t rank = static_cast<size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int runLoopwait(int port, const char *probePath, const std::string &phase, double seconds, int argc,
                char **argv) {
    Probe probe;
    probe.port = port;
    probe.request = requestFor(probePath);
    int passes = 0;
    long long loadBytes = 0, listings = 0, listingBytes = 0;
    double loadSeconds = 0, resident = 0;

    if (phase == "cold" && (argc == 0 || argc % 2 != 0))
        failWith("cold needs FILE URL pairs");
    if (phase == "list" && argc != 1)
        failWith("list needs one URL");
    if (phase != "idle" && phase != "cold" && phase != "list")
        failWith("unknown phase " + phase);
    if (phase == "idle")
        probe.counting = true;

    std::thread prober([&probe] { probe.run(); });
    const double start = now();
    if (phase == "idle") {
        sleepUntil(start + seconds);
    } else if (phase == "cold") {
        const int count = argc / 2;
        std::vector<long long> sizes;
        for (int i = 0; i < count; ++i)
            sizes.push_back(fileSize(argv[2 * i]));
        do {
            for (int i = 0; i < count; ++i)
                resident = std::max(resident, evict(argv[2 * i]));
            std::vector<long long> got(static_cast<size_t>(count));
            std::vector<std::thread> downloads;
            const double began = now();
            probe.counting = true;
            for (int i = 0; i < count; ++i)
                downloads.emplace_back([&, i] {
                    got[static_cast<size_t>(i)] =
                        download(port, argv[2 * i + 1], sizes[static_cast<size_t>(i)]);
                });
            for (auto &t : downloads)
                t.join();
            probe.counting = false;
            loadSeconds += now() - began;
            for (long long b : got)
                loadBytes += b;
            ++passes;
        } while (now() - start < seconds && !stopRequested);
    } else {
        std::atomic<bool> done{false};
        probe.counting = true;
        std::thread lister([&] {
            while (!done.load()) {
                listingBytes = fetchToClose(port, argv[0]);
                ++listings;
            }
        });
        sleepUntil(start + seconds);
        done = true;
        lister.join();
        probe.counting = false;
    }
    probe.stop = true;
    prober.join();

    std::vector<double> sorted = probe.latencies;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty())
        failWith("no probe fell due while the load ran");
    std::printf("RESULT samples=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f missed=%ld reconnects=%ld "
                "passes=%d load_mibps=%.1f resident_pct=%.2f listings=%lld listing_bytes=%lld\n",
                sorted.size(), percentile(sorted, 0.50), percentile(sorted, 0.99), sorted.back(),
                probe.missed, probe.reconnects, passes,
                loadSeconds > 0 ? static_cast<double>(loadBytes) / 1048576 / loadSeconds : 0.0,
                resident, listings, listingBytes);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::signal(SIGTERM, onTerm);
    std::signal(SIGINT, onTerm);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "idle" && argc >= 5)
        return runIdle(std::atoi(argv[2]), argv[3], std::atoi(argv[4]),
                       argc > 5 ? std::atof(argv[5]) : 120.0, argc > 6 ? std::atoi(argv[6]) : 256);
    if (mode == "bulk" && argc == 5)
        return runBulk(std::atoi(argv[2]), argv[3], std::atof(argv[4]));
    if (mode == "loopwait" && argc >= 6)
        return runLoopwait(std::atoi(argv[2]), argv[3], argv[4], std::atof(argv[5]), argc - 6,
                           argv + 6);
    std::fprintf(stderr, "usage: load_client idle PORT PATH COUNT [HOLD_SECONDS] [WINDOW]\n"
                         "       load_client bulk PORT PATH SECONDS\n"
                         "       load_client loopwait PORT PROBE_PATH idle SECONDS\n"
                         "       load_client loopwait PORT PROBE_PATH cold SECONDS FILE URL...\n"
                         "       load_client loopwait PORT PROBE_PATH list SECONDS URL\n");
    return 2;
}
