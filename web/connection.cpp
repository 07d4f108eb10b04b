#include "web/connection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <execinfo.h>
#include <sys/epoll.h>

#include "web/body_sender.h"
#include "web/log.h"

namespace web {

namespace {

constexpr size_t maxTraceBytes = 65536;

// The stack of the connection's thread where the failure was caught: the loop, this connection
// and the dispatch that called the handler.
std::string traceOfThisThread() {
    void *frames[64];
    int count = backtrace(frames, 64);
    std::string trace;
    char **symbols = backtrace_symbols(frames, count);
    for (int i = 0; symbols != nullptr && i < count; ++i) {
        size_t length = std::strlen(symbols[i]);
        if (trace.size() + length + 1 > maxTraceBytes) {
            break;
        }
        trace.append(symbols[i], length).push_back('\n');
    }
    std::free(symbols);
    return trace;
}

// Runs work and catches what escapes it: nothing when it returned, else the failure's text, a
// line break and the trace of the thread that caught it. The one place a failure is caught.
template <class Work> std::optional<std::string> failureOf(Work &&work) {
    std::string message;
    try {
        work();
        return std::nullopt;
    } catch (const std::exception &caught) {
        message = caught.what();
    } catch (...) {
        message = "unknown exception";
    }
    return message + "\n" + traceOfThisThread();
}

} // namespace

void OffLoopWork::run() {
    if (auto caught = failureOf([this] { work(*response); })) {
        failure = std::make_unique<std::string>(std::move(*caught));
    }
    // What the work captured (an open directory, a copy of the request) goes with it, here.
    work = nullptr;
}

Connection::Connection(ConnectionHost &host, ServingContext &context, UniqueFd socket,
                       const sockaddr_storage &peer)
    : loop_(host), context_(context), socket_(std::move(socket)) {
    peerLength_ = static_cast<uint8_t>(formatPeer(peer, peer_));
}

Connection::~Connection() {
    start_ = end_;
    releaseIdle();
    giveBackResponse();
    Retired retired;
    outgoing_.clear(context_.outboxes, retired);
    if (!retired.empty()) {
        loop_.freeOffLoop(std::move(retired));
    }
}

void Connection::start() {
    // Registered with epoll only once it has to wait: a request answered whole here, on a
    // connection that then closes, costs no epoll_ctl, and one whose request is not there yet
    // costs a read that finds nothing, far the cheaper call. The registration finds the socket's
    // state as it is then, so nothing that came meanwhile is missed.
    readable_ = true;
    resume();
}

bool Connection::watchSocket() {
    isWatched_ = loop_.watch(socket_.fd(), this);
    return isWatched_;
}

void Connection::onEvents(uint32_t events) {
    // A peer that reset while its answer is made or read ahead off the loop will take no answer:
    // the connection goes now, and the work for it is dropped, or its result is, when it is done.
    const bool isParked =
        phase_ == Phase::HandlingOffLoop || outgoing_.wait() == Outgoing::Wait::ReadAhead;
    if (isParked && (events & (EPOLLHUP | EPOLLERR)) != 0) {
        loop_.remove(this);
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        readable_ = true;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP)) {
        peerShut_ = true;
    }
    resume();
}

void Connection::onTimer() {
    // The answer is still on its way while the peer acknowledges more of it; a close now would
    // answer any byte the peer sends meanwhile with a reset, and the reset discards what the
    // peer's side holds unread.
    const int64_t unacknowledged = socket_.unacknowledged();
    if (unacknowledged > 0 && unacknowledged < unacknowledged_) {
        unacknowledged_ = unacknowledged;
        loop_.startLinger(this);
        return;
    }
    loop_.remove(this);
}

void Connection::onDeferred() {
    resume();
}

void Connection::onReadAheadDone() {
    if (outgoing_.wait() == Outgoing::Wait::ReadAhead) {
        outgoing_.readAheadDone();
        resume();
    }
}

void Connection::onWorkDone(std::unique_ptr<OffLoopWork> done) {
    if (phase_ != Phase::HandlingOffLoop) {
        return;
    }
    inFlight_.response = std::move(done->response);
    if (done->failure) {
        failHandler(*done->failure);
    } else if (inFlight_.response->hasOffLoopWork()) {
        // The handler run again left work of its own, or a listing found no room: it waits
        // for its turn again.
        (void)finishAnswerOffLoop();
        return;
    } else {
        inFlight_.response->reattach(outgoing_.chain(context_.outboxes));
        (void)afterHandler();
    }
    resume();
}

bool Connection::endIfStalled(std::chrono::steady_clock::time_point now,
                              std::chrono::milliseconds limit) {
    holdsListingRoom_ = holdsListingRoom_ && outgoing_.hasChain();
    const int64_t pending = outgoing_.pending();
    if (!holdsListingRoom_ || outgoing_.wait() != Outgoing::Wait::Socket ||
        pending != stallPending_) {
        stallPending_ = holdsListingRoom_ ? pending : -1;
        stallSince_ = now;
        return false;
    }
    if (now - stallSince_ < limit) {
        return false;
    }
    logLine(
        LogPriority::Warning,
        "http: listing to " + std::string(peer()) + " ended: nothing taken for " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
            " ms while listings wait for room");
    loop_.remove(this);
    return true;
}

void Connection::onStop() {
    closeAfterAnswer_ = true;
    if (!isIdle()) {
        return;
    }
    // A request that came just before the stop is answered, rather than reset by the close.
    if (socket_.unread() == 0) {
        loop_.remove(this);
        return;
    }
    readable_ = true;
    resume();
}

bool Connection::isIdle() const {
    return phase_ == Phase::ReadingHead && start_ == end_ && !outgoing_.hasChain();
}

void Connection::resume() {
    for (;;) {
        switch (step()) {
        case Progress::Continue:
            break;
        case Progress::Wait:
            if (!isWatched_ && !watchSocket()) {
                loop_.remove(this);
            }
            return;
        case Progress::Gone:
            loop_.remove(this);
            return;
        }
    }
}

Connection::Progress Connection::step() {
    // A cold file region it must send is read off the loop meanwhile; the loop wakes it after.
    if (outgoing_.wait() == Outgoing::Wait::ReadAhead) {
        return Progress::Wait;
    }
    // Pipelined answers collect until this bound; past it no further request is read, and the
    // read buffer goes back or shrinks meanwhile: a long head would otherwise stay held for as
    // long as its peer leaves the answer unread.
    if (phase_ == Phase::ReadingHead && outgoing_.pending() >= outboxFlushBytes) {
        releaseIdle();
        return flush();
    }
    switch (phase_) {
    case Phase::ReadingHead:
        return readRequest();
    case Phase::Handling:
        return serve(context_.request);
    case Phase::HandlingOffLoop:
        return Progress::Wait; // the loop wakes it with onWorkDone
    case Phase::Draining:
        return drainBody();
    case Phase::Framing:
        return respond();
    case Phase::Closing:
        return beginStagedClose();
    case Phase::Lingering:
        return readWhileLingering();
    }
    return Progress::Wait;
}

Connection::Progress Connection::readRequest() {
    if (start_ == end_) {
        return awaitInput();
    }
    Request &request = context_.request;
    std::span<char> pending(buffer_.get() + start_, end_ - start_);
    const HeadParse head = parseRequestHead(pending, request, afterPost_, &scan_);
    switch (head.status) {
    case HeadParse::Status::NeedMore:
        return awaitInput();
    case HeadParse::Status::Error:
        return answerFixed(head.error);
    case HeadParse::Status::Complete:
        break;
    }
    start_ += static_cast<uint32_t>(head.consumed);
    scan_ = {};
    beginRequest(head.isHttp2Preface || head.isFramingInDoubt);
    phase_ = Phase::Handling;
    return Progress::Continue;
}

void Connection::beginRequest(bool isLastOnConnection) {
    giveBackResponse();
    inFlight_ = InFlight{};
    inFlight_.isLastOnConnection = isLastOnConnection;
}

Connection::Progress Connection::answerFixed(HeadError error) {
    beginRequest(true);
    ++context_.counts.answers;
    outgoing_.chain(context_.outboxes).append(fixedAnswer(error));
    phase_ = Phase::Closing;
    return Progress::Continue;
}

Connection::Progress Connection::serve(Request &request) {
    request.peer = peer();
    inFlight_.exchange = exchangeFor(request, inFlight_.isLastOnConnection);
    afterPost_ = request.method == "POST";
    inFlight_.answeringOptions = request.method == "OPTIONS" && request.target == "*";
    inFlight_.response = context_.responses.take();
    inFlight_.response->attach(outgoing_.chain(context_.outboxes));
    // A peer that asked for the close and sent no body has nothing left for a close to reset on;
    // a body, even one the handler leaves unread, may still be on its way.
    inFlight_.peerEndsIt = !inFlight_.isLastOnConnection && request.contentLength == 0 &&
                           (request.headers.hasToken("Connection", "close") ||
                            (!inFlight_.exchange.http11 && !inFlight_.exchange.wantsKeepAlive));

    if (refusesExpectation(request)) {
        phase_ = Phase::Draining;
        return Progress::Continue;
    }

    // The request object is the loop's, and other connections use it while this one waits.
    inFlight_.declaredLength = request.contentLength;
    if (inFlight_.answeringOptions) {
        inFlight_.response->header().set("Content-Length", "0");
    } else {
        // Held, since an answer given up for a retry is made again off the loop, where its lines
        // are logged.
        HeldLogLines held;
        if (!callHandler(request)) {
            held.commit();
            return Progress::Continue;
        }
        if (inFlight_.response->wantsRetryOffLoop()) {
            return rerunHandlerOffLoop(request);
        }
        held.commit();
    }
    if (inFlight_.response->hasOffLoopWork()) {
        return finishAnswerOffLoop();
    }
    return afterHandler();
}

// Expect (RFC 7231, section 5.1.1). No handler reads a body, so "100 Continue" is never due;
// the body it announced stays unread and the connection cannot be reused. Any other expectation
// is answered 417 in place of the handler.
bool Connection::refusesExpectation(const Request &request) {
    if (request.headers.hasToken("Expect", "100-continue")) {
        inFlight_.exchange.mustClose |= inFlight_.exchange.http11 && request.contentLength != 0;
        return false;
    }
    if (request.headers.get("Expect").empty()) {
        return false;
    }
    inFlight_.response->header().set("Connection", "close");
    inFlight_.response->writeHeader(417);
    inFlight_.exchange.mustClose = true;
    inFlight_.peerEndsIt = false;
    return true;
}

// The handler met an open or read that would wait for the disk: what it wrote is dropped, and it
// runs again on a pool thread, where opens may wait, on its own copy of the request and an
// unattached response (whose own off-loop work then runs at once, there).
Connection::Progress Connection::rerunHandlerOffLoop(const Request &request) {
    inFlight_.response->discard();
    inFlight_.response->reset();
    inFlight_.response->keepOffLoopWork();
    auto work = std::make_unique<OffLoopWork>();
    work->response = std::move(inFlight_.response);
    work->work = [handler = &context_.handler, copy = std::make_shared<OwnedRequest>(request)](
                     Response &response) { handler->serve(response, copy->request()); };
    return parkWhile(std::move(work));
}

// The rest of the answer is made on a pool thread.
Connection::Progress Connection::finishAnswerOffLoop() {
    auto work = std::make_unique<OffLoopWork>();
    work->kind = inFlight_.response->offLoopKind();
    work->roomNeeded = inFlight_.response->offLoopRoomNeeded();
    work->work = inFlight_.response->takeOffLoopWork();
    inFlight_.response->detach();
    inFlight_.response->keepOffLoopWork();
    work->response = std::move(inFlight_.response);
    return parkWhile(std::move(work));
}

// This connection waits while the work runs on a pool thread; the work owns its response, and
// the connection takes it back, or fails the answer as a failed handler's, in onWorkDone.
Connection::Progress Connection::parkWhile(std::unique_ptr<OffLoopWork> work) {
    // The work holds copies of what it reads of the request, so the head's buffer is not needed
    // while it waits.
    releaseIdle();
    phase_ = Phase::HandlingOffLoop;
    loop_.runOffLoop(this, std::move(work));
    return Progress::Wait;
}

Connection::Progress Connection::afterHandler() {
    const bool closing = inFlight_.exchange.mustClose ||
                         (!inFlight_.exchange.http11 && !inFlight_.exchange.wantsKeepAlive) ||
                         closesConnection(inFlight_.response->header());
    if (!closing) {
        settleDrain(inFlight_.drain.begin(inFlight_.declaredLength, inFlight_.answeringOptions));
    }
    phase_ = Phase::Draining;
    return Progress::Continue;
}

bool Connection::callHandler(Request &request) {
    if (auto failure = failureOf([&] { context_.handler.serve(*inFlight_.response, request); })) {
        failHandler(*failure);
        return false;
    }
    return true;
}

// message: the failure's text, a line break and the trace of the thread that caught it.
void Connection::failHandler(const std::string &message) {
    logLine(LogPriority::Error, "http: panic serving " + std::string(peer()) + ": " + message);
    ++context_.counts.errors;
    // Nothing of this answer goes to the socket; the answers before it still go out.
    inFlight_.response->discard();
    giveBackResponse();
    inFlight_.peerEndsIt = false;
    phase_ = Phase::Closing;
}

Connection::Progress Connection::drainBody() {
    if (inFlight_.drain.isActive()) {
        std::string_view input(buffer_.get() + start_, end_ - start_);
        const BodyDrain::Status status = inFlight_.drain.consume(input);
        start_ = end_ - static_cast<uint32_t>(input.size());
        if (status == BodyDrain::Status::NeedMore) {
            return awaitInput();
        }
        settleDrain(status);
    }
    phase_ = Phase::Framing;
    return Progress::Continue;
}

void Connection::settleDrain(BodyDrain::Status status) {
    switch (status) {
    case BodyDrain::Status::Done:
    case BodyDrain::Status::NeedMore:
        return;
    case BodyDrain::Status::TooLarge:
        if (inFlight_.answeringOptions) {
            inFlight_.response->header().set("Connection", "close");
            inFlight_.exchange.mustClose = true;
        } else {
            inFlight_.exchange.bodyTooLarge = true;
        }
        break;
    case BodyDrain::Status::Failed:
        inFlight_.exchange.mustClose = true;
        break;
    }
    inFlight_.drain.end();
}

Connection::Progress Connection::respond() {
    // Read here rather than left to the loop's onStop: the loop gets to the stop only after the
    // events in hand, and a request among them that is answered as kept alive would then lose
    // the request its peer sends next to the close of an idle connection.
    closeAfterAnswer_ = closeAfterAnswer_ || context_.isStopping.load(std::memory_order_acquire);
    inFlight_.exchange.mustClose |= closeAfterAnswer_;
    inFlight_.peerEndsIt = inFlight_.peerEndsIt && !closeAfterAnswer_ &&
                           !closesConnection(inFlight_.response->header());
    holdsListingRoom_ = holdsListingRoom_ || inFlight_.response->holdsListingRoom();
    const bool close = frameResponse(*inFlight_.response, inFlight_.exchange, context_.date.now());
    ++context_.counts.answers;
    context_.counts.errors += inFlight_.response->status() >= 500 ? 1 : 0;
    giveBackResponse();
    phase_ = close ? Phase::Closing : Phase::ReadingHead;
    return Progress::Continue;
}

// Closing in stages: a close while request bytes are unread, or still arriving, makes the system
// send a reset, and the reset makes the peer's side drop whatever of the answer it has not read
// yet. So the sending side is shut down first (the peer reads the answer to its end), the input
// is read and dropped until the peer closes too, and only a peer that neither closes nor takes
// more of the answer for lingerTime is cut off. A peer that asked for the close itself, has sent
// nothing since as far as the loop has seen, and has acknowledged the whole answer is closed at
// once, which costs three system calls less: a reset then drops nothing, as every byte of the
// answer is with the peer. While any byte is still queued, a stray line break or a next request
// from the peer would bring a reset that drops the rest (RFC 9112 section 9.6).
Connection::Progress Connection::beginStagedClose() {
    if (outgoing_.hasChain()) {
        Progress sent = flush();
        if (sent != Progress::Continue) {
            return sent;
        }
    }
    if (inFlight_.peerEndsIt && start_ == end_ && !readable_ && socket_.unacknowledged() == 0) {
        return Progress::Gone;
    }
    socket_.shutdownWrite();
    start_ = end_;
    releaseIdle();
    phase_ = Phase::Lingering;
    readable_ = true;
    unacknowledged_ = socket_.unacknowledged();
    loop_.startLinger(this);
    return Progress::Continue;
}

Connection::Progress Connection::readWhileLingering() {
    if (!readable_) {
        return Progress::Wait;
    }
    thread_local char dropped[BufferPool::standardSize];
    for (int64_t taken = 0; taken < turnBytes;) {
        const Socket::ReadResult read = socket_.read(dropped);
        switch (read.status) {
        case Socket::Read::Data:
            taken += static_cast<int64_t>(read.bytes);
            continue;
        case Socket::Read::WouldBlock:
            readable_ = false;
            return Progress::Wait;
        case Socket::Read::Closed:
        case Socket::Read::Failed:
            return Progress::Gone;
        }
    }
    loop_.defer(this);
    return Progress::Wait;
}

Connection::Progress Connection::awaitInput() {
    // Every answer to the requests already read goes out before waiting for more, though not at
    // once on a connection the loop watches: it waits for the end of the loop's round and goes
    // out with the answers of the other connections served in it. A peer that keeps several
    // connections on the loop then takes a run of answers for one wake-up, where each answer
    // sent at once would wake it again; waking a peer is the dearest part of a small answer's
    // send. The read buffer goes back meanwhile, so that the round's reads share the warm one.
    if (outgoing_.hasChain()) {
        if (isWatched_ && !isHeldForRoundEnd_) {
            isHeldForRoundEnd_ = true;
            releaseIdle();
            loop_.holdAnswers(this);
            return Progress::Wait;
        }
        Progress sent = flush();
        if (sent != Progress::Continue) {
            return sent;
        }
    }
    if (!readable_) {
        return idle();
    }
    makeRoom();
    const uint32_t room = capacity_ - end_;
    const Socket::ReadResult read = socket_.read({buffer_.get() + end_, room});
    switch (read.status) {
    case Socket::Read::Data:
        end_ += static_cast<uint32_t>(read.bytes);
        // A read that left room drained the socket; the next edge says when there is more.
        readable_ = read.bytes == room || peerShut_;
        return Progress::Continue;
    case Socket::Read::WouldBlock:
        readable_ = false;
        return idle();
    case Socket::Read::Closed:
    case Socket::Read::Failed:
        break;
    }
    return peerGone();
}

Connection::Progress Connection::idle() {
    releaseIdle();
    if (closeAfterAnswer_ && phase_ == Phase::ReadingHead && start_ == end_) {
        phase_ = Phase::Closing;
        return Progress::Continue;
    }
    return Progress::Wait;
}

Connection::Progress Connection::peerGone() {
    readable_ = false;
    if (phase_ != Phase::Draining) {
        // Before a whole head: nothing to answer, nothing to log.
        return Progress::Gone;
    }
    settleDrain(BodyDrain::Status::Failed);
    return Progress::Continue;
}

Connection::Progress Connection::flush() {
    isHeldForRoundEnd_ = false;
    Retired retired;
    const Outgoing::Flush flushed = outgoing_.flush(
        socket_.fd(), context_.outboxes, context_.pageCache, retired, context_.copyLimit);
    if (!retired.empty()) {
        loop_.freeOffLoop(std::move(retired));
    }
    // Once the queue has run dry no listing of this connection holds room, whatever it sends next.
    holdsListingRoom_ = holdsListingRoom_ && outgoing_.hasChain();
    switch (flushed) {
    case Outgoing::Flush::Sent:
        return Progress::Continue;
    case Outgoing::Flush::Failed:
        return Progress::Gone;
    case Outgoing::Flush::Waiting:
        break;
    }
    switch (outgoing_.wait()) {
    case Outgoing::Wait::Turn:
        loop_.defer(this);
        break;
    case Outgoing::Wait::ReadAhead:
        loop_.readAhead(this, outgoing_.coldRegion());
        break;
    case Outgoing::Wait::None:
    case Outgoing::Wait::Socket:
        break;
    }
    return Progress::Wait;
}

void Connection::makeRoom() {
    if (!buffer_) {
        buffer_ = context_.buffers.take();
        capacity_ = BufferPool::standardSize;
        start_ = end_ = 0;
        return;
    }
    if (start_ == end_) {
        start_ = end_ = 0;
    }
    if (end_ < capacity_) {
        return;
    }
    // The head scan counts from the head's first byte, so moving the bytes keeps it valid.
    if (start_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        return;
    }
    // Only a head can fill the buffer from its start (a drained body is dropped as it comes), and
    // the parser answers 431 before a head outgrows maxHeadBytes.
    const auto grown = static_cast<uint32_t>(std::min<size_t>(size_t{capacity_} * 2, maxHeadBytes));
    auto larger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(larger.get(), buffer_.get(), end_);
    context_.buffers.give(std::move(buffer_), capacity_);
    buffer_ = std::move(larger);
    capacity_ = grown;
}

void Connection::releaseIdle() {
    if (!buffer_) {
        return;
    }
    if (start_ == end_) {
        context_.buffers.give(std::move(buffer_), capacity_);
        capacity_ = start_ = end_ = 0;
        return;
    }
    // The bytes after a long head move to a buffer of the standard size when they fit one.
    if (capacity_ > BufferPool::standardSize && end_ - start_ <= BufferPool::standardSize) {
        std::unique_ptr<char[]> smaller = context_.buffers.take();
        std::memcpy(smaller.get(), buffer_.get() + start_, end_ - start_);
        buffer_ = std::move(smaller);
        capacity_ = BufferPool::standardSize;
        end_ -= start_;
        start_ = 0;
    }
}

void Connection::giveBackResponse() {
    if (inFlight_.response) {
        inFlight_.response->reset();
        context_.responses.give(std::move(inFlight_.response));
    }
}

} // namespace web
