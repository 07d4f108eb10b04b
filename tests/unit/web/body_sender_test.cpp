#include "web/body_sender.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "web/ranges.h"

namespace web {
namespace {

// One sendChain is one turn: a body of many small pieces that the socket could take at once still
// goes out over several calls, each within the turn's bound, and whole in the end.
TEST(BodyChainTest, SendsInBoundedTurns) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const int room = 8 << 20;
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    UniqueFd sender(pair[0]);
    char name[] = "/tmp/socket-test-XXXXXX";
    UniqueFd file(mkstemp(name));
    unlink(name);
    ASSERT_EQ(write(file.get(), "0123456789", 10), 10);

    std::vector<ByteRange> ranges(1000, ByteRange{3, 2});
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
        for (ssize_t n; (n = read(pair[1], chunk, sizeof chunk)) > 0;) {
            received.append(chunk, static_cast<size_t>(n));
        }
    }
    close(pair[1]);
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
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        // Room for every row at once, so that no call is cut short by the socket.
        const int room = 8 << 20;
        ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
        UniqueFd sender(pair[0]);
        UniqueFd receiver(pair[1]);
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
    CacheProbe probe;
    probe.isCached = [&](int, int64_t, int64_t) {
        ++questions;
        return true;
    };
    PageCache cache(probe);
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

} // namespace
} // namespace web
