/*
 * Runs small handlers against a Response and checks, byte for byte, what reaches the socket and
 * whether the connection is to close afterwards. A handler fills a Response attached to a
 * BodyChain, frameResponse completes the head and the framing there for a given Exchange, and
 * wire() then sends the chain and reads it back. That order matters, and the Response has to live
 * until the bytes are sent, because it owns the descriptors that file regions are read from. Two
 * smaller tests cover closes decided by the connection itself and closes asked for by the
 * handler's header fields.
 */
#include "web/framing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/body_sender.h"
#include "web/ranges.h"

namespace web {
namespace {

// Handed to frameResponse in place of a clock reading, so the expected bytes are the same on every
// run.
constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string dateLine = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// What the chain puts on the wire, sent through a socket pair so file regions come out too.
std::string wire(BodyChain &out) {
    int pair[2];
    // Nothing reads the other end until sendChain has returned, so the whole chain must fit in the
    // socket's buffer. If it did not, the non-blocking send would stop short and the check for
    // Done would fail, rather than the test hanging.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd sender(pair[0]);
    CacheNotes notes;
    PageCache cache;
    EXPECT_EQ(sendChain(out, notes, sender.get(), cache), Send::Done);
    // With the sending end closed, the loop below reads what is queued and then gets 0 for the end
    // of the stream.
    sender.reset();
    std::string bytes;
    char chunk[65536];
    ssize_t n;
    while ((n = read(pair[1], chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<size_t>(n));
    }
    close(pair[1]);
    return bytes;
}

// A file holding the text, open for reading; the response keeps it open.
int openTextFile(Response &response, const std::string &text) {
    // A writable array, because mkstemp puts the name it chose into it.
    char name[] = "/tmp/framing-test-XXXXXX";
    int fd = mkstemp(name);
    // An unlinked file lives on until its last descriptor closes, so nothing is left to clean up
    // even when a check fails.
    unlink(name);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The response owns the descriptor from here on; the number returned is borrowed and good only
    // while the response keeps it open.
    response.keepOpen(UniqueFd(fd));
    return fd;
}

// The default Exchange is an HTTP/1.1 request other than HEAD; the two helpers below change just
// the members that differ.
Exchange http11() {
    return {};
}
// Without keepAlive the connection ends after the answer even when the body's length is known.
Exchange http10(bool keepAlive = false) {
    Exchange exchange;
    exchange.http11 = false;
    exchange.wantsKeepAlive = keepAlive;
    return exchange;
}
Exchange head11() {
    Exchange exchange;
    exchange.isHead = true;
    return exchange;
}

// A body that fits the buffer gets a computed length; one that outgrows it is chunked on 1.1 and
// ended by the close on 1.0. The handler's fields come first, sorted by name, and the lines that
// framing adds follow them.
TEST(FramingTest, HeadBodyAndKeepOrClose) {
    // More than the 2048 bytes gathered before a chunk goes out, so no length is computed for it.
    // 3000 is bb8 in the hexadecimal of a chunk's size line.
    const std::string big(3000, 'z');
    struct Row {
        const char *name;
        Exchange exchange;
        std::function<void(Response &)> handler;
        std::string wire;
        bool closes;
    } rows[] = {
        {"small body gets a length", http11(), [](Response &r) { r.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 5\r\n\r\nhello", false},
        {"nothing written gets length 0", http11(), [](Response &r) { r.writeHeader(404); },
         "HTTP/1.1 404 Not Found\r\n" + dateLine + "Content-Length: 0\r\n\r\n", false},
        {"fields sorted, values cleaned", http11(),
         [](Response &r) {
             // Blanks at both ends go, while CR and LF each turn into one space, which leaves two
             // spaces between b and c. A line break let through would start a new field on the
             // wire.
             r.header().set("X-B", " b\r\nc \t");
             r.header().add("A", "1");
             // Fields of the same name keep the order in which they were added.
             r.header().add("A", "2");
             r.header().set("Content-Type", "text/plain");
             r.header().set("X-A", "a");
             // A line break in the last word of a long value, in the second word of a short one.
             r.header().set("X-C", "abcdefghij\nk");
             r.header().set("X-D", "abcd\re");
             // Other control bytes stay as they are.
             r.header().set("X-E", "tab\there\x0b\x0c");
         },
         "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\nContent-Type: text/plain\r\nX-A: a\r\nX-B: b  c\r\n"
         "X-C: abcdefghij k\r\nX-D: abcd e\r\nX-E: tab\there\x0b\x0c\r\n" +
             dateLine + "Content-Length: 0\r\n\r\n",
         false},
        {"handler's Date is kept", http11(), [](Response &r) { r.header().set("Date", "then"); },
         "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n", false},
        {"one large write is one chunk", http11(), [&](Response &r) { r.write(big); },
         "HTTP/1.1 200 OK\r\n" + dateLine + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + big +
             "\r\n0\r\n\r\n",
         false},
        {"small writes chunk by buffer fills", http11(),
         [&](Response &r) {
             // The first write leaves 548 bytes of room. The second fills it, which sends a chunk
             // of 2048 (800 in hex), and its remaining 952 (3b8) make the last chunk with data.
             r.write(big.substr(0, 1500));
             r.write(big.substr(0, 1500));
         },
         "HTTP/1.1 200 OK\r\n" + dateLine + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
             std::string(2048, 'z') + "\r\n3b8\r\n" + std::string(952, 'z') + "\r\n0\r\n\r\n",
         false},
        {"1.0 overflow ends with the close", http10(true), [&](Response &r) { r.write(big); },
         "HTTP/1.0 200 OK\r\n" + dateLine + "\r\n" + big, true},
        {"1.0 keep-alive with a length", http10(true), [](Response &r) { r.write("hi"); },
         "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi",
         false},
        {"1.0 without keep-alive", http10(), [](Response &r) { r.write("hi"); },
         "HTTP/1.0 200 OK\r\n" + dateLine + "Content-Length: 2\r\n\r\nhi", true},
        {"1.0 handler's Connection field is not doubled", http10(true),
         [](Response &r) { r.header().set("Connection", "keep-alive"); },
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n" + dateLine + "Content-Length: 0\r\n\r\n",
         false},
        {"HEAD with nothing written has no length", head11(), [](Response &) {},
         "HTTP/1.1 200 OK\r\n" + dateLine + "\r\n", false},
        {"HEAD drops the bytes but counts them", head11(), [](Response &r) { r.write("hello"); },
         "HTTP/1.1 200 OK\r\n" + dateLine + "Content-Length: 5\r\n\r\n", false},
        {"HEAD is never chunked", head11(), [&](Response &r) { r.write(big); },
         "HTTP/1.1 200 OK\r\n" + dateLine + "\r\n", false},
        {"304 drops type and length", http11(),
         [](Response &r) {
             r.header().set("Content-Type", "text/html");
             r.header().set("Content-Length", "12");
             r.header().set("Last-Modified", "x");
             r.writeHeader(304);
             // On a connection that stays open, the client would take bytes after a 304's head for
             // the start of the next answer.
             r.write("dropped");
         },
         "HTTP/1.1 304 Not Modified\r\nLast-Modified: x\r\n" + dateLine + "\r\n", false},
        {"204 drops length and coding, keeps type", http11(),
         [](Response &r) {
             r.header().set("Content-Type", "text/html");
             // A 204 has no body, so a length or a coding would announce bytes that never come.
             r.header().set("Transfer-Encoding", "chunked");
             r.writeHeader(204);
         },
         "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n" + dateLine + "\r\n", false},
        {"handler's length and a file region", http11(),
         [](Response &r) {
             int fd = openTextFile(r, "file text");
             r.header().set("Content-Length", "9");
             r.writeFile(fd, 0, 9);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n" + dateLine + "\r\nfile text", false},
        {"a file region without length is one chunk", http11(),
         [](Response &r) {
             // Offset 5 and length 4 pick "text" out of "file text". The two bytes written before
             // go out first as a chunk of their own, so the order of the handler's calls is kept.
             int fd = openTextFile(r, "file text");
             r.write("ab");
             r.writeFile(fd, 5, 4);
         },
         "HTTP/1.1 200 OK\r\n" + dateLine +
             "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n4\r\ntext\r\n0\r\n\r\n",
         false},
        {"body shorter than the handler's length closes", http11(),
         [](Response &r) {
             // Only 5 of the 10 announced bytes come. The client would wait for the rest on an
             // open connection, so the close has to end the body, and the head says so.
             r.header().set("Content-Length", "10");
             r.write("short");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + dateLine + "Connection: close\r\n\r\nshort",
         true},
        {"body longer than the handler's length is cut at it", http11(),
         [](Response &r) {
             r.header().set("Content-Length", "3");
             r.write("hello");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + dateLine + "\r\nhel", false},
        {"of two handler's lengths the first counts", http11(),
         [](Response &r) {
             r.header().add("Content-Length", "3");
             r.header().add("Content-Length", "10");
             // All five bytes would fit under the second length, so the cut after "hel" shows that
             // 3 was the limit.
             r.write("hello");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 10\r\n" + dateLine + "\r\nhel",
         false},
        {"a generated body goes out piece by piece, cut at the handler's length", http11(),
         [](Response &r) {
             int fd = openTextFile(r, "file text");
             // The first part's head takes 5 + 28 + 17 + 2 = 52 bytes and its data 4; the last 5
             // are the line break and "--B" that open the second part. The cut thus falls inside
             // generated text, and the second range is never reached.
             r.header().set("Content-Length", "61");
             r.writeGenerated(
                 std::make_unique<MultipartBody>(fd, RangeList{{0, 4}, {5, 4}}, 9, "t", "B"), 200);
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 61\r\n" + dateLine +
             "\r\n--B\r\nContent-Range: bytes 0-3/9\r\nContent-Type: t\r\n\r\nfile\r\n--B",
         false},
        {"handler's Connection: close stands alone", http11(),
         [](Response &r) { r.header().set("Connection", "close"); },
         "HTTP/1.1 200 OK\r\nConnection: close\r\n" + dateLine + "Content-Length: 0\r\n\r\n", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An answer queued before, still unsent, keeps its place before the head.
        BodyChain out;
        out.append("earlier answer|");
        Response response;
        // Attached before the handler runs, so that what it writes lands in this chain, behind the
        // earlier answer.
        response.attach(out);
        row.handler(response);
        EXPECT_EQ(frameResponse(response, row.exchange, date), row.closes);
        // The response is still in scope here, which keeps the descriptors of the file rows open
        // while the chain is sent.
        EXPECT_EQ(wire(out), "earlier answer|" + row.wire);
    }
}

// Each row closes for a reason the handler has no part in; the rows differ in whether the head
// announces it.
TEST(FramingTest, ConnectionDecisionsOfTheConnection) {
    struct Row {
        const char *name;
        bool http11, mustClose, tooLarge;
        std::string connectionLine;
    } rows[] = {
        {"1.1 closing adds close", true, true, false, "Connection: close\r\n"},
        {"1.0 closing adds nothing", false, true, false, ""},
        {"too large body says close on 1.0 too", false, false, true, "Connection: close\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Exchange exchange;
        exchange.http11 = row.http11;
        // A 1.0 request that does not ask to stay closes anyway. Asking for it here leaves
        // mustClose or bodyTooLarge as the one cause of the close, and shows that no keep-alive
        // line is sent then.
        exchange.wantsKeepAlive = !row.http11;
        exchange.mustClose = row.mustClose;
        exchange.bodyTooLarge = row.tooLarge;
        BodyChain out;
        Response response;
        response.attach(out);
        EXPECT_TRUE(frameResponse(response, exchange, date));
        EXPECT_EQ(wire(out), std::string(row.http11 ? "HTTP/1.1" : "HTTP/1.0") + " 200 OK\r\n" +
                                 dateLine + "Content-Length: 0\r\n" + row.connectionLine + "\r\n");
    }
}

// Whether the handler's own fields end the connection, which spares draining a request body.
TEST(FramingTest, HandlerClosesByItsConnectionField) {
    struct Row {
        std::vector<std::string> values; // of Connection fields, in order
        bool closes;
    };
    // Names in the list are compared whole and without regard to case: "keep-alive, CLOSE" closes,
    // "closed" does not.
    const Row rows[] = {
        {{}, false},
        {{""}, false},
        {{"close"}, true},
        {{"Close"}, true},
        {{"keep-alive, CLOSE"}, true},
        {{"closed"}, false},
        {{"keep-alive"}, false},
        // The first value is the one asked.
        {{"keep-alive", "close"}, false},
    };
    for (const Row &row : rows) {
        std::string trace;
        for (const std::string &value : row.values) {
            // The brackets tell a field with an empty value, "[]", from no field at all.
            trace += "[" + value + "]";
        }
        SCOPED_TRACE(trace);
        ResponseHeaders fields;
        // An unrelated field, so that the row without values still searches a list that is not
        // empty.
        fields.set("Content-Type", "text/plain");
        for (const std::string &value : row.values) {
            fields.add("Connection", value);
        }
        EXPECT_EQ(closesConnection(fields), row.closes);
    }
}

} // namespace
} // namespace web
