// Body chain: the bytes queued for one connection, in wire order, as memory bytes, file regions
// and generated bodies, with the descriptors they read from, and how far they have been sent. A
// response writes its body into the chain and framing puts the head and the chunk lines around
// it; body_sender moves it to the socket. The chain is data: it makes no system call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/unique_fd.h"

namespace web {

// A body whose pieces are made only when their turn to be sent comes, so that what an answer
// holds in memory stays bounded however long the body is (multipart bodies).
class BodyGenerator {
  public:
    // Memory bytes followed by a region of the generator's file (either may be empty). The bytes
    // stay valid until the next call. A piece with neither ends the body.
    struct Piece {
        std::string_view bytes;
        int fd = -1;
        int64_t offset = 0;
        int64_t length = 0;

        bool isEnd() const { return bytes.empty() && length == 0; }
    };

    virtual ~BodyGenerator() = default;
    virtual Piece next() = 0;
    // True when freeing it takes long enough (megabytes to give back) that a loop should leave
    // it to a pool thread.
    virtual bool isSlowToFree() const { return false; }
};

class BodyChain {
  public:
    // One link of the chain: memory bytes at [offset, offset + length) of the chain's store, a
    // file region, or length bytes of a generated body.
    struct Segment {
        enum class Kind : uint8_t { Memory, File, Generated };
        Kind kind;
        int fd;         // File: the region's file
        int64_t offset; // Memory: offset in the store; File: offset in the file; Generated: index
        int64_t length;
        uint64_t versionKey = 0; // File: the whole file's FileInfo::versionKey, else 0
    };

    // Memory bytes as a link of their own, or added to the last link when it is memory that ends
    // the store (so a run of writes is one link).
    void append(std::string_view bytes) { appendMemory(bytes, true); }
    void appendSegment(std::string_view bytes) { appendMemory(bytes, false); }
    // Room for length bytes at the end of the store, as a link of its own. Valid until the next
    // change.
    char *extend(size_t length);
    void appendFile(int fd, int64_t offset, int64_t length, uint64_t versionKey = 0);
    // A body made while it is sent, of which length bytes go out: one that ends sooner cannot
    // complete its answer, and sending fails there.
    void appendGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length);
    // Keeps a descriptor open until the chain is cleared.
    void own(UniqueFd fd) { files_.push_back(std::move(fd)); }

    // Where the chain ends now, to hand the links after it to framing or to drop them.
    struct Mark {
        size_t segments, store, files, generators;
    };
    Mark mark() const {
        return {segments_.size(), store_.size(), files_.size(), generators_.size()};
    }
    std::span<const Segment> segmentsFrom(const Mark &at) const {
        return std::span(segments_).subspan(at.segments);
    }
    // The bytes of a memory link.
    std::string_view bytes(const Segment &segment) const {
        return std::string_view(store_).substr(static_cast<size_t>(segment.offset),
                                               static_cast<size_t>(segment.length));
    }
    // Unlinks everything after at, keeping the bytes, descriptors and generators they name, so
    // that the caller can link them again in another order or leave them out.
    void unlinkFrom(const Mark &at, std::vector<Segment> &into);
    void link(const Segment &segment);
    // Drops everything after at, and closes the descriptors owned since.
    void dropFrom(const Mark &at);
    // Moves every link of other after at, none of them sent yet, to the end of this chain, with
    // the descriptors and generators other owns since at; other keeps what comes before at.
    void adoptFrom(BodyChain &other, const Mark &at);
    // Links made from now on are not sent until release(): an answer's body waits for the head
    // that framing puts before it, while the answers before it go out.
    void hold() { heldFrom_ = segments_.size(); }
    void release() { heldFrom_ = notHeld; }

    bool empty() const { return pending_ == 0; }
    int64_t pending() const { return pending_; } // bytes linked and not yet sent

    // The links that may go out now: those not yet sent, before any held ones. A link shrinks
    // from its front as it is sent (a generated one keeps its offset, its generator's index).
    std::span<const Segment> sendable() const {
        const size_t end = std::min(segments_.size(), heldFrom_);
        return std::span(segments_).subspan(next_, end > next_ ? end - next_ : 0);
    }
    // What is left of the piece in hand of the first sendable link, which is generated: asked of
    // its generator once the piece before it is all sent, and cut to what the link has left, so
    // that no more goes out than the length the body was framed with. A piece that isEnd() here:
    // the body ended before that length.
    const BodyGenerator::Piece &generatedPiece();
    // Counts bytes from the start of the sendable links as sent.
    void consume(int64_t bytes);
    bool isHeld() const { return heldFrom_ != notHeld; }

    // Drops everything, sent or not, and closes the owned descriptors. Room up to a small size
    // stays for the next answers; more is given back, so no answer pins its memory. Generators
    // slow to free are kept aside for takeRetired, so that the caller decides where they go.
    void clear();
    std::vector<std::unique_ptr<BodyGenerator>> takeRetired() { return std::move(retired_); }
    static constexpr size_t keptCapacity = size_t{8} * 1024;

  private:
    void appendMemory(std::string_view bytes, bool mayJoin);
    std::string store_;
    std::vector<Segment> segments_;
    static constexpr size_t notHeld = SIZE_MAX;
    size_t heldFrom_ = notHeld;
    size_t next_ = 0; // the first link not wholly sent
    std::vector<UniqueFd> files_;
    std::vector<std::unique_ptr<BodyGenerator>> generators_;
    std::vector<std::unique_ptr<BodyGenerator>> retired_; // cleared, slow to free
    BodyGenerator::Piece piece_; // what is left of the generated piece being sent
    int64_t pending_ = 0;
};

} // namespace web
