// Response: what a handler writes (fields, one status, body bytes and file regions into the
// connection's body chain). The connection frames and sends it after the handler returns;
// handlers never write framing fields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/body.h"
#include "web/file_tree.h"
#include "web/unique_fd.h"

namespace web {

// Fields by canonical name, each value a line of its own, kept in the order they go out: by name
// in byte order, the values of one name in the order they were set, so that framing writes them
// without sorting. Names and values live in one arena that keeps its capacity between requests,
// so setting a field costs no allocation once warm.
class ResponseHeaders {
  public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // Replaces every value of the field. Ignored once the status is written.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    std::string_view get(std::string_view name) const; // first value, or empty
    bool has(std::string_view name) const;

    // Every field in the order it goes out.
    template <class F> void forEach(F &&visit) const {
        for (const auto &slot : slots_) {
            if (slot.live) {
                visit(view(slot.nameOffset, slot.nameLength),
                      view(slot.valueOffset, slot.valueLength));
            }
        }
    }

    void freeze() { frozen_ = true; }
    void clear();

  private:
    struct Slot {
        uint32_t nameOffset, nameLength, valueOffset, valueLength;
        bool live;
    };
    std::string_view view(uint32_t offset, uint32_t length) const {
        return std::string_view(arena_.get() + offset, length);
    }
    bool isNamed(const Slot &slot, std::string_view name) const;
    void append(std::string_view name, std::string_view value);
    void drop(std::string_view name);
    void grow(size_t needed);

    // A block of its own rather than a vector or string, whose appends zero or check the bytes
    // before they are copied: four fields are set for every file answered.
    std::unique_ptr<char[]> arena_;
    uint32_t used_ = 0;
    uint32_t capacity_ = 0;
    std::vector<Slot> slots_;
    bool frozen_ = false;
};

// What work left for a pool thread waits for: a listing for room in the listing budget.
enum class OffLoopKind : uint8_t { Other, Listing };

class Response {
  public:
    // The body collects in a buffer of this size before the head is due; a handler that returns
    // without overflowing it and without a Content-Length gets one computed for it.
    static constexpr size_t bufferSize = 2048;

    // The chain the body goes into: the connection's, after the answers before this one. Its
    // links are held until framing has put the head before them. Unattached, a response writes
    // into a chain of its own.
    void attach(BodyChain &chain) {
        body_ = &chain;
        isAttached_ = true;
        mark_ = chain.mark();
        chain.hold();
    }
    BodyChain &chain() { return *body_; }
    // Moves what is written of the body to a chain of the response's own, for work that finishes
    // the answer on another thread while the connection's chain may go on; unattached from then
    // on, so that the work writes only into what it owns.
    void detach();
    // Attaches again, the body written meanwhile moved to the end of chain.
    void reattach(BodyChain &chain);
    // The rest of the answer is made by work on a pool thread, once the handler has returned,
    // while the connection waits and its loop serves the others: for long work such as a large
    // listing. work writes into this response as a handler would, and may leave work again (a
    // listing that found no room). Unattached, work runs at once, but in a response that keeps
    // its work (keepOffLoopWork). A listing waits, before it starts, until the listing budget has
    // roomNeeded bytes.
    void finishOffLoop(std::function<void(Response &)> work, OffLoopKind kind = OffLoopKind::Other,
                       int64_t roomNeeded = 0) {
        if (!isAttached_ && !keepsOffLoopWork_) {
            work(*this);
            return;
        }
        offLoop_ = std::move(work);
        offLoopKind_ = kind;
        offLoopRoomNeeded_ = roomNeeded;
    }
    // Work left by a response already made off the loop goes back to its loop too, rather than
    // run at once on the pool thread, so that it waits for its turn and its room as any other.
    void keepOffLoopWork() { keepsOffLoopWork_ = true; }
    OffLoopKind offLoopKind() const { return offLoopKind_; }
    int64_t offLoopRoomNeeded() const { return offLoopRoomNeeded_; }
    bool hasOffLoopWork() const { return static_cast<bool>(offLoop_); }
    std::function<void(Response &)> takeOffLoopWork() { return std::exchange(offLoop_, nullptr); }
    // How opens and reads for this answer are made. An attached response is made on its
    // connection's loop thread, where nothing may wait for the disk; an unattached one (handed to
    // a pool thread, or a test's) may wait.
    OpenMode openMode() const { return isAttached_ ? OpenMode::MustNotWait : OpenMode::MayWait; }
    // Gives this answer up, for an open or read that would wait (FsError::Kind::WouldWait): the
    // handler returns at once, what it wrote is dropped, and it runs once more on a pool thread,
    // with a copy of the request and a fresh response that may wait.
    void retryOffLoop() { wantsRetryOffLoop_ = true; }
    bool wantsRetryOffLoop() const { return wantsRetryOffLoop_; }
    // The body holds room of the listing budget until it is sent: a listing page sent as it is
    // made, which its connection gives up when its client stops taking it.
    void setHoldsListingRoom() { holdsListingRoom_ = true; }
    bool holdsListingRoom() const { return holdsListingRoom_; }
    // Where this answer's body begins in the chain.
    const BodyChain::Mark &bodyMark() const { return mark_; }
    // Drops what was written of the body and lets the chain send on, for an answer that will
    // never be completed.
    void discard();

    ResponseHeaders &header() { return headers_; }
    const ResponseHeaders &header() const { return headers_; }

    // The first status written wins; later calls change nothing. Freezes the fields.
    void writeHeader(int status);
    // Body bytes; writes status 200 first when no status is written yet. The chain's memory links
    // are the chunks in the sense of the buffer: a full buffer, or one larger write made while it
    // was empty, and last the buffer's rest.
    void write(std::string_view bytes);
    // Body bytes taken from an open file at send time (by sendfile). The descriptor must stay
    // open until the answer is sent: pass its owner to keepOpen.
    // versionKey: the file's FileInfo::versionKey when the region is the whole file, which lets
    // the send skip asking the page cache about a file it found cached a moment ago; else 0.
    void writeFile(int fd, int64_t offset, int64_t length, uint64_t versionKey = 0);
    // Body bytes made by generator while they are sent, length of them in all.
    void writeGenerated(std::unique_ptr<BodyGenerator> generator, int64_t length);
    // Keeps a descriptor open until the answer is complete.
    void keepOpen(UniqueFd fd) { body_->own(std::move(fd)); }

    bool statusWritten() const { return status_ != 0; }
    int status() const { return status_ == 0 ? 200 : status_; }
    int64_t bodyLength() const { return bodyLength_; }
    // True when the handler's bytes overflowed the buffer (or a file region was written).
    bool overflowed() const { return overflowed_; }

    // Gets the object ready for the next request, keeping its capacity.
    void reset();

  private:
    ResponseHeaders headers_;
    int status_ = 0;
    BodyChain own_;
    BodyChain *body_ = &own_;
    BodyChain::Mark mark_{};
    bool isAttached_ = false;
    bool wantsRetryOffLoop_ = false;
    bool keepsOffLoopWork_ = false;
    bool holdsListingRoom_ = false;
    std::function<void(Response &)> offLoop_;
    OffLoopKind offLoopKind_ = OffLoopKind::Other;
    int64_t offLoopRoomNeeded_ = 0;
    size_t buffered_ = 0; // bytes of the buffer's current fill, the chain's last link
    int64_t bodyLength_ = 0;
    bool overflowed_ = false;
};

} // namespace web
