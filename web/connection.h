// Connection: the HTTP exchange on one accepted socket, run by its event loop as one switch over
// its phase: read a head, give fixed answers, handle expectations and OPTIONS "*", dispatch (on
// the loop or off it), drain the body, frame, keep or close. Parsing is http_parser's, framing is
// framing's, sending is outgoing's (by body_sender); of its loop it knows only the narrow
// ConnectionHost and the shared ServingContext.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "web/body.h"
#include "web/body_drain.h"
#include "web/framing.h"
#include "web/http_parser.h"
#include "web/outgoing.h"
#include "web/serving_context.h"
#include "web/socket.h"

namespace web {

class Connection;

// The rest of an answer, made on a pool thread: the work, the response it writes into and,
// once it has run, its failure if it threw. The work owns all it touches, so that the loop may
// end its connection meanwhile; the connection adopts the response when the work comes back.
struct OffLoopWork {
    std::unique_ptr<Response> response;
    std::function<void(Response &)> work;
    std::unique_ptr<std::string> failure; // the failure's text and trace, if it threw
    OffLoopKind kind = OffLoopKind::Other;
    int64_t roomNeeded = 0; // a listing starts once the listing budget has this much room

    // Runs work on response, on the calling thread, keeping what escapes it.
    void run();
};

// What a connection may ask of the loop that runs it.
class ConnectionHost {
  public:
    // Registers the socket once for the connection's life: input, output and peer shutdown.
    [[nodiscard]] virtual bool watch(int fd, Connection *connection) = 0;
    // Resumes the connection (onDeferred) once the loop has served the events in hand.
    virtual void defer(Connection *connection) = 0;
    // Resumes the connection (onDeferred) to send its answers once the loop has served the events
    // in hand, ahead of the connections deferred, whose long answers wait for their turns.
    virtual void holdAnswers(Connection *connection) = 0;
    // Calls the connection's onTimer lingerTime from now, replacing a timer it had.
    virtual void startLinger(Connection *connection) = 0;
    // Ends the connection and frees it; the caller must not touch it afterwards.
    virtual void remove(Connection *connection) = 0;
    // Reads the region off the loop and then calls the connection's onReadAheadDone, if it is
    // still there.
    virtual void readAhead(Connection *connection, const FileRegion &region) = 0;
    // Runs the work on a pool thread, in its turn, and then hands it to the connection's
    // onWorkDone if the connection is still there; else it is dropped, before it starts if it
    // has not.
    virtual void runOffLoop(Connection *connection, std::unique_ptr<OffLoopWork> work) = 0;
    // Frees the bodies on a pool thread.
    virtual void freeOffLoop(Retired retired) = 0;

  protected:
    ~ConnectionHost() = default;
};

class Connection {
  public:
    Connection(ConnectionHost &host, ServingContext &context, UniqueFd socket,
               const sockaddr_storage &peer);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Called by the loop, on its thread. Each may end the connection and free it. start reads at
    // once: on most connections the request has come by the time they are accepted.
    void start();
    void onEvents(uint32_t events);
    void onTimer();
    void onDeferred();
    void onReadAheadDone();
    void onWorkDone(std::unique_ptr<OffLoopWork> done);
    // Between requests: nothing read of the next one and nothing left to send.
    bool isIdle() const;
    // Ends the connection, and gives true, when it sends a listing of which its client has taken
    // nothing for limit; looked at now and then while listings wait for room. The caller must
    // not touch it after true.
    bool endIfStalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);
    // The server stops: the answer in hand, if any, goes out with "Connection: close", and then
    // the connection ends. One between requests ends at once, unless a request has reached its
    // socket that the loop has had no event for yet: that one is answered first.
    void onStop();
    // Closes the socket of a removed connection at once, though the object lives on until the
    // loop's round is over.
    void closeSocket() { socket_.close(); }

    // The loop's records of this connection; only the loop reads or writes them.
    struct LoopLinks {
        uint64_t id = 0;         // unique in the loop, to find the connection again later
        uint32_t slot = 0;       // index in the loop's table
        bool isDeferred = false; // on the loop's list to resume without an event
        bool isHeld = false;     // on the loop's list of answers to send at the round's end
        bool isLingering = false;
        bool isRetired = false; // removed, and freed once the loop's round is over
        Connection *lingerPrevious = nullptr;
        Connection *lingerNext = nullptr;
        std::chrono::steady_clock::time_point lingerDue{};
    };
    LoopLinks links;

  private:
    // Where the exchange is, parking included. ReadingHead also covers the time between requests;
    // Handling calls the handler on the head just read; HandlingOffLoop waits while a pool thread
    // makes the answer; Draining follows an unread body to its end; Framing puts the head before
    // the answer; Closing sends what is left and starts the close; Lingering reads and drops
    // input until the peer closes.
    enum class Phase : uint8_t {
        ReadingHead,
        Handling,
        HandlingOffLoop,
        Draining,
        Framing,
        Closing,
        Lingering
    };
    // What a step leaves the loop with: go on, wait for the peer, or the connection is over.
    enum class Progress : uint8_t { Continue, Wait, Gone };

    // The request in hand, from its head to its framing: begun once, in beginRequest.
    struct InFlight {
        Exchange exchange;
        BodyDrain drain;
        std::unique_ptr<Response> response; // borrowed from the loop from dispatch to framing
        int64_t declaredLength = 0;         // for the drain
        bool isLastOnConnection = false;    // its head leaves the framing of what follows in doubt
        bool answeringOptions = false;      // OPTIONS "*"
        bool peerEndsIt = false; // the close after it is the peer's own, nothing left unread
    };

    bool watchSocket();
    void resume();
    Progress step();
    Progress readRequest();
    void beginRequest(bool isLastOnConnection);
    Progress serve(Request &request);
    bool refusesExpectation(const Request &request);
    bool callHandler(Request &request);
    void failHandler(const std::string &message);
    Progress finishAnswerOffLoop();
    Progress rerunHandlerOffLoop(const Request &request);
    Progress parkWhile(std::unique_ptr<OffLoopWork> work);
    Progress afterHandler();
    Progress drainBody();
    void settleDrain(BodyDrain::Status status);
    Progress respond();
    Progress answerFixed(HeadError error);
    Progress beginStagedClose();
    Progress readWhileLingering();

    Progress awaitInput();
    Progress idle();
    Progress peerGone();
    Progress flush();
    void makeRoom();
    void releaseIdle();
    void giveBackResponse();
    std::string_view peer() const { return {peer_, peerLength_}; }

    ConnectionHost &loop_;
    ServingContext &context_;
    Socket socket_;
    Phase phase_ = Phase::ReadingHead;
    bool readable_ = false; // the last read may have left bytes behind (edge-triggered epoll)
    bool peerShut_ = false; // the peer sent FIN; reads go on until they give 0
    bool afterPost_ = false;
    bool closeAfterAnswer_ = false;
    bool isWatched_ = false;         // registered with the loop's epoll
    bool isHeldForRoundEnd_ = false; // its answers wait for the end of the loop's round
    uint8_t peerLength_ = 0;
    char peer_[maxPeerLength];

    // Bytes read and not yet used, at [start_, end_) of a buffer borrowed while there are any.
    std::unique_ptr<char[]> buffer_;
    uint32_t capacity_ = 0;
    uint32_t start_ = 0;
    uint32_t end_ = 0;
    HeadScan scan_;
    int64_t unacknowledged_ = -1;   // while lingering: answer bytes the peer had not acknowledged
    bool holdsListingRoom_ = false; // an answer queued holds room of the listing budget
    int64_t stallPending_ = -1;     // bytes left to send when last looked at, for endIfStalled
    std::chrono::steady_clock::time_point stallSince_{};

    InFlight inFlight_;
    Outgoing outgoing_;
};

// Answers collect up to this many bytes before they are sent, when requests are pipelined.
constexpr int64_t outboxFlushBytes = 65536;

} // namespace web
