// One connection driven by bytes over a socket pair, its loop played here: requests built from
// the input (methods, versions, Connection, Expect and Range fields, heads long enough to grow
// the read buffer, bodies by length or chunks, bodies too large to drain) and raw input bytes
// between them, written in pieces split where the input says, and the peer's end shut or closed.
// The input also plays the host: the peer stops reading (the socket fills), pool work waits, the
// page cache turns cold (answers wait for a read ahead) and the linger timer fires; the socket's
// own readiness, hang-ups and errors included, is what the connection is told. The route table
// over the small tree serves the requests, through a handler that names each answer's request.
// Checks that every answer is well framed, that the answers come in order with none lost or made
// up, that each keeps or closes the connection as its request's version and fields ask, that a
// closing answer is the last and the connection then ends, and that nothing is left open.
//
// The input, a move byte at a time (move % 16), each followed by the bytes it reads:
//   0-4       a request: shape (method % 6, target >> 3 % 11), fields, body size / 37
//   8, 14     a request as above with an extras byte after the fields: bits 0-1 a Range field
//             (1 one range past 4 KiB: start, length bytes; 2 hundreds of ranges: count byte;
//             3 a suffix over 4 KiB: length byte), bits 2-3 a long field, bit 4 CONNECT, bits
//             5-6 another target
//   5         raw bytes: count % 64, then the bytes          13  raw bytes: count * 16, bytes
//   6         send what is queued                            7   the peer shuts its side
//   15        the peer closes its end                        9   the peer stops or resumes reading
//   10        pool work waits or runs                        11  the page cache turns cold or warm
//   12        the linger timer fires, if it is set
// The fields byte: bit 0 HTTP/1.1, bit 1 Host, bits 2-3 Connection (1 close, 2 keep-alive), bit 4
// Expect (bit 5: 100-continue), bits 6-7 the body (1 by length, 2 chunked, 3 too large to drain).
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/fixture_tree.h"
#include "fuzz/property.h"
#include "web/connection.h"
#include "web/serving_context.h"

namespace {

using fuzz::require;

// The field that numbers a built request. Raw input bytes have every '~' replaced, so that only
// a built request's own line can name one.
constexpr std::string_view idField = "~id";

// Names the request in its answer (X-Id, as its ~id field gave it, the method, the minor version
// and the Connection tokens it holds, as read here), then lets the route table answer it.
class NamingHandler : public web::Handler {
  public:
    void serve(web::Response &response, web::Request &request) override {
        std::string asks;
        for (const web::HeaderField &field : request.headers.fields()) {
            if (fuzz::FramedAnswer::sameName(field.name, idField)) {
                response.header().set("X-Id", field.value);
            } else if (fuzz::FramedAnswer::sameName(field.name, "Connection")) {
                asks += fuzz::listHasToken(field.value, "close") ? "c" : "";
                asks += fuzz::listHasToken(field.value, "keep-alive") ? "k" : "";
            }
        }
        response.header().set("X-Method", request.method);
        response.header().set("X-Minor", std::to_string(request.minor));
        response.header().set("X-Asks", asks.empty() ? "-" : asks);
        fuzz::fixtureTree().routes->serve(response, request);
    }
};

// The disk as the page cache's probe sees it: cold or not, and a clock that the input moves on
// past the cache's memory of what it found cached.
struct PlayedDisk {
    bool cold = false;
    int64_t now = 0;
};

int unreadBy(int fd) {
    int unread = -1;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

// The loop, played in the open: what the connection asks for is queued and run by pump().
class PlayedLoop final : public web::ConnectionHost {
  public:
    web::Connection *connection = nullptr;
    const int *peer = nullptr; // the peer's end, to see what it has taken when the timer is set
    bool timerArmed = false;
    int unreadAtArm = -1;  // answer bytes the peer had not read then
    bool poolHeld = false; // pool work waits until the input lets it run
    std::deque<std::function<void()>> pool;
    bool deferred = false;

    bool watched = false; // registered: from then on the socket's edges are reported
    bool watch(int, web::Connection *) override {
        require(!watched, "the socket is registered once");
        watched = true;
        return true;
    }
    void defer(web::Connection *) override { deferred = true; }
    // One connection: its held answers and its turns are the same wait for the round's end.
    void holdAnswers(web::Connection *) override { deferred = true; }
    void startLinger(web::Connection *) override {
        timerArmed = true;
        unreadAtArm = unreadBy(*peer);
    }
    void remove(web::Connection *gone) override {
        require(gone == connection, "the connection removes itself");
        delete connection;
        connection = nullptr;
        timerArmed = false;
    }
    void readAhead(web::Connection *, const web::FileRegion &) override {
        pool.emplace_back([this] {
            if (connection) {
                connection->onReadAheadDone();
            }
        });
    }
    void runOffLoop(web::Connection *, std::unique_ptr<web::OffLoopWork> work) override {
        pool.emplace_back([this, work = std::shared_ptr<web::OffLoopWork>(std::move(work))] {
            work->run();
            if (connection) {
                connection->onWorkDone(std::make_unique<web::OffLoopWork>(std::move(*work)));
            }
        });
    }
    void freeOffLoop(web::Retired) override {}
    ~PlayedLoop() { delete connection; }
};

// Reads the input as the requests and moves of the exchange.
class Script {
  public:
    Script(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string bytes(size_t count) {
        count = std::min(count, size_ - at_);
        std::string taken(reinterpret_cast<const char *>(data_) + at_, count);
        at_ += count;
        return taken;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

const char *const methods[] = {"GET", "HEAD", "POST", "OPTIONS", "DELETE", "GET"};
const char *const targets[] = {
    "/",          "/a.txt", "/data/list/",         "/data/big.bin",    "/sub",
    "/docs/nope", "*",      "/data/../secret.txt", "/docs/guide.html", "/odd%20name%20%231%26.txt",
    "/data/many/"};
// Targets an extended request may name instead: the subtree roots and the long listing.
const char *const moreTargets[] = {"/data", "/docs", "/data/huge/"};
constexpr int64_t bigSize = fuzz::bigFileSize;

// What the harness knows of a request it built, to check its answer against.
struct Built {
    fuzz::KeepAsked asked;
    bool mayClose = false;    // its exchange has a reason of its own to close
    bool refused = false;     // an expectation the connection answers 417
    bool optionsStar = false; // OPTIONS "*", which the connection answers itself
    bool hostless = false;    // HTTP/1.1 without Host: a head the connection refuses
    bool isHead = false;
    bool isGet = false;
    bool isConnect = false;
    std::string target;
    int listed = -1;         // entries of the listing it names
    int64_t rangeStart = -1; // a single range it asks for, from the file's start
    int64_t rangeLength = 0;
    size_t end = 0; // where it ends in the stream of bytes sent
};

// A request of the script, appended to out; id numbers it among the built ones. An extended
// request also reads what it adds: a long field, a Range field, another method and target.
Built buildRequest(Script &script, int id, bool extended, std::string &out) {
    const uint8_t shape = script.byte();
    const uint8_t fields = script.byte();
    const uint8_t extras = extended ? script.byte() : 0;
    Built built;
    const char *method = methods[shape % std::size(methods)];
    built.target = targets[(shape >> 3) % std::size(targets)];
    if (extras & 16) {
        method = "CONNECT";
    }
    if (const int other = (extras >> 5) & 3; other != 0) {
        built.target = moreTargets[other - 1];
    }
    std::string request = method;
    request += " " + built.target;
    built.asked.http11 = (fields & 1) != 0;
    request += built.asked.http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    if (fields & 2) {
        request += "Host: x\r\n";
    }
    request += std::string(idField) + ": " + std::to_string(id) + "\r\n";
    switch ((fields >> 2) & 3) {
    case 1:
        request += "Connection: close\r\n";
        built.asked.close = true;
        break;
    case 2:
        request += "Connection: keep-alive\r\n";
        built.asked.keepAlive = true;
        break;
    default:
        break;
    }
    const bool expectsContinue = (fields & 16) && (fields & 32);
    if (fields & 16) {
        request += expectsContinue ? "Expect: 100-continue\r\n" : "Expect: other\r\n";
        built.refused = !expectsContinue;
    }
    // Long enough to outgrow the read buffer once or twice, or not at all.
    static constexpr size_t pads[] = {0, 20000, 40000, 3000};
    if (const size_t pad = pads[(extras >> 2) & 3]; pad > 0) {
        request += "X-Pad: " + std::string(pad, 'p') + "\r\n";
    }
    switch (extras & 3) {
    case 1: { // one range past the first 4 KiB
        built.rangeStart = 4096 + script.byte() * 61;
        built.rangeLength = 1 + script.byte() * 97;
        request += "Range: bytes=" + std::to_string(built.rangeStart) + "-" +
                   std::to_string(built.rangeStart + built.rangeLength - 1) + "\r\n";
        built.rangeLength = std::min(built.rangeLength, bigSize - built.rangeStart);
        break;
    }
    case 2: { // a value of over 4 KiB: hundreds of small ranges
        request += "Range: bytes=0-1";
        const int count = 400 + script.byte();
        for (int i = 1; i < count; ++i) {
            request += "," + std::to_string(i * 90) + "-" + std::to_string(i * 90 + 2);
        }
        request += "\r\n";
        break;
    }
    case 3: { // the last bytes, more than 4 KiB of them
        built.rangeLength = 4097 + script.byte() * 50;
        built.rangeStart = bigSize - built.rangeLength;
        request += "Range: bytes=-" + std::to_string(built.rangeLength) + "\r\n";
        break;
    }
    default:
        break;
    }
    const size_t bodySize = script.byte() * 37;
    // An HTTP/1.0 request has no chunked coding: its body would be read as the next request.
    const int body = (fields >> 6) & 3;
    const int kind = body == 2 && !built.asked.http11 ? 1 : body;
    switch (kind) {
    case 1:
        request += "Content-Length: " + std::to_string(bodySize) + "\r\n\r\n";
        request += std::string(bodySize, 'b');
        break;
    case 2: {
        request += "Transfer-Encoding: chunked\r\n\r\n";
        if (bodySize > 0) {
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", bodySize);
            request += line + std::string(bodySize, 'c') + "\r\n";
        }
        request += "0\r\n\r\n";
        break;
    }
    case 3:
        request += "Content-Length: 300000\r\n\r\n"; // more than is drained; none of it sent
        break;
    default:
        request += "\r\n";
    }
    const bool hasBody = kind == 2 || kind == 3 || (kind == 1 && bodySize > 0);
    built.isHead = std::string_view(method) == "HEAD";
    built.isGet = std::string_view(method) == "GET";
    built.isConnect = std::string_view(method) == "CONNECT";
    built.optionsStar = std::string_view(method) == "OPTIONS" && built.target == "*";
    built.hostless = built.asked.http11 && !(fields & 2) && !built.isConnect;
    // The reasons an exchange closes of its own: a refused expectation, a body announced with
    // "100-continue" that stays unread, a body too large to drain (for OPTIONS "*", larger than
    // it reads), and the router's answer to "*".
    built.mayClose = built.hostless || built.refused ||
                     (expectsContinue && built.asked.http11 && hasBody) || kind == 3 ||
                     (built.optionsStar && (kind == 2 || bodySize > web::maxOptionsBody)) ||
                     (built.target == "*" && !built.optionsStar);
    if (built.isGet && built.target == "/data/many/") {
        built.listed = fuzz::manyListingEntries;
    } else if (built.isGet && built.target == "/data/huge/") {
        built.listed = fuzz::hugeListingEntries;
    } else if (built.isGet && built.target == "/data/list/") {
        built.listed = 4;
    }
    if (built.target != "/data/big.bin" || !built.isGet) {
        built.rangeStart = -1;
    }
    out += request;
    return built;
}

struct Peer {
    int fd;
    std::string received;
    bool ended = false; // the server's side is shut or closed

    void read() {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                received.append(chunk, static_cast<size_t>(n));
                continue;
            }
            ended |= n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            return;
        }
    }
    // Bytes queued to and from the peer's end, to see that something moved.
    std::pair<int, int> queued() const {
        int in = -1, out = -1;
        if (fd >= 0) {
            ::ioctl(fd, FIONREAD, &in);
            ::ioctl(fd, SIOCOUTQ, &out);
        }
        return {in, out};
    }
};

// The readiness of the connection's socket, as epoll reports it.
uint32_t readiness(int fd) {
    pollfd polled{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
    if (::poll(&polled, 1, 0) <= 0) {
        return 0;
    }
    static constexpr std::pair<short, uint32_t> events[] = {{POLLIN, EPOLLIN},
                                                            {POLLOUT, EPOLLOUT},
                                                            {POLLRDHUP, EPOLLRDHUP},
                                                            {POLLHUP, EPOLLHUP},
                                                            {POLLERR, EPOLLERR}};
    uint32_t reported = 0;
    for (const auto &[bit, event] : events) {
        reported |= (polled.revents & bit) ? event : 0;
    }
    return reported;
}

// The connection's surroundings: its loop, its peer and the socket between them.
struct Played {
    PlayedLoop loop;
    Peer peer;
    int server;
    bool stalled = false;  // the peer reads nothing
    bool reported = false; // the state at registration has been given
    bool peerSent = false; // bytes or an end came from the peer since then
    bool roomMade = false; // the peer took bytes from a full socket since then

    // The socket's events as edge-triggered epoll gives them: nothing until something happens
    // to the socket (bytes or an end from the peer, room made in a socket that was full), and
    // then its whole state; at registration, the state once. A connection that waits for an
    // event no loop would give hangs here as it would in a loop.
    uint32_t edges() {
        const bool woken = !reported || peerSent || roomMade;
        reported = true;
        peerSent = roomMade = false;
        return woken ? readiness(server) : 0;
    }
    void read() {
        const bool wasFull = loop.connection && (readiness(server) & EPOLLOUT) == 0;
        const size_t before = peer.received.size();
        peer.read();
        roomMade |= wasFull && peer.received.size() != before;
    }

    // Runs the connection until nothing more happens: events, resumptions and the pool work
    // the input lets run. True when bytes moved or pool work ran.
    bool pump() {
        bool movedAny = false;
        for (int round = 0; round < 100000; ++round) {
            if (!loop.connection) {
                if (!stalled && peer.fd >= 0) {
                    read();
                }
                return movedAny;
            }
            const size_t before = peer.received.size();
            const std::pair<int, int> queuedBefore = peer.queued();
            bool moved = false;
            if (const uint32_t events = loop.watched ? edges() : 0; events != 0) {
                loop.connection->onEvents(events);
            }
            for (int turn = 0;
                 loop.connection && (loop.deferred || (!loop.poolHeld && !loop.pool.empty()));
                 ++turn) {
                require(turn < 100000, "the connection settles");
                if (loop.deferred) {
                    loop.deferred = false;
                    loop.connection->onDeferred();
                } else {
                    auto work = std::move(loop.pool.front());
                    loop.pool.pop_front();
                    work();
                    moved = true;
                }
            }
            if (!stalled && peer.fd >= 0) {
                read();
            }
            moved |= peer.received.size() != before || peer.queued() != queuedBefore;
            if (!moved) {
                return movedAny;
            }
            movedAny = true;
        }
        require(false, "the connection settles");
        return movedAny;
    }
    void runHeldWork() {
        loop.poolHeld = false;
        while (!loop.pool.empty()) {
            auto work = std::move(loop.pool.front());
            loop.pool.pop_front();
            work();
        }
    }
};

// The answers as the peer read them: each well framed, in order, keeping or closing as asked.
// clean: no raw byte went out, so that answer k is to built request k. ended: the bytes are all
// there will be (else the last answer may be cut short, and what follows is unknown).
// Gives the number of whole answers and whether the last of them closes.
std::pair<size_t, bool> checkAnswers(std::string_view rest, const std::vector<Built> &built,
                                     size_t sent, bool clean, bool ended) {
    size_t answers = 0;
    int lastId = -1;
    bool lastCloses = false;
    while (!rest.empty()) {
        // The head first, to learn what the answer says of its request.
        const auto head = fuzz::frameAnswer(rest, rest.starts_with("HTTP/1.1 "), true, ended);
        if (!head) {
            break;
        }
        const Built *request = clean && answers < built.size() ? &built[answers] : nullptr;
        const auto method = head->field("X-Method");
        // Of the connection's own answers only a 417 may answer a HEAD request; the fixed
        // answers to a head it could not read end with the connection.
        const bool isHead = request  ? request->isHead && !request->hostless
                            : method ? *method == "HEAD"
                                     : head->status == 417 && !head->field("Content-Length");
        const bool http11 = request  ? request->asked.http11
                            : method ? head->field("X-Minor") != "0"
                                     : rest.starts_with("HTTP/1.1 ");
        const auto answer = fuzz::frameAnswer(rest, http11, isHead, ended);
        if (!answer) {
            break;
        }
        const auto id = answer->field("X-Id");
        int number = -1;
        if (id) {
            const auto [end, error] = std::from_chars(id->data(), id->data() + id->size(), number);
            require(error == std::errc() && end == id->data() + id->size() && number >= 0 &&
                        static_cast<size_t>(number) < built.size(),
                    "an answer names a built request");
            require(number > lastId, "answers come in the order of their requests");
            lastId = number;
        }
        if (request) {
            if (request->hostless) {
                require(answer->status == 400 && !id, "a head without Host is refused");
            } else if (request->refused) {
                require(answer->status == 417 && !id, "a refused expectation is answered 417");
            } else if (request->optionsStar) {
                require(answer->status == 200 && !id, "OPTIONS \"*\" is answered by the exchange");
            } else {
                require(number == static_cast<int>(answers),
                        "one answer for each request, none skipped");
                const std::string asks = std::string(request->asked.close ? "c" : "") +
                                         (request->asked.keepAlive ? "k" : "");
                require(answer->field("X-Minor") == (request->asked.http11 ? "1" : "0") &&
                            answer->field("X-Asks") == (asks.empty() ? "-" : asks),
                        "the handler sees the request as it was sent");
                if (request->listed >= 0 && answer->status == 200) {
                    size_t links = 0;
                    for (size_t at = 0;
                         (at = answer->body.find("<a href=", at)) != std::string::npos; ++at) {
                        ++links;
                    }
                    require(links == static_cast<size_t>(request->listed) &&
                                answer->body.ends_with("</pre>\n"),
                            "a listing lists every entry once, whole");
                }
                if (request->isConnect &&
                    (request->target == "/data" || request->target == "/docs")) {
                    require(answer->status == 301 &&
                                answer->field("Location") == request->target + "/",
                            "CONNECT to a subtree root is sent to the root with its slash");
                }
                if (request->rangeStart >= 0 && answer->status == 206) {
                    require(
                        answer->field("Content-Range") ==
                                "bytes " + std::to_string(request->rangeStart) + "-" +
                                    std::to_string(request->rangeStart + request->rangeLength - 1) +
                                    "/" + std::to_string(bigSize) &&
                            answer->body == std::string(request->rangeLength, 'b'),
                        "a range is the file's bytes it names");
                }
            }
            // A request cut short by the peer's end closes its connection too.
            fuzz::checkKeepOrClose(*answer, request->asked,
                                   request->mayClose || answer->untilClose || answers >= sent);
        } else if (method) {
            fuzz::KeepAsked asked{answer->field("X-Minor") != "0", false, false};
            const std::string asks = answer->field("X-Asks").value_or("");
            asked.close = asks.find('c') != std::string::npos;
            asked.keepAlive = asks.find('k') != std::string::npos;
            fuzz::checkKeepOrClose(*answer, asked, true);
        }
        ++answers;
        rest.remove_prefix(answer->size);
        lastCloses = fuzz::answerCloses(*answer);
        if (lastCloses) {
            require(rest.empty(), "nothing follows a closing answer");
        }
    }
    if (ended && clean) {
        // Past those sent whole, only a request whose body the peer's end cut short is answered.
        require(answers <= built.size() && (answers >= sent || lastCloses),
                "every request sent is answered, unless an answer closed the connection");
    } else if (ended) {
        require(rest.empty(), "the answers are whole");
    }
    return {answers, lastCloses};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        ::signal(SIGPIPE, SIG_IGN);
        fuzz::fixtureTree();
        return true;
    }();
    (void)ready;
    const std::vector<int> before = fuzz::openDescriptors();

    Script script(data, size);
    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0,
            "a socket pair");
    // A small send buffer, so that long answers fill the socket.
    web::setSocketOption(ends[0], SOL_SOCKET, SO_SNDBUF, 8192);
    NamingHandler handler;
    std::vector<Built> built;
    size_t queued = 0;   // bytes of requests and raw input made so far
    size_t sentOut = 0;  // of them, sent
    bool raw = false;    // bytes of the input went out as they were
    bool closed = false; // the peer closed its end
    bool shut = false;   // the peer shut its sending side
    std::string readAtClose;
    auto sentRequests = [&] {
        return static_cast<size_t>(
            std::count_if(built.begin(), built.end(),
                          [&](const Built &request) { return request.end <= sentOut; }));
    };
    {
        PlayedDisk disk;
        web::CacheProbe probe{[&disk](int, int64_t, int64_t) { return !disk.cold; },
                              [&disk](int, int64_t) { return !disk.cold; },
                              [&disk] { return disk.now; }};
        web::ServingContext context(handler, std::move(probe));
        Played exchange{{}, {ends[1], {}, false}, ends[0]};
        PlayedLoop &loop = exchange.loop;
        Peer &peer = exchange.peer;
        loop.peer = &peer.fd;
        sockaddr_storage address{};
        address.ss_family = AF_INET;
        loop.connection = new web::Connection(loop, context, web::UniqueFd(ends[0]), address);
        loop.connection->start();

        std::string pending;
        auto flush = [&] {
            if (closed || shut) {
                pending.clear();
                return;
            }
            while (!pending.empty() && loop.connection) {
                const ssize_t n =
                    ::send(peer.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    pending.erase(0, static_cast<size_t>(n));
                    sentOut += static_cast<size_t>(n);
                    exchange.peerSent = true;
                }
                // A connection that reads nothing now keeps the rest for a later flush.
                if (!exchange.pump() && n <= 0) {
                    break;
                }
            }
            // With nothing held up by the host, every request sent is answered now, before the
            // peer does anything more: a real peer would wait for ever.
            exchange.pump();
            if (!raw && loop.connection && !exchange.stalled && !loop.poolHeld) {
                const size_t whole = sentRequests();
                const auto [answers, closes] =
                    checkAnswers(peer.received, built, whole, true, peer.ended);
                require(answers >= whole || closes,
                        "the requests sent are answered without more from the peer");
            }
        };
        auto addRaw = [&](std::string bytes) {
            std::replace(bytes.begin(), bytes.end(), '~', '.');
            queued += bytes.size();
            pending += bytes;
            raw |= !bytes.empty();
        };
        while (script.more()) {
            const uint8_t move = script.byte();
            switch (move % 16) {
            case 5:
                addRaw(script.bytes(script.byte() % 64));
                break;
            case 13:
                addRaw(script.bytes(size_t{script.byte()} * 16));
                break;
            case 6:
                flush();
                break;
            case 7:
            case 15:
                flush();
                if (closed || shut) {
                    break;
                }
                if (move & 8) {
                    // What has come so far is read, unless the peer has stopped reading: then
                    // it closes with answer bytes unread, and the connection sees an error.
                    exchange.pump();
                    readAtClose = peer.received;
                    ::close(peer.fd);
                    exchange.peerSent = true;
                    peer.fd = -1;
                    closed = true;
                } else {
                    ::shutdown(peer.fd, SHUT_WR);
                    exchange.peerSent = true;
                    shut = true;
                }
                exchange.pump();
                break;
            case 9:
                exchange.stalled = !exchange.stalled;
                exchange.pump();
                break;
            case 10:
                loop.poolHeld = !loop.poolHeld;
                exchange.pump();
                break;
            case 11:
                disk.cold = !disk.cold;
                // Past what the cache remembers of the files it found cached.
                disk.now += web::recentNanos + 1;
                break;
            case 12:
                if (loop.timerArmed && loop.connection) {
                    // Only a peer that takes more of the answer keeps a lingering connection.
                    const bool tookNothing = peer.fd >= 0 && unreadBy(peer.fd) == loop.unreadAtArm;
                    loop.timerArmed = false;
                    loop.connection->onTimer();
                    require(!tookNothing || !loop.connection,
                            "a lingering peer that takes nothing more is let go");
                    exchange.pump();
                }
                break;
            default: {
                const size_t at = pending.size();
                built.push_back(buildRequest(script, static_cast<int>(built.size()),
                                             move % 16 == 8 || move % 16 == 14, pending));
                queued += pending.size() - at;
                built.back().end = queued;
            }
            }
        }
        exchange.stalled = false;
        exchange.runHeldWork();
        flush();
        if (!closed && !shut) {
            ::shutdown(peer.fd, SHUT_WR);
            exchange.peerSent = true;
            shut = true;
        }
        exchange.pump();
        // Time passes for a lingering connection until it lets go.
        for (int timer = 0; loop.connection && loop.timerArmed && timer < 1000; ++timer) {
            loop.timerArmed = false;
            loop.connection->onTimer();
            exchange.pump();
        }
        require(!loop.connection, "the connection ends once the peer has shut or closed its side");
        if (!closed) {
            peer.read();
            require(peer.ended, "the peer sees the end of the answers");
            readAtClose = peer.received;
        }
    }

    checkAnswers(readAtClose, built, sentRequests(), !raw, !closed);
    if (!closed) {
        ::close(ends[1]);
    }
    require(fuzz::openDescriptors() == before, "nothing is left open");
    return 0;
}
