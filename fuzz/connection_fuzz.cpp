// One connection driven by bytes over a socket pair, its loop played here: requests built from
// the input (methods, versions, Connection and Expect fields, bodies by length or chunks, bodies
// too large to drain) and raw input bytes between them, written in pieces split where the input
// says, and the peer's end shut or closed at the end. The route table over the small tree serves
// them, through a handler that names each answer's request. Checks that every answer is well
// framed, that the answers come in order with none lost or made up, that a closing answer is the
// last and the connection then ends, and that nothing is left open.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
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

// Names the request in its answer (X-Id, as the request's X-Id field gave it, the method and
// the minor version), then lets the route table answer it.
class NamingHandler : public web::Handler {
  public:
    void serve(web::Response &response, web::Request &request) override {
        if (const std::string_view id = request.headers.get("X-Id"); !id.empty()) {
            response.header().set("X-Id", id);
        }
        response.header().set("X-Method", request.method);
        response.header().set("X-Minor", std::to_string(request.minor));
        fuzz::fixtureTree().routes->serve(response, request);
    }
};

// The loop, played in the open: what the connection asks for is queued and run by pump().
class PlayedLoop final : public web::ConnectionHost {
  public:
    web::Connection *connection = nullptr;
    bool lingering = false;
    std::deque<std::function<void()>> pool;
    bool deferred = false;

    bool watch(int, web::Connection *) override { return true; }
    void defer(web::Connection *) override { deferred = true; }
    // One connection: its held answers and its turns are the same wait for the round's end.
    void holdAnswers(web::Connection *) override { deferred = true; }
    void startLinger(web::Connection *) override { lingering = true; }
    void remove(web::Connection *gone) override {
        require(gone == connection, "the connection removes itself");
        delete connection;
        connection = nullptr;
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

// A request of the script; id numbers it among the built ones.
std::string buildRequest(Script &script, int id) {
    const uint8_t shape = script.byte();
    const uint8_t fields = script.byte();
    std::string request = methods[shape % std::size(methods)];
    request += " ";
    request += targets[(shape >> 3) % std::size(targets)];
    request += (fields & 1) ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    if (fields & 2) {
        request += "Host: x\r\n";
    }
    request += "X-Id: " + std::to_string(id) + "\r\n";
    switch ((fields >> 2) & 3) {
    case 1:
        request += "Connection: close\r\n";
        break;
    case 2:
        request += "Connection: keep-alive\r\n";
        break;
    default:
        break;
    }
    if (fields & 16) {
        request += (fields & 32) ? "Expect: 100-continue\r\n" : "Expect: other\r\n";
    }
    const size_t bodySize = script.byte() * 37;
    // An HTTP/1.0 request has no chunked coding: its body would be read as the next request.
    const int body = (fields >> 6) & 3;
    switch (body == 2 && !(fields & 1) ? 1 : body) {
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
    return request;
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
};

// Runs the connection until nothing more happens: events, resumptions and pool work.
void pump(PlayedLoop &loop, Peer &peer, bool peerShut) {
    for (int round = 0; round < 100000; ++round) {
        if (!loop.connection) {
            peer.read();
            return;
        }
        const size_t before = peer.received.size();
        uint32_t events = EPOLLIN | EPOLLOUT;
        if (peerShut) {
            events |= EPOLLRDHUP;
        }
        loop.connection->onEvents(events);
        while (loop.connection && (loop.deferred || !loop.pool.empty())) {
            if (loop.deferred) {
                loop.deferred = false;
                loop.connection->onDeferred();
            } else {
                auto work = std::move(loop.pool.front());
                loop.pool.pop_front();
                work();
            }
        }
        peer.read();
        if (peer.received.size() == before) {
            return;
        }
    }
    require(false, "the connection settles");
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
    NamingHandler handler;
    Peer peer{ends[1], {}, false};
    int built = 0;
    bool raw = false;    // bytes of the input went out as they were
    bool closed = false; // the peer closed its end
    bool shut = false;   // the peer shut its sending side
    {
        web::ServingContext context(handler);
        PlayedLoop loop;
        sockaddr_storage address{};
        address.ss_family = AF_INET;
        loop.connection = new web::Connection(loop, context, web::UniqueFd(ends[0]), address);
        loop.connection->start();

        std::string pending;
        auto flush = [&] {
            std::string_view left = pending;
            while (!left.empty() && loop.connection) {
                const ssize_t n = ::send(peer.fd, left.data(), left.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    left.remove_prefix(static_cast<size_t>(n));
                }
                pump(loop, peer, false);
                if (n < 0 && errno != EAGAIN) {
                    break;
                }
            }
            pending.clear();
        };
        while (script.more() && !closed && !shut) {
            const uint8_t move = script.byte();
            switch (move % 8) {
            case 5:
                pending += script.bytes(script.byte() % 64);
                raw = true;
                break;
            case 6:
                flush();
                break;
            case 7:
                flush();
                if (move & 8) {
                    ::close(peer.fd);
                    peer.fd = -1;
                    closed = true;
                } else {
                    ::shutdown(peer.fd, SHUT_WR);
                    shut = true;
                }
                break;
            default:
                pending += buildRequest(script, built++);
            }
        }
        flush();
        if (!closed && !shut) {
            ::shutdown(peer.fd, SHUT_WR);
            shut = true;
        }
        pump(loop, peer, true);
        // Time passes for a lingering connection until it lets go.
        for (int timer = 0; loop.connection && loop.lingering && timer < 1000; ++timer) {
            loop.lingering = false;
            loop.connection->onTimer();
            pump(loop, peer, true);
        }
        require(!loop.connection, "the connection ends once the peer has shut or closed its side");
        if (!closed) {
            peer.read();
            require(peer.ended, "the peer sees the end of the answers");
        }
    }

    if (!closed) {
        // Every answer, in order; a closing one is the last.
        std::string_view rest = peer.received;
        int answers = 0;
        int lastId = -1;
        while (!rest.empty()) {
            // The head first, to learn what the answer says of its request.
            const auto head = fuzz::frameAnswer(rest, rest.starts_with("HTTP/1.1 "), true, true);
            require(head.has_value(), "an answer's head");
            const auto method = head->field("X-Method");
            // Of the connection's own answers only a 417 may answer a HEAD request; the fixed
            // answers to a head it could not read end with the connection.
            const bool isHead =
                method ? *method == "HEAD" : head->status == 417 && !head->field("Content-Length");
            const bool http11 =
                method ? head->field("X-Minor") != "0" : rest.starts_with("HTTP/1.1 ");
            const auto answer = fuzz::frameAnswer(rest, http11, isHead, true);
            require(answer.has_value(), "a whole answer");
            if (const auto id = answer->field("X-Id")) {
                const int number = std::stoi(*id);
                require(number > lastId, "answers come in the order of their requests");
                require(raw || number == answers, "one answer for each request, none skipped");
                lastId = number;
            }
            ++answers;
            rest.remove_prefix(answer->size);
            if (answer->field("Connection") == "close" || answer->untilClose) {
                require(rest.empty(), "nothing follows a closing answer");
            }
        }
        require(answers <= built || raw, "no answer without a request");
        if (!raw && answers < built) {
            // Fewer answers than requests: the last one closed the connection.
            require(answers > 0, "an answer before the connection closes");
        }
    }
    if (peer.fd >= 0) {
        ::close(peer.fd);
    }
    require(fuzz::openDescriptors() == before, "nothing is left open");
    return 0;
}
