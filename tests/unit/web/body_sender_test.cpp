#include "web/body_sender.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "web/ranges.h"

namespace web {
namespace {

// A connected pair of local stream sockets, the sender non-blocking with room for 8 MiB, so
// that no call is cut short by the socket; empty when the system refuses.
struct SocketPair {
    UniqueFd sender;
    UniqueFd receiver;
};

SocketPair roomySocketPair() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) {
        return {};
    }
    SocketPair made{UniqueFd(pair[0]), UniqueFd(pair[1])};
    const int room = 8 << 20;
    if (setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room) != 0) {
        return {};
    }
    return made;
}

// One sendChain is one turn: a body of many small pieces that the socket could take at once still
// goes out over several calls, each within the turn's bound, and whole in the end.
TEST(BodyChainTest, SendsInBoundedTurns) {
    auto [sender, receiver] = roomySocketPair();
    ASSERT_TRUE(sender && receiver);
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    ASSERT_EQ(write(file.get(), "0123456789", 10), 10);

    const std::vector<ByteRange> each(1000, ByteRange{3, 2});
    const RangeList ranges(each.begin(), each.end());
    const auto length = multipartLength(ranges, 10, "t", "B");
    ASSERT_TRUE(length.has_value());
    BodyChain out;
    CacheNotes notes;
    PageCache cache;
    out.appendGenerated(std::make_unique<MultipartBody>(file.get(), ranges, 10, "t", "B"), *length);

    std::string received;
    char chunk[65536];
    int turns = 0;
    for (Send result = Send::Yield; result != Send::Done; ++turns) {
        const int64_t before = out.pending();
        result = sendChain(out, notes, sender.get(), cache);
        ASSERT_NE(result, Send::Failed);
        EXPECT_LE(before - out.pending(), turnBytes);
        for (ssize_t n; (n = read(receiver.get(), chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    receiver.reset();
    EXPECT_GE(turns, static_cast<int>(ranges.size()) / turnCalls);
    MultipartBody expected(-1, ranges, 10, "t", "B");
    std::string body;
    for (auto piece = expected.next(); !piece.isEnd(); piece = expected.next()) {
        body.append(piece.bytes).append(piece.length > 0 ? "34" : "");
    }
    EXPECT_EQ(received, body);
}

// Memory runs longer than one call goes out in several, and a small file region after them is
// copied in only once the run is all gathered: the bytes arrive whole and in their order.
TEST(BodyChainTest, LongMemoryRunsAndTheFilesAfterThemArriveInOrder) {
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    ASSERT_EQ(write(file.get(), "0123456789", 10), 10);
    const size_t call = callBytes;
    const struct {
        const char *name;
        std::vector<size_t> links; // memory links, then the file's 10 bytes, then "end"
    } rows[] = {
        {"one link of several calls", {3 * call + 7}},
        {"links across the call bound", {call / 2, call, 10}},
        {"a run of exactly one call", {call}},
        {"a short run", {5}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto [sender, receiver] = roomySocketPair(); // room for every row at once
        ASSERT_TRUE(sender && receiver);
        BodyChain out;
        CacheNotes notes;
        PageCache cache;
        std::string expected;
        char fill = 'a';
        for (size_t size : row.links) {
            const std::string bytes(size, fill++);
            out.appendSegment(bytes);
            expected += bytes;
        }
        out.appendFile(file.get(), 0, 10);
        out.append("end");
        expected += "0123456789end";
        std::string received;
        char chunk[65536];
        for (Send result = Send::Yield; result != Send::Done;) {
            result = sendChain(out, notes, sender.get(), cache);
            ASSERT_NE(result, Send::Failed);
            for (ssize_t n; (n = read(receiver.get(), chunk, sizeof chunk)) > 0;) {
                received.append(chunk, static_cast<size_t>(n));
            }
        }
        for (ssize_t n; (n = read(receiver.get(), chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected);
    }
}

// A probe that finds everything cached and counts the questions asked of it.
CacheProbe countingProbe(int &questions) {
    CacheProbe probe;
    probe.isCached = [&questions](int, int64_t, int64_t) {
        ++questions;
        return true;
    };
    return probe;
}

// What sending learnt of a chain's files goes with the chain: once it is sent and cleared, its
// descriptors are closed, and the same number may name another file, to be asked about afresh.
TEST(BodyChainTest, SentChainForgetsWhatItLearntOfItsFiles) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd sender(pair[0]);
    UniqueFd receiver(pair[1]);
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    const std::string bytes(inlineFileLimit + 1, 'f'); // goes by sendfile, asked about first
    ASSERT_EQ(write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    int questions = 0;
    PageCache cache(countingProbe(questions));
    CacheNotes notes;
    BodyChain out;
    char chunk[65536];
    for (int answer = 1; answer <= 2; ++answer) {
        out.append("head");
        out.appendFile(file.get(), 0, static_cast<int64_t>(bytes.size()));
        ASSERT_EQ(sendChain(out, notes, sender.get(), cache), Send::Done);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(questions, answer);
        while (read(receiver.get(), chunk, sizeof chunk) > 0) {
        }
    }
}

// A file region up to the loop's copy limit leaves copied in the call of the bytes before it,
// without a question to the page cache; one byte more goes by sendfile, asked about first. Many
// loops copy more than one or two do.
TEST(BodyChainTest, FileRegionsUpToTheCopyLimitGoCopied) {
    EXPECT_EQ(copyLimitFor(1), inlineFileLimit);
    EXPECT_EQ(copyLimitFor(2), inlineFileLimit);
    EXPECT_EQ(copyLimitFor(3), manyLoopsCopyLimit);
    EXPECT_EQ(copyLimitFor(64), manyLoopsCopyLimit);
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    std::string bytes(static_cast<size_t>(manyLoopsCopyLimit + 1), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    ASSERT_EQ(write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const struct {
        int64_t limit, length;
        bool copied;
    } cases[] = {
        {inlineFileLimit, inlineFileLimit, true},
        {inlineFileLimit, inlineFileLimit + 1, false},
        {manyLoopsCopyLimit, inlineFileLimit + 1, true},
        {manyLoopsCopyLimit, manyLoopsCopyLimit, true},
        {manyLoopsCopyLimit, manyLoopsCopyLimit + 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", length " << c.length);
        auto [sender, receiver] = roomySocketPair();
        ASSERT_TRUE(sender && receiver);
        int questions = 0;
        PageCache cache(countingProbe(questions));
        CacheNotes notes;
        BodyChain out;
        out.append("head");
        out.appendFile(file.get(), 0, c.length);
        ASSERT_EQ(sendChain(out, notes, sender.get(), cache, c.limit), Send::Done);
        EXPECT_EQ(questions, c.copied ? 0 : 1);
        std::string received;
        char chunk[65536];
        for (ssize_t n; (n = read(receiver.get(), chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_TRUE(received == "head" + bytes.substr(0, static_cast<size_t>(c.length)));
    }
}

// A long file region goes out in calls that end mid-page, whatever page offset it starts at,
// each its turn's only call, and arrives whole.
TEST(BodyChainTest, LongFileRegionsGoInCallsEndingMidPage) {
    const int64_t bound = static_cast<int64_t>(callBytes);
    const struct {
        int64_t offset, length, bound;
    } calls[] = {
        {0, 100, bound},          {0, bound, bound},        {0, 4 * bound, bound},
        {0, 1 << 30, bound},      {4000, 4 * bound, bound}, {callEndInPage, 2 * bound, bound},
        {5000, bound + 1, bound},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        const int64_t length = fileCallLength(c.offset, c.length, c.bound);
        if (c.length <= c.bound) {
            EXPECT_EQ(length, c.length);
            continue;
        }
        EXPECT_EQ((c.offset + length) % pageBytes, callEndInPage);
        EXPECT_GT(length, c.bound - pageBytes);
        EXPECT_LE(length, c.bound);
    }

    auto [sender, receiver] = roomySocketPair();
    ASSERT_TRUE(sender && receiver);
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    std::string bytes(static_cast<size_t>(4 * bound + 1000), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i * 7 % 26);
    }
    ASSERT_EQ(write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    BodyChain out;
    CacheNotes notes;
    PageCache cache;
    out.appendFile(file.get(), 1000, 4 * bound);
    std::string received;
    char chunk[65536];
    for (Send result = Send::Yield; result != Send::Done;) {
        const int64_t offset = 1000 + 4 * bound - out.pending();
        const int64_t expected = fileCallLength(offset, out.pending(), bound);
        result = sendChain(out, notes, sender.get(), cache);
        ASSERT_NE(result, Send::Failed);
        EXPECT_EQ(1000 + 4 * bound - out.pending() - offset, expected);
        for (ssize_t n; (n = read(receiver.get(), chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    EXPECT_TRUE(received == bytes.substr(1000));
}

// A connected loopback TCP pair, sender non-blocking with a small send buffer, so that a long
// region fills it and the turns can be watched between calls.
struct TcpPair {
    UniqueFd sender;
    UniqueFd receiver;
};

TcpPair connectTcpPair() {
    TcpPair pair;
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto *named = reinterpret_cast<sockaddr *>(&address);
    if (bind(listener.get(), named, sizeof address) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), named, &length) != 0) {
        return pair;
    }
    pair.receiver.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int room = 64 * 1024;
    setsockopt(pair.receiver.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (connect(pair.receiver.get(), named, sizeof address) != 0 && errno != EINPROGRESS) {
        return pair;
    }
    pair.sender.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    setsockopt(pair.sender.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    return pair;
}

// Over a real TCP connection with small buffers, a region of one call, a longer one sent over
// many turns, one that goes cold after its first window and a copied one behind bytes that
// overfill the socket, so that sends end within it, arrive whole, as far as they were handed
// over.
TEST(BodyChainTest, FileRegionsArriveWholeOverTcp) {
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    const int64_t fileSize = windowBytes + 2 * static_cast<int64_t>(callBytes);
    std::string bytes(static_cast<size_t>(fileSize), '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096) {
        bytes[i] = static_cast<char>('a' + i / 4096 % 26);
    }
    ASSERT_EQ(write(file.get(), bytes.data(), bytes.size()), fileSize);
    const struct {
        const char *name;
        int64_t length;
        bool coldAfterWindow; // the page cache says no past the first window
        Send end;
        size_t leadBytes = 4; // memory bytes before the region
        int64_t copyLimit = inlineFileLimit;
    } cases[] = {
        {"one call", static_cast<int64_t>(callBytes), false, Send::Done},
        {"longer", 4 * static_cast<int64_t>(callBytes), false, Send::Done},
        {"cold after a window", fileSize, true, Send::NeedsRead},
        {"copied behind a long lead", manyLoopsCopyLimit, false, Send::Done, 100 * 1024,
         manyLoopsCopyLimit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TcpPair pair = connectTcpPair();
        ASSERT_TRUE(pair.sender && pair.receiver);
        CacheProbe probe;
        probe.isCached = [&c](int, int64_t offset, int64_t length) {
            return !c.coldAfterWindow || offset + length <= windowBytes;
        };
        PageCache cache(probe);
        CacheNotes notes;
        BodyChain out;
        std::string lead(c.leadBytes, 'h');
        for (size_t i = 0; i < lead.size(); i += 1000) {
            lead[i] = static_cast<char>('A' + i / 1000 % 26);
        }
        out.append(lead);
        out.appendFile(file.get(), 0, c.length);
        std::string received;
        char chunk[65536];
        Send result = Send::Yield;
        for (int turns = 0; turns < 100000; ++turns) {
            result = sendChain(out, notes, pair.sender.get(), cache, c.copyLimit);
            ASSERT_NE(result, Send::Failed);
            if (result == Send::Done || result == Send::NeedsRead) {
                break;
            }
            for (ssize_t n; (n = read(pair.receiver.get(), chunk, sizeof chunk)) > 0;) {
                received.append(chunk, static_cast<size_t>(n));
            }
        }
        EXPECT_EQ(result, c.end);
        // Every byte handed over arrives.
        const auto handedOver = lead.size() + static_cast<size_t>(c.length - out.pending());
        EXPECT_GE(handedOver, c.end == Send::Done ? lead.size() + static_cast<size_t>(c.length)
                                                  : windowBytes - callBytes);
        while (received.size() < handedOver) {
            pollfd readable{pair.receiver.get(), POLLIN, 0};
            ASSERT_EQ(poll(&readable, 1, 10000), 1) << received.size() << " of " << handedOver;
            for (ssize_t n; (n = read(pair.receiver.get(), chunk, sizeof chunk)) > 0;) {
                received.append(chunk, static_cast<size_t>(n));
            }
        }
        EXPECT_TRUE(received == lead + bytes.substr(0, handedOver - lead.size()));
    }
}

} // namespace
} // namespace web
