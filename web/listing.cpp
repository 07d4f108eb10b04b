// Directory listing: sorts the entries and writes the "<pre>" page with escaped link targets and
// names, a piece at a time. Each line's size is computed first, so it is written into room sized
// once.
//
//   <pre>\n
//   <a href="ESCAPED-PATH">ESCAPED-HTML</a>\n      one line per entry, directories end in "/"
//   </pre>\n
#include "web/listing.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "web/url.h"
#include "web/worker_pool.h"

namespace web {
namespace {

constexpr std::string_view head = "<pre>\n";
constexpr std::string_view tail = "</pre>\n";
constexpr std::string_view linkOpen = "<a href=\"";
constexpr std::string_view linkMiddle = "\">";
constexpr std::string_view linkClose = "</a>\n";

bool isPathSafe(char c) {
    return staysInUrlPath(static_cast<unsigned char>(c));
}

// "&" stays in a URL path but starts an entity in an attribute value, where it is "&amp;": a raw
// one would make a name such as "R&amp;D.txt" link to "R&D.txt".
constexpr std::string_view ampersandInHref = "&amp;";

size_t escapedPathLength(std::string_view name) {
    size_t length = 0;
    for (char c : name) {
        length += c == '&' ? ampersandInHref.size() : isPathSafe(c) ? 1 : 3;
    }
    return length;
}

size_t escapedHtmlLength(std::string_view name) {
    size_t length = 0;
    for (char c : name) {
        const size_t entity = htmlEntity(c).size();
        length += entity != 0 ? entity : 1;
    }
    return length;
}

// The writers below fill room that has been sized exactly, so they write through a pointer with no
// capacity check per byte, copying runs of bytes that need no escape at once.
char *writeBytes(char *at, std::string_view bytes) {
    return std::copy(bytes.begin(), bytes.end(), at);
}

char *writePath(std::string_view name, char *at) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    size_t i = 0;
    while (i < name.size()) {
        size_t run = i;
        while (run < name.size() && isPathSafe(name[run]) && name[run] != '&') {
            ++run;
        }
        at = writeBytes(at, name.substr(i, run - i));
        if (run == name.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(name[run]);
        if (byte == '&') {
            at = writeBytes(at, ampersandInHref);
        } else {
            *at++ = '%';
            *at++ = hex[byte >> 4];
            *at++ = hex[byte & 0xF];
        }
        i = run + 1;
    }
    return at;
}

char *writeHtml(std::string_view name, char *at) {
    size_t i = 0;
    while (i < name.size()) {
        size_t run = i;
        while (run < name.size() && htmlEntity(name[run]).empty()) {
            ++run;
        }
        at = writeBytes(at, name.substr(i, run - i));
        if (run == name.size()) {
            break;
        }
        at = writeBytes(at, htmlEntity(name[run]));
        i = run + 1;
    }
    return at;
}

// A colon stays unescaped, so a name such as "a:b" would read as a scheme in the link target;
// "./" in front keeps the target relative.
bool needsDotSlash(std::string_view name) {
    return name.find(':') != std::string_view::npos;
}

size_t lineLength(std::string_view name, bool isDirectory, bool dotSlash) {
    const size_t slash = isDirectory ? 1 : 0;
    return linkOpen.size() + (dotSlash ? 2 : 0) + escapedPathLength(name) + slash +
           linkMiddle.size() + escapedHtmlLength(name) + slash + linkClose.size();
}

// The most a line can take: every byte of the name as "&amp;" or an entity of five bytes, in the
// target and in the text, with "./" and both slashes.
constexpr size_t longestLine(size_t nameLength) {
    return linkOpen.size() + 2 + 5 * nameLength + 1 + linkMiddle.size() + 5 * nameLength + 1 +
           linkClose.size();
}

char *writeLine(std::string_view name, bool isDirectory, bool dotSlash, char *at) {
    at = writeBytes(at, linkOpen);
    if (dotSlash) {
        at = writeBytes(at, "./");
    }
    at = writePath(name, at);
    if (isDirectory) {
        *at++ = '/';
    }
    at = writeBytes(at, linkMiddle);
    at = writeHtml(name, at);
    if (isDirectory) {
        *at++ = '/';
    }
    return writeBytes(at, linkClose);
}

// The first 16 bytes of a name as two big-endian words, zero-padded: comparing them orders names
// as unsigned bytes would, since a file name holds no NUL byte (so padding sorts a prefix first).
// Most names of one directory are told apart here without a call to memcmp.
struct SortKey {
    uint64_t high = 0;
    uint64_t low = 0;

    explicit SortKey(std::string_view name) {
        for (size_t i = 0; i < 16; ++i) {
            const uint64_t byte = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
            (i < 8 ? high : low) |= byte << (8 * (7 - i % 8));
        }
    }
};

template <class Entry> struct SortLine {
    SortKey key;
    Entry entry;
};

} // namespace

bool ListingBudget::tryCharge(int64_t bytes, int64_t held, ListingReserve reserve) {
    const int64_t limit = reserve == ListingReserve::Usable && held + bytes <= smallListingBytes
                              ? limit_ + reserve_
                              : limit_;
    int64_t used = used_.load();
    do {
        if (used + bytes > limit && used != held) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

bool ListingBudget::hasRoomFor(int64_t bytes) const {
    const int64_t used = used_.load();
    if (bytes == 0) {
        return used < limit_ + reserve_;
    }
    return used == 0 || used + bytes <= limit_;
}

void ListingBudget::release(int64_t bytes) {
    used_.fetch_sub(bytes);
    const std::lock_guard lock(callbacksMutex_);
    for (const auto &entry : callbacks_) {
        entry.second();
    }
}

uint64_t ListingBudget::onRoom(std::function<void()> callback) {
    const std::lock_guard lock(callbacksMutex_);
    callbacks_.emplace_back(nextHandle_, std::move(callback));
    return nextHandle_++;
}

void ListingBudget::forget(uint64_t handle) {
    const std::lock_guard lock(callbacksMutex_);
    std::erase_if(callbacks_, [handle](const auto &entry) { return entry.first == handle; });
}

std::shared_ptr<const ListingPage> ListingBudget::sharedPage(uint64_t versionKey) {
    const std::lock_guard lock(sharedMutex_);
    const auto found = shared_.find(versionKey);
    return found == shared_.end() ? nullptr : found->second.page.lock();
}

void ListingBudget::share(const std::shared_ptr<const ListingPage> &page) {
    const std::lock_guard lock(sharedMutex_);
    SharedPage &slot = shared_[page->versionKey()];
    // A page made meanwhile for the same version stays the one shared while it lives.
    if (slot.page.expired()) {
        slot = {page.get(), page};
    }
}

void ListingBudget::unshare(const ListingPage *page) {
    const std::lock_guard lock(sharedMutex_);
    const auto found = shared_.find(page->versionKey());
    if (found != shared_.end() && found->second.raw == page) {
        shared_.erase(found);
    }
}

ListingBudget &listingBudget() {
    // Never destroyed: a pool thread may let a page go while the process exits.
    static auto *budget = new ListingBudget();
    return *budget;
}

bool ListingCharge::grow(int64_t more, int64_t besides, ListingReserve reserve) {
    if (more <= 0) {
        return true;
    }
    if (!budget_->tryCharge(more, bytes_ + besides, reserve)) {
        wanted_ = bytes_ + besides + more;
        return false;
    }
    bytes_ += more;
    return true;
}

void ListingCharge::shrinkTo(int64_t bytes) {
    if (bytes < bytes_) {
        budget_->release(bytes_ - bytes);
        bytes_ = bytes;
    }
}

bool ListingEntries::add(std::string_view name, bool isDirectory, ListingCharge &charge) {
    // A buffer that grows is charged at its new size before it is made, since the old one lives
    // until its bytes are moved over; the old one's room goes back after.
    int64_t grown = 0;
    size_t namesRoom = names_.capacity();
    if (names_.size() + name.size() > namesRoom) {
        namesRoom = std::max({names_.size() + name.size(), 2 * namesRoom, size_t{4096}});
        grown += static_cast<int64_t>(namesRoom);
    }
    size_t entriesRoom = entries_.capacity();
    if (entries_.size() == entriesRoom) {
        entriesRoom = std::max<size_t>(2 * entriesRoom, 128);
        grown += static_cast<int64_t>(entriesRoom * sizeof(Entry));
    }
    if (grown > 0) {
        if (!charge.grow(grown)) {
            return false;
        }
        names_.reserve(namesRoom);
        entries_.reserve(entriesRoom);
        charge.shrinkTo(heldBytes());
    }
    entries_.push_back({names_.size(), name.size(), isDirectory, needsDotSlash(name)});
    names_.append(name);
    return true;
}

bool ListingEntries::reserve(size_t count, size_t nameBytes, ListingCharge &charge) {
    if (!charge.grow(static_cast<int64_t>(nameBytes + count * sizeof(Entry)))) {
        return false;
    }
    names_.reserve(nameBytes);
    entries_.reserve(count);
    charge.shrinkTo(heldBytes());
    return true;
}

ListingPage::ListingPage(ListingEntries entries, ListingCharge charge)
    : entries_(std::move(entries)), charge_(std::move(charge)) {}

ListingPage::~ListingPage() {
    if (isShared_) {
        charge_.budget().unshare(this);
    }
}

Result<std::shared_ptr<const ListingPage>, int64_t>
ListingPage::make(ListingEntries entries, ListingCharge charge, uint64_t versionKey,
                  const ModTime &modified, std::chrono::system_clock::time_point readStart) {
    std::shared_ptr<ListingPage> page(new ListingPage(std::move(entries), std::move(charge)));
    if (!page->sort()) {
        return unexpected(page->charge_.wanted());
    }
    page->versionKey_ = versionKey;
    page->isShared_ = page->isShareable(modified, readStart);
    std::shared_ptr<const ListingPage> made = std::move(page);
    if (made->isShared_) {
        made->charge_.budget().share(made);
    }
    return made;
}

// A page of one piece is copied into its answer and let go at once, so only longer ones are
// worth finding again.
bool ListingPage::isShareable(const ModTime &modified,
                              std::chrono::system_clock::time_point readStart) const {
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(modified.seconds) + std::chrono::nanoseconds(modified.nanos)));
    return versionKey_ != 0 && length_ > static_cast<int64_t>(ListingBody::pieceBytes) &&
           readStart > changed + sharedPageQuiet;
}

std::string_view ListingPage::nameOf(const ListingEntries::Entry &entry) const {
    return std::string_view(entries_.names_).substr(entry.offset, entry.length);
}

bool ListingPage::sort() {
    using Entry = ListingEntries::Entry;
    thread_local std::vector<SortLine<Entry>> lines;
    const size_t count = entries_.entries_.size();
    if (count > lines.capacity() &&
        !charge_.grow(static_cast<int64_t>(count * sizeof(SortLine<Entry>)))) {
        return false;
    }
    lines.clear();
    lines.reserve(count);
    length_ = static_cast<int64_t>(head.size() + tail.size());
    for (const Entry &entry : entries_.entries_) {
        const std::string_view name = nameOf(entry);
        lines.push_back({SortKey(name), entry});
        length_ += static_cast<int64_t>(lineLength(name, entry.isDirectory, entry.dotSlash));
        WorkerPool::giveWay();
    }
    // A sort of 100,000 lines takes tens of milliseconds: it gives way from within.
    std::sort(lines.begin(), lines.end(), [this](const auto &a, const auto &b) {
        WorkerPool::giveWay();
        if (a.key.high != b.key.high) {
            return a.key.high < b.key.high;
        }
        if (a.key.low != b.key.low) {
            return a.key.low < b.key.low;
        }
        // The same first 16 bytes: the rest decides, and string_view compares as unsigned bytes.
        return nameOf(a.entry) < nameOf(b.entry);
    });
    std::transform(lines.begin(), lines.end(), entries_.entries_.begin(),
                   [](const auto &line) { return line.entry; });
    // The lines of a large directory are not kept for the next listing.
    constexpr size_t keptLines = size_t{64} * 1024 / sizeof(SortLine<Entry>);
    if (lines.capacity() > keptLines) {
        std::vector<SortLine<Entry>>().swap(lines);
    }
    // What was reserved ahead while reading would be held, unused, for as long as the page is.
    entries_.names_.shrink_to_fit();
    entries_.entries_.shrink_to_fit();
    charge_.shrinkTo(entries_.heldBytes());
    return true;
}

std::unique_ptr<ListingBody> ListingBody::make(std::shared_ptr<const ListingPage> page,
                                               ListingBudget &budget) {
    // A page of more than one piece stays for as long as its client takes to read it, so it
    // may not stay in the reserve.
    const bool isOnePiece = page->length() <= static_cast<int64_t>(pieceBytes);
    ListingCharge piece(budget);
    if (!piece.grow(std::min(page->length(), static_cast<int64_t>(pieceBytes)), page->heldBytes(),
                    isOnePiece ? ListingReserve::Usable : ListingReserve::Unusable)) {
        return nullptr;
    }
    return std::make_unique<ListingBody>(std::move(page), std::move(piece));
}

ListingBody::ListingBody(std::shared_ptr<const ListingPage> page, ListingCharge piece)
    : page_(std::move(page)), pieceCharge_(std::move(piece)) {}

// Unmapping a block takes time in proportion to its pages, and the other connections of the loop
// that sent the page would wait for it; beyond a few dozen pages the names are freed on the pool,
// by the last listing of a shared page only.
bool ListingBody::isSlowToFree() const {
    constexpr int64_t freedHere = int64_t{256} * 1024;
    return page_.use_count() == 1 && page_->entries_.heldBytes() > freedHere;
}

BodyGenerator::Piece ListingBody::next() {
    if (tailWritten_) {
        return {};
    }
    // The piece's room is sized once; only a line longer than a piece makes it grow.
    const int64_t length = page_->length();
    if (piece_.empty()) {
        piece_.resize(std::min(pieceBytes, static_cast<size_t>(length)));
    }
    // When the rest of the page fits, it is written without a question per line; else each line
    // joins the piece while the most it could take fits, and goes alone when nothing is in yet.
    const bool isLast = length - made_ <= static_cast<int64_t>(pieceBytes);
    char *start = piece_.data();
    char *at = start;
    if (!headWritten_) {
        at = writeBytes(at, head);
        headWritten_ = true;
    }
    const std::vector<ListingEntries::Entry> &entries = page_->entries_.entries_;
    for (; nextLine_ < entries.size(); ++nextLine_) {
        const ListingEntries::Entry &entry = entries[nextLine_];
        const std::string_view name = page_->nameOf(entry);
        if (!isLast) {
            const auto used = static_cast<size_t>(at - start);
            const size_t most = longestLine(name.size());
            if (used + most > pieceBytes) {
                if (used != 0) {
                    break;
                }
                piece_.resize(std::max(piece_.size(), most));
                start = at = piece_.data();
            }
        }
        at = writeLine(name, entry.isDirectory, entry.dotSlash, at);
    }
    if (nextLine_ == entries.size() &&
        (isLast || static_cast<size_t>(at - start) + tail.size() <= pieceBytes)) {
        at = writeBytes(at, tail);
        tailWritten_ = true;
    }
    const auto used = static_cast<size_t>(at - start);
    made_ += static_cast<int64_t>(used);
    return {std::string_view(start, used)};
}

void renderListing(const std::vector<ListingEntry> &entries, std::string &out) {
    // Alone in a budget of its own, a page is never refused room.
    ListingBudget uncounted;
    ListingEntries collected;
    ListingCharge charge(uncounted);
    size_t nameBytes = 0;
    for (const ListingEntry &entry : entries) {
        nameBytes += entry.name.size();
    }
    (void)collected.reserve(entries.size(), nameBytes, charge);
    for (const ListingEntry &entry : entries) {
        (void)collected.add(entry.name, entry.isDirectory, charge);
    }
    auto page = ListingPage::make(std::move(collected), std::move(charge), 0, {}, {});
    auto body = ListingBody::make(std::move(*page), uncounted);
    out.reserve(out.size() + static_cast<size_t>(body->length()));
    for (BodyGenerator::Piece piece = body->next(); !piece.isEnd(); piece = body->next()) {
        out.append(piece.bytes);
    }
}

} // namespace web
