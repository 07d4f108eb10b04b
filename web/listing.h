// Directory listing: entries in, sorted and escaped "<pre>" HTML out, made in bounded pieces as
// it is sent. Reading the directory is the file tree's job; this file only stores and renders.
// The memory of the listings in flight is counted against one budget for the process, which also
// keeps the pages that listings of one folder version share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/body.h"
#include "web/file_tree.h"
#include "web/http_date.h"
#include "web/result.h"

namespace web {

// The bytes held by the listings being sent, which an unread page keeps for as long as its
// client keeps the connection. 128 MiB is about 28 pages of 100,000 entries at once (4.5 MiB
// each: names, records and one piece) or a thousand pages of 1,000. Every byte is charged before
// it is taken: the entries as the folder is read, the sort's lines before the sort, a piece
// before its page is sent. A listing that finds no room gives back what it took and waits until
// the room it asked for is there; none is refused. One page larger than the whole limit still
// goes out, alone.
constexpr int64_t listingBudgetBytes = int64_t{128} * 1024 * 1024;

// A page is shared by the listings of its folder only when the folder had not changed for this
// long before the page's read began: a change made after that begins then bears a later time
// than the one the page was read at, whatever the file system's clock granularity, so two
// listings with the same version of the folder send the same bytes.
constexpr auto sharedPageQuiet = std::chrono::seconds(2);

// Room past the limit for listings that stay small, so that a crowd holding the budget keeps no
// listing of a small folder waiting: a listing whose charge stays within smallListingBytes, and
// whose page is one piece, is copied into its answer and let go at once, and the few made at a
// time (one per long thread of the pool) take less than the reserve between them.
constexpr int64_t smallListingBytes = int64_t{128} * 1024;
constexpr int64_t smallListingReserve = int64_t{1} * 1024 * 1024;

// Whether a charge may go into the reserve: only one that may belong to a small listing.
enum class ListingReserve : uint8_t { Usable, Unusable };

class ListingPage;

// Counts the bytes of the listings alive against a limit, and keeps the pages that listings of
// the same folder version may share. Thread-safe: pages are made on pool threads and let go on
// loop threads.
class ListingBudget {
  public:
    explicit ListingBudget(int64_t limit = listingBudgetBytes,
                           int64_t reserve = smallListingReserve)
        : limit_(limit), reserve_(reserve) {}
    ListingBudget(const ListingBudget &) = delete;
    ListingBudget &operator=(const ListingBudget &) = delete;

    // Takes bytes more for a listing that holds held of the count already: granted while the
    // count stays within the limit, or within the reserve for a listing that stays small, or
    // when that listing is all the count holds.
    [[nodiscard]] bool tryCharge(int64_t bytes, int64_t held,
                                 ListingReserve reserve = ListingReserve::Usable);
    // Whether a listing that found too little room, bytes in all, would find them now; with 0,
    // whether a listing yet to be read may begin, which it may while the reserve is not spent.
    bool hasRoomFor(int64_t bytes) const;
    int64_t used() const { return used_.load(); }
    // Calls every registered callback, on this thread: the moment a listing kept waiting may
    // find its room.
    void release(int64_t bytes);
    // A loop counts itself in while it keeps a listing waiting for room, and out after.
    void noteWaiting(int delta) { waiting_.fetch_add(delta); }
    bool hasWaiting() const { return waiting_.load() > 0; }

    // callback runs without any lock of the count held, so it may ask hasRoomFor; it must not
    // register or forget callbacks. Gives a handle for forget.
    uint64_t onRoom(std::function<void()> callback);
    // Once this returns, the callback is not running and is never called again: the owner of
    // what it touches (a loop's wake descriptor) may go.
    void forget(uint64_t handle);

    // The page alive of the folder version versionKey, if one is shared (sharedPageQuiet).
    std::shared_ptr<const ListingPage> sharedPage(uint64_t versionKey);

  private:
    friend class ListingPage;
    // A page is shared from its making to its end.
    void share(const std::shared_ptr<const ListingPage> &page);
    void unshare(const ListingPage *page);
    struct SharedPage {
        const ListingPage *raw = nullptr; // to tell, as it ends, whether it is the one shared
        std::weak_ptr<const ListingPage> page;
    };

    const int64_t limit_;
    const int64_t reserve_;
    std::atomic<int64_t> used_{0};
    std::atomic<int> waiting_{0};
    std::mutex callbacksMutex_; // held while the callbacks run, so that forget can wait for them
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
    uint64_t nextHandle_ = 0;
    std::mutex sharedMutex_;
    std::unordered_map<uint64_t, SharedPage> shared_; // by folder version
};

// The process's budget, which every listing served counts against.
ListingBudget &listingBudget();

// Bytes of a budget held by one listing, given back when it ends.
class ListingCharge {
  public:
    explicit ListingCharge(ListingBudget &budget) : budget_(&budget) {}
    ~ListingCharge() {
        if (bytes_ > 0) {
            budget_->release(bytes_);
        }
    }
    ListingCharge(ListingCharge &&other) noexcept
        : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
    ListingCharge &operator=(ListingCharge &&) = delete;

    // Takes more room; false, taking nothing, when the budget has none. besides: what the same
    // listing holds under another charge, which counts as its own when the budget is asked.
    [[nodiscard]] bool grow(int64_t more, int64_t besides = 0,
                            ListingReserve reserve = ListingReserve::Usable);
    // Gives back all but bytes.
    void shrinkTo(int64_t bytes);
    int64_t bytes() const { return bytes_; }
    // What the last refused grow would have made the charge: the room to wait for.
    int64_t wanted() const { return wanted_; }
    ListingBudget &budget() const { return *budget_; }

  private:
    ListingBudget *budget_;
    int64_t bytes_ = 0;
    int64_t wanted_ = 0;
};

// The entries of one directory as they are read, stored compactly: the names one after another
// in one buffer and a record of 8 bytes for each, instead of a string apiece.
class ListingEntries {
  public:
    // false, storing nothing, when charge cannot grow to the room the entry needs.
    [[nodiscard]] bool add(std::string_view name, bool isDirectory, ListingCharge &charge);
    // Room for count entries of nameBytes in all, charged to charge; false, taking nothing, when
    // charge cannot grow to it.
    [[nodiscard]] bool reserve(size_t count, size_t nameBytes, ListingCharge &charge);
    size_t size() const { return entries_.size(); }

  private:
    friend class ListingPage;
    friend class ListingBody;
    struct Entry {
        uint64_t offset : 40; // in names_
        uint64_t length : 22; // a file name holds at most 255 bytes
        uint64_t isDirectory : 1;
        uint64_t dotSlash : 1; // the link target needs "./" in front (a colon in the name)
    };
    static_assert(sizeof(Entry) == 8);
    int64_t heldBytes() const {
        return static_cast<int64_t>(names_.capacity() + entries_.capacity() * sizeof(Entry));
    }
    std::string names_;
    std::vector<Entry> entries_;
};

// The sorted entries of one folder version and the exact length of their page; never changed
// once made, so that listings of that version may send it together.
class ListingPage {
  public:
    // Sorts entries, charged to charge, which the page keeps, and shares the page when the
    // folder, last changed at modified, had been quiet long enough before readStart. Fails with
    // the room to wait for, everything given back, when the sort finds none.
    static Result<std::shared_ptr<const ListingPage>, int64_t>
    make(ListingEntries entries, ListingCharge charge, uint64_t versionKey, const ModTime &modified,
         std::chrono::system_clock::time_point readStart);
    ~ListingPage();
    ListingPage(const ListingPage &) = delete;
    ListingPage &operator=(const ListingPage &) = delete;

    int64_t length() const { return length_; }
    uint64_t versionKey() const { return versionKey_; }
    int64_t heldBytes() const { return charge_.bytes(); }

  private:
    ListingPage(ListingEntries entries, ListingCharge charge);
    friend class ListingBody;
    bool isShareable(const ModTime &modified,
                     std::chrono::system_clock::time_point readStart) const;
    std::string_view nameOf(const ListingEntries::Entry &entry) const;
    bool sort();

    ListingEntries entries_;
    ListingCharge charge_;
    int64_t length_ = 0;
    uint64_t versionKey_ = 0;
    bool isShared_ = false;
};

// The listing page as it is sent: each next() writes the following lines of a shared page, up to
// pieceBytes in all, so a page of any size holds its entries and one piece for each listing that
// sends it. A line that might not fit a piece comes alone in a piece of its own. A page of at
// most pieceBytes comes in one piece.
class ListingBody final : public BodyGenerator {
  public:
    static constexpr size_t pieceBytes = size_t{64} * 1024;

    // Null when the budget has no room for the piece.
    static std::unique_ptr<ListingBody> make(std::shared_ptr<const ListingPage> page,
                                             ListingBudget &budget);
    ListingBody(std::shared_ptr<const ListingPage> page, ListingCharge piece);
    ListingBody(const ListingBody &) = delete;
    ListingBody &operator=(const ListingBody &) = delete;

    int64_t length() const { return page_->length(); }
    Piece next() override;
    bool isSlowToFree() const override;

  private:
    std::shared_ptr<const ListingPage> page_;
    ListingCharge pieceCharge_;
    int64_t made_ = 0; // bytes of the page given out so far
    size_t nextLine_ = 0;
    bool headWritten_ = false;
    bool tailWritten_ = false;
    std::string piece_;
};

// The whole page at once, appended to out.
void renderListing(const std::vector<ListingEntry> &entries, std::string &out);

} // namespace web
