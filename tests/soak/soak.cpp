// Load and fault runs against the built server over loopback: many keep-alive connections,
// clients that vanish mid-body, half-sent heads, slow readers and idle connections. Each run
// starts its own server over a generated tree, prints its figures and ends within its deadline.
//
//   soak SERVER-BINARY RUN        RUN: keepalive | abort | slowloris | slowread | idlemem | listmem
//
// Exit status 0 when every check of the run held, 1 otherwise, 2 on bad usage.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace soak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 64 << 20 is 67,108,864 bytes. The ranges in multipartRange end at byte 60,000,000 and so lie
// inside the file, and a client that leaves after about 8 MiB is still far from the end of its
// answer.
constexpr int64_t bigFileBytes = 64 << 20;
constexpr int64_t mediumFileBytes = 64 << 10;

// Uses the steady clock, so a change of the wall clock can't stretch or cut a deadline. The cast
// drops the fraction: 1.9 ms gives 1.
int64_t millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- checks and figures

class Report {
  public:
    explicit Report(std::string run) : run_(std::move(run)) {}

    void figure(const std::string &text) { std::printf("%s: %s\n", run_.c_str(), text.c_str()); }
    // Prints nothing when the condition holds. A failure is counted and the run goes on, so one
    // run can print several failed checks before finish() turns the count into the exit status.
    void check(bool holds, const std::string &what) {
        if (!holds) {
            ++failures_;
            std::printf("%s: FAILED: %s\n", run_.c_str(), what.c_str());
        }
    }
    // Call this last: its result is what main returns, and a check made after it would not change
    // that status.
    int finish() {
        std::printf("%s: %s\n", run_.c_str(), failures_ == 0 ? "ok" : "FAILED");
        std::fflush(stdout);
        return failures_ == 0 ? 0 : 1;
    }

  private:
    std::string run_;
    int failures_ = 0;
};

// Takes KiB, the unit of /proc, not bytes: 1536 gives "1.5 MiB". A caller holding bytes divides by
// 1024 first, as runSlowRead does with its received total.
std::string mib(int64_t kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return text;
}

// ---- the served tree

// static/ (index, 404 page, a small file), data/ (a listing longer than one 2048-byte buffer, a
// 64 KiB and a 64 MiB file, a subdirectory), docs/ (one document). Removed on destruction.
class Tree {
  public:
    Tree() {
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // writable string. Runs started side by side each get a directory of their own.
        std::string pattern = (fs::temp_directory_path() / "trihttpd-soak-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        // Must be set before the first write(), which builds its paths from it.
        root_ = pattern;
        write("static/index.html", "<!doctype html><title>soak</title><p>index of the site\n");
        write("static/404.html", "<!doctype html><title>missing</title><p>no such page\n");
        write("static/small.txt", std::string(1000, 's'));
        write("docs/guide.html", "<!doctype html><title>guide</title>" + std::string(3000, 'g'));
        // The names alone come to 1,730 bytes (10 names of 28 characters, 50 of 29). That the
        // finished listing is longer than 2048 bytes is checked in runKeepAlive.
        for (int i = 0; i < 60; ++i) {
            write("data/entries/entry-with-a-long-name-" + std::to_string(i) + ".txt", "e");
        }
        write("data/sub/x.txt", "x");
        write("data/medium.bin", patternBytes(mediumFileBytes));
        write("data/big.bin", patternBytes(bigFileBytes));
    }
    ~Tree() {
        // The error_code overload does not throw on a file it can't remove, which would end the
        // program from inside a destructor. The runs declare the tree before the server, so the
        // server is killed before its files and its log go away.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // A copy would remove the same directory a second time, under the feet of the one still in
    // use.
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    std::string path(const std::string &rel) const { return (fs::path(root_) / rel).string(); }

    // count empty files in data/NAME, for listings of a large directory.
    void addDirectory(const std::string &name, int count) {
        // Call this before the server starts if the listing must be complete from the first
        // request, as runListingMemory does. Missing parents are created too, and a file that
        // already exists is kept.
        const fs::path dir = fs::path(root_) / "data" / name;
        fs::create_directories(dir);
        for (int i = 0; i < count; ++i) {
            const std::string file =
                (dir / ("listed-entry-" + std::to_string(i) + "-of-the-folder.txt")).string();
            ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }

  private:
    static std::string patternBytes(int64_t size) {
        std::string bytes(static_cast<size_t>(size), '\0');
        for (int64_t i = 0; i < size; ++i) {
            // Since 7 and 26 share no factor, the letters run through the whole alphabet before
            // repeating, and i / 4096 shifts that order from one 4096-byte block to the next. Byte
            // 0 is 'a', byte 1 is 'h', and byte 4096 is 'v': (28672 + 1) % 26 = 21.
            bytes[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        }
        return bytes;
    }
    void write(const std::string &rel, const std::string &content) {
        fs::path full = fs::path(root_) / rel;
        // Creates the parents on demand, so the constructor can write its files in any order.
        fs::create_directories(full.parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }

    std::string root_;
};

// ---- the server process

int pickFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Stays 0 when bind or getsockname fails.
    int port = 0;
    // sin_port is still 0 here, which asks the kernel for a free port; getsockname then reads back
    // which one it chose.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // The socket never listened or connected, so closing it leaves no TIME_WAIT state that could
    // keep the server from binding the same port.
    return port;
}

// Port and address go in as network byte order. Returned by value, so each caller has its own copy
// to pass to connect.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class Server {
  public:
    // Starts the server and returns once it accepts a connection, or after five seconds even if it
    // does not. A server that never came up is therefore noticed by the checks of the run, not
    // here.
    Server(const std::string &binary, const Tree &tree) : logPath_(tree.path("server.log")) {
        port_ = pickFreePort();
        // Built before the fork, so that the child has little left to do but point at these
        // strings.
        std::vector<std::string> args = {binary,
                                         "-p",
                                         std::to_string(port_),
                                         "-s",
                                         tree.path("static"),
                                         "-data",
                                         tree.path("data"),
                                         "-docs",
                                         tree.path("docs")};
        pid_ = ::fork();
        if (pid_ == 0) {
            // Standard error becomes the log file that log() reads back later. Standard input and
            // output go to /dev/null, which keeps the server's output out of the printed figures.
            int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::close(log);
            ::close(devNull);
            // The pointers lead into the child's own copy of args, which stays in place until
            // execv replaces the process.
            std::vector<char *> argv;
            for (std::string &arg : args) {
                argv.push_back(arg.data());
            }
            // execv finds the end of the list by this null pointer. It returns only on failure,
            // and then _exit leaves without flushing stdio buffers copied from the parent, which
            // could print the same text twice.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Tries every 10 ms. Each try is a real connection that the server has to take and let go,
        // one reason why the runs read their idle count through settledDescriptors().
        while (Clock::now() < deadline && !accepts()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Server() {
        // The guard matters: pid_ is -1 when fork failed, and kill with -1 signals every process
        // the user may signal. After SIGKILL, which can't be caught, waitpid collects the child so
        // that no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Two objects with the same pid would kill and wait for it twice.
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }

    // With WNOHANG, waitpid gives 0 while the child runs. Once the child has exited it gives the
    // pid, and -1 on later calls, so the answer stays false.
    bool alive() const {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    // Shows that the port has a listening socket: the kernel completes the handshake by itself,
    // before the server calls accept. With no listener a loopback connect is refused at once, so
    // the blocking call does not hold up the polling in the constructor.
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port_);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // Counts the entries of /proc/PID/fd, one per open descriptor. Gives -1 when the directory
    // can't be opened, which a caller must keep apart from a low count.
    int openDescriptors() const {
        DIR *dir = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
        if (dir == nullptr) {
            return -1;
        }
        int count = 0;
        while (dirent *entry = ::readdir(dir)) {
            // Leaves out "." and ".."; the real entries are numbers and never begin with a dot.
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
        return count;
    }

    // Resident set size in KiB, now (VmRSS) or at its peak so far (VmHWM).
    int64_t rssKiB(std::string_view field = "VmRSS") const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            // The colon after the name is required, so that a field is not taken for a longer one
            // that begins with the same letters.
            if (line.starts_with(field) && line.size() > field.size() &&
                line[field.size()] == ':') {
                // The + 1 steps over the colon; atoll skips the blanks and stops at the unit.
                // "VmRSS:   10240 kB" gives 10240.
                return std::atoll(line.c_str() + field.size() + 1);
            }
        }
        // Reached when the status file can't be read or has no such field.
        return -1;
    }

    // Gives what has been written so far, since the server may still be running and logging. A log
    // that can't be opened reads as an empty string.
    std::string log() const {
        std::ifstream in(logPath_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Polls until the descriptor count is at most target; gives the milliseconds taken, or -1.
    int64_t waitForDescriptors(int target, int timeoutMs) const {
        const auto start = Clock::now();
        while (millisSince(start) < timeoutMs) {
            const int count = openDescriptors();
            // A failed reading is -1 and must not pass: without the first test a server that had
            // died would look like one that had closed all its connections. A count below the
            // target is accepted as well as an equal one.
            if (count >= 0 && count <= target) {
                // Can be 0 when the count was already low enough, so callers test for >= 0 and not
                // for > 0. The figure is coarse, as the count is read about every 20 ms.
                return millisSince(start);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // The count once it has stopped moving: connections closed just before are let go first.
    int settledDescriptors() const {
        // Two equal readings 40 ms apart count as settled; after 50 unequal ones, about two
        // seconds, the last is taken. A baseline read while old connections were still closing
        // would be too high and would hide descriptors that leak later.
        int last = openDescriptors();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const int now = openDescriptors();
            if (now == last) {
                return now;
            }
            last = now;
        }
        return last;
    }

  private:
    std::string logPath_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// ---- responses, read incrementally

// Frames HTTP/1.1 responses as they arrive: Content-Length, chunked, or no body for 1xx, 204
// and 304. Only the body's length is kept, never its bytes.
class ResponseReader {
  public:
    struct Head {
        int status = 0;
        // -1 means that no Content-Length was seen, which differs from 0, the length of an empty
        // body.
        int64_t contentLength = -1;
        bool chunked = false;
        bool close = false;
        std::string contentType;
    };
    // Inside the reader, More also means "go on with the rest of the data". Callers give up the
    // connection on Malformed, as the place where the next response would begin is unknown.
    enum class Progress { More, Done, Malformed };

    // Consumes from data and sets used; Done when one response ended after `used` bytes.
    Progress feed(std::string_view data, size_t &used) {
        // State, partial line and bytes left are members, so a response may be cut anywhere
        // between two calls. On Done, used can be smaller than the data: the rest belongs to the
        // next response and is left to the caller, which Fleet uses to notice stray bytes.
        used = 0;
        while (used < data.size()) {
            std::string_view rest = data.substr(used);
            switch (state_) {
            case State::Head:
            case State::ChunkLine:
            case State::Trailer: {
                const size_t lineEnd = rest.find('\n');
                const size_t take = lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1;
                // A line may come in pieces: "Content-Le" from one call stays in line_ until
                // "ngth: 5\r\n" from the next completes it.
                line_.append(rest.substr(0, take));
                used += take;
                // Bounds the memory a line without an end can take. The test follows the append,
                // so line_ can pass the limit by at most one piece before it is refused.
                if (line_.size() > 65536) {
                    return Progress::Malformed;
                }
                if (lineEnd == std::string_view::npos) {
                    return Progress::More;
                }
                // takeLine() may have changed the state. On More the loop goes on in the new state
                // with whatever data is left after this line.
                Progress progress = takeLine();
                if (progress != Progress::More) {
                    return progress;
                }
                break;
            }
            case State::Body:
            case State::ChunkData: {
                // Takes no more than is due, so the bytes after the body or chunk are read as what
                // they are. With 10 bytes due and 4 at hand it takes 4 and leaves remaining_ at 6.
                const size_t take = static_cast<size_t>(
                    std::min<int64_t>(remaining_, static_cast<int64_t>(rest.size())));
                remaining_ -= static_cast<int64_t>(take);
                // Counts body bytes alone; chunk sizes, their line ends and the head stay out. A
                // chunked answer can thus be compared with one that had a Content-Length.
                bodyBytes_ += take;
                used += take;
                if (remaining_ == 0) {
                    // A body of known length ends the response here, whereas after a chunk there
                    // is at least one more size line to come.
                    if (state_ == State::Body) {
                        return finish();
                    }
                    state_ = State::ChunkLine; // the CRLF after the data is an empty line
                    afterChunkData_ = true;
                }
                break;
            }
            }
        }
        // The data ran out inside a response, or was empty.
        return Progress::More;
    }

    // True from the blank line after the fields until the response ends, as finish() clears it. It
    // is meant for callers that look at the head while a long body is still coming.
    bool hasHead() const { return headDone_; }
    // Still holds the last response after Done, up to the status line of the next one. fetch() and
    // Fleet::check() rely on this, and on the same for bodyBytes().
    const Head &head() const { return head_; }
    int64_t bodyBytes() const { return bodyBytes_; }

  private:
    enum class State { Head, Body, ChunkLine, ChunkData, Trailer };

    // Readies the reader for the next response on the same connection, but leaves head_ and
    // bodyBytes_ alone, since the caller reads them after Done.
    Progress finish() {
        state_ = State::Head;
        headDone_ = false;
        return Progress::Done;
    }

    Progress takeLine() {
        std::string line = std::move(line_);
        // A moved-from string has no certain content, so it is emptied before the next line is
        // gathered in it.
        line_.clear();
        // Drops the line end, whether "\r\n" or a bare "\n", so that a blank line becomes the
        // empty string which the states test for.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        switch (state_) {
        case State::Head:
            return takeHeadLine(line);
        case State::ChunkLine:
            return takeChunkLine(line);
        default: // trailer fields end with an empty line
            return line.empty() ? finish() : Progress::More;
        }
    }

    Progress takeHeadLine(const std::string &line) {
        if (!inHead_) {
            // "HTTP/1.1 200" has 12 characters, the shortest line that still holds a full status
            // code. The code begins at offset 9, and atoi stops at the blank after it.
            if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
                return Progress::Malformed;
            }
            // Cleared here and not in finish(), so that a finished answer can still be read, while
            // none of its fields carry over: a "Connection: close" of one answer must not mark the
            // next.
            head_ = Head{};
            head_.status = std::atoi(line.c_str() + 9);
            bodyBytes_ = 0;
            inHead_ = true;
            return Progress::More;
        }
        if (!line.empty()) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                return Progress::Malformed;
            }
            std::string name = line.substr(0, colon);
            // Field names have no fixed case in HTTP, so they are compared in lower case.
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            // A value of nothing but blanks gives npos here, and erasing npos characters empties
            // it.
            value.erase(0, value.find_first_not_of(" \t"));
            if (name == "content-length") {
                head_.contentLength = std::atoll(value.c_str());
            } else if (name == "transfer-encoding") {
                head_.chunked = value.find("chunked") != std::string::npos;
            } else if (name == "connection") {
                head_.close = value.find("close") != std::string::npos;
            } else if (name == "content-type") {
                head_.contentType = value;
            }
            return Progress::More;
        }
        inHead_ = false;
        headDone_ = true;
        const int status = head_.status;
        // These statuses have no body even if their head names a length, as a 304 may. Waiting for
        // one would hang until the deadline.
        if ((status >= 100 && status < 200) || status == 204 || status == 304) {
            return finish();
        }
        // Tested before the length because chunked framing overrides Content-Length in HTTP/1.1.
        if (head_.chunked) {
            state_ = State::ChunkLine;
            // The first size line follows the head directly; there is no earlier chunk whose line
            // end has to be passed over.
            afterChunkData_ = false;
            return Progress::More;
        }
        if (head_.contentLength < 0) {
            return Progress::Malformed; // every answer here carries a length
        }
        remaining_ = head_.contentLength;
        state_ = State::Body;
        // An empty body has to finish here. In the Body state the end is noticed only after some
        // data is taken, and no more data may come until the next request.
        return remaining_ == 0 ? finish() : Progress::More;
    }

    Progress takeChunkLine(const std::string &line) {
        // Traced for "5\r\nhello\r\n0\r\n\r\n": "5" sets remaining_ to 5, the five letters bring
        // it to 0 and set the flag, the empty line clears it, "0" leads to the trailer and the
        // last empty line finishes with 5 body bytes.
        if (afterChunkData_) {
            afterChunkData_ = false;
            return line.empty() ? Progress::More : Progress::Malformed;
        }
        char *end = nullptr;
        // Chunk sizes are hexadecimal: "1a" is 26. Parsing stops at the first character that is no
        // digit, so an extension after ';' is passed over.
        const long long size = std::strtoll(line.c_str(), &end, 16);
        if (line.empty() || size < 0) {
            return Progress::Malformed;
        }
        // The zero chunk ends the body but not the response: trailer fields may follow, and in any
        // case one empty line.
        if (size == 0) {
            state_ = State::Trailer;
            return Progress::More;
        }
        remaining_ = size;
        state_ = State::ChunkData;
        return Progress::More;
    }

    State state_ = State::Head;
    // The part of the current line received so far, kept from one feed() to the next.
    std::string line_;
    Head head_;
    // Tells the status line from the fields, which share State::Head.
    bool inHead_ = false;
    bool headDone_ = false;
    // Set while the line end that closes a chunk's data is still due.
    bool afterChunkData_ = false;
    // Bytes still to come of the whole body, or of the current chunk when chunked.
    int64_t remaining_ = 0;
    int64_t bodyBytes_ = 0;
};

// ---- sockets

// A non-blocking loopback socket whose connect is under way; -1 when no socket could be made.
int startConnect(int port, int receiveBuffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Has to come before connect, because the window scale is agreed in the handshake. With 0 the
    // kernel's own buffer sizing stays in force.
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address = loopback(port);
    // On a non-blocking socket EINPROGRESS is the normal result: the handshake goes on in the
    // background.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    // The outcome is not known yet. The caller waits until the socket is writable and then asks
    // connectFailed(), or simply retries its first send.
    return fd;
}

// Meaningful once the socket has become writable. Reading SO_ERROR also clears it, so a second
// call would no longer see the failure.
bool connectFailed(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
}

void closeWithReset(int fd) {
    // Lingering switched on with a time of zero makes close throw away what is unsent or unread
    // and send a reset in place of the normal FIN. The server then meets a connection error in the
    // middle of its answer.
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

struct Answer {
    ResponseReader::Head head;
    int64_t bodyBytes = 0;
};

// One request on a fresh blocking connection (or on fd when given), bounded by timeoutMs.
std::optional<Answer> fetch(int port, const std::string &request, int timeoutMs = 5000,
                            int fd = -1) {
    // A socket made here is also closed here, on each path. One passed in stays open whatever
    // happens, so the caller can send its next request on it.
    const bool own = fd < 0;
    if (own) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return std::nullopt;
        }
    }
    // Stays empty on a short send, a timeout, an early close or a malformed answer; the caller
    // can't tell these apart.
    std::optional<Answer> answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        const auto start = Clock::now();
        ResponseReader reader;
        std::vector<char> buffer(1 << 16);
        while (millisSince(start) < timeoutMs) {
            pollfd waiting{fd, POLLIN, 0};
            // The wait shrinks by the time already used, so an answer that trickles in can't
            // extend the total. As poll has found the socket readable, the blocking recv below
            // returns without waiting.
            if (::poll(&waiting, 1, static_cast<int>(timeoutMs - millisSince(start))) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            // 0 means the server closed. Since a response is framed by length or chunks, a close
            // before Done is an incomplete answer and not its natural end.
            if (n <= 0) {
                break;
            }
            size_t used = 0;
            const auto progress =
                reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), used);
            if (progress == ResponseReader::Progress::Done) {
                answer = Answer{reader.head(), reader.bodyBytes()};
                break;
            }
            if (progress == ResponseReader::Progress::Malformed) {
                break;
            }
        }
    }
    if (own) {
        ::close(fd);
    }
    return answer;
}

// extra must consist of whole field lines, each with its own "\r\n"; the last "\r\n" is the blank
// line that ends the head. No Connection field is sent, so by the HTTP/1.1 default the connection
// stays open.
std::string get(const std::string &path, const std::string &extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: soak\r\n" + extra + "\r\n";
}

// Both ends of a range are included, so the parts hold 100,000, 29,000,001 and 20,000,001 bytes,
// 49,100,002 together. That is well above the 8 MiB or so after which the last vanishing client
// leaves.
const std::string multipartRange = "Range: bytes=0-99999,1000000-30000000,40000000-60000000\r\n";

// A request and what it must be answered with, taken from one quiet fetch beforehand.
struct Exchange {
    std::string request;
    int status = 0;
    int64_t bodyBytes = 0;
};

// Accepts any status, as some requests are meant to be answered with 301 or 404; the runs check
// the statuses themselves. Nothing is returned when no whole answer came.
std::optional<Exchange> reference(int port, const std::string &request) {
    auto answer = fetch(port, request);
    if (!answer) {
        return std::nullopt;
    }
    return Exchange{request, answer->head.status, answer->bodyBytes};
}

// ---- many connections on one epoll loop

class Epoll {
  public:
    Epoll() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~Epoll() { ::close(fd_); }
    Epoll(const Epoll &) = delete;
    Epoll &operator=(const Epoll &) = delete;

    // The tag comes back with each event, and the callers use it as an index into their
    // connections. There is no matching remove: closing a descriptor that has no duplicate takes
    // it out of the set.
    void add(int fd, uint32_t events, uint32_t tag) {
        epoll_event event{events, {}};
        event.data.u32 = tag;
        ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event);
    }
    void modify(int fd, uint32_t events, uint32_t tag) {
        epoll_event event{events, {}};
        event.data.u32 = tag;
        ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &event);
    }
    // Calls handle(tag, events) for what is ready within timeoutMs.
    void wait(int timeoutMs, const std::function<void(uint32_t, uint32_t)> &handle) {
        // Gives 0 on a timeout and -1 on an error or a signal, and in both cases the loop below
        // does nothing. Events are level-triggered: what a handler leaves unread is reported again
        // by the next wait.
        const int n =
            ::epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
        for (int i = 0; i < n; ++i) {
            handle(events_[i].data.u32, events_[i].events);
        }
    }

  private:
    int fd_;
    // The most events taken in one call. If more sockets are ready, later calls report them.
    std::vector<epoll_event> events_ = std::vector<epoll_event>(1024);
};

// Keep-alive connections that go through rounds together: in each round every connection
// sends one request and reads its whole answer, and a round ends when all have been answered,
// so every connection stays open from its first round to closeAll().
class Fleet {
  public:
    using Plan = std::function<const Exchange &(size_t connection, int round)>;

    // Opens nothing yet; round 0 does. The plan is asked once to send and again to check the
    // answer, so it must give the same exchange both times, by a reference that outlives the
    // fleet's use of it.
    Fleet(int port, size_t count, Plan plan) : port_(port), plan_(std::move(plan)), conns_(count) {}
    ~Fleet() { closeAll(); }
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    // False when some connection failed or the deadline passed; faults() says which.
    bool runRound(int round, int timeoutMs) {
        // Rounds have to start at 0, which opens the connections and sends on each as it connects.
        // pending counts the connections whose answer is awaited, including those still
        // connecting; onReady() gives back 1 for each that is settled.
        const auto start = Clock::now();
        size_t pending = 0;
        size_t nextToOpen = 0;
        if (round > 0) {
            for (size_t i = 0; i < conns_.size(); ++i) {
                // Later rounds send on all open connections at once, so the server has them all to
                // answer together. Dropped connections add 0.
                pending += sendNext(i, round);
            }
            // Nothing is left to open, so the loop below depends on pending alone.
            nextToOpen = conns_.size();
        }
        std::vector<char> buffer(1 << 16);
        while ((pending > 0 || nextToOpen < conns_.size()) && millisSince(start) < timeoutMs) {
            // Connects are paced so that the listen backlog never overflows into SYN retries.
            while (nextToOpen < conns_.size() && pending < 1000) {
                // A connection counts as pending until it has been answered, so new ones start at
                // the pace at which the server finishes earlier ones.
                pending += open(nextToOpen++);
            }
            // The short wait brings the loop back to its deadline test at least every 50 ms when
            // nothing happens.
            epoll_.wait(50, [&](uint32_t tag, uint32_t events) {
                pending -= onReady(tag, events, round, buffer);
            });
        }
        if (pending > 0 || nextToOpen < conns_.size()) {
            fault("round " + std::to_string(round) + ": " + std::to_string(pending) +
                  " answers missing at the deadline");
        }
        // Faults are kept from round to round, so once a round has failed the later ones give
        // false as well.
        return faults_.empty();
    }

    size_t openCount() const {
        return static_cast<size_t>(
            std::count_if(conns_.begin(), conns_.end(), [](const Conn &c) { return c.fd >= 0; }));
    }
    size_t answers() const { return answers_; }
    const std::vector<std::string> &faults() const { return faults_; }
    // The full number of faults; the list above stops at ten.
    size_t faultCount() const { return faultCount_; }

    // Can be called again without harm, since closed entries hold -1. The destructor does so after
    // a run has already closed the fleet to watch the descriptors fall.
    void closeAll() {
        for (Conn &conn : conns_) {
            if (conn.fd >= 0) {
                ::close(conn.fd);
                conn.fd = -1;
            }
        }
    }

  private:
    struct Conn {
        int fd = -1;
        bool connected = false;
        bool waiting = false; // a request is out and its answer not yet whole
        ResponseReader reader;
    };

    size_t open(size_t i) {
        Conn &conn = conns_[i];
        conn.fd = startConnect(port_);
        if (conn.fd < 0) {
            fault("connection " + std::to_string(i) +
                  ": socket or connect failed: " + std::strerror(errno));
            return 0;
        }
        // Set while still connecting, so that onReady() does not take the connection for an idle
        // one.
        conn.waiting = true;
        // A socket becomes writable when its connect has ended, well or badly, hence EPOLLOUT for
        // this first phase.
        epoll_.add(conn.fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP, static_cast<uint32_t>(i));
        return 1;
    }

    // Gives 1 when a request went out and an answer is now awaited.
    size_t sendNext(size_t i, int round) {
        Conn &conn = conns_[i];
        // A connection dropped in an earlier round is passed over and not opened again, so
        // openCount() at the end tells how many lasted through all rounds.
        if (conn.fd < 0) {
            return 0;
        }
        const std::string &request = plan_(i, round).request;
        // Requests are small, so one send into an empty buffer takes them whole.
        if (::send(conn.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            drop(i, "send failed: " + std::string(std::strerror(errno)));
            return 0;
        }
        conn.waiting = true;
        return 1;
    }

    // Gives 1 when the awaited answer of this connection is settled (whole, or failed).
    size_t onReady(uint32_t i, uint32_t events, int round, std::vector<char> &buffer) {
        Conn &conn = conns_[i];
        if (conn.fd < 0 || !conn.waiting) {
            // Between rounds the server must keep the connection open, so a close seen here is a
            // fault. It gives 0 all the same: no answer was awaited, and pending must not fall
            // twice.
            if (conn.fd >= 0 && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                drop(i, "closed by the server while idle");
            }
            return 0;
        }
        if (!conn.connected) {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                return 0;
            }
            if (connectFailed(conn.fd)) {
                drop(i, "connect failed");
                return 1;
            }
            conn.connected = true;
            // Stops asking for EPOLLOUT. A connected socket is nearly always writable, and epoll
            // would report it again on each wait.
            epoll_.modify(conn.fd, EPOLLIN | EPOLLRDHUP, i);
            // Cleared first, as sendNext() sets it again when the request has gone out.
            conn.waiting = false;
            // The request sent means an answer is still awaited, so nothing is settled and the
            // result is 0. A failed send has dropped the connection, which settles it.
            return sendNext(i, round) == 1 ? 0 : 1;
        }
        // Reads until the socket is empty or the answer is whole, since a long answer takes many
        // buffers.
        for (;;) {
            const ssize_t n = ::recv(conn.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return 0;
            }
            if (n <= 0) {
                drop(i, n == 0 ? "closed by the server before the answer"
                               : "read failed: " + std::string(std::strerror(errno)));
                return 1;
            }
            size_t used = 0;
            const auto progress =
                conn.reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), used);
            if (progress == ResponseReader::Progress::Malformed) {
                drop(i, "malformed answer");
                return 1;
            }
            if (progress == ResponseReader::Progress::Done) {
                // Cleared before check(), which may drop the connection.
                conn.waiting = false;
                // With one request out at a time nothing may follow its answer, so used falling
                // short of n means stray bytes.
                check(i, round, used == static_cast<size_t>(n));
                return 1;
            }
        }
    }

    void check(size_t i, int round, bool nothingAfter) {
        const Exchange &expected = plan_(i, round);
        const auto &head = conns_[i].reader.head();
        const int64_t body = conns_[i].reader.bodyBytes();
        // Counted before the comparison: a wrong answer is still an answer, and shows as a fault
        // instead.
        ++answers_;
        // Connection: close is a fault even with the right status and length, because the next
        // round needs this connection.
        if (head.status != expected.status || body != expected.bodyBytes || !nothingAfter ||
            head.close) {
            drop(i, "answer " + std::to_string(head.status) + " with " + std::to_string(body) +
                        " body bytes" + (head.close ? ", closing" : "") + ", expected " +
                        std::to_string(expected.status) + " with " +
                        std::to_string(expected.bodyBytes));
        }
    }

    void drop(size_t i, const std::string &why) {
        fault("connection " + std::to_string(i) + ": " + why);
        ::close(conns_[i].fd);
        // Marks the slot as closed for sendNext(), openCount() and closeAll(); the number may soon
        // be given to another socket.
        conns_[i].fd = -1;
        conns_[i].waiting = false;
    }

    void fault(const std::string &what) {
        // If 10,000 connections fail alike, ten are described and all are counted.
        if (++faultCount_ <= 10) {
            faults_.push_back(what);
        }
    }

    int port_;
    Plan plan_;
    // Sized once in the constructor and never resized, so the indexes used as epoll tags and the
    // references held while handling an event stay valid.
    std::vector<Conn> conns_;
    Epoll epoll_;
    size_t answers_ = 0;
    size_t faultCount_ = 0;
    std::vector<std::string> faults_;
};

void reportFaults(Report &report, const Fleet &fleet) {
    for (const std::string &fault : fleet.faults()) {
        report.figure("fault: " + fault);
    }
    report.check(fleet.faultCount() == 0, std::to_string(fleet.faultCount()) + " faults");
}

// The server answers a small file in full, and its log holds no handler failure.
void checkStillServing(Report &report, const Server &server) {
    report.check(server.alive(), "server is running");
    // 1000 is the size that Tree gives small.txt. A fresh connection is used, so this also shows
    // that the server still accepts.
    auto answer = fetch(server.port(), get("/small.txt"));
    report.check(answer && answer->head.status == 200 && answer->bodyBytes == 1000,
                 "a plain GET afterwards is answered in full");
    report.check(server.log().find("http: panic") == std::string::npos,
                 "no handler failure in the log");
}

// ---- the runs

int runKeepAlive(const std::string &binary) {
    Report report("keepalive");
    Tree tree;
    Server server(binary, tree);
    const int port = server.port();
    std::vector<Exchange> mix;
    // The order matters: the checks below pick out answers by position, such as mix[4] for the
    // ranges and mix[9] for the long listing.
    for (const std::string &request :
         {get("/"), get("/small.txt"), get("/data/"), get("/data/medium.bin"),
          get("/data/medium.bin", "Range: bytes=100-199,1000-1999\r\n"), get("/docs/guide.html"),
          get("/docs/missing.html"), get("/data/sub"), get("/nothing-here"),
          get("/data/entries/")}) {
        auto expected = reference(port, request);
        // Ends the run at once, because the fleet's plan needs all ten exchanges.
        if (!expected) {
            report.check(false, "reference answer for " + request.substr(0, request.find('\r')));
            return report.finish();
        }
        mix.push_back(*expected);
        report.figure("mix: " + request.substr(0, request.find('\r')) + " -> " +
                      std::to_string(expected->status) + ", " +
                      std::to_string(expected->bodyBytes) + " body bytes");
    }
    // The listing is longer than one 2048-byte buffer, so it comes chunked.
    report.check(mix[1].bodyBytes == 1000 && mix[9].bodyBytes > 2048 &&
                     mix[3].bodyBytes == mediumFileBytes && mix[4].status == 206 &&
                     mix[6].status == 404 && mix[7].status == 301 && mix[8].status == 404,
                 "reference answers have the expected statuses and lengths");
    // Read after the reference fetches, once their connections are gone.
    const int baseline = server.settledDescriptors();
    constexpr size_t connections = 10000;
    constexpr int rounds = 5;
    // The plan hands out references into mix, which therefore must not grow from here on.
    Fleet fleet(port, connections, [&](size_t c, int round) -> const Exchange & {
        // Spreads the ten requests evenly over the connections and moves each connection on by 7
        // per round. Connection 3 in round 2 gets mix[(3 + 14) % 10] = mix[7]. The five rounds
        // shift by 0, 7, 4, 1 and 8, so no connection repeats a request.
        return mix[(c + static_cast<size_t>(round) * 7) % mix.size()];
    });
    const auto start = Clock::now();
    int peakDescriptors = 0;
    size_t held = 0;
    for (int round = 0; round < rounds; ++round) {
        if (!fleet.runRound(round, 60000)) {
            break;
        }
        // At the end of round 0 all connections are open and idle, so the server's count should be
        // the idle count plus one for each.
        if (round == 0) {
            held = fleet.openCount();
            peakDescriptors = server.openDescriptors();
        }
    }
    const int64_t elapsed = millisSince(start);
    // Takes the lower of the counts after round 0 and at the end. A failed round 0 leaves held at
    // 0, so the check below fails as well.
    held = std::min(held, fleet.openCount());
    fleet.closeAll();
    const int64_t settleMs = server.waitForDescriptors(baseline, 10000);
    report.figure(std::to_string(held) + " connections held through " + std::to_string(rounds) +
                  " rounds, " + std::to_string(fleet.answers()) + " answers in " +
                  std::to_string(elapsed) + " ms");
    report.figure("server descriptors: idle " + std::to_string(baseline) + ", loaded " +
                  std::to_string(peakDescriptors) + ", after close " +
                  std::to_string(server.openDescriptors()) +
                  (settleMs >= 0 ? " (back in " + std::to_string(settleMs) + " ms)" : ""));
    reportFaults(report, fleet);
    report.check(held == connections, "all connections held at once");
    // 10,000 connections times 5 rounds makes 50,000 answers.
    report.check(fleet.answers() == connections * rounds, "every request answered");
    report.check(peakDescriptors >= baseline + static_cast<int>(connections),
                 "the server held a descriptor for each connection");
    report.check(settleMs >= 0, "descriptors back to the idle count");
    checkStillServing(report, server);
    return report.finish();
}

// What one wave of vanishing clients saw.
struct AbortWave {
    // Resets and closes also include the clients counted in endedEarly, since these leave by the
    // same path.
    size_t resets = 0;
    size_t closes = 0;
    size_t stillOpen = 0;  // clients that had not left at the deadline
    size_t wrongHeads = 0; // answers with another status than 200 (whole file) or 206 (ranges)
    size_t endedEarly = 0; // answers that ended or failed before the client left
    int peakDescriptors = 0;
    int64_t elapsedMs = 0;
};

// All clients connect at once; half ask for the whole 64 MiB file, half for three ranges of
// it, and each leaves after a pseudo-random 16 KiB to 8 MiB: even ones by reset (SO_LINGER 0),
// odd ones by a plain close with the rest unread.
AbortWave runAbortWave(const Server &server, size_t count, uint64_t seed) {
    struct Client {
        int fd = -1;
        bool sent = false;
        int64_t received = 0;
        // Compared with all bytes received, head included.
        int64_t stopAt = 0;
        ResponseReader reader;
    };
    const std::string plain = get("/data/big.bin");
    const std::string ranged = get("/data/big.bin", multipartRange);
    // Together with the odd and even rule in leave(), four neighbours cover all four cases: client
    // 0 takes the whole file and resets, 1 takes the whole file and closes, 2 takes ranges and
    // resets, 3 takes ranges and closes.
    auto isRanged = [](size_t i) { return (i / 2) % 2 == 1; };
    std::vector<Client> all(count);
    Epoll epoll;
    AbortWave wave;
    for (size_t i = 0; i < count; ++i) {
        // One step of a linear congruential generator, wrapping at 64 bits. A given seed gives the
        // same stopping points on each run, so a failing wave can be repeated.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Uses the upper 31 bits, as the low bits of such a generator follow short cycles. The
        // result lies between 16,384 and 8,404,991 bytes, below the length of either answer.
        all[i].stopAt = 16384 + static_cast<int64_t>((seed >> 33) % (8u << 20));
        all[i].fd = startConnect(server.port());
        if (all[i].fd >= 0) {
            epoll.add(all[i].fd, EPOLLOUT | EPOLLIN | EPOLLRDHUP, static_cast<uint32_t>(i));
            ++wave.stillOpen;
        }
    }
    // The one place where a client is counted as gone, so that stillOpen falls exactly once for
    // each. The -1 keeps the cleanup at the end from closing the number again.
    auto leave = [&](size_t i) {
        if (i % 2 == 0) {
            closeWithReset(all[i].fd);
            ++wave.resets;
        } else {
            ::close(all[i].fd);
            ++wave.closes;
        }
        all[i].fd = -1;
        --wave.stillOpen;
    };
    std::vector<char> buffer(1 << 16);
    const auto start = Clock::now();
    auto lastSample = start;
    while (wave.stillOpen > 0 && millisSince(start) < 60000) {
        epoll.wait(50, [&](uint32_t i, uint32_t events) {
            Client &c = all[i];
            if (c.fd < 0) {
                return;
            }
            // The first writable event means the connect has ended, so the request goes out now.
            // Afterwards EPOLLOUT is no longer asked for, as it would fire on each wait.
            if (!c.sent && (events & EPOLLOUT)) {
                const std::string &request = isRanged(i) ? ranged : plain;
                c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
                epoll.modify(c.fd, EPOLLIN | EPOLLRDHUP, i);
                return;
            }
            // One read per event, then the other clients get their turn; what is left in the
            // socket is reported again.
            const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EAGAIN) {
                return;
            }
            // Each stopping point lies before the end of a full answer, so an end or an error here
            // came from the server's side.
            if (n <= 0) {
                ++wave.endedEarly;
                leave(i);
                return;
            }
            // The reader is fed until the head is known and then left alone, since for the rest of
            // the body the raw byte count is enough.
            if (!c.reader.hasHead()) {
                size_t used = 0;
                (void)c.reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), used);
                if (c.reader.hasHead()) {
                    wave.wrongHeads += c.reader.head().status != (isRanged(i) ? 206 : 200);
                }
            }
            c.received += n;
            if (c.received >= c.stopAt) {
                leave(i);
            }
        });
        // Each sample lists the server's whole descriptor directory, so it is taken at most every
        // 100 ms to keep the clients reading.
        if (millisSince(lastSample) >= 100) {
            lastSample = Clock::now();
            wave.peakDescriptors = std::max(wave.peakDescriptors, server.openDescriptors());
        }
    }
    wave.elapsedMs = millisSince(start);
    // Clients still here at the deadline are closed but stay counted in stillOpen, which fails the
    // run's check.
    for (Client &c : all) {
        if (c.fd >= 0) {
            ::close(c.fd);
        }
    }
    return wave;
}

// Two waves of 1,000 vanishing clients; after each the descriptors must come back to the idle
// count, and the second wave must not add to the memory that the first left.
int runAbort(const std::string &binary) {
    Report report("abort");
    Tree tree;
    Server server(binary, tree);
    const int port = server.port();
    // Kept for its length too: a multipart body also holds the part headers and boundaries, so the
    // last check compares with this answer and not with a computed sum.
    auto multipart = reference(port, get("/data/big.bin", multipartRange));
    report.check(multipart && multipart->status == 206, "the multipart reference answer is 206");
    const int baseline = server.settledDescriptors();
    // Holds the idle figure, then one after each wave, which the last checks use as rss[0], rss[1]
    // and rss[2].
    std::vector<int64_t> rss = {server.rssKiB()};
    constexpr size_t clients = 1000;
    for (int w = 0; w < 2; ++w) {
        // Adding w gives the second wave other stopping points than the first.
        const AbortWave wave = runAbortWave(server, clients, 0x9e3779b97f4a7c15ULL + w);
        const int64_t settleMs = server.waitForDescriptors(baseline, 10000);
        // Read after the wait, so connections that are still being torn down do not count as
        // memory left behind.
        rss.push_back(server.rssKiB());
        const std::string name = "wave " + std::to_string(w + 1);
        report.figure(name + ": " + std::to_string(clients) + " clients (" +
                      std::to_string(wave.resets) + " reset, " + std::to_string(wave.closes) +
                      " closed) left part-way in " + std::to_string(wave.elapsedMs) +
                      " ms; half on the whole file, half on a 3-part range answer");
        report.figure(name + ": server descriptors idle " + std::to_string(baseline) + ", peak " +
                      std::to_string(wave.peakDescriptors) + ", after " +
                      std::to_string(server.openDescriptors()) +
                      (settleMs >= 0 ? " (back in " + std::to_string(settleMs) + " ms)" : ""));
        report.check(wave.stillOpen == 0, name + ": every client left before the deadline");
        report.check(wave.wrongHeads == 0,
                     name + ": " + std::to_string(wave.wrongHeads) + " answers had a wrong status");
        report.check(wave.endedEarly == 0, name + ": " + std::to_string(wave.endedEarly) +
                                               " answers ended before the client left");
        report.check(settleMs >= 0, name + ": descriptors back to the idle count within 10 s");
    }
    report.figure("server RSS: idle " + mib(rss[0]) + ", after wave 1 " + mib(rss[1]) +
                  ", after wave 2 " + mib(rss[2]));
    // Compares the waves with each other and not with idle: a first load may leave buffers in
    // place for reuse, but a second equal one should not add to them. 40 MiB after wave 1 and 42
    // MiB after wave 2 passes, 45 MiB does not.
    report.check(rss[2] - rss[1] < 4 * 1024, "the second wave left less than 4 MiB more");
    checkStillServing(report, server);
    auto again = fetch(port, get("/data/big.bin", multipartRange), 20000);
    report.check(multipart && again && again->head.status == 206 &&
                     again->bodyBytes == multipart->bodyBytes,
                 "a whole multipart answer afterwards");
    return report.finish();
}

// Connections that send half a head and never finish it, with one more byte now and then,
// while a normal client measures how long its answers take.
int runSlowloris(const std::string &binary) {
    Report report("slowloris");
    Tree tree;
    Server server(binary, tree);
    const int port = server.port();
    const int baseline = server.settledDescriptors();
    constexpr size_t idle = 5000;
    // Ends inside a field's value, with no line end and no blank line, so the head is never
    // complete and each trickled byte just makes the value longer.
    const std::string half = "GET /small.txt HTTP/1.1\r\nHost: soak\r\nX-Pad: ";
    std::vector<int> fds;
    for (size_t i = 0; i < idle; ++i) {
        int fd = startConnect(port);
        if (fd >= 0) {
            fds.push_back(fd);
        }
    }
    // A loopback connect completes at once; give the stragglers a moment.
    size_t sent = 0;
    const auto connectStart = Clock::now();
    // Marks who has sent its half head, as the loop goes over all connections again until none is
    // left.
    std::vector<bool> done(fds.size(), false);
    while (sent < fds.size() && millisSince(connectStart) < 10000) {
        for (size_t i = 0; i < fds.size(); ++i) {
            // While the connect is still under way the send fails, and the connection is tried
            // again 20 ms later.
            if (!done[i] && ::send(fds[i], half.data(), half.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(half.size())) {
                done[i] = true;
                ++sent;
            }
        }
        if (sent < fds.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Compared with the intended number, not with fds.size(), so a connection that could not be
    // started counts against the run.
    report.check(sent == idle,
                 std::to_string(sent) + " of " + std::to_string(idle) + " half heads sent");
    const auto acceptStart = Clock::now();
    // A connected client may still sit in the listen backlog. The server's own descriptor count
    // shows when it has accepted them all.
    while (server.openDescriptors() < baseline + static_cast<int>(idle) &&
           millisSince(acceptStart) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int loadedDescriptors = server.openDescriptors();
    report.check(loadedDescriptors >= baseline + static_cast<int>(idle),
                 "the server accepted every idle connection");

    // Ends the trickle loop. It is atomic because the measuring thread clears it while the main
    // thread reads it.
    std::atomic<bool> measuring{true};
    // This and the next count are written by the measuring thread alone and read after the join,
    // so they need no lock.
    std::vector<int64_t> latenciesUs;
    size_t wrong = 0;
    std::thread normal([&] {
        // With -1 fetch() makes a connection of its own, so the connect is part of the latency.
        // With a real descriptor it is the request alone.
        auto timedGet = [&](int fd) {
            const auto start = Clock::now();
            auto answer = fetch(port, get("/small.txt"), 5000, fd);
            // Recorded for failed fetches too, so a request that timed out shows up as a long one.
            latenciesUs.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                    .count());
            wrong += !(answer && answer->head.status == 200 && answer->bodyBytes == 1000);
        };
        // Spread over a few seconds, so that the trickle runs meanwhile.
        for (int i = 0; i < 100; ++i) {
            timedGet(-1);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            for (int i = 0; i < 100; ++i) {
                timedGet(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
        } else {
            // The 100 requests that could not be made all count as wrong.
            wrong += 100;
        }
        ::close(fd);
        measuring = false;
    });
    // Trickle one byte of the never-ending field to every idle connection about once a second.
    size_t trickled = 0;
    size_t answeredIdle = 0;
    // Set one second back so that the first bytes go out at once.
    auto lastTrickle = Clock::now() - std::chrono::seconds(1);
    while (measuring) {
        if (millisSince(lastTrickle) >= 1000) {
            lastTrickle = Clock::now();
            for (int fd : fds) {
                // MSG_DONTWAIT keeps one full socket from holding up the rest; a byte that was not
                // taken is just not counted.
                trickled += ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After this the latencies and the count of wrong answers belong to the main thread.
    normal.join();
    char probe[16];
    for (int fd : fds) {
        // With nothing to read the call gives -1, which is what is wanted here. 0 is a close and a
        // positive number is an answer, and both are counted.
        answeredIdle += ::recv(fd, probe, sizeof probe, MSG_DONTWAIT) >= 0;
    }
    std::vector<int64_t> sorted = latenciesUs;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
        // Picks a sample by position without interpolating: of 200 sorted values, 0.5 takes index
        // 99, 0.99 takes 197 and 1.0 takes 199, the slowest. Gives -1 when there are none.
        return sorted.empty() ? -1 : sorted[static_cast<size_t>(q * (sorted.size() - 1))];
    };
    report.figure(std::to_string(fds.size()) + " idle half-head connections (" +
                  std::to_string(trickled) + " trickled bytes); server descriptors idle " +
                  std::to_string(baseline) + ", loaded " + std::to_string(loadedDescriptors));
    report.figure("normal client, " + std::to_string(sorted.size()) +
                  " GETs (100 fresh connections, 100 kept alive): latency p50 " +
                  std::to_string(at(0.5)) + " us, p99 " + std::to_string(at(0.99)) + " us, max " +
                  std::to_string(at(1.0)) + " us");
    report.check(wrong == 0, std::to_string(wrong) + " normal requests went wrong");
    // The first half refuses the -1 of an empty list, which would otherwise pass as very fast.
    report.check(at(1.0) >= 0 && at(1.0) < 500000, "every normal answer within 500 ms");
    report.check(answeredIdle == 0,
                 std::to_string(answeredIdle) + " half-head connections got an answer or a close");
    for (int fd : fds) {
        ::close(fd);
    }
    const int64_t settleMs = server.waitForDescriptors(baseline, 10000);
    report.figure("server descriptors after close " + std::to_string(server.openDescriptors()) +
                  (settleMs >= 0 ? " (back in " + std::to_string(settleMs) + " ms)" : ""));
    report.check(settleMs >= 0, "descriptors back to the idle count");
    checkStillServing(report, server);
    return report.finish();
}

// Readers with a small receive buffer that take 4 KiB every 100 ms of a 64 MiB file.
int runSlowRead(const std::string &binary) {
    Report report("slowread");
    Tree tree;
    Server server(binary, tree);
    const int port = server.port();
    (void)fetch(port, get("/data/medium.bin"));
    // Read after the fetch above, like the memory figure below, so that what a first request makes
    // the server set up does not count as growth.
    const int baseline = server.settledDescriptors();
    const int64_t rssBefore = server.rssKiB();
    constexpr size_t readers = 200;
    constexpr int seconds = 10;
    struct Reader {
        int fd = -1;
        bool sent = false;
        bool gone = false;
        int64_t received = 0;
        ResponseReader reader;
    };
    std::vector<Reader> all(readers);
    const std::string request = get("/data/big.bin");
    for (Reader &r : all) {
        // The small buffer keeps little of the answer in the client's kernel, so the server soon
        // can't send more and has to wait on its side.
        r.fd = startConnect(port, 4096);
    }
    int64_t rssPeak = rssBefore;
    std::vector<int64_t> samples;
    char chunk[4096];
    const auto start = Clock::now();
    // 100 ticks of 100 ms. A reader uses at least one tick to send, so it takes at most 99 x 4 KiB
    // = 396 KiB, and no answer gets near its end during the run.
    for (int tick = 0; tick < seconds * 10; ++tick) {
        for (Reader &r : all) {
            if (r.fd < 0 || r.gone) {
                continue;
            }
            // Fails while the connect is under way and is then tried again on the next tick.
            if (!r.sent) {
                r.sent = ::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
                continue;
            }
            const ssize_t n = ::recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // EAGAIN means that nothing has arrived yet; an end of stream or another error means
            // the server let the reader go.
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                r.gone = true;
            } else if (n > 0) {
                if (!r.reader.hasHead()) {
                    size_t used = 0;
                    (void)r.reader.feed(std::string_view(chunk, static_cast<size_t>(n)), used);
                }
                r.received += n;
            }
        }
        // Every fifth tick, so 20 samples half a second apart.
        if (tick % 5 == 4) {
            const int64_t rss = server.rssKiB();
            samples.push_back(rss);
            rssPeak = std::max(rssPeak, rss);
        }
        // Sleeps until a fixed point counted from the start, so the time spent on reading does not
        // add up and stretch the run.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tick + 1)));
    }
    // Read while the readers are still connected, before the loop below resets them.
    const int loadedDescriptors = server.openDescriptors();
    size_t gone = 0;
    size_t wrongHeads = 0;
    int64_t received = 0;
    for (Reader &r : all) {
        gone += r.gone || r.fd < 0;
        // A reader that never received a full head counts as wrong too. The length is compared as
        // well, because the body itself is never read to its end.
        wrongHeads += !r.reader.hasHead() || r.reader.head().status != 200 ||
                      r.reader.head().contentLength != bigFileBytes;
        received += r.received;
        if (r.fd >= 0) {
            closeWithReset(r.fd);
        }
    }
    const int64_t settleMs = server.waitForDescriptors(baseline, 10000);
    // Leaves the server a moment to free what the closed connections held before the last reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t rssAfter = server.rssKiB();
    // Of 20 samples this is index 10, taken at about 5.4 seconds; growth from here to the last
    // sample is the second half's.
    const int64_t firstHalf = samples.empty() ? 0 : samples[samples.size() / 2];
    report.figure(std::to_string(readers) + " slow readers for " + std::to_string(seconds) +
                  " s read " + mib(received / 1024) + " in all; server descriptors idle " +
                  std::to_string(baseline) + ", loaded " + std::to_string(loadedDescriptors));
    report.figure("server RSS: before " + mib(rssBefore) + ", peak during " + mib(rssPeak) +
                  ", mid-run " + mib(firstHalf) + ", at the end " +
                  mib(samples.empty() ? 0 : samples.back()) + ", after " + mib(rssAfter));
    report.check(gone == 0, std::to_string(gone) + " slow readers lost their connection");
    report.check(wrongHeads == 0, std::to_string(wrongHeads) + " slow readers got a wrong head");
    // Bodies stream from the file, so what the server holds does not scale with the file
    // (200 readers x 64 MiB) nor keep growing while they read.
    report.check(rssPeak - rssBefore < 64 * 1024, "RSS grew by less than 64 MiB");
    // A steady build-up would show here even if the total were still under the limit above.
    report.check(samples.empty() || samples.back() - firstHalf < 8 * 1024,
                 "RSS did not keep growing in the second half");
    report.check(settleMs >= 0, "descriptors back to the idle count");
    checkStillServing(report, server);
    return report.finish();
}

// RSS per idle keep-alive connection after one answered request each.
int runIdleMemory(const std::string &binary) {
    Report report("idlemem");
    Tree tree;
    Server server(binary, tree);
    const int port = server.port();
    auto small = reference(port, get("/small.txt"));
    if (!small) {
        report.check(false, "reference answer");
        return report.finish();
    }
    const int baseline = server.settledDescriptors();
    const int64_t rssBefore = server.rssKiB();
    constexpr size_t connections = 10000;
    // All connections ask for the same small file. small is declared before the fleet and so
    // outlives the references that the plan gives out.
    Fleet fleet(port, connections, [&](size_t, int) -> const Exchange & { return *small; });
    // A single round opens and answers everything and leaves the connections open and idle, the
    // state to be measured.
    const bool answered = fleet.runRound(0, 60000);
    // Lets the server finish its work on the last answers, so that the figure shows idle
    // connections.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t rssHeld = server.rssKiB();
    const int heldDescriptors = server.openDescriptors();
    const size_t held = fleet.openCount();
    fleet.closeAll();
    const int64_t settleMs = server.waitForDescriptors(baseline, 10000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t rssAfter = server.rssKiB();
    // Growth in KiB turned into bytes and shared out: 81,920 KiB over 10,000 connections is about
    // 8,389 bytes each.
    const double perConnection =
        static_cast<double>(rssHeld - rssBefore) * 1024.0 / static_cast<double>(connections);
    char figure[200];
    // The strings made by mib() live until the end of this statement, so their c_str() pointers
    // are valid throughout the call.
    std::snprintf(figure, sizeof figure,
                  "%zu idle keep-alive connections: RSS %s before, %s held"
                  " (%.0f bytes per connection), %s after close",
                  held, mib(rssBefore).c_str(), mib(rssHeld).c_str(), perConnection,
                  mib(rssAfter).c_str());
    report.figure(figure);
    report.figure("server descriptors: idle " + std::to_string(baseline) + ", held " +
                  std::to_string(heldDescriptors) + ", after close " +
                  std::to_string(server.openDescriptors()));
    reportFaults(report, fleet);
    report.check(answered && held == connections, "every connection answered and held");
    report.check(perConnection < 64 * 1024, "less than 64 KiB per idle connection");
    report.check(settleMs >= 0, "descriptors back to the idle count");
    checkStillServing(report, server);
    return report.finish();
}

// Listings of a 100,000-entry folder: rounds of clients that read their listing whole and close,
// then clients that ask and read nothing and reset. What the answers held must go back to the
// system once they are gone.
int runListingMemory(const std::string &binary) {
    Report report("listmem");
    Tree tree;
    constexpr int entries = 100000;
    // Done before the server starts, so that it finds the folder complete.
    tree.addDirectory("many", entries);
    Server server(binary, tree);
    const int port = server.port();
    const std::string request = get("/data/many/");
    auto listing = reference(port, request);
    report.check(listing && listing->status == 200, "the listing's reference answer is 200");
    // Read after the reference listing, so the idle memory below already includes what making one
    // listing left behind.
    const int baseline = server.settledDescriptors();
    const int64_t rssIdle = server.rssKiB();

    std::vector<int64_t> rounds;
    constexpr size_t readers = 100;
    bool answered = true;
    // Skipped altogether without a reference, as the plan would have nothing to point at; rounds
    // then stays empty, which the last check refuses.
    for (int r = 0; r < 3 && listing; ++r) {
        // A new fleet for each round, so the 100 connections are fresh each time and start at
        // round 0.
        Fleet fleet(port, readers, [&](size_t, int) -> const Exchange & { return *listing; });
        // The call stands on the left so that it runs even when an earlier round failed; && would
        // skip it otherwise.
        answered = fleet.runRound(0, 60000) && answered;
        reportFaults(report, fleet);
        fleet.closeAll();
        server.waitForDescriptors(baseline, 10000);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Taken after the descriptors are back and one second has passed. One figure per round
        // shows whether the memory levels off or climbs.
        rounds.push_back(server.rssKiB());
    }
    std::string figure =
        "server RSS after rounds of " + std::to_string(readers) + " read listings:";
    for (int64_t rss : rounds) {
        figure += " " + mib(rss);
    }
    report.figure(figure + " (idle " + mib(rssIdle) + ", peak " + mib(server.rssKiB("VmHWM")) +
                  ")");

    // Each unread answer has begun to arrive once its socket has bytes to read: by then its page
    // is made. The clients keep their receive buffers small so that the answers stay in the server.
    constexpr size_t unread = 500;
    std::vector<int> sockets;
    for (size_t i = 0; i < unread; ++i) {
        // Blocking here, unlike startConnect(), so the request has been handed over before the
        // next client begins.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            ::close(fd);
            // A client that failed is missing from sockets and so from begun, and the check
            // against unread reports it.
            continue;
        }
        sockets.push_back(fd);
    }
    const auto start = Clock::now();
    size_t begun = 0;
    // Waiting for them one by one costs no more than waiting together: a socket that got its data
    // meanwhile is passed at once.
    for (int fd : sockets) {
        pollfd waiting{fd, POLLIN, 0};
        // What is left of two minutes shared by all sockets. The test for > 0 below is needed
        // because poll takes a negative time as "wait forever".
        const int left = 120000 - static_cast<int>(millisSince(start));
        begun += left > 0 && ::poll(&waiting, 1, left) == 1;
    }
    const int64_t madeMs = millisSince(start);
    // Read while all answers have begun and none has been read, the moment when the server holds
    // the most of them.
    const int64_t rssHeld = server.rssKiB();
    for (int fd : sockets) {
        // The reset throws away the unread data at once, so nothing keeps the server from dropping
        // the answer.
        closeWithReset(fd);
    }
    const int64_t settleMs = server.waitForDescriptors(baseline, 20000);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t rssReset = server.rssKiB();
    report.figure(std::to_string(begun) + " of " + std::to_string(unread) + " unread listings of " +
                  std::to_string(entries) + " entries (" +
                  std::to_string(listing ? listing->bodyBytes : 0) + " bytes) begun in " +
                  std::to_string(madeMs) + " ms");
    report.figure("server RSS: idle " + mib(rssIdle) + ", held " + mib(rssHeld) + ", peak " +
                  mib(server.rssKiB("VmHWM")) + ", after the resets " + mib(rssReset));

    report.check(begun == unread, "every unread listing began");
    report.check(settleMs >= 0, "descriptors back to the idle count");
    report.check(answered, "every read listing came whole");
    report.check(rssReset - rssIdle < 64 * 1024, "less than 64 MiB above idle after the resets");
    // Looks at the last round alone: the memory may rise in between as long as it comes back near
    // idle.
    report.check(!rounds.empty() && rounds.back() - rssIdle < 64 * 1024,
                 "less than 64 MiB above idle after the rounds");
    checkStillServing(report, server);
    return report.finish();
}

} // namespace soak

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s SERVER-BINARY keepalive|abort|slowloris|slowread|idlemem|listmem\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The soft limit can be raised to the hard one without special rights. The limit, like the
    // ignored SIGPIPE, passes through fork and execv, so the server starts with both.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // The largest runs hold 10,000 connections at once, and the rest is room for the other files.
    // The server needs as many on its side and has the same limit.
    if (limit.rlim_cur < 10500) {
        std::fprintf(stderr, "soak: needs 10500 open files, the limit is %llu\n",
                     static_cast<unsigned long long>(limit.rlim_cur));
        return 1;
    }
    // The result of the chosen run, 0 or 1 from Report::finish(), becomes the exit status of the
    // program.
    const std::string binary = argv[1];
    const std::string run = argv[2];
    if (run == "keepalive") {
        return soak::runKeepAlive(binary);
    }
    if (run == "abort") {
        return soak::runAbort(binary);
    }
    if (run == "slowloris") {
        return soak::runSlowloris(binary);
    }
    if (run == "slowread") {
        return soak::runSlowRead(binary);
    }
    if (run == "idlemem") {
        return soak::runIdleMemory(binary);
    }
    if (run == "listmem") {
        return soak::runListingMemory(binary);
    }
    // An unknown name counts as bad usage and gives 2, before any tree or server has been made.
    std::fprintf(stderr, "soak: unknown run %s\n", run.c_str());
    return 2;
}
