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
// Exit status: 0 on success, 1 when a connection failed or answered other than 200, 2 on usage.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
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
    std::fprintf(stderr, "usage: load_client idle PORT PATH COUNT [HOLD_SECONDS] [WINDOW]\n"
                         "       load_client bulk PORT PATH SECONDS\n");
    return 2;
}
