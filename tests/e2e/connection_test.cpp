// The HTTP exchange as a peer sees it: fixed answers, expectations, OPTIONS "*", keep-alive and
// close, body draining, pipelining and framing, against the built server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"
#include "web/http_date.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class ConnectionTest : public ServerSuite<ConnectionTest> {
  public:
    static void prepareTree(TempTree &tree) {
        // A listing of this directory is well over the 2048 bytes that are buffered.
        for (int i = 0; i < 60; ++i) {
            tree.write("data/many/file-with-a-long-name-" + std::to_string(i) + ".txt", "x");
        }
        // Well over the 64 KiB above which a listing page is handed over whole.
        for (int i = 0; i < 1500; ++i) {
            tree.write("data/huge/a-rather-long-file-name-to-fill-the-page-" + std::to_string(i) +
                           ".txt",
                       "x");
        }
        tree.write("data/big", bigFile());
        tree.write("data/f500000", bigFile().substr(0, 500000));
        tree.write("data/shrinking", std::string(64 << 20, 's'));
    }
    // Large enough that it is still on its way when the server decides to close.
    static const std::string &bigFile() {
        static const std::string bytes = [] {
            std::string text(8000000, '\0');
            for (size_t i = 0; i < text.size(); ++i) {
                text[i] = static_cast<char>('a' + i * 7 % 26);
            }
            return text;
        }();
        return bytes;
    }
};

size_t openDescriptors(int pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// The descriptors whose target starts with prefix ("socket:", a folder), or with none of them.
size_t openDescriptors(int pid, const std::vector<std::string> &prefixes, bool matching) {
    size_t count = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        const bool matches = std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const auto &p) { return target.starts_with(p); });
        count += matches == matching ? 1 : 0;
    }
    return count;
}

// What each descriptor of the process is, for the message of a test that finds one too many.
std::string descriptorList(int pid) {
    std::string list;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        list += entry.path().filename().string() + " -> " +
                std::filesystem::read_symlink(entry.path(), error).string() + "\n";
    }
    return list;
}

const std::string fixedHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string fixed(const std::string &statusText, const std::string &body) {
    return "HTTP/1.1 " + statusText + fixedHeaders + body;
}

TEST_F(ConnectionTest, FixedAnswersAreExactAndClose) {
    const std::string notSupported = "505 HTTP Version Not Supported: unsupported protocol version";
    struct Row {
        const char *name;
        std::string request;
        std::string answer;
    } rows[] = {
        {"bad request line", "GARBAGE\r\n\r\n", fixed("400 Bad Request", "400 Bad Request")},
        {"major version 2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", fixed(notSupported, notSupported)},
        {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n",
         fixed("400 Bad Request: missing required Host header",
               "400 Bad Request: missing required Host header")},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         fixed("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
        {"Host with a user part", "GET / HTTP/1.1\r\nHost: user@h\r\n\r\n",
         fixed("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {"space in a field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
         fixed("400 Bad Request: invalid header name", "400 Bad Request: invalid header name")},
        {"control byte in a field value", "GET / HTTP/1.1\r\nHost: x\r\nA: x\x01y\r\n\r\n",
         fixed("400 Bad Request: invalid header value", "400 Bad Request: invalid header value")},
        {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         fixed("501 Not Implemented", "Unsupported transfer encoding")},
        {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
         fixed("400 Bad Request", "400 Bad Request")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client client(port());
        ASSERT_TRUE(client.send(row.request));
        EXPECT_EQ(client.readUntilClose(), row.answer);
    }
}

TEST_F(ConnectionTest, HeadTooLargeGets431ThenLingersBeforeClosing) {
    Client client(port());
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 4096, 'a');
    client.send(head); // the server stops reading at its limit, so part of this may not go out
    auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->raw,
              fixed("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
    // The sending side is shut down at once; a peer that then neither closes nor has more of the
    // answer to take is cut off half a second later. The end of stream comes first, while the
    // connection still stands; the cut comes no sooner than the half second allows.
    const auto answered = Clock::now();
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_FALSE(client.waitForHangup(0)) << "cut off without lingering";
    EXPECT_TRUE(client.waitForHangup());
    EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(400));
}

// One request per row on a fresh connection. A value of nullopt means the field must be absent.
// Rows that keep the connection prove it with a second request on it.
TEST_F(ConnectionTest, FramedAnswersAndKeepOrClose) {
    using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Row {
        const char *name;
        std::string request;
        std::string statusLine;
        Fields fields;
        std::optional<std::string> body;
        bool closes;
        bool head = false;
    } rows[] = {
        {"OPTIONS *",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Length", "0"}, {"Connection", std::nullopt}},
         "",
         false},
        {"OPTIONS * drops a small body",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
         "HTTP/1.1 200 OK",
         {{"Content-Length", "0"}},
         "",
         false},
        {"OPTIONS * with a longer body",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}, {"Content-Length", "0"}},
         "",
         true},
        {"GET * on 1.1",
         "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 400 Bad Request",
         {{"Connection", "close"}, {"Content-Length", "0"}},
         "",
         true},
        {"GET * on 1.0",
         "GET * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 400 Bad Request",
         {{"Connection", std::nullopt}, {"Content-Length", "0"}},
         "",
         true},
        {"HTTP/2 preface",
         "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "HTTP/1.1 400 Bad Request",
         {{"Connection", "close"}},
         std::nullopt,
         true},
        {"version 1.2 is served as 1.1",
         "GET /a.txt HTTP/1.2\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Length", "17"}},
         "hello from a.txt\n",
         false},
        {"1.0 without Host is served",
         "GET /a.txt HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK",
         {{"Connection", std::nullopt}},
         "hello from a.txt\n",
         true},
        {"1.0 keep-alive",
         "GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK",
         {{"Connection", "keep-alive"}},
         "hello from a.txt\n",
         false},
        {"1.1 Connection: close",
         "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}},
         "hello from a.txt\n",
         true},
        {"Upgrade changes nothing",
         "GET /a.txt HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Connection", std::nullopt}},
         "hello from a.txt\n",
         false},
        {"100-continue with a body",
         "POST /a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n"
         "Content-Length: 10\r\n\r\n0123456789",
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}},
         "hello from a.txt\n",
         true},
        {"100-continue on 1.0 is ignored",
         "POST /a.txt HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
         "Content-Length: 10\r\n\r\n0123456789",
         "HTTP/1.0 200 OK",
         {{"Connection", "keep-alive"}},
         "hello from a.txt\n",
         false},
        {"other expectation",
         "GET /a.txt HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed",
         {{"Connection", "close"}, {"Content-Length", "0"}},
         "",
         true},
        {"HEAD",
         "HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Content-Length", "17"}, {"Transfer-Encoding", std::nullopt}},
         "",
         false,
         true},
        {"chunked POST body is drained",
         "POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Connection", std::nullopt}},
         "hello from a.txt\n",
         false},
        {"malformed chunked body closes",
         "POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 200 OK",
         {{"Connection", "close"}},
         "hello from a.txt\n",
         true},
        {"listing over 2048 bytes on 1.1 is chunked",
         "GET /data/many/ HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK",
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", std::nullopt}},
         std::nullopt,
         false},
        {"listing over 2048 bytes on 1.0 ends with the close",
         "GET /data/many/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK",
         {{"Transfer-Encoding", std::nullopt},
          {"Content-Length", std::nullopt},
          {"Connection", std::nullopt}},
         std::nullopt,
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client client(port());
        ASSERT_TRUE(client.send(row.request));
        auto response = client.readResponse(row.head);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->statusLine, row.statusLine);
        EXPECT_TRUE(response->hasHeader("Date"));
        for (const auto &[name, value] : row.fields) {
            SCOPED_TRACE(name);
            EXPECT_EQ(response->hasHeader(name), value.has_value());
            if (value) {
                EXPECT_EQ(response->header(name), *value);
            }
        }
        if (row.body) {
            EXPECT_EQ(response->body, *row.body);
        }
        if (row.closes) {
            EXPECT_TRUE(client.closedByPeer());
        } else {
            ASSERT_TRUE(client.send("GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto next = client.readResponse();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->body, "0123456789");
        }
    }
}

TEST_F(ConnectionTest, ChunkedListingCarriesTheWholeListing) {
    const struct {
        std::string directory, lastName;
        size_t moreThan;
    } rows[] = {
        {"many", "file-with-a-long-name-9.txt", 2048},
        {"huge", "a-rather-long-file-name-to-fill-the-page-999.txt", 65536},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.directory);
        auto chunked =
            exchange(port(), "GET /data/" + row.directory + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
        auto whole = exchange(port(), "GET /data/" + row.directory + "/ HTTP/1.0\r\n\r\n");
        ASSERT_EQ(chunked.status, 200);
        EXPECT_GT(chunked.body.size(), row.moreThan);
        EXPECT_EQ(chunked.body, whole.body);
        EXPECT_TRUE(chunked.chunked);
        EXPECT_TRUE(chunked.body.ends_with(row.lastName + "</a>\n</pre>\n"))
            << chunked.body.substr(chunked.body.size() - 200);
    }
}

TEST_F(ConnectionTest, PostBodiesAreDrainedUpToTheLimit) {
    {
        SCOPED_TRACE("100 KiB body, then a second request");
        Client client(port());
        const std::string body(100 * 1024, 'p');
        ASSERT_TRUE(client.send("POST /data/notes.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
        auto first = client.readResponse();
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->hasHeader("Connection"));
        ASSERT_TRUE(client.send("GET /data/notes.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto second = client.readResponse();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->body, "data notes\n");
    }
    {
        SCOPED_TRACE("declared 262144 bytes");
        Client client(port());
        ASSERT_TRUE(client.send("POST /data/notes.txt HTTP/1.1\r\nHost: x\r\n"
                                "Content-Length: 262144\r\n\r\n" +
                                std::string(1000, 'p')));
        auto response = client.readResponse();
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->header("Connection"), "close");
        EXPECT_TRUE(client.closedByPeer());
    }
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    Client client(port());
    ASSERT_TRUE(client.send("GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "HEAD /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = client.readResponse();
    auto second = client.readResponse();
    auto third = client.readResponse(true);
    auto fourth = client.readResponse();
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(first->body, "0123456789");
    EXPECT_EQ(second->body, "hello from a.txt\n");
    EXPECT_EQ(third->header("Content-Length"), "10");
    EXPECT_EQ(fourth->status, 404);
}

TEST_F(ConnectionTest, LineBreaksAfterAPostBodyAreSkipped) {
    Client client(port());
    ASSERT_TRUE(client.send("POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n\r\n"
                            "GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto post = client.readResponse();
    auto next = client.readResponse();
    ASSERT_TRUE(post && next);
    EXPECT_EQ(post->status, 200);
    EXPECT_EQ(next->body, "0123456789");
}

// A request whose body a lenient reader ends elsewhere than a strict front end would: the bytes
// after it must never be read as a request of their own, and the one answer says "close".
TEST_F(ConnectionTest, MalformedChunkedBodiesEndTheConnection) {
    const std::string post = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n";
    const std::string next = "GET /digits.txt HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Row {
        const char *name;
        std::string request;
        std::string connection = "close"; // HTTP/1.0 is closed without saying so
    } rows[] = {
        {"bare CR in an extension", post + "\r\n3;a=b\rXYZ\r\nabc\r\n0\r\n\r\n"},
        {"text that is no extension", post + "\r\n3 this is no chunk-ext\r\nabc\r\n0\r\n\r\n"},
        {"CR CR after the size", post + "\r\n3\r\rjunk\r\nabc\r\n0\r\n\r\n"},
        {"bare LF after an extension", post + "\r\n3;x\nabc\r\n0\r\n\r\n"},
        {"bare LF after the size", post + "\r\n3\nabc\r\n0\r\n\r\n"},
        {"bare LF at the end", post + "\r\n3\r\nabc\r\n0\n\n"},
        {"bad trailer line", post + "\r\n3\r\nabc\r\n0\r\nnot a field\r\x01\r\n\r\n"},
        {"a chunk hidden behind CR CR",
         post + "\r\n41;a=b\r\r" + std::string(65, 'X') + "\r\n0\r\n\r\n"},
        {"chunked with a Content-Length", post + "Content-Length: 5\r\n\r\n0\r\n\r\n"},
        {"HTTP/1.0 with a Transfer-Encoding, framed by its length",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 4\r\n\r\n24\r\nGET /style.css HTTP/1.1\r\nHost: a\r\n\r\n\r\n0\r\n\r\n",
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client client(port());
        ASSERT_TRUE(client.send(row.request + next));
        const std::string bytes = client.readUntilClose();
        const auto answer = parseResponse(bytes);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->header("Connection"), row.connection);
        EXPECT_EQ(answer->raw.size(), bytes.size()) << "a second answer followed";
    }
    // The valid form keeps the connection and answers the request after it.
    Client client(port());
    ASSERT_TRUE(client.send(post + "\r\n3;a=\"b c\"\r\nabc\r\n0\r\nX: y\r\n\r\n" + next));
    auto first = client.readResponse();
    auto second = client.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->hasHeader("Connection"));
    EXPECT_EQ(second->body, "0123456789");
}

// Whatever the reason to close, request bytes that are unread or still arriving must not cost
// the peer any of the answer: each row's answer arrives whole while the peer keeps sending.
TEST_F(ConnectionTest, EveryByteArrivesWhenTheServerCloses) {
    const std::string junk(100000, 'j');
    const std::string get = "GET /data/big HTTP/1.1\r\nHost: x\r\n";
    struct Row {
        const char *name;
        std::string request;
        std::string answer; // the fixed answer, or empty for the big file
    } rows[] = {
        {"HTTP/1.0 without keep-alive",
         "POST /data/big HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" + junk, ""},
        {"Connection: close", get + "Connection: close\r\nContent-Length: 100000\r\n\r\n" + junk,
         ""},
        {"unread 100-continue body",
         get + "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n" + junk, ""},
        {"body too large to drain",
         get + "Content-Length: 300000\r\n\r\n" + std::string(300000, 'j'), ""},
        {"malformed chunked body", get + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + junk, ""},
        {"fixed 400", "GARBAGE\r\n\r\n" + junk, fixed("400 Bad Request", "400 Bad Request")},
        {"fixed 501", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + junk,
         fixed("501 Not Implemented", "Unsupported transfer encoding")},
        {"fixed 505", "GET / HTTP/3.0\r\nHost: x\r\n\r\n" + junk,
         fixed("505 HTTP Version Not Supported: unsupported protocol version",
               "505 HTTP Version Not Supported: unsupported protocol version")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Client client(port());
        ASSERT_TRUE(client.send(row.request));
        // The server has answered, and so decided to close, before the peer reads a byte.
        ASSERT_TRUE(client.awaitBytes());
        ASSERT_TRUE(client.send(junk));
        const std::string bytes = client.readUntilClose();
        if (!row.answer.empty()) {
            EXPECT_EQ(bytes, row.answer);
            continue;
        }
        const auto answer = parseResponse(bytes);
        ASSERT_TRUE(answer.has_value()) << bytes.size() << " bytes arrived";
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->body == bigFile()) << answer->body.size() << " body bytes arrived";
    }
}

// Whether the server process still holds its side of the client's connection: the socket's inode
// (the kernel's socket of the two ports) among the process's descriptors. A socket the process
// has closed is orphaned with inode 0.
bool serverHolds(int pid, int serverPort, int client) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return false;
    }
    const int clientPort =
        ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(local).sin6_port
                                          : reinterpret_cast<sockaddr_in &>(local).sin_port);
    for (const SocketRow &row : socketsOnPort(serverPort)) {
        if (row.remotePort == clientPort && row.inode != "0") {
            return descriptorList(pid).find("socket:[" + row.inode + "]") != std::string::npos;
        }
    }
    return false;
}

// A peer that asked for the close and sent nothing more is closed at once: when its end of
// stream arrives, the server holds the connection no longer. Any other close lingers: the server
// has only shut its sending side and still reads what comes.
TEST_F(ConnectionTest, ClosesAtOnceOnlyAfterAPeerAskedAndLeftNothingUnread) {
    const std::string get = "GET /a.txt HTTP/1.1\r\nHost: x\r\n";
    struct Row {
        const char *name;
        std::string request;
        bool atOnce;
    } rows[] = {
        {"Connection: close", get + "Connection: close\r\n\r\n", true},
        {"HTTP/1.0 without keep-alive", "GET /a.txt HTTP/1.0\r\n\r\n", true},
        {"Connection: close, then more bytes", get + "Connection: close\r\n\r\nmore", false},
        {"Connection: close with a body",
         get + "Connection: close\r\nContent-Length: 4\r\n\r\nbody", false},
        {"fixed 400", "GARBAGE\r\n\r\n", false},
    };
    // Whether the server still held the connection when its end of stream arrived, and whether
    // the look came soon enough after the request to tell: a lingering server lets go half a
    // second after it has answered, so a look that ends later than that after the request was
    // sent cannot tell a linger from a close at once.
    struct Look {
        bool held;
        bool tells;
    };
    auto heldAtTheEnd = [this](const std::string &request) {
        const auto sent = std::chrono::steady_clock::now();
        const int fd = connectLoopback(port());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string bytes;
        char chunk[4096];
        pollfd readable{fd, POLLIN, 0};
        for (ssize_t got = 1; got > 0 && ::poll(&readable, 1, 10000) == 1;) {
            got = ::recv(fd, chunk, sizeof chunk, 0);
            bytes.append(chunk, static_cast<size_t>(std::max<ssize_t>(got, 0)));
        }
        EXPECT_TRUE(bytes.starts_with("HTTP/1.")) << bytes;
        const bool held = serverHolds(server_->pid(), port(), fd);
        const bool tells = std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(400);
        ::close(fd);
        return Look{held, tells};
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A close at once is never seen held. A lingering row is looked at again until a look
        // comes in time; on a machine too busy for any of twenty, the row tells nothing.
        Look look = heldAtTheEnd(row.request);
        for (int again = 0; !row.atOnce && !look.held && !look.tells && again < 20; ++again) {
            look = heldAtTheEnd(row.request);
        }
        if (row.atOnce || look.held || look.tells) {
            EXPECT_EQ(look.held, !row.atOnce);
        }
    }
}

// The local port of a connected socket.
int localPort(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
        return -1;
    }
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(local).sin_port);
}

// A peer that asked for the close may still send: a stray line break, a next request, the body
// it announced. Each row's late bytes go out once the server has ended its sending side, with
// most of the answer still queued behind a small receive window, and the answer arrives whole.
TEST_F(ConnectionTest, BytesSentAfterTheCloseCostNoneOfTheAnswer) {
    const std::string get = "GET /data/f500000 HTTP/1.1\r\nHost: x\r\n";
    struct Row {
        const char *name;
        std::string request;
        std::string late;
    } rows[] = {
        {"a line break", get + "Connection: close\r\n\r\n", "\r\n"},
        {"a next request", get + "Connection: close\r\n\r\n",
         "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a line break after HTTP/1.0", "GET /data/f500000 HTTP/1.0\r\n\r\n", "\r\n"},
        {"the body announced", get + "Connection: close\r\nContent-Length: 5\r\n\r\n", "hello"},
    };
    const std::string &file = bigFile();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int window = 16384;
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, row.request.data(), row.request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(row.request.size()));
        // The server has sent what its socket takes and ended its side, by a shutdown or a close.
        const int client = localPort(fd);
        ASSERT_TRUE(pollUntil([&] {
            for (const SocketRow &socket : socketsOnPort(port())) {
                if (socket.remotePort == client) {
                    return socket.state == TCP_FIN_WAIT1 || socket.state == TCP_FIN_WAIT2;
                }
            }
            return false;
        }));
        ASSERT_EQ(::send(fd, row.late.data(), row.late.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(row.late.size()));
        std::string bytes;
        char chunk[65536];
        pollfd readable{fd, POLLIN, 0};
        for (ssize_t got = 1; got > 0 && ::poll(&readable, 1, hangLimitMs()) == 1;) {
            got = ::recv(fd, chunk, sizeof chunk, 0);
            bytes.append(chunk, static_cast<size_t>(std::max<ssize_t>(got, 0)));
        }
        ::close(fd);
        const auto answer = parseResponse(bytes);
        ASSERT_TRUE(answer.has_value()) << bytes.size() << " bytes arrived";
        EXPECT_EQ(answer->status, 200);
        EXPECT_TRUE(answer->body == file.substr(0, 500000))
            << answer->body.size() << " body bytes arrived";
    }
}

// A file the page cache has dropped is read ahead off the loop and still arrives byte for byte
// (where the temporary folder is in memory the file stays cached, and the plain path runs).
TEST_F(ConnectionTest, FileEvictedFromTheCacheArrivesWhole) {
    const std::string path = tree_->path() + "/data/big";
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    const auto answer = parseResponse(exchange(port(), "GET /data/big HTTP/1.1\r\nHost: x\r\n"
                                                       "Connection: close\r\n\r\n")
                                          .raw);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->body == bigFile()) << answer->body.size() << " body bytes";
}

// A file cut short while it is sent ends its answer short and closes, and holds nothing after.
TEST_F(ConnectionTest, FileThatShrinksWhileSentEndsTheAnswer) {
    // Once a connection has been answered the server has made all it keeps (its loops and
    // what accepting needs); connections of earlier tests may still be closing in stages.
    ASSERT_EQ(
        exchange(port(), "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status,
        200);
    ASSERT_TRUE(server_->waitForConnections(0));
    const size_t idle = openDescriptors(server_->pid());
    const std::string idleList = descriptorList(server_->pid());
    Client client(port());
    ASSERT_TRUE(client.send("GET /data/shrinking HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Cut while it is sent: its first bytes are here, and most of its 64 MiB are still to come.
    ASSERT_TRUE(client.awaitBytes());
    constexpr off_t kept = 33554433;
    ASSERT_EQ(::truncate((tree_->path() + "/data/shrinking").c_str(), kept), 0);
    const std::string bytes = client.readUntilClose();
    EXPECT_TRUE(client.closedByPeer(0)) << "the answer never ended";
    const size_t bodyStart = bytes.find("\r\n\r\n");
    ASSERT_NE(bodyStart, std::string::npos);
    EXPECT_NE(bytes.find("Content-Length: 67108864\r\n"), std::string::npos);
    EXPECT_EQ(bytes.size() - bodyStart - 4, static_cast<size_t>(kept));
    // A read ahead still under way on the pool holds a descriptor of its own until it ends; the
    // limit only catches one that never comes back.
    EXPECT_TRUE(pollUntil([&] { return openDescriptors(server_->pid()) == idle; }))
        << "when idle:\n"
        << idleList << "now:\n"
        << descriptorList(server_->pid());
}

// The Date text is cached per loop; the same connection (so the same loop) must see it move on.
TEST_F(ConnectionTest, DateFollowsTheClockAcrossASecond) {
    Client client(port());
    const std::string request = "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.send(request));
    auto first = client.readResponse();
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(client.send(request));
    auto second = client.readResponse();
    ASSERT_TRUE(second);
    const auto firstDate = web::parseHttpDate(first->header("Date"));
    const auto secondDate = web::parseHttpDate(second->header("Date"));
    ASSERT_TRUE(firstDate && secondDate)
        << first->header("Date") << " / " << second->header("Date");
    EXPECT_GE(*secondDate, *firstDate + 1);
    // The coarse clock may lag a few milliseconds, never a whole second more.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(*secondDate, now - 1);
}

TEST_F(ConnectionTest, AddedFieldsFollowTheSortedHandlerFields) {
    auto response = exchange(port(), "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.headerNames(),
              (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Date",
                                        "Content-Length"}));
    EXPECT_EQ(response.header("Date").size(), 29u);
    EXPECT_EQ(response.header("Date").substr(25), " GMT");
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// Clients that vanish while their answer is made or read off the loop: listings (of them some
// that share one page, sent from the loop), docs misses of
// names the server has never looked up (the open would wait, so the answer is made again on the
// pool), a file without an extension that the page cache has dropped (its sniff would wait, and
// its regions are read ahead) and Range values long enough to be laid out on the pool. Each
// connection is reset at a random moment, before, during or after its answer; the resets land in
// the same rounds of the loop as the pool's news. The server must stay up and give back every
// descriptor.
TEST(PoolResetTest, ClientsResettingAtRandomMomentsLeaveTheServerWhole) {
    TempTree tree;
    for (int i = 0; i < 400; ++i) {
        tree.write("data/list/entry-" + std::to_string(i) + ".txt", "x");
    }
    tree.write("data/cold", std::string(4 << 20, 'c'));
    const std::string coldPath = tree.path() + "/data/cold";
    // A page of many pieces, of a folder long unchanged, which its listings share.
    for (int i = 0; i < 1500; ++i) {
        tree.write("data/shared/a-rather-long-file-name-to-fill-the-page-" + std::to_string(i), "");
    }
    tree.setMtime("data/shared", std::time(nullptr) - 3600);
    auto server = Server::start({{"-data", "data", "-docs", "docs"}, tree.path()});
    const std::string close = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Once a connection has been served every loop is up; that connection's socket and file, and
    // what its first answer loaded, may still be open for a moment, so sockets and the tree's
    // files are counted apart and the rest may only become fewer.
    ASSERT_EQ(exchange(server->port(), close).status, 200) << server->log();
    const std::vector<std::string> served = {"socket:", tree.path()};
    const size_t idleOthers = openDescriptors(server->pid(), served, false);

    std::string longRange = "bytes=";
    for (int i = 0; i < 1000; ++i) {
        longRange += std::to_string(i * 4096) + "-" + std::to_string(i * 4096 + 99) + ",";
    }
    longRange.pop_back();
    constexpr int clients = 16;
    constexpr int requestsEach = 60;
    std::atomic<int> fresh{0};
    auto runClient = [&](unsigned seed) {
        std::minstd_rand random(seed);
        for (int i = 0; i < requestsEach; ++i) {
            std::string target;
            std::string fields;
            switch (random() % 5) {
            case 0:
                target = "/data/list/";
                break;
            case 4:
                target = "/data/shared/";
                break;
            case 1:
                target = "/docs/never-asked-" + std::to_string(fresh++) + ".html";
                break;
            case 2:
                // A Range value this long is read and laid out on the pool.
                target = "/data/cold";
                fields = "Range: " + longRange + "\r\n";
                break;
            default: {
                const int fd = ::open(coldPath.c_str(), O_RDONLY);
                (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                ::close(fd);
                target = "/data/cold";
            }
            }
            const int fd = connectLoopback(server->port());
            if (fd >= 0) {
                // 0: at once; 1: a moment later; 2: after the first bytes; 3: after the whole
                // answer, which the server ends with its close.
                const unsigned moment = random() % 4;
                const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields +
                                            (moment == 3 ? "Connection: close\r\n\r\n" : "\r\n");
                (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                if (moment >= 1) {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                }
                if (moment >= 2) {
                    char bytes[65536];
                    pollfd readable{fd, POLLIN, 0};
                    for (unsigned reads = moment == 2 ? 1 : 1000; reads > 0; --reads) {
                        if (::poll(&readable, 1, 5000) <= 0 ||
                            ::recv(fd, bytes, sizeof bytes, 0) <= 0) {
                            break;
                        }
                    }
                }
            }
            // A close with SO_LINGER of zero resets the connection.
            const linger reset{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(runClient, static_cast<unsigned>(i + 1));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    EXPECT_EQ(exchange(server->port(), close).status, 200) << server->log();
    // Answers of the pool still under way finish and find their connection gone; the listening
    // socket is the one socket left. A limit only catches descriptors that never come back. Idle
    // is the event to wait for, not a state to look at once more: work a loop had handed to the
    // pool before it saw its client's reset may still open a file and then let it go.
    auto isIdle = [&] {
        return openDescriptors(server->pid(), served, false) <= idleOthers &&
               openDescriptors(server->pid(), served, true) == 1;
    };
    EXPECT_TRUE(pollUntil(isIdle)) << idleOthers << " other descriptors when idle, now:\n"
                                   << descriptorList(server->pid());
    EXPECT_EQ(server->log().find("ERROR"), std::string::npos) << server->log();
    EXPECT_EQ(server->waitExit(0), -1) << server->log();
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// A connection that asks for path and reads nothing, with a small receive buffer as a client
// that means to hold its answer has.
int askAndNeverRead(int port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Many clients that ask for the large listing of one folder and never read it, and more that ask
// and leave at once (a FIN, not a reset): they share the folder's page, so none of them waits
// behind the others, and a reader's listings, of that folder and of another, come whole. A client
// that has shut its sending side and reads gets its whole answer too.
TEST(ListingCrowdTest, UnreadAndAbandonedListingsHoldNoOtherListing) {
    TempTree tree;
    // A page of 6 MB: more than the socket takes of it, so an unread one stays in flight.
    constexpr int entries = 60000;
    tree.mkdir("data/crowd");
    for (int i = 0; i < entries; ++i) {
        const std::string name =
            tree.path() + "/data/crowd/entry-with-a-name-long-enough-" + std::to_string(i) + ".txt";
        ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    // Long unchanged, as a folder served for reading is, so that its page may be shared.
    tree.setMtime("data/crowd", std::time(nullptr) - 3600);
    for (const char *name : {"a", "b", "c"}) {
        tree.write(std::string("data/small/") + name, "x");
    }
    auto server = Server::start({{"-data", "data", "-docs", "docs"}, tree.path()});
    ASSERT_EQ(exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200)
        << server->log();
    const std::string ask = "GET /data/crowd/ HTTP/1.1\r\nHost: x\r\n\r\n";
    // Each unread page of its own would hold about 3 MiB of the 128 MiB budget.
    constexpr int crowd = 64;
    std::vector<int> unread;
    for (int i = 0; i < crowd; ++i) {
        unread.push_back(askAndNeverRead(server->port(), ask));
        ASSERT_GE(unread.back(), 0);
    }
    for (int i = 0; i < 4 * crowd; ++i) {
        const int fd = askAndNeverRead(
            server->port(), "GET /data/crowd/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Every unread listing has begun: none waits behind the others.
    EXPECT_TRUE(pollUntil([&] {
        return std::all_of(unread.begin(), unread.end(), [](int fd) {
            pollfd answer{fd, POLLIN, 0};
            return ::poll(&answer, 1, 0) == 1;
        });
    }));

    const HttpResponse small =
        exchange(server->port(), "GET /data/small/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(small.status, 200) << server->log();
    EXPECT_EQ(std::count(small.body.begin(), small.body.end(), '\n'), 3 + 2);
    const HttpResponse whole = exchange(server->port(), ask);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(std::count(whole.body.begin(), whole.body.end(), '\n'), entries + 2);

    Client halfClosed(server->port());
    ASSERT_TRUE(halfClosed.send(ask));
    halfClosed.shutdownWrite();
    const std::optional<HttpResponse> answer = halfClosed.readResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, whole.body);

    for (int fd : unread) {
        ::close(fd);
    }

    EXPECT_EQ(server->log().find("ERROR"), std::string::npos) << server->log();
}

} // namespace
} // namespace e2e
