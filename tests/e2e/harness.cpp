/*
 * Starts a server binary as a child process, talks to it over raw loopback sockets and reads its
 * state back from the kernel for end-to-end tests. Server::start picks a port, spawn forks and
 * execs, and a thread made by collect moves standard error into an Output whose mutex and
 * condition variable waitForLog and waitExit wait on. Client feeds the bytes it receives to the
 * same parser that parseResponse uses. Questions about listeners and connections are answered by
 * matching socket inodes from netlink with those in the process's descriptor links. The thread
 * reading an Output must be joined before that Output goes.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Never negative, as poll takes a negative timeout for an endless wait. Fractions are cut off, so
// a deadline 0.9 ms away already gives 0, which callers take as expired.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The size check comes first because the loop indexes both strings with one counter. The casts
// matter as well: tolower is undefined for the negative values a plain char can hold.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string lowerCopy(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// Incomplete makes Client::readResponse fetch more bytes and parse again from the start, while
// Malformed ends the attempt at once.
enum class Parse { Complete, Incomplete, Malformed };

// Decodes a chunked body starting at bytes[at]; on Complete, at is past the final CRLF.
Parse parseChunked(std::string_view bytes, size_t &at, HttpResponse &response) {
    // One chunk a turn. For "5\r\nhello\r\n0\r\n\r\n" at goes from 0 to 3 (after the size line),
    // to 10 (after the data and its CRLF), to 13 (after the zero size) and ends at 15.
    for (;;) {
        size_t lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string_view::npos) {
            return Parse::Incomplete;
        }
        std::string sizeText(bytes.substr(at, lineEnd - at));
        char *end = nullptr;
        unsigned long long size = std::strtoull(sizeText.c_str(), &end, 16);
        // A semicolon starts a chunk extension, which is skipped. An empty line has to be refused
        // here, since strtoull would read it as 0 and the body would seem to end.
        if (sizeText.empty() || (end != nullptr && *end != '\0' && *end != ';')) {
            return Parse::Malformed;
        }
        at = lineEnd + 2;
        if (size == 0) {
            // Trailer fields, if any, end with an empty line.
            for (;;) {
                size_t trailerEnd = bytes.find("\r\n", at);
                if (trailerEnd == std::string_view::npos) {
                    return Parse::Incomplete;
                }
                bool empty = trailerEnd == at;
                at = trailerEnd + 2;
                if (empty) {
                    return Parse::Complete;
                }
            }
        }
        // The data and its CRLF must both have arrived. Giving up after some chunks were appended
        // does no harm, because parseFront begins the next attempt with a cleared response.
        if (bytes.size() < at + size + 2) {
            return Parse::Incomplete;
        }
        response.body.append(bytes.substr(at, size));
        response.chunkSizes.push_back(size);
        if (bytes.substr(at + size, 2) != "\r\n") {
            return Parse::Malformed;
        }
        at += size + 2;
    }
}

// One response from the front of bytes; closed says the stream has ended after them.
Parse parseFront(std::string_view bytes, bool headRequest, bool closed, HttpResponse &response,
                 size_t &consumed) {
    // Clears what an earlier attempt may have left in the caller's object, so that headers, body
    // and chunk sizes are not collected twice.
    response = HttpResponse{};
    size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        return Parse::Incomplete;
    }
    // The 2 extra bytes keep the CRLF of the last header line, so each line in head has an end for
    // the searches below to find. A response without headers leaves just the status line, and the
    // header loop does not run.
    std::string_view head = bytes.substr(0, headEnd + 2);
    size_t lineEnd = head.find("\r\n");
    response.statusLine = std::string(head.substr(0, lineEnd));
    // 12 is the length of "HTTP/1.1 200", so the three status characters at index 9 are sure to
    // exist.
    if (response.statusLine.size() < 12 || response.statusLine.compare(0, 5, "HTTP/") != 0) {
        return Parse::Malformed;
    }
    response.status = std::atoi(response.statusLine.substr(9, 3).c_str());
    for (size_t at = lineEnd + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end - at);
        at = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return Parse::Malformed;
        }
        // Blanks are dropped from the front of the value alone; those at its end stay part of it.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    size_t at = headEnd + 4;
    const int status = response.status;
    // These responses end with their headers, whatever length they announce. Without this, the
    // reply to a HEAD request with Content-Length 500 would wait for 500 bytes that never come.
    const bool noBody =
        headRequest || (status >= 100 && status < 200) || status == 204 || status == 304;
    if (noBody) {
        consumed = at;
    } else if (lowerCopy(response.header("Transfer-Encoding")).find("chunked") !=
               std::string::npos) {
        // Chunked coding is looked for before Content-Length, so a length sent beside it is
        // ignored.
        response.chunked = true;
        Parse parsed = parseChunked(bytes, at, response);
        if (parsed != Parse::Complete) {
            return parsed;
        }
        consumed = at;
    } else if (response.hasHeader("Content-Length")) {
        size_t length = std::strtoull(response.header("Content-Length").c_str(), nullptr, 10);
        if (bytes.size() < at + length) {
            return Parse::Incomplete;
        }
        response.body = std::string(bytes.substr(at, length));
        consumed = at + length;
    } else {
        // With no length given, the body lasts until the stream ends. Before that, nothing can
        // tell a whole body from a part of one.
        if (!closed) {
            return Parse::Incomplete;
        }
        response.body = std::string(bytes.substr(at));
        consumed = bytes.size();
    }
    // Just the bytes of this response: what follows belongs to the next one on the connection and
    // stays with the caller.
    response.raw = std::string(bytes.substr(0, consumed));
    return Parse::Complete;
}

// Binds to port 0, for which the kernel chooses a free port, and asks which one it was. The socket
// is closed again before the return, so another process can take the port in the meantime;
// Server::start retries for that case. Gives 0 on failure.
int pickFreePort() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    ::close(fd);
    return port;
}

// The IPv6 address structure is the larger of the two, so the call has room for the address of an
// IPv4 socket as well. Gives 0 when the kernel refuses the question.
int boundPort(int fd) {
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return 0;
    }
    // sin_port and sin6_port sit at the same place.
    return ntohs(address.sin6_port);
}

} // namespace

// The kernel's socket diagnostics, asked over netlink for the states a process can hold: the
// text tables in /proc/net list every socket of the machine, tens of thousands on a machine
// that serves (most in TIME_WAIT), and the kernel writes every one of them out for each look.
std::vector<SocketRow> socketsOnPort(int port) {
    std::vector<SocketRow> rows;
    // A dump request covers one address family, so each family gets a socket and a request of its
    // own, and the rows end up in one list.
    for (const uint8_t family : {uint8_t{AF_INET6}, uint8_t{AF_INET}}) {
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) {
            throw std::runtime_error("netlink socket: " + std::string(std::strerror(errno)));
        }
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = family;
        // The mask has one bit for each state number: clearing bit 6 (TIME_WAIT) and bit 3
        // (SYN_RECV) of 0xfff leaves 0xfb7.
        ask.request.sdiag_protocol = IPPROTO_TCP;
        // Every state but TIME_WAIT and the half-open ones, which no descriptor holds.
        ask.request.idiag_states = 0xfff & ~(1u << TCP_TIME_WAIT) & ~(1u << TCP_SYN_RECV);
        // When the request was not sent whole, no answer will come and recv would block, so the
        // reading loop is skipped.
        bool done = ::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask);
        alignas(nlmsghdr) char buffer[1 << 16];
        while (!done) {
            ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
            if (length <= 0) {
                break;
            }
            // One recv can bring several messages. NLMSG_NEXT takes each one's size off length,
            // and NLMSG_OK ends the loop when too little is left for another; NLMSG_DONE ends the
            // whole dump.
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
                // The request names no port, so sockets of other ports arrive too and are dropped
                // here. The kernel gives ports in network byte order.
                if (ntohs(socket->id.idiag_sport) != port) {
                    continue;
                }
                rows.push_back(
                    {std::to_string(socket->idiag_inode), socket->idiag_state == TCP_LISTEN, port,
                     ntohs(socket->id.idiag_dport), socket->idiag_rqueue, socket->idiag_state});
            }
        }
        ::close(fd);
    }
    return rows;
}

namespace {

// Inodes of the sockets listening on port.
std::vector<std::string> listeningInodes(int port) {
    std::vector<std::string> inodes;
    for (const SocketRow &row : socketsOnPort(port)) {
        if (row.listening) {
            inodes.push_back(row.inode);
        }
    }
    return inodes;
}

// The socket inodes among pid's descriptors, as their links name them ("socket:[inode]").
std::vector<std::string> socketsOf(pid_t pid) {
    std::vector<std::string> sockets;
    // The error code keeps a process that is already gone from throwing: the listing is then
    // empty. A descriptor closed before its link is read gives an empty target, which matches
    // nothing.
    std::error_code error;
    for (const auto &entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && target.ends_with("]")) {
            // "socket:[" takes 8 characters and the closing bracket one more: from
            // "socket:[12345]", 14 long, this takes 5 characters at index 8, "12345".
            sockets.push_back(target.substr(8, target.size() - 9));
        }
    }
    return sockets;
}

// The connections pid holds on port: its TCP sockets there that do not listen.
std::vector<SocketRow> connectionsOf(pid_t pid, int port) {
    // Matching by inode leaves out sockets on the port that belong to other processes and those
    // that no descriptor of pid refers to any more.
    const std::vector<std::string> held = socketsOf(pid);
    std::vector<SocketRow> connections;
    for (SocketRow &row : socketsOnPort(port)) {
        if (!row.listening && std::ranges::find(held, row.inode) != held.end()) {
            connections.push_back(std::move(row));
        }
    }
    return connections;
}

} // namespace

// The pause grows, so that a long wait takes little of the CPUs the server needs.
bool pollUntil(const std::function<bool()> &holds, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so a timeout of 0 still tests once and a change
    // during the last pause still counts. The pauses run 1, 2, 4, 8, 16, 32, 50, 50 ms, so a wait
    // can outlast its timeout by about one pause.
    for (int pauseMs = 1; !holds(); pauseMs = std::min(pauseMs * 2, 50)) {
        if (remainingMs(deadline) == 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

namespace {

// The sockets listening on port that are among pid's descriptors.
std::vector<std::string> listenersOf(pid_t pid, int port) {
    // A port can have listeners in more than one process; taking the inodes found in both lists
    // shows that pid itself listens there.
    const std::vector<std::string> listening = listeningInodes(port);
    std::vector<std::string> held;
    for (const std::string &inode : socketsOf(pid)) {
        if (std::ranges::find(listening, inode) != listening.end()) {
            held.push_back(inode);
        }
    }
    return held;
}

// Recognises "-p", "--p", "-p=8080" and "--p=8080"; rfind with position 0 is a test for a prefix.
// The answer decides whether Server::start chooses a port itself.
bool holdsPortOption(const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
        if (arg == "-p" || arg == "--p" || arg.rfind("-p=", 0) == 0 || arg.rfind("--p=", 0) == 0) {
            return true;
        }
    }
    return false;
}

// The port that args name with -p (a number; a service name gives 0).
int portInArgs(const std::vector<std::string> &args) {
    // A later option replaces an earlier one: {"-p", "8080", "-p=8081"} gives 8081. A "-p" at the
    // very end has no value and changes nothing.
    int port = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if ((arg == "-p" || arg == "--p") && i + 1 < args.size()) {
            port = std::atoi(args[i + 1].c_str());
        } else if (arg.rfind("-p=", 0) == 0 || arg.rfind("--p=", 0) == 0) {
            port = std::atoi(arg.substr(arg.find('=') + 1).c_str());
        }
    }
    return port;
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL gives 128 + 9 = 137.
// A status that is neither gives -1.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : -1;
}

// In a forked child: a mount namespace of its own, private so that nothing propagates back to
// the host, with path bound over /etc/mime.types.
bool bindOverHostTypes(const std::string &path) {
    // The order matters, and && stops at the first failure: the bind is not tried unless the
    // namespace is separate and private, so the host's own file stays as it is.
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(path.c_str(), "/etc/mime.types", nullptr, MS_BIND, nullptr) == 0;
}

// Writes this process's pid into text from at, where the caller left room; no allocation, as it
// runs between fork and exec.
void writeOwnPid(std::string &text, size_t at) {
    char digits[20];
    int count = 0;
    // The digits come out last one first, 1234 as 4, 3, 2, 1, and the second loop writes them in
    // reverse. The zero bytes the caller left behind them end the C string.
    for (pid_t self = ::getpid(); self > 0; self /= 10) {
        digits[count++] = static_cast<char>('0' + self % 10);
    }
    for (int i = 0; i < count; ++i) {
        text[at + static_cast<size_t>(i)] = digits[count - 1 - i];
    }
}

// Starts the binary with stderr on a pipe, set up as options say (their args and cwd aside);
// gives the pid and the pipe's reading end.
pid_t spawn(const std::vector<std::string> &args, const std::string &cwd,
            const ServerOptions &options, int &stderrRead) {
    int pipeFds[2];
    const bool isJournal = options.journal != ServerOptions::Journal::None;
    // Either journal setting makes standard error a socket instead of a pipe. Both ends are
    // close-on-exec, so a server started at the same time by another thread does not inherit them
    // and hold the stream open; the copy that dup2 makes in the child loses that flag.
    if (isJournal ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0
                  : ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("no pipe for standard error");
    }
    std::vector<std::string> argv;
    if (options.unprivileged) {
        // setpriv changes the user and then executes the server in the same process, so the pid
        // from fork, also written into LISTEN_PID, remains the server's.
        argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    argv.push_back(options.binary.empty() ? binaryPath() : options.binary);
    argv.insert(argv.end(), args.begin(), args.end());
    // These point into the strings of argv, which must not change from here to the exec.
    std::vector<char *> pointers;
    for (std::string &arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    // The environment with room for LISTEN_PID, which only the child can fill in: nothing after
    // the fork may allocate.
    std::vector<std::string> environment;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        // An inherited JOURNAL_STREAM would stand beside the one set below, so it is dropped when
        // this run sets its own.
        if (!isJournal || !std::string_view(*variable).starts_with("JOURNAL_STREAM=")) {
            environment.emplace_back(*variable);
        }
    }
    if (isJournal) {
        // The variable names a socket by device and inode. Stream names the child's end, the very
        // socket that becomes its standard error; the other setting names the parent's end, so the
        // child finds a variable that does not match its standard error.
        const bool isStream = options.journal == ServerOptions::Journal::Stream;
        struct stat named {};
        ::fstat(pipeFds[isStream ? 1 : 0], &named);
        environment.push_back("JOURNAL_STREAM=" + std::to_string(named.st_dev) + ":" +
                              std::to_string(named.st_ino));
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    // "LISTEN_PID=" is 11 characters and "WATCHDOG_PID=" 13, the positions at which the child
    // writes its digits. The 20 zero bytes are the room for them and also end the string.
    std::string listenPid = "LISTEN_PID=" + std::string(20, '\0');
    std::string watchdogPid = "WATCHDOG_PID=" + std::string(20, '\0');
    if (options.passedSocket >= 0) {
        environment.emplace_back("LISTEN_FDS=1");
    }
    // Taken once environment is complete: adding another string could move the ones before it and
    // leave these pointers dangling.
    std::vector<char *> variables;
    for (std::string &variable : environment) {
        variables.push_back(variable.data());
    }
    if (options.passedSocket >= 0) {
        variables.push_back(listenPid.data());
    }
    if (options.ownsWatchdog) {
        variables.push_back(watchdogPid.data());
    }
    variables.push_back(nullptr);

    // A lock of the allocator held by another thread, such as a log reader, would stay locked for
    // good in the child, as that thread does not exist there. Strings and arrays are therefore
    // built above, and the child just fills in digits and makes system calls.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (options.passedSocket >= 0) {
            // Socket activation passes descriptors from number 3 on. A socket already at 3 needs
            // its close-on-exec flag cleared by hand, since dup2 onto the same number changes
            // nothing; a copy made to another number starts without the flag.
            constexpr int firstPassed = 3;
            if (options.passedSocket == firstPassed) {
                ::fcntl(firstPassed, F_SETFD, 0);
            } else {
                ::dup2(options.passedSocket, firstPassed);
            }
            writeOwnPid(listenPid, 11);
        }
        if (options.ownsWatchdog) {
            writeOwnPid(watchdogPid, 13);
        }
        ::dup2(pipeFds[1], STDERR_FILENO);
        int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        if (options.maxOpenFiles > 0) {
            // Soft and hard limit get the same value, so a server without privileges cannot raise
            // its limit again.
            const auto files = static_cast<rlim_t>(options.maxOpenFiles);
            rlimit limit{files, files};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        cpu_set_t cpus;
        if (options.oneCpu && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
            // CPU 0 may not be among those allowed, so the first allowed one is searched for: from
            // {2, 3} the server keeps 2. The mask just read has at least one CPU in it, so the
            // search ends.
            int first = 0;
            while (!CPU_ISSET(first, &cpus))
                ++first;
            CPU_ZERO(&cpus);
            CPU_SET(first, &cpus);
            ::sched_setaffinity(0, sizeof cpus, &cpus);
        }
        // An ignored signal stays ignored across exec, whereas a handler would be reset to the
        // default.
        if (options.sigintIgnored) {
            ::signal(SIGINT, SIG_IGN);
        }
        // The exit status tells which step failed: 125 the mount, 126 the change of directory, 127
        // the exec. The mount comes before chdir, so a relative hostTypes is looked up from the
        // test's directory. _exit leaves alone the stdio buffers and exit handlers copied from the
        // parent.
        if (!options.hostTypes.empty() && !bindOverHostTypes(options.hostTypes)) {
            ::_exit(125);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(pointers[0], pointers.data(), variables.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // With the parent's copy of the writing end closed, the reader sees the end of the stream once
    // the child and whatever inherited its standard error are gone.
    stderrRead = pipeFds[0];
    return pid;
}

} // namespace

std::string binaryPath() {
    return TRIHTTPD_BINARY;
}
std::string fixturesPath() {
    return TRIHTTPD_FIXTURES;
}

int timeScale() {
    // Worked out once, on the first call; later changes to the environment have no effect. The
    // variable wins over the built-in value, and text that is no number, zero or a negative one
    // gives 1.
    static const int scale = [] {
        const char *set = std::getenv("TRIHTTPD_TIME_SCALE");
        const int chosen = set != nullptr ? std::atoi(set) : TRIHTTPD_TIME_SCALE;
        return chosen > 0 ? chosen : 1;
    }();
    return scale;
}

// With a time scale of 3 this is 60000 ms.
int hangLimitMs() {
    return 20000 * timeScale();
}

bool isSanitized() {
    return TRIHTTPD_SANITIZED != 0;
}

// Gives the value of the first field of that name. A missing field and one with an empty value
// both give "", which hasHeader tells apart.
std::string HttpResponse::header(std::string_view name) const {
    for (const auto &[key, value] : headers) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
    for (const auto &field : headers) {
        if (equalsIgnoringCase(field.first, name)) {
            return true;
        }
    }
    return false;
}

// Keeps the order, spelling and repeats of the fields as they were received.
std::vector<std::string> HttpResponse::headerNames() const {
    std::vector<std::string> names;
    for (const auto &field : headers) {
        names.push_back(field.first);
    }
    return names;
}

// The bytes count as the whole stream, so a body without a length runs to their end. Bytes after
// the first response are ignored, and one that is cut short gives nullopt.
std::optional<HttpResponse> parseResponse(std::string_view bytes, bool headRequest) {
    HttpResponse response;
    size_t consumed = 0;
    if (parseFront(bytes, headRequest, true, response, consumed) != Parse::Complete) {
        return std::nullopt;
    }
    return response;
}

// ---- TempTree

TempTree::TempTree(bool copyFixtures) {
    // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "trihttpd-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    // mkdtemp creates the directory with mode 0700. The chmod below lets other users in, such as
    // the nobody account of an unprivileged server.
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    if (copyFixtures) {
        // Links are copied as links, not as the files they point to.
        fs::copy(fixturesPath(), path_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

TempTree::~TempTree() {
    // A destructor must not throw, so errors are ignored and an entry that cannot be removed stays
    // behind.
    std::error_code ignored;
    // Tests take permissions away; give them back so every entry can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // chmod follows links and would change the mode of a target that may lie outside the tree.
        // A directory gets its permissions back before the iterator steps on into it.
        if (!it->is_symlink(ignored)) {
            ::chmod(it->path().c_str(), 0755);
        }
    }
    fs::remove_all(path_, ignored);
}

void TempTree::write(const std::string &relPath, std::string_view content) {
    fs::path full = fs::path(path_) / relPath;
    fs::create_directories(full.parent_path());
    // An existing file is replaced, not added to. The content reaches the file when out is closed
    // at the end of the method.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempTree::mkdir(const std::string &relPath) {
    fs::create_directories(fs::path(path_) / relPath);
}

void TempTree::chmod(const std::string &relPath, mode_t mode) {
    ::chmod((fs::path(path_) / relPath).c_str(), mode);
}

void TempTree::setMtime(const std::string &relPath, int64_t unixSeconds) {
    // Sets the access time along with the modification time. If the path is a link, the link
    // itself gets the times and its target keeps its own.
    timespec times[2] = {{static_cast<time_t>(unixSeconds), 0},
                         {static_cast<time_t>(unixSeconds), 0}};
    ::utimensat(AT_FDCWD, (fs::path(path_) / relPath).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void TempTree::symlink(const std::string &target, const std::string &relLinkPath) {
    fs::path link = fs::path(path_) / relLinkPath;
    fs::create_directories(link.parent_path());
    // The target is stored as given, without a check: it may be missing, and a relative one counts
    // from the directory of the link.
    fs::create_symlink(target, link);
}

// ---- Server

// Standard error of the server, collected by a thread of its own so the server never blocks on
// a full pipe.
struct Server::Output {
    // Guards text, ended, isReading and isAbandoned, which the reader shares with the test's
    // threads; changed is waited on with it. fd is set before the reader starts.
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool ended = false;
    int fd = -1;              // the pipe's reading end, until ended
    bool isReading = false;   // bytes taken from the pipe and not yet in text
    bool isAbandoned = false; // the server has gone; processes it started may hold the pipe
    std::thread reader;

    // Everything written so far is in text: the pipe has ended, or holds nothing unread. A
    // process that has exited may share the pipe with one it started, which keeps it open.
    bool hasAllWritten() const {
        // The caller must hold the mutex. isReading covers the moment when the bytes have left the
        // pipe but are not yet in text, where the unread count of 0 would mislead. ended is tested
        // first because the reader closes fd after setting it.
        int unread = 0;
        return ended || (!isReading && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0);
    }
};

namespace {

std::shared_ptr<Server::Output> collect(int fd);

} // namespace

bool canRunUnprivileged() {
    return ::access("/usr/bin/setpriv", X_OK) == 0;
}

// Tries the mounts in a child that exits at once, binding the file over itself, so this process
// keeps its own view of the file system. A failed fork, missing rights or a missing file all give
// false.
bool canReplaceHostTypes() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(bindOverHostTypes("/etc/mime.types") ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::unique_ptr<Server> Server::start(const ServerOptions &options) {
    // A passed socket is served whatever -p says, so -p is left as the test gives it.
    const bool ownPort = !holdsPortOption(options.args) && options.passedSocket < 0;
    // At most nine starts: attempts 0 to 7 can be followed by another, attempt 8 returns what it
    // has. The Server of a failed attempt is destroyed before the next one, which joins its
    // reader.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Server> server(new Server());
        std::vector<std::string> args = options.args;
        if (options.passedSocket >= 0) {
            server->port_ = boundPort(options.passedSocket);
        } else if (ownPort) {
            // racedPort is used on the first attempt alone, so a retry moves on to a freshly
            // picked port.
            server->port_ =
                attempt == 0 && options.racedPort != 0 ? options.racedPort : pickFreePort();
            args.insert(args.begin(), {"-p", std::to_string(server->port_)});
        } else {
            server->port_ = portInArgs(args);
        }
        int stderrRead = -1;
        server->pid_ = spawn(args, options.cwd, options, stderrRead);
        server->output_ = collect(stderrRead);

        // The child binds after it logs the serving line, so the line alone proves nothing; nor
        // does a connect, which another process holding the port would accept as well.
        const auto deadline = Clock::now() + std::chrono::milliseconds(hangLimitMs());
        // The wait also ends when the log stream ends, so a server that dies at once does not cost
        // the whole limit. The search for the listener below uses up the same deadline.
        bool serving = server->waitForLog("Serving on HTTP port", remainingMs(deadline));
        for (int pauseMs = 1; serving && remainingMs(deadline) > 0;
             pauseMs = std::min(pauseMs * 2, 20)) {
            // Kept for later as well: connectionCount leaves these inodes out.
            server->listeners_ = listenersOf(server->pid_, server->port_);
            if (!server->listeners_.empty()) {
                return server;
            }
            // A timeout of 0 makes this one look without waiting. A server that has exited will
            // not start to listen, so further turns would be wasted.
            if (server->waitExit(0) != -1) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        // Another process may have taken the port between the pick and the bind.
        if (ownPort && attempt < 8 && server->waitExit(hangLimitMs()) != -1 &&
            server->log().find("address already in use") != std::string::npos) {
            continue;
        }
        // Tests that expect a refusal read the log themselves; for the others it says why
        // every answer is missing.
        std::fprintf(stderr, "the server is not serving on port %d; its log:\n%s\n", server->port_,
                     server->log().c_str());
        return server;
    }
}

// Wraps a process that serves the same port in place of this one. Both objects share one Output
// and so one log; ownsOutput_ is false so that just the first one stops and joins the reader.
// Destroying the new object kills pid, and reaping it works if the process has become a child of
// this one, as under OrphanAdoption.
std::unique_ptr<Server> Server::successor(pid_t pid) const {
    std::unique_ptr<Server> next(new Server());
    next->port_ = port_;
    next->pid_ = pid;
    next->listeners_ = listenersOf(pid, port_);
    next->ownsOutput_ = false;
    next->output_ = output_;
    return next;
}

// Makes this process the new parent of descendants whose own parent exits, in place of init, so
// that waitpid works on them. It must be in force before that parent exits.
OrphanAdoption::OrphanAdoption() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

OrphanAdoption::~OrphanAdoption() {
    // The children of every thread of this process: the servers' orphans, now its own.
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        // The kernel lists children by thread, so each thread's file is read. No child is spared:
        // a server that a living Server object still refers to is killed and reaped too.
        std::ifstream children(task.path() / "children");
        for (pid_t pid = 0; children >> pid;) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

Server::~Server() {
    // -1 means the process has not been reaped, so its pid still belongs to it. After waitExit has
    // reaped it, the number may belong to another process and must not get a signal.
    if (exitStatus_ == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A process the server started may hold the pipe open, so the reader cannot count on an end of
    // stream; the flag stops it at its next look, within about 100 ms. The lock is released before
    // the join because the reader needs it to see the flag.
    if (ownsOutput_ && output_ && output_->reader.joinable()) {
        {
            std::lock_guard lock(output_->mutex);
            output_->isAbandoned = true;
        }
        output_->reader.join();
    }
}

// A stopping server may keep its listener's descriptor and only stop listening on it: the state
// comes from the kernel's socket tables.
bool Server::isListening() const {
    return !listenersOf(pid_, port_).empty();
}

bool Server::waitUntilNotListening(int timeoutMs) const {
    return pollUntil([&] { return !isListening(); }, timeoutMs);
}

// Only the server's descriptors, which are cheap to read, beside the listeners it had.
size_t Server::connectionCount() const {
    // Counts each socket descriptor that was not among the listeners when the server started,
    // whatever its kind or port.
    return static_cast<size_t>(
        std::ranges::count_if(socketsOf(pid_), [&](const std::string &inode) {
            return std::ranges::find(listeners_, inode) == listeners_.end();
        }));
}

bool Server::waitForConnections(size_t count, int timeoutMs) const {
    return pollUntil([&] { return connectionCount() == count; }, timeoutMs);
}

bool Server::waitUntilReadAll(int timeoutMs) const {
    return pollUntil(
        [&] {
            // unread is the kernel's receive queue, the bytes that have arrived but that the
            // server has not yet taken. With no connections at all the condition holds at once.
            return std::ranges::all_of(connectionsOf(pid_, port_),
                                       [](const SocketRow &row) { return row.unread == 0; });
        },
        timeoutMs);
}

std::string Server::log() const {
    std::lock_guard lock(output_->mutex);
    return output_->text;
}

bool Server::waitForLog(std::string_view needle, int timeoutMs, size_t from) {
    std::unique_lock lock(output_->mutex);
    // The text is searched again after the wait, because the wait also ends when the stream does.
    // The log just grows, so a length taken from an earlier log() can serve as from, to wait for a
    // line newer than those already seen.
    return output_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return output_->text.find(needle, from) != std::string::npos || output_->ended;
    }) && output_->text.find(needle, from) != std::string::npos;
}

int Server::waitExit(int timeoutMs) {
    // A process can be reaped once; the stored status answers later calls, where waitpid would
    // fail.
    if (exitStatus_ != -1) {
        return exitStatus_;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exitStatus_ = statusOf(status);
            // The exit closed the pipe, but its last lines may still be on the way to the
            // reader: a caller that reads the log next must see them.
            std::unique_lock lock(output_->mutex);
            output_->changed.wait_for(lock, std::chrono::milliseconds(hangLimitMs()),
                                      [&] { return output_->hasAllWritten(); });
            return exitStatus_;
        }
        // Checked after waitpid, so a timeout of 0 still notices a process that has exited. -1
        // means it is still running.
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

std::shared_ptr<Server::Output> collect(int fd) {
    auto output = std::make_shared<Server::Output>();
    output->fd = fd;
    // The thread gets a plain pointer. With a shared one it could become the last owner and
    // destroy its own std::thread while still joinable, which ends the program. The pointer stays
    // valid because ~Server and runToExit join the thread before letting go of the Output.
    output->reader = std::thread([fd, raw = output.get()] {
        char chunk[4096];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            constexpr int abandonCheckMs = 100;
            // Wakes at least every 100 ms even when nothing arrives, to look at isAbandoned.
            const int ready = ::poll(&readable, 1, abandonCheckMs);
            {
                std::lock_guard lock(raw->mutex);
                if (raw->isAbandoned) {
                    raw->ended = true;
                    break;
                }
                if (ready <= 0) {
                    continue;
                }
                // Set under the lock before the pipe is emptied, so hasAllWritten cannot find both
                // the pipe and this flag clear while bytes are on their way into text.
                raw->isReading = true;
            }
            // Read without the lock, so tests can look at the log meanwhile.
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            std::lock_guard lock(raw->mutex);
            raw->isReading = false;
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                raw->ended = true;
                raw->changed.notify_all();
                break;
            }
            raw->text.append(chunk, static_cast<size_t>(n));
            raw->changed.notify_all();
        }
        ::close(fd);
    });
    return output;
}

} // namespace

std::vector<std::string> logMessages(const std::string &log) {
    // The stamp with its closing blank is 20 characters and counts just at the start of a line.
    // Lines without one, such as the later lines of a message, are kept whole.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        // The last line may lack a newline: end is then npos, substr stops at the end of the text,
        // and the loop finishes. A newline at the very end adds no empty line.
        at = end == std::string::npos ? log.size() : end + 1;
        std::smatch match;
        lines.push_back(std::regex_search(line, match, stamp) ? match.suffix().str() : line);
    }
    return lines;
}

// Runs the binary with default options, so no port is added to args. A process still running at
// the deadline is killed and reported with status -1, along with what it had logged until then.
RunResult runToExit(const std::vector<std::string> &args, const std::string &cwd, int timeoutMs) {
    int stderrRead = -1;
    pid_t pid = spawn(args, cwd, ServerOptions{}, stderrRead);
    auto output = collect(stderrRead);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int exitStatus = -1;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exitStatus = statusOf(status);
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the join the reader has seen the end of the stream, so text is complete and can be
    // read without the lock.
    output->reader.join();
    return {exitStatus, output->text};
}

// ---- Client

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // close may overwrite errno, so the reason for the failed connect is kept for the caller.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

Client::Client(int port) {
    // A refused connection is not an error here: fd_ is then -1, send gives false and fill reads
    // nothing.
    fd_ = connectLoopback(port);
}

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool Client::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed connection into an error instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
}

// The server sees the end of the request stream, while its answers can still be read from here.
void Client::shutdownWrite() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

bool Client::awaitBytes(int timeoutMs) {
    // Bytes already taken from the socket no longer show in poll, so the buffer is looked at
    // first. Nothing is read here, and an end of stream counts as something to read.
    if (!buffer_.empty()) {
        return true;
    }
    pollfd waiting{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&waiting, 1, timeoutMs) > 0;
}

// True means that something changed: bytes were added or closed_ was set, so callers look at
// closed_ again. False means a timeout, a failed poll, or a connection that was already over.
bool Client::fill(int timeoutMs) {
    if (fd_ < 0 || closed_) {
        return false;
    }
    pollfd waiting{fd_, POLLIN, 0};
    int ready = ::poll(&waiting, 1, timeoutMs);
    if (ready <= 0) {
        return false;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true; // end of stream, or a reset, which a test sees the same way
        return true;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<HttpResponse> Client::readResponse(bool headRequest, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        HttpResponse response;
        size_t consumed = 0;
        // Parsed before anything is read, because the buffer may already hold the next response:
        // with two of 100 and 80 bytes in it, the first call leaves 80 for the second.
        Parse parsed = parseFront(buffer_, headRequest, closed_, response, consumed);
        if (parsed == Parse::Complete) {
            buffer_.erase(0, consumed);
            return response;
        }
        // When fill finds the end of the stream it still returns true, so the parser gets one more
        // turn with closed_ set and can complete a body that has no length.
        if (parsed == Parse::Malformed || closed_ || !fill(remainingMs(deadline))) {
            return std::nullopt;
        }
    }
}

std::string Client::readUntilClose(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_ && fill(remainingMs(deadline))) {
    }
    // Gives what has arrived even if the time ran out first, and leaves the buffer empty.
    return std::exchange(buffer_, std::string());
}

bool Client::closedByPeer(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Bytes that arrive while waiting are kept in the buffer, so a response can still be read from
    // it afterwards.
    while (!closed_ && fill(remainingMs(deadline))) {
    }
    return closed_;
}

// Each turn may put a stray byte into the request stream, so the connection is no longer fit for
// requests afterwards. Without a connection the answer is false.
bool Client::waitForHangup(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fd_ >= 0) {
        // A server that closes after reading everything sends no reset, and a half-closed socket
        // looks the same from here until a byte is sent: a closed one answers it with a reset,
        // one still open reads it.
        if (::send(fd_, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            (errno == EPIPE || errno == ECONNRESET)) {
            return true;
        }
        // POLLHUP and POLLERR are reported whatever the requested events are.
        pollfd waiting{fd_, 0, 0};
        // Also serves as the pause between two probes: with no events asked for, it sleeps up to
        // 20 ms unless the connection breaks.
        int ready = ::poll(&waiting, 1, std::min(remainingMs(deadline), 20));
        if (ready > 0 && (waiting.revents & (POLLHUP | POLLERR))) {
            return true;
        }
        if (remainingMs(deadline) == 0) {
            return false;
        }
    }
    return false;
}

// One request on a connection of its own. A failed connect or send, a timeout and an unreadable
// answer all give a default HttpResponse, so the caller has to check its content.
HttpResponse exchange(int port, std::string_view rawRequest, bool headRequest) {
    Client client(port);
    if (!client.send(rawRequest)) {
        return {};
    }
    return client.readResponse(headRequest).value_or(HttpResponse{});
}

// ---- NotifyListener

NotifyListener::NotifyListener() {
    // The counter tells listeners of one process apart and the pid those of test programs running
    // side by side; it is atomic, as listeners may be made in several threads.
    static std::atomic<int> made{0};
    name_ = "trihttpd-e2e-notify-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which puts the name in Linux's abstract namespace: no
    // file is made and none has to be removed.
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    // An abstract name is as long as the length says, zero bytes included. Passing the size of the
    // whole structure would bind a different, padded name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    const int on = 1;
    // Credentials are switched on before the bind makes the socket reachable, so even the first
    // datagram tells who sent it.
    if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        throw std::runtime_error("setting up the notification socket failed");
    }
}

NotifyListener::~NotifyListener() {
    ::close(fd_);
}

std::optional<NotifyListener::Notification> NotifyListener::waitFor(std::string_view needle,
                                                                    pid_t sender, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char datagram[4096];
    // Room for the one control message that SO_PASSCRED adds, aligned because it is read as
    // cmsghdr structures.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, remainingMs(deadline)) <= 0) {
            return std::nullopt;
        }
        iovec part{datagram, sizeof datagram};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, 0);
        if (n <= 0) {
            continue;
        }
        // The sender stays -1 unless the credentials below name one.
        Notification got{-1, std::string(datagram, static_cast<size_t>(n))};
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                got.sender = credentials.pid;
            }
        }
        // Recorded whether it matches or not. Later calls do not search these again, so a
        // notification passed over while waiting for another one is not found by the next wait.
        received_.push_back(got);
        // A sender of -1 accepts any process; otherwise the pid the kernel reported must match as
        // well as the text.
        if (got.text.find(needle) != std::string::npos && (sender == -1 || got.sender == sender)) {
            return got;
        }
    }
}

} // namespace e2e
