// Body sender: moves a body chain to a socket in bounded turns, memory runs by sendmsg (with a
// small file region read in beside them) and file regions by sendfile, once the page cache says
// they will not wait for the disk. What to send is the chain's; when, the connection's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/body.h"
#include "web/page_cache.h"

namespace web {

// A file region of up to a copy limit is read as it is sent and leaves in one call with the
// memory bytes before it; larger ones follow those bytes (sent with MSG_MORE) by sendfile. This
// is the limit of a process of one or two loops.
constexpr int64_t inlineFileLimit = int64_t{16} * 1024;
// sendfile lends the cached pages to the socket, and each page's count of users then goes up on
// the sending CPU and down wherever the peer's side frees it. When three loops or more send the
// same hot file, those counts bounce between their CPUs, and copying a region of this size costs
// less than the bouncing; with one or two loops the bouncing is slight, and sendfile, which
// copies nothing, is the cheaper way.
constexpr int64_t manyLoopsCopyLimit = int64_t{64} * 1024;
constexpr int64_t copyLimitFor(size_t loops) {
    return loops > 2 ? manyLoopsCopyLimit : inlineFileLimit;
}
// One turn ends after this many bytes or system calls, so that a long answer to a fast peer
// holds its loop for well under a millisecond at a time.
constexpr int64_t turnBytes = int64_t{256} * 1024;
constexpr int turnCalls = 64;
// At most, a system call, for every connection, alone on its loop or not. With calls that end
// mid-page (below) a larger call costs a long download more CPU a byte, not less, and holds the
// loop longer; a smaller one adds calls and saves nothing.
constexpr size_t callBytes = size_t{256} * 1024;

// A sendfile call that leaves part of its region for later ends this far into a page. Calls that
// end on a page boundary, as calls from the start of a file do, leave the kernel cutting a long
// answer into smaller segments, and its rate over one connection to chance; calls that end
// mid-page give larger segments and a steady rate.
constexpr int64_t callEndInPage = 2048;
constexpr int64_t pageBytes = 4096;

// The length of the next sendfile call of a file region: the whole region when it fits in bound,
// else at most bound, ending callEndInPage into a page.
constexpr int64_t fileCallLength(int64_t offset, int64_t length, int64_t bound) {
    if (length <= bound) {
        return length;
    }
    const int64_t past = (offset + bound - callEndInPage) & (pageBytes - 1);
    return bound > past ? bound - past : bound;
}

enum class Send {
    Done,       // all but the held links are sent; with nothing held, chain and notes are cleared
    WouldBlock, // the socket is full; its next EPOLLOUT says when to go on
    Yield,      // the turn is used up and more could go at once: go on after the loop's other work
    NeedsRead,  // the next bytes are not in the page cache: read notes.coldRegion() ahead first
    Failed,     // the peer has gone, or a body ended before its framed length
};

// Sends as much of the chain as the socket takes, within one turn, copying file regions of up to
// copyLimit bytes (the loop's, copyLimitFor its process).
Send sendChain(BodyChain &chain, CacheNotes &notes, int socket, PageCache &cache,
               int64_t copyLimit = inlineFileLimit);

} // namespace web
