// The serving steps in order, one function each; the answers they end in are written here.
#include "web/file_server.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "web/answers.h"
#include "web/conditional.h"
#include "web/file_tree.h"
#include "web/http_date.h"
#include "web/listing.h"
#include "web/log.h"
#include "web/mime.h"
#include "web/ranges.h"
#include "web/sniff.h"
#include "web/text.h"
#include "web/url.h"

namespace web {

namespace {

void failureAnswer(Response &response, const FsError &error) {
    switch (error.kind) {
    case FsError::Kind::NotExist:
        notFoundAnswer(response);
        return;
    case FsError::Kind::Permission:
        errorAnswer(response, "403 Forbidden", 403);
        return;
    case FsError::Kind::Other:
        errorAnswer(response, "500 Internal Server Error", 500);
        return;
    case FsError::Kind::WouldWait:
        response.retryOffLoop();
        return;
    }
}

// The element a redirect names: trailing slashes dropped, then what follows the last slash.
std::string_view lastElement(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (path.empty()) {
        return "/";
    }
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Site mode keeps one URL per resource: directories end with "/" and files do not, so that
// relative links inside a page resolve the same way whichever form the client asked for.
bool redirectToCanonical(Response &response, const Request &request, bool isDirectory) {
    std::string_view path = request.path;
    bool hasSlash = path.ends_with('/');
    if (isDirectory && !hasSlash) {
        redirectToElement(response, request, "", lastElement(path), "/");
        return true;
    }
    // "/" names the tree's root, which may itself be a file; "../" above it would lead nowhere.
    if (!isDirectory && hasSlash && path != "/") {
        redirectToElement(response, request, "../", lastElement(path), "");
        return true;
    }
    return false;
}

// Any failure leaves the directory in place: a directory whose index cannot be used is listed.
// An index whose open would wait is not such a failure: the answer is made again off the loop.
void replaceWithIndex(Response &response, const FileTree &tree, std::string_view name, File &file,
                      FileInfo &info) {
    if (name.ends_with('/')) {
        name.remove_suffix(1);
    }
    std::string indexName;
    indexName.reserve(name.size() + 11);
    indexName.append(name).append("/index.html");
    auto index = tree.open(indexName, response.openMode());
    if (!index) {
        if (index.error().kind == FsError::Kind::WouldWait) {
            response.retryOffLoop();
        }
        return;
    }
    auto indexInfo = index->stat();
    if (!indexInfo) {
        return;
    }
    file = std::move(*index);
    info = *indexInfo;
}

// Answers in a row are mostly for the same few files, and files written together share their
// second, so the thread keeps the text of the last time it wrote rather than work it out again.
std::string_view lastModifiedText(int64_t seconds) {
    thread_local struct {
        std::optional<int64_t> seconds;
        char text[httpDateLength];
    } last;
    if (last.seconds != seconds) {
        formatHttpDate(seconds, last.text);
        last.seconds = seconds;
    }
    return {last.text, httpDateLength};
}

void setLastModified(Response &response, ModTime modified) {
    if (modified.isEpoch()) {
        return;
    }
    response.header().set("Last-Modified", lastModifiedText(modified.seconds));
}

void setContentLength(Response &response, int64_t length) {
    char digits[maxDecimalLength];
    response.header().set("Content-Length", std::string_view(digits, writeDecimal(digits, length)));
}

// RFC 7232 section 4.1: a 304 carries no payload headers; Last-Modified stays because the
// answer has no entity tag to stand in for it.
void notModifiedAnswer(Response &response) {
    response.header().remove("Content-Type");
    response.header().remove("Content-Length");
    response.writeHeader(304);
}

// Sends page through a body of its own; false when the budget has no room for its piece.
bool writePage(Response &response, std::shared_ptr<const ListingPage> page) {
    auto body = ListingBody::make(std::move(page), listingBudget());
    if (!body) {
        return false;
    }
    response.header().set("Content-Type", "text/html; charset=utf-8");
    // A page of one piece is written as a handler writes, and a short one is framed by its
    // length; a longer page is made piece by piece as it is sent, as one chunk.
    if (body->length() <= static_cast<int64_t>(ListingBody::pieceBytes)) {
        response.write(body->next().bytes);
        return true;
    }
    const int64_t length = body->length();
    response.writeGenerated(std::move(body), length);
    response.setHoldsListingRoom();
    return true;
}

void writeListing(Response &response, const std::shared_ptr<File> &directory, const FileInfo &info);

// The listing goes back to its loop to wait until the budget has room, the folder to be read
// again from its start.
void awaitRoom(Response &response, const std::shared_ptr<File> &directory, const FileInfo &info,
               int64_t room) {
    if (auto rewound = directory->seek(0); !rewound) {
        logLine(LogPriority::Error,
                "http: error reading directory: " + escapeForLog(rewound.error().message));
        errorAnswer(response, "Error reading directory", 500);
        return;
    }
    response.finishOffLoop([directory, info](Response &r) { writeListing(r, directory, info); },
                           OffLoopKind::Listing, room);
}

// Every byte the page takes is charged before it is taken, so a listing that finds the budget
// short gives back what it read and waits for the room it found missing.
void writeListing(Response &response, const std::shared_ptr<File> &directory,
                  const FileInfo &info) {
    std::shared_ptr<const ListingPage> page = listingBudget().sharedPage(info.versionKey);
    const bool isShared = page != nullptr;
    if (!page) {
        const auto readStart = std::chrono::system_clock::now();
        ListingCharge charge(listingBudget());
        ListingEntries entries;
        bool hasRoom = true;
        auto read = directory->readDirectory([&](std::string_view name, bool isDirectory) {
            hasRoom = entries.add(name, isDirectory, charge);
            return hasRoom;
        });
        if (!read) {
            logLine(LogPriority::Error,
                    "http: error reading directory: " + escapeForLog(read.error().message));
            errorAnswer(response, "Error reading directory", 500);
            return;
        }
        if (!hasRoom) {
            awaitRoom(response, directory, info, charge.wanted());
            return;
        }
        auto made = ListingPage::make(std::move(entries), std::move(charge), info.versionKey,
                                      info.modified, readStart);
        if (!made) {
            awaitRoom(response, directory, info, made.error());
            return;
        }
        page = std::move(*made);
    }
    // A page of its own goes with the body it found no room for.
    const int64_t room =
        static_cast<int64_t>(ListingBody::pieceBytes) + (isShared ? 0 : page->heldBytes());
    if (!writePage(response, std::move(page))) {
        awaitRoom(response, directory, info, room);
    }
}

void serveListing(Response &response, const Request &request, File &directory,
                  const FileInfo &info) {
    if (checkIfModifiedSince(request, info.modified) == Precondition::Failed) {
        notModifiedAnswer(response);
        return;
    }
    setLastModified(response, info.modified);
    // A page another listing of this folder version is sending costs this one a piece, made
    // here; reading, sorting and writing out a large directory takes long, and off the loop it
    // holds up no other connection.
    if (auto page = listingBudget().sharedPage(info.versionKey);
        page && writePage(response, page)) {
        return;
    }
    response.finishOffLoop([opened = std::make_shared<File>(std::move(directory)),
                            info](Response &r) { writeListing(r, opened, info); },
                           OffLoopKind::Listing);
}

std::string_view extensionOf(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The registered type of the name's extension, else the type the first bytes sniff as. Fails
// when the first bytes are not in the page cache and mode must not wait for them (WouldWait),
// or when the file cannot be positioned back to its start after sniffing. A name without an
// extension is looked up too: the first lookup fills the table, whatever the name.
Result<std::string_view, FsError> findContentType(std::string_view name, File &file,
                                                  OpenMode mode) {
    if (std::string_view type = contentTypeByExtension(extensionOf(name)); !type.empty()) {
        return type;
    }
    unsigned char head[sniffLength];
    auto got = file.read(head, mode);
    if (!got && got.error().kind == FsError::Kind::WouldWait) {
        return unexpected(got.error());
    }
    std::string_view type = sniffContentType({head, got ? *got : 0});
    if (auto rewound = file.seek(0); !rewound) {
        return unexpected(rewound.error());
    }
    return type;
}

// info: the facts of file, read when it was opened.
void sendWhole(Response &response, bool isHead, File &file, const FileInfo &info) {
    response.header().set("Accept-Ranges", "bytes");
    setContentLength(response, info.size);
    response.writeHeader(200);
    if (!isHead) {
        // The version key lets the send skip its question to the page cache.
        int fd = file.fd();
        response.keepOpen(file.releaseFd());
        response.writeFile(fd, 0, info.size, info.versionKey);
    }
}

void sendSingleRange(Response &response, bool isHead, File &file, int64_t size,
                     const ByteRange &range) {
    response.header().set("Content-Range", contentRangeValue(range, size));
    response.header().set("Accept-Ranges", "bytes");
    setContentLength(response, range.length);
    response.writeHeader(206);
    if (!isHead) {
        int fd = file.fd();
        response.keepOpen(file.releaseFd());
        response.writeFile(fd, range.start, range.length);
    }
}

// The multipart body's length comes from the part heads and the range lengths alone, so it is
// known before the head goes out; the parts are made as they are sent, and the file is never
// read into memory.
void sendMultipart(Response &response, bool isHead, File &file, const FileInfo &info,
                   std::string_view contentType, RangeList ranges, RangeBudget &budget) {
    const int64_t size = info.size;
    auto boundary = makeBoundary();
    if (!boundary) {
        // Without a random boundary the parts cannot be delimited safely; refuse rather than
        // send a guessable one.
        errorAnswer(response, "500 Internal Server Error", 500);
        return;
    }
    const std::optional<int64_t> length = multipartLength(ranges, size, contentType, *boundary);
    if (!length) {
        // Only a file close to the largest size gets here; like ranges that add up to more than
        // the file, the request is answered with the whole file.
        sendWhole(response, isHead, file, info);
        return;
    }
    std::optional<RangeCharge> charge = budget.charge(ranges.heapBytes());
    if (!charge) {
        sendWhole(response, isHead, file, info);
        return;
    }
    response.header().set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
    response.header().set("Accept-Ranges", "bytes");
    setContentLength(response, *length);
    response.writeHeader(206);
    if (isHead) {
        return;
    }
    int fd = file.fd();
    response.keepOpen(file.releaseFd());
    response.writeGenerated(std::make_unique<MultipartBody>(fd, std::move(ranges), size,
                                                            contentType, *boundary,
                                                            std::move(*charge)),
                            *length);
}

// range: the Range value to apply, if any.
void sendRanges(Response &response, bool isHead, File &file, const FileInfo &info,
                std::string_view contentType, std::optional<std::string_view> range,
                RangeBudget &budget) {
    const int64_t size = info.size;
    RangePlan plan = range ? parseRange(*range, size) : RangePlan{};
    switch (plan.kind) {
    case RangePlan::Kind::Invalid:
        errorAnswer(response, "invalid range", 416);
        return;
    case RangePlan::Kind::NoOverlap: {
        char digits[maxDecimalLength];
        std::string value = "bytes */";
        value.append(digits, writeDecimal(digits, size));
        response.header().set("Content-Range", value);
        errorAnswer(response, "invalid range: failed to overlap", 416);
        return;
    }
    case RangePlan::Kind::Whole:
        sendWhole(response, isHead, file, info);
        return;
    case RangePlan::Kind::Partial:
        if (plan.ranges.size() == 1) {
            sendSingleRange(response, isHead, file, size, plan.ranges.front());
        } else {
            sendMultipart(response, isHead, file, info, contentType, std::move(plan.ranges),
                          budget);
        }
        return;
    }
}

void serveContent(Response &response, const Request &request, const FileInfo &info, File &file,
                  RangeBudget &budget) {
    setLastModified(response, info.modified);
    ConditionalDecision decision = evaluatePreconditions(request, info.modified);
    if (decision.kind == ConditionalDecision::Kind::NotModified) {
        notModifiedAnswer(response);
        return;
    }
    if (decision.kind == ConditionalDecision::Kind::PreconditionFailed) {
        response.writeHeader(412);
        return;
    }
    const auto found = findContentType(file.name(), file, response.openMode());
    if (!found) {
        if (found.error().kind == FsError::Kind::WouldWait) {
            response.retryOffLoop();
        } else {
            errorAnswer(response, "seeker can't seek", 500);
        }
        return;
    }
    const std::string_view contentType = *found;
    response.header().set("Content-Type", contentType);
    if (!decision.hasRange) {
        sendRanges(response, request.isHead(), file, info, contentType, std::nullopt, budget);
        return;
    }
    // A value of thousands of ranges takes milliseconds to read and lay out; off the loop it
    // holds up no other connection. The request is the loop's, so what the work needs is copied,
    // and the copy counts against the budget until the work is done with it: heads can arrive
    // faster than the pool lays them out, and each waits as its copy meanwhile.
    constexpr size_t rangeBytesOnLoop = 4096;
    if (decision.range.size() <= rangeBytesOnLoop) {
        sendRanges(response, request.isHead(), file, info, contentType, decision.range, budget);
        return;
    }
    std::optional<RangeCharge> copied = budget.charge(static_cast<int64_t>(decision.range.size()));
    if (!copied) {
        sendRanges(response, request.isHead(), file, info, contentType, std::nullopt, budget);
        return;
    }
    response.finishOffLoop(
        [opened = std::make_shared<File>(std::move(file)), range = std::string(decision.range),
         charge = std::make_shared<RangeCharge>(std::move(*copied)), isHead = request.isHead(),
         info, type = std::string(contentType),
         &budget](Response &r) { sendRanges(r, isHead, *opened, info, type, range, budget); });
}

// Whether directories are sent to their "/" form and files away from it: in site mode only.
enum class CanonicalRedirects { On, Off };

// The common serving steps for name in tree.
void serveFromTree(Response &response, Request &request, const FileTree &tree,
                   std::string_view name, CanonicalRedirects canonicalRedirects,
                   RangeBudget &budget) {
    std::string_view path = request.path;
    // Answered before anything is opened, so the redirect does not tell whether the file exists.
    if (path.ends_with("/index.html")) {
        relativeRedirect(response, request, "./");
        return;
    }
    auto opened = tree.open(name, response.openMode());
    if (!opened) {
        failureAnswer(response, opened.error());
        return;
    }
    File &file = *opened;
    auto stat = file.stat();
    if (!stat) {
        failureAnswer(response, stat.error());
        return;
    }
    FileInfo &info = *stat;
    if (canonicalRedirects == CanonicalRedirects::On &&
        redirectToCanonical(response, request, info.isDirectory)) {
        return;
    }
    if (info.isDirectory) {
        if (!path.ends_with('/')) {
            redirectToElement(response, request, "", lastElement(path), "/");
            return;
        }
        replaceWithIndex(response, tree, name, file, info);
        if (response.wantsRetryOffLoop()) {
            return;
        }
    }
    if (info.isDirectory) {
        serveListing(response, request, file, info);
        return;
    }
    serveContent(response, request, info, file, budget);
}

} // namespace

bool hasDotDotElement(std::string_view requestPath) {
    size_t start = 0;
    while (start <= requestPath.size()) {
        size_t end = requestPath.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = requestPath.size();
        }
        if (requestPath.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void serveNamedFile(Response &response, Request &request, std::string_view path,
                    RangeBudget &ranges) {
    if (hasDotDotElement(request.path)) {
        errorAnswer(response, "invalid URL path", 400);
        return;
    }
    size_t slash = path.rfind('/');
    std::string_view root =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    DirTree tree(root);
    serveFromTree(response, request, tree, name, CanonicalRedirects::Off, ranges);
}

void FileServer::serve(Response &response, Request &request) {
    if (!request.path.starts_with('/')) {
        request.path.insert(0, 1, '/');
    }
    // The router passes on clean paths, and such a path is the name in the tree as it stands,
    // unless a slash ends it; only the others are cleaned, into a copy.
    std::string_view name = request.path;
    std::string cleaned;
    if (!isCleanRequestPath(name) || (name.size() > 1 && name.ends_with('/'))) {
        cleaned = request.path;
        cleanPathInPlace(cleaned);
        name = cleaned;
    }
    serveFromTree(response, request, *tree_, name, CanonicalRedirects::On, ranges_);
}

} // namespace web
