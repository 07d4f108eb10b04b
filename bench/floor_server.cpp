// The floor of the benchmark: the least a server does for a static GET under trihttpd's own rule
// that no descriptor or file fact outlives its request (the file is opened and stat'ed anew every
// time), with no HTTP work beyond what such a GET needs. bench/run.sh measures trihttpd against it.
//
// floor_server PORT ROOT
//   Serves GET /PATH from ROOT on 127.0.0.1:PORT: one epoll loop per CPU of its affinity mask, all
//   on one listening socket. A file of up to 16 KiB is read behind the head and leaves in one
//   send, a larger one goes out by sendfile after it. Keep-alive is HTTP/1.1's default and
//   HTTP/1.0's on request, "Connection: close" closes after the answer; pipelined requests are
//   answered in turn. A missing file or anything but a regular file is a 404, another method or a
//   head it cannot read a 400 and a close. No date, type, ranges, conditionals or timeouts.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t inlineLimit = 16 * 1024; // trihttpd's own bound for a body copied beside its head
constexpr size_t headLimit = 8192;

struct Connection {
    int fd = -1;
    std::array<char, headLimit> in{};
    size_t inSize = 0;
    std::string out; // head and small body still to send
    size_t outSent = 0;
    int file = -1; // the large body still to send, from fileOffset to fileEnd
    off_t fileOffset = 0;
    off_t fileEnd = 0;
    bool closeAfter = false;
    bool waitsToWrite = false;
};

enum class Step { Done, Wait, Closed };

bool hasToken(std::string_view value, std::string_view token) {
    for (size_t i = 0; i + token.size() <= value.size(); ++i) {
        if (strncasecmp(value.data() + i, token.data(), token.size()) == 0) {
            return true;
        }
    }
    return false;
}

// Keep-alive as RFC 9112 section 9.3 has it: HTTP/1.1 persists unless "close" is asked for,
// HTTP/1.0 only when "keep-alive" is.
bool isKeepAlive(std::string_view head, bool isHttp11) {
    constexpr std::string_view name = "\r\nconnection:";
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos; at += 2) {
        if (head.size() - at >= name.size() &&
            strncasecmp(head.data() + at, name.data(), name.size()) == 0) {
            const size_t start = at + name.size();
            const std::string_view value = head.substr(start, head.find("\r\n", start) - start);
            if (hasToken(value, "close")) {
                return false;
            }
            if (hasToken(value, "keep-alive")) {
                return true;
            }
        }
    }
    return isHttp11;
}

class Loop {
  public:
    Loop(int listenFd, int rootFd) : listen_(listenFd), root_(rootFd) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.fd = listen_;
        if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &event) != 0) {
            std::perror("floor_server: epoll");
            std::exit(1);
        }
    }

    [[noreturn]] void run() {
        std::array<epoll_event, 256> events{};
        for (;;) {
            const int count = epoll_wait(epoll_, events.data(), events.size(), -1);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen_) {
                    acceptSome();
                } else if (connections_[fd]->waitsToWrite) {
                    Connection &c = *connections_[fd];
                    if (flush(c) == Step::Done) {
                        c.closeAfter ? (void)closeConnection(c) : serveBuffered(c);
                    }
                } else {
                    readSome(*connections_[fd]);
                }
            }
        }
    }

  private:
    void acceptSome() {
        for (int i = 0; i < 16; ++i) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            if (connections_.size() <= static_cast<size_t>(fd)) {
                connections_.resize(static_cast<size_t>(fd) * 2 + 1);
            }
            connections_[fd] = std::make_unique<Connection>();
            connections_[fd]->fd = fd;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        }
    }

    void readSome(Connection &c) {
        const ssize_t n = read(c.fd, c.in.data() + c.inSize, c.in.size() - c.inSize);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            closeConnection(c);
            return;
        }
        c.inSize += static_cast<size_t>(n);
        serveBuffered(c);
    }

    void serveBuffered(Connection &c) {
        for (;;) {
            const std::string_view buffered(c.in.data(), c.inSize);
            const size_t end = buffered.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                if (c.inSize == c.in.size()) {
                    c.closeAfter = true;
                    c.out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                    break;
                }
                return;
            }
            prepare(c, buffered.substr(0, end + 2));
            c.inSize -= end + 4;
            std::memmove(c.in.data(), c.in.data() + end + 4, c.inSize);
            if (c.closeAfter) {
                break;
            }
            const Step step = flush(c);
            if (step != Step::Done) {
                return;
            }
        }
        if (flush(c) == Step::Done) {
            closeConnection(c);
        }
    }

    // Sets the answer up in c.out (and c.file for a large body).
    void prepare(Connection &c, std::string_view head) {
        const size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const size_t targetEnd = line.rfind(' ');
        if (!line.starts_with("GET /") || targetEnd <= 4) {
            c.closeAfter = true;
            c.out = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            return;
        }
        const bool isHttp11 = line.substr(targetEnd + 1) == "HTTP/1.1";
        const bool keepAlive = isKeepAlive(head.substr(lineEnd), isHttp11);
        c.closeAfter = !keepAlive;
        std::string_view target = line.substr(5, targetEnd - 5);
        target = target.substr(0, target.find('?'));
        const char *connection =
            keepAlive ? (isHttp11 ? "" : "Connection: keep-alive\r\n") : "Connection: close\r\n";
        std::string path(target);
        int file = -1;
        struct stat facts {};
        if (path.find("..") == std::string::npos && !path.empty()) {
            file = openat(root_, path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (file >= 0 && (fstat(file, &facts) != 0 || !S_ISREG(facts.st_mode))) {
            close(file);
            file = -1;
        }
        char text[160];
        if (file < 0) {
            std::snprintf(text, sizeof text,
                          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n%s\r\n", connection);
            c.out = text;
            return;
        }
        const auto size = static_cast<size_t>(facts.st_size);
        std::snprintf(text, sizeof text, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n%s\r\n", size,
                      connection);
        c.out = text;
        if (size > inlineLimit) {
            c.file = file;
            c.fileOffset = 0;
            c.fileEnd = facts.st_size;
            return;
        }
        const size_t headSize = c.out.size();
        c.out.resize(headSize + size);
        size_t have = 0;
        while (have < size) {
            const ssize_t n =
                pread(file, c.out.data() + headSize + have, size - have, static_cast<off_t>(have));
            if (n <= 0) {
                c.closeAfter = true; // the file shrank: the answer ends short
                c.out.resize(headSize + have);
                break;
            }
            have += static_cast<size_t>(n);
        }
        close(file);
    }

    Step flush(Connection &c) {
        while (c.outSent < c.out.size()) {
            const int more = c.file >= 0 ? MSG_MORE : 0;
            const ssize_t n =
                send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL | more);
            if (n < 0) {
                return errno == EAGAIN ? waitToWrite(c) : closeConnection(c);
            }
            c.outSent += static_cast<size_t>(n);
        }
        while (c.file >= 0 && c.fileOffset < c.fileEnd) {
            const ssize_t n = sendfile(c.fd, c.file, &c.fileOffset,
                                       static_cast<size_t>(c.fileEnd - c.fileOffset));
            if (n < 0 && errno == EAGAIN) {
                return waitToWrite(c);
            }
            if (n <= 0) {
                return closeConnection(c);
            }
        }
        if (c.file >= 0) {
            close(c.file);
            c.file = -1;
        }
        c.out.clear();
        c.outSent = 0;
        if (c.waitsToWrite) {
            c.waitsToWrite = false;
            watch(c, EPOLLIN);
        }
        return Step::Done;
    }

    Step waitToWrite(Connection &c) {
        if (!c.waitsToWrite) {
            c.waitsToWrite = true;
            watch(c, EPOLLOUT);
        }
        return Step::Wait;
    }

    void watch(Connection &c, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = c.fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    }

    Step closeConnection(Connection &c) {
        if (c.file >= 0) {
            close(c.file);
        }
        const int fd = c.fd;
        close(fd); // leaves the epoll set with its last descriptor
        connections_[fd].reset();
        return Step::Closed;
    }

    int epoll_ = -1;
    int listen_;
    int root_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

int listenOn(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 4096) != 0) {
        std::perror("floor_server: listen");
        std::exit(1);
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor_server PORT ROOT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL); // the stop of bench/run.sh, even when the caller ignores it
    const int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        std::perror("floor_server: root");
        return 1;
    }
    const int listenFd = listenOn(std::atoi(argv[1]));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([listenFd, root] { Loop(listenFd, root).run(); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
}
