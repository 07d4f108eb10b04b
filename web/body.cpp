#include "web/body.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "web/read_ahead.h"

namespace web {

namespace {

// Memory links gathered into one call at most; answers rarely have more than a head, a body and
// a chunk line or two in a row.
constexpr size_t maxGathered = 16;

bool isBlocked() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Whole files found in the page cache, by version, with when. A page that has just been read or
// sent is among the last the kernel evicts, so for a moment after the question its answer holds,
// and a file sent over and over is asked about once a second rather than once an answer.
struct CachedVersion {
    uint64_t key = 0;
    int64_t at = 0;
};
constexpr size_t cachedVersions = 256;
constexpr int64_t cachedVersionNanos = 1'000'000'000;
thread_local std::array<CachedVersion, cachedVersions> recentlyCached{};

int64_t coarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool wasRecentlyCached(uint64_t key) {
    const CachedVersion &seen = recentlyCached[key % cachedVersions];
    return seen.key == key && coarseNow() - seen.at < cachedVersionNanos;
}

void rememberCached(uint64_t key) {
    recentlyCached[key % cachedVersions] = {key, coarseNow()};
}

} // namespace

void BodyChain::appendMemory(std::string_view bytes, bool mayJoin) {
    if (bytes.empty()) {
        return;
    }
    // Never onto a link that is being sent, nor across the start of held links.
    const bool joins =
        mayJoin && segments_.size() > next_ && segments_.size() != heldFrom_ &&
        segments_.back().kind == Segment::Kind::Memory &&
        segments_.back().offset + segments_.back().length == static_cast<int64_t>(store_.size());
    if (joins) {
        segments_.back().length += static_cast<int64_t>(bytes.size());
    } else {
        segments_.push_back({Segment::Kind::Memory, -1, static_cast<int64_t>(store_.size()),
                             static_cast<int64_t>(bytes.size())});
    }
    store_.append(bytes);
    pending_ += static_cast<int64_t>(bytes.size());
}

char *BodyChain::extend(size_t length) {
    const size_t at = store_.size();
    store_.resize(at + length);
    segments_.push_back(
        {Segment::Kind::Memory, -1, static_cast<int64_t>(at), static_cast<int64_t>(length)});
    pending_ += static_cast<int64_t>(length);
    return store_.data() + at;
}

void BodyChain::appendFile(int fd, int64_t offset, int64_t length, uint64_t versionKey) {
    if (length > 0) {
        segments_.push_back({Segment::Kind::File, fd, offset, length, versionKey});
        pending_ += length;
    }
}

void BodyChain::appendGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length) {
    if (length > 0) {
        segments_.push_back(
            {Segment::Kind::Generated, -1, static_cast<int64_t>(generators_.size()), length});
        generators_.push_back(std::move(generator));
        pending_ += length;
    }
}

void BodyChain::unlinkFrom(const Mark &at, std::vector<Segment> &into) {
    into.assign(segments_.begin() + static_cast<ptrdiff_t>(at.segments), segments_.end());
    for (const Segment &segment : into) {
        pending_ -= segment.length;
    }
    segments_.resize(at.segments);
}

void BodyChain::link(const Segment &segment) {
    if (segment.length > 0) {
        segments_.push_back(segment);
        pending_ += segment.length;
    }
}

void BodyChain::dropFrom(const Mark &at) {
    std::vector<Segment> dropped;
    unlinkFrom(at, dropped);
    store_.resize(std::min(store_.size(), at.store));
    files_.resize(std::min(files_.size(), at.files));
    generators_.resize(std::min(generators_.size(), at.generators));
}

void BodyChain::adoptFrom(BodyChain &other, const Mark &at) {
    for (size_t i = at.segments; i < other.segments_.size(); ++i) {
        const Segment &segment = other.segments_[i];
        switch (segment.kind) {
        case Segment::Kind::Memory:
            appendSegment(other.bytes(segment));
            break;
        case Segment::Kind::File:
            appendFile(segment.fd, segment.offset, segment.length, segment.versionKey);
            break;
        case Segment::Kind::Generated:
            appendGenerated(std::move(other.generators_[static_cast<size_t>(segment.offset)]),
                            segment.length);
            break;
        }
    }
    for (size_t i = at.files; i < other.files_.size(); ++i) {
        files_.push_back(std::move(other.files_[i]));
    }
    other.dropFrom(at);
}

void BodyChain::clear() {
    store_.clear();
    if (store_.capacity() > keptCapacity) {
        std::string().swap(store_);
    }
    segments_.clear();
    if (segments_.capacity() > keptCapacity / sizeof(Segment)) {
        std::vector<Segment>().swap(segments_);
    }
    heldFrom_ = notHeld;
    next_ = 0;
    nextSent_ = 0;
    files_.clear();
    for (auto &generator : generators_) {
        if (generator && generator->isSlowToFree()) {
            retired_.push_back(std::move(generator));
        }
    }
    generators_.clear();
    piece_ = {};
    cold_ = warm_ = cached_ = {};
    hasReadAhead_ = false;
    pending_ = 0;
}

BodyChain::Send BodyChain::sendTo(int socket) {
    Turn turn;
    const Send result = sendLinks(socket, turn);
    pending_ -= turn.bytes;
    if (result == Send::Done && heldFrom_ == notHeld) {
        clear();
    }
    return result;
}

BodyChain::Send BodyChain::sendLinks(int socket, Turn &turn) {
    const size_t end = std::min(segments_.size(), heldFrom_);
    while (next_ < end) {
        if (segments_[next_].kind == Segment::Kind::Generated) {
            // Pieces are asked for one at a time, each once the one before it is on the wire,
            // and no more of them goes out than the length the body was framed with.
            Segment &body = segments_[next_];
            BodyGenerator::Piece &piece = piece_;
            if (piece.isEnd()) {
                piece = generators_[static_cast<size_t>(body.offset)]->next();
                if (piece.isEnd()) {
                    return Send::Failed;
                }
                piece.bytes = piece.bytes.substr(
                    0, static_cast<size_t>(
                           std::min(body.length, static_cast<int64_t>(piece.bytes.size()))));
                piece.length =
                    std::min(piece.length, body.length - static_cast<int64_t>(piece.bytes.size()));
            }
            size_t memorySent = 0;
            const int64_t fileBefore = piece.length;
            const std::array<std::string_view, 1> memory = {piece.bytes};
            const Send sent = sendRun(socket, memory, {piece.fd, 0}, piece.offset, piece.length,
                                      turn, memorySent);
            piece.bytes.remove_prefix(memorySent);
            body.length -= static_cast<int64_t>(memorySent) + (fileBefore - piece.length);
            if (body.length == 0) {
                piece = {};
                ++next_;
            }
            if (sent != Send::Done) {
                return sent;
            }
            continue;
        }
        // A run of memory links, and the file region after it if there is one.
        std::array<std::string_view, maxGathered> memory;
        size_t count = 0;
        size_t at = next_;
        for (; at < end && count < memory.size() && segments_[at].kind == Segment::Kind::Memory;
             ++at) {
            memory[count++] = bytes(segments_[at]).substr(at == next_ ? nextSent_ : 0);
        }
        const bool hasFile = at < end && segments_[at].kind == Segment::Kind::File;
        Segment *file = hasFile ? &segments_[at] : nullptr;
        int64_t offset = hasFile ? file->offset : 0;
        int64_t length = hasFile ? file->length : 0;
        size_t memorySent = 0;
        const FileRef source = hasFile ? FileRef{file->fd, file->versionKey} : FileRef{};
        const Send sent = sendRun(socket, std::span(memory).first(count), source, offset, length,
                                  turn, memorySent);
        for (; memorySent > 0; ++next_, nextSent_ = 0) {
            const auto left = static_cast<size_t>(segments_[next_].length - nextSent_);
            if (memorySent < left) {
                nextSent_ += static_cast<int64_t>(memorySent);
                break;
            }
            memorySent -= left;
        }
        if (hasFile) {
            file->offset = offset;
            file->length = length;
            next_ += next_ == at && length == 0 ? 1 : 0;
        }
        if (sent != Send::Done) {
            return sent;
        }
    }
    return Send::Done;
}

// The region that read-ahead has just brought into the cache, once, when it starts at offset of
// file; a region without a file otherwise.
BodyChain::Region BodyChain::takeWarm(int file, int64_t offset) {
    const Region warm = file == warm_.fd && offset == warm_.offset ? warm_ : Region{};
    warm_ = {};
    return warm;
}

// Whether want bytes of the source from offset (length bytes of it left) can go out without
// waiting for the disk; false: cold_ names the region to read ahead. The page cache is asked only
// when the chain does not know already, and about a window of many steps at once, so that a cached
// file costs one question (most files fit one window), not one per step. A question costs more the
// longer its region, so a large file cached all but a few pages is asked about one window at a
// time, never about its whole rest at each step.
bool BodyChain::isInCache(FileRef source, int64_t offset, int64_t length, int64_t want) {
    const int file = source.fd;
    if (const Region warm = takeWarm(file, offset); warm.fd >= 0) {
        cached_ = warm;
    }
    if (file == cached_.fd && offset >= cached_.offset &&
        offset + want <= cached_.offset + cached_.length) {
        return true;
    }
    if (source.versionKey != 0 && wasRecentlyCached(source.versionKey)) {
        cached_ = {file, offset, length};
        return true;
    }
    // The kernel goes on reading ahead after a read-ahead of ours, and the pages it is still
    // reading are in the cache but not yet readable; a file cached from the start is spared the
    // extra question.
    const bool whileReadIn = hasReadAhead_;
    constexpr int64_t windowBytes = int64_t{8} * 1024 * 1024;
    const int64_t window = std::min(length, windowBytes);
    if (isCached(file, offset, window, whileReadIn)) {
        cached_ = {file, offset, window};
        // The first step of a whole file: all of it is cached.
        if (source.versionKey != 0 && offset == 0 && window == length) {
            rememberCached(source.versionKey);
        }
        return true;
    }
    if (window > want && isCached(file, offset, want, whileReadIn)) {
        cached_ = {file, offset, want};
        return true;
    }
    // Each trip to the pool and back costs two wake-ups; a few sendfile steps a trip keep their
    // share small while a disk keeps up with the socket.
    constexpr int64_t readAheadBytes = int64_t{1024} * 1024;
    cold_ = {file, offset, std::min(length, readAheadBytes)};
    return false;
}

// Sends the memory bytes, then length bytes of file from offset; on return memorySent, offset
// and length say how far it got.
BodyChain::Send BodyChain::sendRun(int socket, std::span<const std::string_view> memory,
                                   FileRef source, int64_t &offset, int64_t &length, Turn &turn,
                                   size_t &memorySent) {
    size_t memoryLength = 0;
    for (std::string_view bytes : memory) {
        memoryLength += bytes.size();
    }
    // Small regions are read into this at the moment they are sent, so that they leave beside the
    // bytes before them in one call, and no queued answer holds file bytes in memory.
    thread_local char inlined[inlineFileLimit];
    const int file = source.fd;
    while (memorySent < memoryLength || length > 0) {
        if (turn.isOver()) {
            return Send::Yield;
        }
        ++turn.calls;
        if (memorySent < memoryLength) {
            std::array<iovec, maxGathered + 1> parts;
            size_t count = 0;
            size_t skip = memorySent;
            // One call copies no more than this, however large the bytes in memory: the copy
            // into a socket with a large buffer is work the other connections would wait for.
            size_t gathered = 0;
            for (std::string_view bytes : memory) {
                if (skip >= bytes.size()) {
                    skip -= bytes.size();
                    continue;
                }
                bytes.remove_prefix(skip);
                skip = 0;
                const size_t taken = std::min(bytes.size(), callBytes - gathered);
                parts[count++] = {const_cast<char *>(bytes.data()), taken};
                gathered += taken;
                if (gathered == callBytes) {
                    break;
                }
            }
            const bool allGathered = gathered == memoryLength - memorySent;
            size_t inlinedLength = 0;
            if (allGathered && length > 0 && length <= inlineFileLimit) {
                // Only what the cache holds is copied now; a cold start goes to read-ahead.
                const bool isWarm = takeWarm(file, offset).fd >= 0;
                iovec into{inlined, static_cast<size_t>(length)};
                ssize_t got;
                do {
                    got = ::preadv2(file, &into, 1, offset, isWarm ? 0 : RWF_NOWAIT);
                } while (got < 0 && errno == EINTR);
                if (got < 0 && errno == EAGAIN) {
                    --turn.calls;
                    cold_ = {file, offset, length};
                    return Send::NeedsRead;
                }
                if (got < 0 && errno == EOPNOTSUPP) {
                    got = ::pread(file, inlined, static_cast<size_t>(length), offset);
                }
                // A failed or short read leaves the rest to sendfile, which tells whether the
                // file has really ended.
                inlinedLength = got > 0 ? static_cast<size_t>(got) : 0;
                if (inlinedLength > 0) {
                    parts[count++] = {inlined, inlinedLength};
                }
            }
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = count;
            const bool moreFollows = !allGathered || length > static_cast<int64_t>(inlinedLength);
            const ssize_t n =
                ::sendmsg(socket, &message, MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return isBlocked() ? Send::WouldBlock : Send::Failed;
            }
            const size_t wanted = gathered + inlinedLength;
            const size_t fromMemory = std::min(static_cast<size_t>(n), memoryLength - memorySent);
            const auto fromFile = static_cast<int64_t>(static_cast<size_t>(n) - fromMemory);
            memorySent += fromMemory;
            offset += fromFile;
            length -= fromFile;
            turn.bytes += n;
            // A short send means the socket buffer is full: asking again would only give EAGAIN,
            // and the edge-triggered EPOLLOUT comes once there is room.
            if (static_cast<size_t>(n) < wanted) {
                return Send::WouldBlock;
            }
            continue;
        }
        // A long sendfile holds the socket's lock throughout, and the peer's acknowledgements
        // wait until it returns, so the window stalls; callBytes a call keeps a fast connection
        // streaming.
        off_t position = offset;
        const auto want = static_cast<size_t>(std::min(length, static_cast<int64_t>(callBytes)));
        // sendfile would wait for the disk on this thread, and every connection of the loop
        // with it; a region the cache does not hold is read ahead elsewhere first.
        if (!isInCache(source, offset, length, static_cast<int64_t>(want))) {
            --turn.calls;
            return Send::NeedsRead;
        }
        const ssize_t n = ::sendfile(socket, file, &position, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return isBlocked() ? Send::WouldBlock : Send::Failed;
        }
        // A file that shrank after its length was announced cannot complete the answer. A short
        // count alone does not tell a full socket from the end of the file, so the next call,
        // made at once, decides: EAGAIN, more bytes, or nothing.
        if (n == 0) {
            return Send::Failed;
        }
        offset += n;
        length -= n;
        turn.bytes += n;
    }
    return Send::Done;
}

} // namespace web
