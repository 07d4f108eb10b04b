/*
 * Links are small records that point into one string of memory bytes, a list of generators, or a
 * file. Appending adds a link and raises pending_; consume shrinks links from the front and moves
 * next_ past the finished ones, which stay in place with their bytes until clear. Since links hold
 * offsets and indexes rather than pointers, the stores may grow, and links may be taken out and
 * put back in another order.
 */
#include "web/body.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace web {

void BodyChain::appendMemory(std::string_view bytes, bool mayJoin) {
    if (bytes.empty()) {
        return;
    }
    // Never onto a link that is being sent, nor across the start of held links.
    const bool joins =
        mayJoin && segments_.size() > next_ && segments_.size() != heldFrom_ &&
        segments_.back().kind == Segment::Kind::Memory &&
        segments_.back().offset + segments_.back().length == static_cast<int64_t>(store_.size());
    // With 5 bytes stored and a last link of {0, 5}, 3 more make it {0, 8}. Unlinked bytes at the
    // store's end prevent this, as the link would then cover them.
    if (joins) {
        segments_.back().length += static_cast<int64_t>(bytes.size());
    } else {
        segments_.push_back({Segment::Kind::Memory, -1, static_cast<int64_t>(store_.size()),
                             static_cast<int64_t>(bytes.size())});
    }
    store_.append(bytes);
    pending_ += static_cast<int64_t>(bytes.size());
}

// All of length counts as pending at once, so the caller has to fill the whole room before it is
// sent.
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
        // The index is the generator's place after the push below, so the link is made first.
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
    // Only the links go: their offsets and indexes must still hold when link() puts them back.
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

// Offsets and indexes mean something only within their own chain, so memory is copied and
// generators get a new index here.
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
    // Moving the owner leaves the descriptor's number unchanged, so the file links made above stay
    // right.
    for (size_t i = at.files; i < other.files_.size(); ++i) {
        files_.push_back(std::move(other.files_[i]));
    }
    other.dropFrom(at);
}

void BodyChain::clear() {
    store_.clear();
    // clear() on a string keeps its capacity; only the swap with an empty one gives it back.
    if (store_.capacity() > keptCapacity) {
        std::string().swap(store_);
    }
    segments_.clear();
    if (segments_.capacity() > keptCapacity / sizeof(Segment)) {
        std::vector<Segment>().swap(segments_);
    }
    heldFrom_ = notHeld;
    next_ = 0;
    files_.clear();
    for (auto &generator : generators_) {
        if (generator && generator->isSlowToFree()) {
            retired_.push_back(std::move(generator));
        }
    }
    generators_.clear();
    piece_ = {};
    pending_ = 0;
}

const BodyGenerator::Piece &BodyChain::generatedPiece() {
    if (piece_.isEnd()) {
        const Segment &body = segments_[next_];
        piece_ = generators_[static_cast<size_t>(body.offset)]->next();
        // The bytes go out before the file region, so they use up the link's remainder first: with
        // 10 left, a piece of 4 bytes and a region of 20 is cut to 4 and 6.
        const int64_t bytesLeft = std::min(body.length, static_cast<int64_t>(piece_.bytes.size()));
        piece_.bytes = piece_.bytes.substr(0, static_cast<size_t>(bytesLeft));
        piece_.length = std::min(piece_.length, body.length - bytesLeft);
    }
    return piece_;
}

// Counting may cross links: 7 bytes over links of 5 and 10 finish the first and leave 8 in the
// second. Within a generated link it must not go beyond the piece in hand.
void BodyChain::consume(int64_t bytes) {
    pending_ -= bytes;
    while (bytes > 0) {
        Segment &link = segments_[next_];
        const int64_t taken = std::min(bytes, link.length);
        bytes -= taken;
        link.length -= taken;
        if (link.kind != Segment::Kind::Generated) {
            link.offset += taken;
        } else {
            // Of a piece with 4 bytes and a region of 6, taking 5 empties the bytes and leaves 5
            // of the region, starting one further on.
            const auto fromBytes = std::min(static_cast<size_t>(taken), piece_.bytes.size());
            piece_.bytes.remove_prefix(fromBytes);
            piece_.offset += taken - static_cast<int64_t>(fromBytes);
            piece_.length -= taken - static_cast<int64_t>(fromBytes);
        }
        if (link.length == 0) {
            piece_ = {};
            ++next_;
        }
    }
}

} // namespace web
