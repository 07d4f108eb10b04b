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

#include "web/file_tree.h"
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

Connection::Connection(ConnectionHost &host, ServingContext &context, UniqueFd socket,
                       const sockaddr_storage &peer)
    : loop_(host), context_(context), socket_(std::move(socket)) {
    peerLength_ = static_cast<uint8_t>(formatPeer(peer, peer_));
}

Connection::~Connection() {
    start_ = end_;
    releaseIdle();
    giveBackResponse();
    if (outbox_) {
        outbox_->clear();
        context_.outboxes.give(std::move(outbox_));
    }
}

void Connection::start() {
    if (!loop_.watch(socket_.fd(), this)) {
        loop_.remove(this);
    }
}

void Connection::onEvents(uint32_t events) {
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

void Connection::onPoolDone() {
    if (isReadingAhead_) {
        isReadingAhead_ = false;
        outbox_->warmed();
    } else if (isWorkingOffLoop_) {
        isWorkingOffLoop_ = false;
        if (!offLoopFailure_) {
            (void)afterHandler();
        } else {
            failHandler(*std::exchange(offLoopFailure_, nullptr));
        }
    }
    resume();
}

bool Connection::isIdle() const {
    return state_ == State::ReadingHead && start_ == end_ && !outbox_;
}

void Connection::resume() {
    for (;;) {
        switch (step()) {
        case Progress::Continue:
            break;
        case Progress::Wait:
            return;
        case Progress::Gone:
            loop_.remove(this);
            return;
        }
    }
}

Connection::Progress Connection::step() {
    // Parked while a cold file region is read, or its answer made, off the loop; the loop wakes
    // it when that is done.
    if (isReadingAhead_ || isWorkingOffLoop_) {
        return Progress::Wait;
    }
    // Pipelined answers collect until this bound; past it no further request is read.
    if (state_ == State::ReadingHead && outbox_ && outbox_->pending() >= outboxFlushBytes) {
        return flush();
    }
    switch (state_) {
    case State::ReadingHead:
        return readRequest();
    case State::Draining:
        return drainBody();
    case State::Closing:
        return finish();
    case State::Lingering:
        return dropInput();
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
    return serve(request, head.isHttp2Preface || head.hadLengthWithChunked);
}

Connection::Progress Connection::answerFixed(HeadError error) {
    borrowOutbox().append(fixedAnswer(error));
    state_ = State::Closing;
    return Progress::Continue;
}

Connection::Progress Connection::serve(Request &request, bool isLastOnConnection) {
    request.peer = peer();
    exchange_ = exchangeFor(request, isLastOnConnection);
    afterPost_ = request.method == "POST";
    answeringOptions_ = request.method == "OPTIONS" && request.target == "*";
    response_ = context_.responses.take();
    response_->attach(borrowOutbox());
    drain_ = BodyDrain{};

    // Expect (RFC 7231, section 5.1.1). No handler reads a body, so "100 Continue" is never due;
    // the body it announced stays unread and the connection cannot be reused.
    if (request.headers.hasToken("Expect", "100-continue")) {
        exchange_.mustClose |= exchange_.http11 && request.contentLength != 0;
    } else if (!request.headers.get("Expect").empty()) {
        response_->header().set("Connection", "close");
        response_->writeHeader(417);
        exchange_.mustClose = true;
        state_ = State::Draining;
        return Progress::Continue;
    }

    // The request object is the loop's, and other connections use it while this one waits.
    declaredLength_ = request.contentLength;
    if (answeringOptions_) {
        response_->header().set("Content-Length", "0");
    } else {
        // Held, since an answer whose open would wait is given up and made again off the loop,
        // where its lines are logged.
        holdLogLines();
        const bool served = callHandler(request);
        const bool wouldWait = takeOpenWouldWait();
        releaseLogLines(!wouldWait || !served);
        if (!served) {
            return Progress::Continue;
        }
        if (wouldWait) {
            return serveOffLoop(request);
        }
    }
    if (response_->hasOffLoopWork()) {
        return workOffLoop();
    }
    return afterHandler();
}

// The handler opened a file whose path is not in the kernel's caches: what it wrote is dropped,
// and it runs again on a pool thread, where opens may wait, on its own copy of the request (whose
// views stay valid, since nothing is read into the buffer while the connection waits).
Connection::Progress Connection::serveOffLoop(const Request &request) {
    response_->discard();
    response_->reset();
    response_->attach(borrowOutbox());
    return parkWhile([response = response_.get(), handler = &context_.handler,
                      request = std::make_shared<Request>(request)] {
        handler->serve(*response, *request);
        if (response->hasOffLoopWork()) {
            response->takeOffLoopWork()(*response);
        }
    });
}

// The rest of the answer is made on a pool thread.
Connection::Progress Connection::workOffLoop() {
    return parkWhile(
        [response = response_.get(), work = response_->takeOffLoopWork()] { work(*response); });
}

// This connection waits, untouched by its loop, while work runs on a pool thread, so the response
// and the chain are the work's alone until it is done; a failure of the work is kept for the
// loop, which ends the answer as a failed handler's.
Connection::Progress Connection::parkWhile(std::function<void()> work) {
    isWorkingOffLoop_ = true;
    offLoopFailure_.reset();
    loop_.runOffLoop(this, [work = std::move(work), failure = &offLoopFailure_] {
        if (auto caught = failureOf(work)) {
            *failure = std::make_unique<std::string>(std::move(*caught));
        }
    });
    return Progress::Wait;
}

Connection::Progress Connection::afterHandler() {
    const bool closing = exchange_.mustClose || (!exchange_.http11 && !exchange_.wantsKeepAlive) ||
                         closesConnection(response_->header());
    if (!closing) {
        settleDrain(drain_.begin(declaredLength_, answeringOptions_));
    }
    state_ = State::Draining;
    return Progress::Continue;
}

bool Connection::callHandler(Request &request) {
    if (auto failure = failureOf([&] { context_.handler.serve(*response_, request); })) {
        failHandler(*failure);
        return false;
    }
    return true;
}

// message: the failure's text, a line break and the trace of the thread that caught it.
void Connection::failHandler(const std::string &message) {
    logLine("http: panic serving " + std::string(peer()) + ": " + message);
    // Nothing of this answer goes to the socket; the answers before it still go out.
    response_->discard();
    giveBackResponse();
    state_ = State::Closing;
}

Connection::Progress Connection::drainBody() {
    if (drain_.kind != BodyDrain::Kind::None) {
        std::string_view input(buffer_.get() + start_, end_ - start_);
        const BodyDrain::Status status = drain_.consume(input);
        start_ = end_ - static_cast<uint32_t>(input.size());
        if (status == BodyDrain::Status::NeedMore) {
            return awaitInput();
        }
        settleDrain(status);
    }
    return respond();
}

void Connection::settleDrain(BodyDrain::Status status) {
    switch (status) {
    case BodyDrain::Status::Done:
    case BodyDrain::Status::NeedMore:
        return;
    case BodyDrain::Status::TooLarge:
        if (answeringOptions_) {
            response_->header().set("Connection", "close");
            exchange_.mustClose = true;
        } else {
            exchange_.bodyTooLarge = true;
        }
        break;
    case BodyDrain::Status::Failed:
        exchange_.mustClose = true;
        break;
    }
    drain_.kind = BodyDrain::Kind::None;
}

Connection::Progress Connection::respond() {
    exchange_.mustClose |= closeAfterAnswer_;
    const bool close = frameResponse(*response_, exchange_, context_.date.now());
    giveBackResponse();
    state_ = close ? State::Closing : State::ReadingHead;
    return Progress::Continue;
}

// Closing in stages: a close while request bytes are unread, or still arriving, makes the system
// send a reset, and the reset makes the peer's side drop whatever of the answer it has not read
// yet. So the sending side is shut down first (the peer reads the answer to its end), the input
// is read and dropped until the peer closes too, and only a peer that neither closes nor takes
// more of the answer for lingerTime is cut off.
Connection::Progress Connection::finish() {
    if (outbox_) {
        Progress sent = flush();
        if (sent != Progress::Continue) {
            return sent;
        }
    }
    socket_.shutdownWrite();
    start_ = end_;
    releaseIdle();
    state_ = State::Lingering;
    readable_ = true;
    unacknowledged_ = socket_.unacknowledged();
    loop_.startLinger(this);
    return Progress::Continue;
}

Connection::Progress Connection::dropInput() {
    if (!readable_) {
        return Progress::Wait;
    }
    thread_local char dropped[BufferPool::standardSize];
    for (int64_t taken = 0; taken < BodyChain::turnBytes;) {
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
    // Every answer to the requests already read goes out before waiting for more.
    if (outbox_) {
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
    if (closeAfterAnswer_ && state_ == State::ReadingHead && start_ == end_) {
        state_ = State::Closing;
        return Progress::Continue;
    }
    return Progress::Wait;
}

Connection::Progress Connection::peerGone() {
    readable_ = false;
    if (state_ != State::Draining) {
        // Before a whole head: nothing to answer, nothing to log.
        return Progress::Gone;
    }
    settleDrain(BodyDrain::Status::Failed);
    return Progress::Continue;
}

Connection::Progress Connection::flush() {
    switch (outbox_->sendTo(socket_.fd())) {
    case BodyChain::Send::Done:
        // While an answer's body waits for its head, the chain stays with the connection.
        if (outbox_->empty()) {
            context_.outboxes.give(std::move(outbox_));
        }
        return Progress::Continue;
    case BodyChain::Send::WouldBlock:
        return Progress::Wait;
    case BodyChain::Send::Yield:
        loop_.defer(this);
        return Progress::Wait;
    case BodyChain::Send::NeedsRead:
        isReadingAhead_ = true;
        loop_.readAhead(this, outbox_->coldRegion());
        return Progress::Wait;
    case BodyChain::Send::Failed:
        break;
    }
    return Progress::Gone;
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

BodyChain &Connection::borrowOutbox() {
    if (!outbox_) {
        outbox_ = context_.outboxes.take();
    }
    return *outbox_;
}

void Connection::releaseIdle() {
    if (buffer_ && start_ == end_) {
        context_.buffers.give(std::move(buffer_), capacity_);
        capacity_ = start_ = end_ = 0;
    }
}

void Connection::giveBackResponse() {
    if (response_) {
        response_->reset();
        context_.responses.give(std::move(response_));
    }
}

Connection::BodyDrain::Status Connection::BodyDrain::begin(int64_t declaredLength,
                                                           bool forOptions) {
    limitIsOptions = forOptions;
    counted = 0;
    if (declaredLength == 0) {
        kind = Kind::None;
        return Status::Done;
    }
    if (declaredLength > 0) {
        const int64_t tooLong = forOptions ? maxOptionsBody + 1 : maxDrainDeclared;
        if (declaredLength >= tooLong) {
            return Status::TooLarge;
        }
        kind = Kind::Length;
        rest = declaredLength;
        return Status::NeedMore;
    }
    kind = Kind::Chunked;
    chunked = ChunkedBodyEnd{};
    return Status::NeedMore;
}

Connection::BodyDrain::Status Connection::BodyDrain::consume(std::string_view &input) {
    if (kind == Kind::Length) {
        const auto take =
            static_cast<size_t>(std::min<int64_t>(rest, static_cast<int64_t>(input.size())));
        input.remove_prefix(take);
        rest -= static_cast<int64_t>(take);
        return rest == 0 ? Status::Done : Status::NeedMore;
    }
    const int64_t limit = limitIsOptions ? maxOptionsBody + 1 : maxDrainRead;
    switch (chunked.consume(input, counted)) {
    case ChunkedBodyEnd::Status::Done:
        return counted >= limit ? Status::TooLarge : Status::Done;
    case ChunkedBodyEnd::Status::Malformed:
        return Status::Failed;
    case ChunkedBodyEnd::Status::NeedMore:
        break;
    }
    return counted >= limit ? Status::TooLarge : Status::NeedMore;
}

} // namespace web
