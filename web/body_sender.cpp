#include "web/body_sender.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace web {

namespace {

// Memory links gathered into one call at most; answers rarely have more than a head, a body and
// a chunk line or two in a row.
constexpr size_t maxGathered = 16;

// Small regions are read into this at the moment they are sent, so that they leave beside the
// bytes before them in one call, and no queued answer holds file bytes in memory.
thread_local char inlined[manyLoopsCopyLimit];

bool isBlocked() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// What goes out next: memory bytes, then a region of a file (either may be empty).
struct Run {
    std::array<std::string_view, maxGathered> memory; // the first count of them
    size_t count = 0;
    size_t memoryLength = 0;
    FileRegion file;
    uint64_t versionKey = 0; // of the file, as in BodyChain::Segment

    // Empty again; the views past count are never read, so they are left as they are.
    void restart() {
        count = memoryLength = 0;
        file = {};
        versionKey = 0;
    }
};

// A call never asks for more of a file than one read ahead brings in: the region just read ahead
// goes out without a question only when the call stays within it, and a call past it would have
// the same region read ahead again and again.
static_assert(callBytes <= readAheadBytes);

// One sendChain: system calls one at a time, each taking the run at the chain's cursor, until the
// chain is sent, the socket is full, the page cache says no, or the turn's bounds are met.
class Turn {
  public:
    Turn(BodyChain &chain, CacheNotes &notes, int socket, PageCache &cache, int64_t copyLimit)
        : chain_(chain), notes_(notes), socket_(socket), cache_(cache),
          copyLimit_(std::min(copyLimit, manyLoopsCopyLimit)) {}
    Send sendLinks();

  private:
    // A call that ends mid-page falls short of its bound by less than a page, and that alone
    // should not buy its turn a second call.
    bool isOver() const { return bytes_ > turnBytes - pageBytes || calls_ >= turnCalls; }
    bool nextRun(Run &run);
    bool nextGeneratedPiece(Run &run);
    Send sendMemoryRun(const Run &run);
    ssize_t readInline(const FileRegion &region);
    Send sendFileStep(const Run &run);
    void recordSent(ssize_t sent) {
        chain_.consume(sent);
        bytes_ += sent;
    }

    BodyChain &chain_;
    CacheNotes &notes_;
    int socket_;
    PageCache &cache_;
    const int64_t copyLimit_;
    int64_t bytes_ = 0;
    int calls_ = 0;
};

Send Turn::sendLinks() {
    Run run;
    while (!chain_.sendable().empty()) {
        if (!nextRun(run)) {
            return Send::Failed;
        }
        if (isOver()) {
            return Send::Yield;
        }
        ++calls_;
        const Send sent = run.memoryLength > 0 ? sendMemoryRun(run) : sendFileStep(run);
        if (sent != Send::Done) {
            return sent;
        }
    }
    return Send::Done;
}

// The memory links at the cursor, as many as one call gathers, and the file region after them
// if there is one. False: the generated body at the cursor ended short.
bool Turn::nextRun(Run &run) {
    const std::span<const BodyChain::Segment> links = chain_.sendable();
    if (links.front().kind == BodyChain::Segment::Kind::Generated) {
        return nextGeneratedPiece(run);
    }
    run.restart();
    size_t at = 0;
    for (; at < links.size() && run.count < maxGathered &&
           links[at].kind == BodyChain::Segment::Kind::Memory;
         ++at) {
        run.memory[run.count++] = chain_.bytes(links[at]);
        run.memoryLength += static_cast<size_t>(links[at].length);
    }
    if (at < links.size() && links[at].kind == BodyChain::Segment::Kind::File) {
        run.file = {links[at].fd, links[at].offset, links[at].length};
        run.versionKey = links[at].versionKey;
    }
    return true;
}

// Pieces are asked for one at a time, each once the one before it is on the wire.
bool Turn::nextGeneratedPiece(Run &run) {
    const BodyGenerator::Piece &piece = chain_.generatedPiece();
    if (piece.isEnd()) {
        return false;
    }
    run.restart();
    run.memory[0] = piece.bytes;
    run.count = 1;
    run.memoryLength = piece.bytes.size();
    run.file = {piece.fd, piece.offset, piece.length};
    return true;
}

// One sendmsg of the run's memory bytes, and of its file region too when that is small and the
// bytes before it all fit in the call.
Send Turn::sendMemoryRun(const Run &run) {
    std::array<iovec, maxGathered + 1> parts;
    size_t count = 0;
    // One call copies no more than the turn's call bound, however large the bytes in memory: the
    // copy into a socket with a large buffer is work the other connections would wait for.
    size_t gathered = 0;
    for (size_t i = 0; i < run.count && gathered < callBytes; ++i) {
        const size_t taken = std::min(run.memory[i].size(), callBytes - gathered);
        parts[count++] = {const_cast<char *>(run.memory[i].data()), taken};
        gathered += taken;
    }
    const bool allGathered = gathered == run.memoryLength;
    size_t inlinedLength = 0;
    if (allGathered && run.file.length > 0 && run.file.length <= copyLimit_) {
        const ssize_t got = readInline(run.file);
        if (got < 0) {
            return Send::NeedsRead;
        }
        inlinedLength = static_cast<size_t>(got);
        if (inlinedLength > 0) {
            parts[count++] = {inlined, inlinedLength};
        }
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const bool moreFollows = !allGathered || run.file.length > static_cast<int64_t>(inlinedLength);
    const int flags = MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0);
    ssize_t n;
    do {
        n = ::sendmsg(socket_, &message, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return isBlocked() ? Send::WouldBlock : Send::Failed;
    }
    recordSent(n);
    // A short send means the socket buffer is full: asking again would only give EAGAIN, and the
    // edge-triggered EPOLLOUT comes once there is room.
    return static_cast<size_t>(n) < gathered + inlinedLength ? Send::WouldBlock : Send::Done;
}

// Reads the small region into inlined: the bytes read, or -1 when they are not in the page cache
// and the region must be read ahead. A failed or short read leaves the rest to sendfile, which
// tells whether the file has really ended.
ssize_t Turn::readInline(const FileRegion &region) {
    // Only what the cache holds is copied now, unless the region has just been read ahead.
    const bool isWarm = notes_.takeWarm(region.fd, region.offset);
    iovec into{inlined, static_cast<size_t>(region.length)};
    ssize_t got;
    do {
        got = ::preadv2(region.fd, &into, 1, region.offset, isWarm ? 0 : RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN) {
        notes_.needsRead(region);
        return -1;
    }
    if (got < 0 && errno == EOPNOTSUPP) {
        got = ::pread(region.fd, inlined, static_cast<size_t>(region.length), region.offset);
    }
    return got > 0 ? got : 0;
}

// One sendfile of the run's file region, which starts at the cursor.
Send Turn::sendFileStep(const Run &run) {
    // A long sendfile holds the socket's lock throughout, and the peer's acknowledgements wait
    // until it returns, so the window stalls; a call bound of a quarter MiB keeps a fast
    // connection streaming.
    const int64_t want =
        fileCallLength(run.file.offset, run.file.length, static_cast<int64_t>(callBytes));
    // sendfile would wait for the disk on this thread, and every connection of the loop with it;
    // a region the cache does not hold is read ahead elsewhere first.
    if (!cache_.canSendNow(notes_, run.file, run.versionKey, want)) {
        return Send::NeedsRead;
    }
    off_t position = run.file.offset;
    ssize_t n;
    do {
        n = ::sendfile(socket_, run.file.fd, &position, static_cast<size_t>(want));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return isBlocked() ? Send::WouldBlock : Send::Failed;
    }
    // A file that shrank after its length was announced cannot complete the answer. A short
    // count alone does not tell a full socket from the end of the file, so the next call, made
    // at once, decides: EAGAIN, more bytes, or nothing.
    if (n == 0) {
        return Send::Failed;
    }
    recordSent(n);
    return Send::Done;
}

} // namespace

Send sendChain(BodyChain &chain, CacheNotes &notes, int socket, PageCache &cache,
               int64_t copyLimit) {
    const Send result = Turn(chain, notes, socket, cache, copyLimit).sendLinks();
    if (result == Send::Done && !chain.isHeld()) {
        chain.clear();
        notes = {};
    }
    return result;
}

} // namespace web
