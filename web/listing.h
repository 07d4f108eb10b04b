// Directory listing: entries in, sorted and escaped "<pre>" HTML out, made in bounded pieces as
// it is sent. Reading the directory is the file tree's job; this file only stores and renders.
// The memory of the listings in flight is counted against one budget for the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/body.h"
#include "web/file_tree.h"

namespace web {

// The bytes held by the listings being sent, which an unread page keeps for as long as its
// client keeps the connection. 128 MiB is about 28 pages of 100,000 entries at once (4.5 MiB
// each: names, records and one piece) or a thousand pages of 1,000: a page is counted from the
// moment its entries are sorted until its answer is gone. A listing starts only while the count
// is below the limit, so a crowd of clients that ask for large listings and read nothing holds
// the limit and no more; the listings asked for beyond it wait until a page in flight has gone,
// and none is refused. One page larger than the whole limit still goes out, alone.
constexpr int64_t listingBudgetBytes = int64_t{128} * 1024 * 1024;

// Counts the bytes of the listings alive against a limit. Thread-safe: pages are made on pool
// threads and let go on loop threads.
class ListingBudget {
  public:
    explicit ListingBudget(int64_t limit = listingBudgetBytes) : limit_(limit) {}
    ListingBudget(const ListingBudget &) = delete;
    ListingBudget &operator=(const ListingBudget &) = delete;

    // True while the bytes counted are below the limit: a listing may start.
    bool hasRoom() const { return used_.load(std::memory_order_relaxed) < limit_; }
    int64_t used() const { return used_.load(std::memory_order_relaxed); }
    void charge(int64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    // Calls every registered callback, on this thread, when this release takes the count from
    // the limit or above to below it: the moment a listing kept waiting may start.
    void release(int64_t bytes);

    // callback runs without any lock of the count held, so it may ask hasRoom; it must not
    // register or forget callbacks. Gives a handle for forget.
    uint64_t onRoom(std::function<void()> callback);
    // Once this returns, the callback is not running and is never called again: the owner of
    // what it touches (a loop's wake descriptor) may go.
    void forget(uint64_t handle);

  private:
    const int64_t limit_;
    std::atomic<int64_t> used_{0};
    std::mutex callbacksMutex_; // held while the callbacks run, so that forget can wait for them
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
    uint64_t nextHandle_ = 0;
};

// The process's budget, which every listing served counts against.
ListingBudget &listingBudget();

// The entries of one directory as they are read, stored compactly: the names one after another
// in one buffer and a record of 8 bytes for each, instead of a string apiece.
class ListingEntries {
  public:
    void add(std::string_view name, bool isDirectory);
    void reserve(size_t count, size_t nameBytes);
    size_t size() const { return entries_.size(); }

  private:
    friend class ListingBody;
    struct Entry {
        uint64_t offset : 40; // in names_
        uint64_t length : 22; // a file name holds at most 255 bytes
        uint64_t isDirectory : 1;
        uint64_t dotSlash : 1; // the link target needs "./" in front (a colon in the name)
    };
    static_assert(sizeof(Entry) == 8);
    std::string names_;
    std::vector<Entry> entries_;
};

// The listing page, its lines in the order of the names as unsigned bytes. Sorting and the exact
// length happen at construction; each next() writes the following lines, up to pieceBytes in
// all, so a page of any size holds its entries and one piece. A line that might not fit a piece
// comes alone in a piece of its own. A page of at most pieceBytes comes in one piece.
class ListingBody final : public BodyGenerator {
  public:
    static constexpr size_t pieceBytes = size_t{64} * 1024;

    ListingBody(ListingEntries entries, ListingBudget &budget);
    ~ListingBody() override;
    ListingBody(const ListingBody &) = delete;
    ListingBody &operator=(const ListingBody &) = delete;

    int64_t length() const { return length_; }
    Piece next() override;
    bool isSlowToFree() const override;

  private:
    friend void renderListing(const std::vector<ListingEntry> &entries, std::string &out);
    std::string_view nameOf(const ListingEntries::Entry &entry) const;

    ListingBudget &budget_;
    ListingEntries entries_;
    int64_t length_ = 0;
    int64_t charged_ = 0;
    int64_t made_ = 0; // bytes of the page given out so far
    size_t nextLine_ = 0;
    bool headWritten_ = false;
    bool tailWritten_ = false;
    std::string piece_;
};

// The whole page at once, appended to out.
void renderListing(const std::vector<ListingEntry> &entries, std::string &out);

} // namespace web
