// End-to-end harness: temporary trees, the built server started on a free port, and a raw-socket
// client that frames responses the way a peer does. Every wait here is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// Paths given by the build.
std::string binaryPath();
std::string fixturesPath();

// How many times slower than a release build this one runs: the sanitizer builds set it, and
// the environment variable TRIHTTPD_TIME_SCALE overrides it.
int timeScale();
// A limit that is there only to catch a hang: far beyond what a working run takes on a loaded
// machine, and scaled with the build. Waits that end on an event take it by default.
int hangLimitMs();
// True in the builds that run under a sanitizer, where heavy tests run a fixed sample.
bool isSanitized();
// Polls until holds() is true, within timeoutMs: for states of the kernel or the server that send
// no event (a socket's state, a process's memory).
bool pollUntil(const std::function<bool()> &holds, int timeoutMs = hangLimitMs());

// A TCP socket of this machine.
struct SocketRow {
    std::string inode; // "0" once no process holds it
    bool listening = false;
    int localPort = 0;
    int remotePort = 0;
    uint64_t unread = 0; // bytes received and not yet read (for a listener: its backlog)
    int state = 0;       // TCP_ESTABLISHED, TCP_FIN_WAIT1, ... (netinet/tcp.h)
};
// The TCP sockets on a local port, both families, in every state a descriptor can hold.
std::vector<SocketRow> socketsOnPort(int port);

struct HttpResponse {
    std::string raw;        // bytes as received for this response
    std::string statusLine; // without CRLF
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in order received
    std::string body;                                         // de-chunked when chunked
    bool chunked = false;                                     // the body came in chunks
    std::vector<size_t> chunkSizes;                           // their sizes, the last 0 left out

    std::string header(std::string_view name) const; // first value (name without case) or ""
    bool hasHeader(std::string_view name) const;
    std::vector<std::string> headerNames() const;
};

// Parses one whole response from bytes (the rest is ignored); for unit-style checks of captures.
std::optional<HttpResponse> parseResponse(std::string_view bytes, bool headRequest = false);

// A fresh temporary directory (mode 0755), by default a copy of the fixture tree.
class TempTree {
  public:
    explicit TempTree(bool copyFixtures = true);
    ~TempTree(); // removes it
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const std::string &path() const { return path_; }
    void write(const std::string &relPath, std::string_view content); // creates parent dirs
    void mkdir(const std::string &relPath);
    void chmod(const std::string &relPath, mode_t mode);
    void setMtime(const std::string &relPath, int64_t unixSeconds);
    void symlink(const std::string &target, const std::string &relLinkPath);

  private:
    std::string path_;
};

// Tests of access rights start the server as nobody through setpriv, since root's reads are
// never denied; where setpriv is missing they skip with this reason.
bool canRunUnprivileged();
inline constexpr const char *unprivilegedSkipReason =
    "setpriv is needed to run the server without root's access rights";

// Tests of the host type file start the server in a mount namespace of its own, where a file
// of the test is bound over /etc/mime.types; that needs root and an /etc/mime.types to cover.
bool canReplaceHostTypes();
inline constexpr const char *hostTypesSkipReason =
    "binding a file over /etc/mime.types needs root, mount namespaces and an /etc/mime.types";

struct ServerOptions {
    std::vector<std::string> args; // after the program name; "-p" "<free port>" is added unless
                                   // the args hold -p or a socket is passed
    std::string cwd;               // working directory (usually a TempTree path)
    bool unprivileged = false;     // run as nobody/nogroup via setpriv
    int maxOpenFiles = 0;          // when set, the server's soft and hard RLIMIT_NOFILE
    bool oneCpu = false;           // pinned to one CPU, so that it runs a single event loop
    std::string hostTypes{};       // when set, the file the server reads as /etc/mime.types
    int passedSocket = -1;         // when set, handed over as a service manager passes a
                                   // listening socket: descriptor 3, LISTEN_FDS=1, LISTEN_PID
    int racedPort = 0; // when set, the first port picked, as though another process took it first
    // Standard error on a unix stream socket, as the journal's streams are, and JOURNAL_STREAM
    // naming that socket (Journal::Stream) or the harness's end of it (Journal::Elsewhere, as a
    // child whose stderr was redirected inherits the variable).
    enum class Journal { None, Stream, Elsewhere } journal = Journal::None;
    std::vector<std::string> environment{}; // "NAME=value" entries added to the test's own
    std::string binary{};                   // when set, run instead of the built binary
    bool sigintIgnored = false;             // started with SIGINT ignored, as `&` in a script does
    bool ownsWatchdog = false; // WATCHDOG_PID names the server's process, as systemd sets it
};

class Server {
  public:
    // Waits for "Serving on HTTP port" and for a socket listening on the port among the child's
    // own descriptors, so that a port some other process holds never passes for the server's.
    // A child that exits with "address already in use" on a port the harness picked is started
    // again on another one. A server that fails to start is returned all the same, so a test can
    // read its log and exit status.
    static std::unique_ptr<Server> start(const ServerOptions &options);
    ~Server(); // SIGKILL + reap
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    std::string log() const; // standard error so far
    // Whether a socket listening on the port is still among the server's descriptors.
    bool isListening() const;
    // Waits until it is not (a stopping server has closed its listener); false on timeout.
    bool waitUntilNotListening(int timeoutMs = hangLimitMs()) const;
    // Waits until the server holds count connections (with 0: those of earlier tests, closing in
    // stages, are gone). False on timeout.
    bool waitForConnections(size_t count, int timeoutMs = hangLimitMs()) const;
    // Waits until the server has read every byte its connections received. False on timeout.
    bool waitUntilReadAll(int timeoutMs = hangLimitMs()) const;
    // True once needle is in the log at or after byte from.
    bool waitForLog(std::string_view needle, int timeoutMs = hangLimitMs(), size_t from = 0);
    // Exit status (128 + signal when killed), -1 on timeout.
    int waitExit(int timeoutMs = hangLimitMs());
    // The process pid that this server started on its socket (an upgrade), sharing its log; it
    // is waited for once this test process has adopted it (adoptOrphans), and must go before
    // this server does.
    std::unique_ptr<Server> successor(pid_t pid) const;

    struct Output; // the collected standard error; the harness's own business

  private:
    Server() = default;
    size_t connectionCount() const; // its sockets that are not its listeners
    int port_ = 0;
    pid_t pid_ = -1;
    std::vector<std::string> listeners_; // inodes of its listening sockets, once it serves
    int exitStatus_ = -1;
    bool ownsOutput_ = true; // a successor's output is its starter's
    std::shared_ptr<Output> output_;
};

// While one lives, this test process is the reaper of the processes its servers start, once
// those servers end, so that a successor's exit can be waited for; its end kills and reaps what
// is left of them (a successor a failed test never learnt of).
class OrphanAdoption {
  public:
    OrphanAdoption();
    ~OrphanAdoption();
    OrphanAdoption(const OrphanAdoption &) = delete;
    OrphanAdoption &operator=(const OrphanAdoption &) = delete;
};

// A datagram socket on a fresh abstract name, standing in for a service manager's notification
// socket: a server given variable() sends it what it tells the manager.
class NotifyListener {
  public:
    struct Notification {
        pid_t sender = -1; // as the kernel vouches for it
        std::string text;
    };
    NotifyListener();
    ~NotifyListener();
    NotifyListener(const NotifyListener &) = delete;
    NotifyListener &operator=(const NotifyListener &) = delete;

    std::string variable() const { return "NOTIFY_SOCKET=@" + name_; }
    // The next datagram that holds needle (from sender, unless -1), those before it passed
    // over; nothing on timeout.
    std::optional<Notification> waitFor(std::string_view needle, pid_t sender = -1,
                                        int timeoutMs = hangLimitMs());
    // Every datagram waitFor has taken, in order.
    const std::vector<Notification> &received() const { return received_; }

  private:
    int fd_ = -1;
    std::string name_;
    std::vector<Notification> received_;
};

// Each line of a log without its date and time stamp.
std::vector<std::string> logMessages(const std::string &log);

// Runs the binary with args and cwd, waits for it to exit (bounded), gives {exit status, stderr}.
// A run that does not end in time is killed and reported with exit status -1.
struct RunResult {
    int exitStatus;
    std::string stderrText;
};
RunResult runToExit(const std::vector<std::string> &args, const std::string &cwd,
                    int timeoutMs = hangLimitMs());

// A raw socket connected to 127.0.0.1:port, or -1 with errno as the connect left it.
int connectLoopback(int port);

// Raw socket to 127.0.0.1:port, with a timeout on every read.
class Client {
  public:
    explicit Client(int port);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Framed by the status (1xx, 204, 304 and HEAD have no body), Content-Length, chunked coding
    // or the close of the connection. Nothing when the response is not whole in time.
    std::optional<HttpResponse> readResponse(bool headRequest = false,
                                             int timeoutMs = hangLimitMs());
    std::string readUntilClose(int timeoutMs = hangLimitMs());
    bool closedByPeer(int timeoutMs = hangLimitMs()); // true when the server closed the connection
    // True once the connection is gone both ways (closed by the server, or reset), as opposed
    // to the end of stream that a shutdown of the server's sending side gives. Sends a byte now
    // and then to find out, so only for connections whose answers are all read.
    bool waitForHangup(int timeoutMs = hangLimitMs());
    void shutdownWrite();
    // True once bytes of an answer wait to be read, which are left for the reads after it.
    bool awaitBytes(int timeoutMs = hangLimitMs());

  private:
    // Appends what arrives within timeoutMs; false on timeout, closed_ set on end of stream.
    bool fill(int timeoutMs);
    int fd_ = -1;
    bool closed_ = false;
    std::string buffer_;
};

// One request on a fresh connection: send raw bytes, read one response (status 0 when none came).
HttpResponse exchange(int port, std::string_view rawRequest, bool headRequest = false);

} // namespace e2e
