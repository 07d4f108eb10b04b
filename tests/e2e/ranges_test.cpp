// Conditional and range requests against the built server: single and multipart ranges, the 416
// answers, the precondition headers and If-Range, and the same answers on all three routes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/server_suite.h"

namespace e2e {
namespace {

const std::string digits = "0123456789";
const std::string plain = "text/plain; charset=utf-8";
const std::string stamp = "Tue, 14 Nov 2023 22:13:20 GMT"; // 1700000000

std::string request(std::string_view method, std::string_view target, std::string_view fields) {
    std::string text(method);
    text.append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    text.append(fields).append("\r\n");
    return text;
}

std::string get(std::string_view target, std::string_view fields) {
    return request("GET", target, fields);
}

std::string rangeField(std::string_view value) {
    return "Range: " + std::string(value) + "\r\n";
}

// Above the size that goes out copied beside its head, and above one sendfile call, so whole
// files, single ranges and multipart parts travel by sendfile, some of them in several calls.
const std::string &largeFile() {
    static const std::string bytes = [] {
        std::string text(1 << 20, '\0');
        for (size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char>(i * 131 % 251);
        }
        return text;
    }();
    return bytes;
}

// What a multipart body holds for ranges [start, start + length) of file, with its boundary.
std::string multipartOf(const std::string &boundary, const std::string &file,
                        const std::vector<std::pair<size_t, size_t>> &ranges,
                        const std::string &type) {
    std::string expected;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const auto [start, length] = ranges[i];
        expected += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        expected += "Content-Range: bytes " + std::to_string(start) + "-" +
                    std::to_string(start + length - 1) + "/" + std::to_string(file.size()) + "\r\n";
        expected += "Content-Type: " + type + "\r\n\r\n" + file.substr(start, length);
    }
    return expected + "\r\n--" + boundary + "--\r\n";
}

class RangesTest : public ServerSuite<RangesTest> {
  public:
    static void prepareTree(TempTree &tree) {
        tree.write("static/large.bin", largeFile());
        tree.write("data/large.bin", largeFile());
        tree.write("static/empty.txt", "");
        tree.write("data/digits.txt", digits);
        tree.write("docs/digits.txt", digits);
        for (const char *path :
             {"static/digits.txt", "static/empty.txt", "data/digits.txt", "docs/digits.txt"}) {
            tree.setMtime(path, 1700000000);
        }
    }
};

struct RangeRow {
    const char *file;
    std::string range;
    int status;
    std::string contentRange; // empty: absent
    std::string body;
};

void expectRange(int port, const RangeRow &row) {
    SCOPED_TRACE(std::string(row.file) + " Range: " + row.range.substr(0, 60));
    HttpResponse response = e2e::exchange(port, get(row.file, rangeField(row.range)));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.hasHeader("Content-Range"), !row.contentRange.empty());
    EXPECT_EQ(response.header("Content-Range"), row.contentRange);
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(response.header("Last-Modified"), stamp);
    if (row.status == 416) {
        EXPECT_EQ(response.header("Content-Type"), plain);
        EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
        EXPECT_FALSE(response.hasHeader("Accept-Ranges"));
    } else {
        EXPECT_EQ(response.header("Content-Type"), plain);
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    }
}

// Empty pieces that make a value long enough to be read off the loop, with the same answers.
const std::string longPadding(5000, ',');

TEST_F(RangesTest, SingleRangesAndUnsatisfiable) {
    const std::string invalid = "invalid range\n";
    const std::string noOverlap = "invalid range: failed to overlap\n";
    const RangeRow rows[] = {
        {"/digits.txt", "bytes=" + longPadding + "0-4", 206, "bytes 0-4/10", "01234"},
        {"/digits.txt", "bytes=" + longPadding + "0-9,0-9", 200, "", digits},
        {"/digits.txt", "bytes=" + longPadding + "x", 416, "", invalid},
        {"/digits.txt", "bytes=" + longPadding + "10-", 416, "bytes */10", noOverlap},
        {"/digits.txt", "bytes=0-4", 206, "bytes 0-4/10", "01234"},
        {"/digits.txt", "bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"/digits.txt", "bytes=-3", 206, "bytes 7-9/10", "789"},
        {"/digits.txt", "bytes=-20", 206, "bytes 0-9/10", digits},
        {"/digits.txt", "bytes=8-100", 206, "bytes 8-9/10", "89"},
        {"/digits.txt", "bytes= 2 - 3 ,", 206, "bytes 2-3/10", "23"},
        {"/digits.txt", "bytes=0-4,20-", 206, "bytes 0-4/10", "01234"},
        {"/digits.txt", "bytes=0-9,0-9", 200, "", digits},
        {"/digits.txt", "bytes=", 200, "", digits},
        {"/digits.txt", "bytes=3-1", 416, "", invalid},
        {"/digits.txt", "items=0-4", 416, "", invalid},
        {"/digits.txt", "bytes=1-2,x", 416, "", invalid},
        {"/digits.txt", "bytes=10-", 416, "bytes */10", noOverlap},
        {"/digits.txt", "bytes=-0", 416, "bytes */10", noOverlap},
        {"/empty.txt", "bytes=0-", 416, "bytes */0", noOverlap},
        {"/empty.txt", "bytes=-1", 416, "bytes */0", noOverlap},
        {"/empty.txt", "bytes=0-0,5-", 416, "bytes */0", noOverlap},
        {"/empty.txt", "bytes=", 200, "", ""},
    };
    for (const RangeRow &row : rows) {
        expectRange(port(), row);
    }
}

TEST_F(RangesTest, MultipartBodyIsExact) {
    struct Part {
        std::string contentRange;
        std::string bytes;
    };
    struct Row {
        std::string range;
        std::vector<Part> parts;
    };
    const Row rows[] = {
        {"bytes=0-1,4-5", {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
        // Overlaps and repeats go out unchanged, in the order asked.
        {"bytes=4-5,0-1,4-5",
         {{"bytes 4-5/10", "45"}, {"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
        {"bytes=" + longPadding + "0-1,4-5", {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.range.substr(0, 60));
        HttpResponse response = e2e::exchange(port(), get("/digits.txt", rangeField(row.range)));
        EXPECT_EQ(response.status, 206);
        const std::string prefix = "multipart/byteranges; boundary=";
        std::string type = response.header("Content-Type");
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        std::string boundary = type.substr(prefix.size());
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
        std::string expected;
        for (size_t i = 0; i < row.parts.size(); ++i) {
            expected += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
            expected += "Content-Range: " + row.parts[i].contentRange + "\r\n";
            expected += "Content-Type: " + plain + "\r\n\r\n" + row.parts[i].bytes;
        }
        expected += "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(response.body, expected);
        EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
        EXPECT_FALSE(response.hasHeader("Content-Range"));
        EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    }
    HttpResponse first = e2e::exchange(port(), get("/digits.txt", rangeField("bytes=0-1,4-5")));
    HttpResponse second = e2e::exchange(port(), get("/digits.txt", rangeField("bytes=0-1,4-5")));
    EXPECT_NE(first.header("Content-Type"), second.header("Content-Type"))
        << "a boundary is new for every answer";
}

TEST_F(RangesTest, Preconditions) {
    const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
    struct Row {
        const char *name;
        std::string request;
        int status;
    };
    const Row rows[] = {
        {"If-None-Match * on GET", get("/digits.txt", "If-None-Match: *\r\n"), 304},
        {"If-None-Match * on HEAD", request("HEAD", "/digits.txt", "If-None-Match: *\r\n"), 304},
        {"If-None-Match * on POST", request("POST", "/digits.txt", "If-None-Match: *\r\n"), 412},
        {"If-None-Match in a list", get("/digits.txt", "If-None-Match: \"a\", *\r\n"), 304},
        {"If-None-Match with tags only skips If-Modified-Since",
         get("/digits.txt", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + stamp + "\r\n"), 200},
        {"If-Match with a tag", get("/digits.txt", "If-Match: \"abc\"\r\n"), 412},
        {"If-Match *", get("/digits.txt", "If-Match: *\r\n"), 200},
        {"If-Match empty holds no wildcard", get("/digits.txt", "If-Match: \r\n"), 412},
        {"If-None-Match empty passes and skips If-Modified-Since",
         get("/digits.txt", "If-None-Match:\r\nIf-Modified-Since: " + stamp + "\r\n"), 200},
        {"If-Unmodified-Since empty is no date", get("/digits.txt", "If-Unmodified-Since:\r\n"),
         200},
        {"a two-digit year 70 is 2070, not 1970",
         get("/digits.txt", "If-Modified-Since: Wednesday, 01-Jan-70 00:00:00 GMT\r\n"), 304},
        {"If-Match * skips If-Unmodified-Since",
         get("/digits.txt", "If-Match: *\r\nIf-Unmodified-Since: " + earlier + "\r\n"), 200},
        {"If-Unmodified-Since earlier",
         get("/digits.txt", "If-Unmodified-Since: " + earlier + "\r\n"), 412},
        {"If-Unmodified-Since same second",
         get("/digits.txt", "If-Unmodified-Since: " + stamp + "\r\n"), 200},
        {"412 comes before 304", get("/digits.txt", "If-Match: \"abc\"\r\nIf-None-Match: *\r\n"),
         412},
        {"precondition failure beats Range",
         get("/digits.txt", "If-Match: \"abc\"\r\nRange: bytes=0-1\r\n"), 412},
        {"not modified beats Range",
         get("/digits.txt", "If-Modified-Since: " + stamp + "\r\nRange: bytes=0-1\r\n"), 304},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        bool head = row.request.starts_with("HEAD ");
        HttpResponse response = e2e::exchange(port(), row.request, head);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.header("Last-Modified"), stamp);
        if (row.status == 200) {
            EXPECT_EQ(response.body, digits);
            continue;
        }
        EXPECT_EQ(response.body, "");
        EXPECT_FALSE(response.hasHeader("Content-Type"));
        EXPECT_EQ(response.hasHeader("Content-Length"), row.status == 412 && !head);
    }
}

TEST_F(RangesTest, LargeFilesArriveByteForByte) {
    const std::string &file = largeFile();
    const std::string octets = "application/octet-stream";
    for (const char *path : {"/large.bin", "/data/large.bin"}) {
        SCOPED_TRACE(path);
        HttpResponse whole = e2e::exchange(port(), get(path, ""));
        EXPECT_EQ(whole.status, 200);
        EXPECT_TRUE(whole.body == file) << whole.body.size() << " bytes";

        HttpResponse one = e2e::exchange(port(), get(path, rangeField("bytes=1000-700999")));
        EXPECT_EQ(one.status, 206);
        EXPECT_EQ(one.header("Content-Range"), "bytes 1000-700999/1048576");
        EXPECT_TRUE(one.body == file.substr(1000, 700000)) << one.body.size() << " bytes";

        // A part at the copy limit, one just above it, one small and one over several calls.
        const std::vector<std::pair<size_t, size_t>> parts = {
            {0, 16384}, {20000, 16385}, {5, 1}, {100000, 600000}};
        HttpResponse multi = e2e::exchange(
            port(), get(path, rangeField("bytes=0-16383,20000-36384,5-5,100000-699999")));
        EXPECT_EQ(multi.status, 206);
        const std::string type = multi.header("Content-Type");
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        EXPECT_TRUE(multi.body == multipartOf(type.substr(prefix.size()), file, parts, octets));
        EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));
    }
}

TEST_F(RangesTest, IfRange) {
    struct Row {
        const char *name;
        std::string method;
        std::string ifRange;
        int status;
        std::string body;
    };
    const Row rows[] = {
        {"the Last-Modified value", "GET", stamp, 206, "01234"},
        {"another date", "GET", "Tue, 14 Nov 2023 22:13:19 GMT", 200, digits},
        {"an unparseable date", "GET", "soon", 200, digits},
        {"an empty value", "GET", "", 200, digits},
        {"an entity tag", "GET", "\"abc\"", 200, digits},
        {"a weak entity tag", "GET", "W/\"abc\"", 200, digits},
        {"not consulted for POST", "POST", "\"abc\"", 206, "01234"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HttpResponse response =
            e2e::exchange(port(), request(row.method, "/digits.txt",
                                          "Range: bytes=0-4\r\nIf-Range: " + row.ifRange + "\r\n"));
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body, row.body);
    }
}

TEST_F(RangesTest, EveryRouteAnswersRangesAlike) {
    const RangeRow rows[] = {
        {"/digits.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/data/digits.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/docs/digits.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
        {"/data/digits.txt", "bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"/docs/digits.txt", "bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
    };
    for (const RangeRow &row : rows) {
        expectRange(port(), row);
    }
    // A docs miss is answered with the site's 404 page as it is, whatever the Range says.
    HttpResponse miss = e2e::exchange(port(), get("/docs/missing.txt", rangeField("bytes=2-4")));
    EXPECT_EQ(miss.status, 404);
    EXPECT_FALSE(miss.hasHeader("Content-Range"));
    EXPECT_EQ(miss.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(miss.body.find("<!doctype html>"), 0u) << miss.body;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool isSanitized = true;
#else
constexpr bool isSanitized = false;
#endif

// A field of /proc/<pid>/status, in KiB.
int64_t statusKiB(int pid, const std::string &field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// "5" sets the peak resident size back to the current one (proc(5), clear_refs).
void resetPeak(int pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::string manyRanges(size_t count, size_t length) {
    std::string value = "bytes=";
    for (size_t i = 0; i < count; ++i) {
        value += std::to_string(i * length) + "-" + std::to_string(i * length + length - 1) + ",";
    }
    return value;
}

class RangeLoadTest : public ServerSuite<RangeLoadTest> {
  public:
    static void prepareTree(TempTree &tree) {
        tree.write("data/sparse.bin", "");
        // Zeros cost the file system nothing and read like any other bytes.
        ::truncate((tree.path() + "/data/sparse.bin").c_str(), 64 << 20);
        tree.write("data/large.bin", largeFile());
    }
};

// Whatever the Range value, an answer holds only its parsed ranges and a bounded amount of memory
// besides, and gives that back; an answer that made every part head and every small part at
// once would hold memory in proportion to the Range value.
TEST_F(RangeLoadTest, AnyRangeValueCostsBoundedMemory) {
    if (isSanitized) {
        GTEST_SKIP() << "a sanitized build's memory figures are the sanitizer's";
    }
    struct Row {
        const char *name;
        std::string range;
        size_t ranges;
    } rows[] = {
        {"4096 parts of 16 KiB", manyRanges(4096, 16384), 4096},
        {"250,000 one-byte parts",
         "bytes=" +
             [] {
                 std::string list;
                 for (int i = 0; i < 250000; ++i)
                     list += "0-0,";
                 return list;
             }(),
         250000},
    };
    const int pid = server_->pid();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t idle = statusKiB(pid, "VmRSS");
        resetPeak(pid);
        Client client(port());
        ASSERT_TRUE(client.send(get("/data/sparse.bin", rangeField(row.range))));
        auto response = client.readResponse(false, 2 * hangLimitMs());
        ASSERT_TRUE(response.has_value());
        ASSERT_EQ(response->status, 206);
        EXPECT_EQ(response->header("Content-Length"), std::to_string(response->body.size()));
        // The parsed ranges may stand twice while their list grows.
        const int64_t allowed = 8 * 1024 + static_cast<int64_t>(2 * row.ranges * 16 / 1024);
        EXPECT_LE(statusKiB(pid, "VmHWM") - idle, allowed) << "idle " << idle << " KiB";
        // The answer's pages are given back after its last byte went out, on the server's own
        // time: wait for it rather than catch it in the middle.
        EXPECT_TRUE(pollUntil([&] { return statusKiB(pid, "VmRSS") - idle <= 2048; }))
            << "the answer's memory stays taken: " << statusKiB(pid, "VmRSS") - idle << " KiB";
    }
}

// Clients that send a head of most of a megabyte and read nothing of a long answer: while their
// answers wait, the server holds neither their heads nor a record per range they named, and a
// multipart answer still comes out exact once its client reads.
TEST_F(RangeLoadTest, UnreadAnswersToLongHeadsHoldAlmostNothing) {
    if (isSanitized) {
        GTEST_SKIP() << "a sanitized build's memory figures are the sanitizer's";
    }
    constexpr size_t count = 79365;
    std::string value = "bytes=";
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t i = 0; i < count; ++i) {
        value += std::to_string(2 * i) + "-" + std::to_string(2 * i) + (i + 1 < count ? "," : "");
        ranges.emplace_back(2 * i, 1);
    }
    struct Row {
        const char *name;
        std::string head;
        bool isMultipart;
    } rows[] = {
        {"79,365 one-byte ranges, laid out off the loop", get("/data/large.bin", rangeField(value)),
         true},
        {"a long field, answered on the loop",
         get("/data/sparse.bin", "X-Padding: " + std::string(600000, 'p') + "\r\n"), false},
        {"a long field and the first byte of the next request",
         get("/data/sparse.bin", "X-Padding: " + std::string(600000, 'p') + "\r\n") + "G", false},
    };
    const int pid = server_->pid();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t idle = statusKiB(pid, "VmRSS");
        constexpr int clients = 30;
        std::vector<std::unique_ptr<Client>> unread;
        for (int i = 0; i < clients; ++i) {
            unread.push_back(std::make_unique<Client>(port()));
            ASSERT_TRUE(unread.back()->send(row.head));
        }
        // The first bytes of an answer leave once its head's buffer has gone back and its ranges
        // are laid out; the answers are far larger than what the sockets take, so each waits.
        for (auto &client : unread) {
            ASSERT_TRUE(client->awaitBytes());
        }
        EXPECT_LE(statusKiB(pid, "VmRSS") - idle, 4096) << "idle " << idle << " KiB";
        if (!row.isMultipart) {
            continue;
        }
        const auto answer = unread.front()->readResponse(false, 2 * hangLimitMs());
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->status, 206);
        const std::string prefix = "multipart/byteranges; boundary=";
        const std::string type = answer->header("Content-Type");
        ASSERT_TRUE(type.starts_with(prefix)) << type;
        EXPECT_TRUE(answer->body == multipartOf(type.substr(prefix.size()), largeFile(), ranges,
                                                "application/octet-stream"))
            << answer->body.size() << " body bytes";
    }
}

// Reads and drops what arrives on a raw connection until the server closes it.
int64_t drainUntilClose(int fd) {
    int64_t total = 0;
    char chunk[1 << 16];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        total += n;
    }
    return total;
}

// One loop serves both connections: while it sends long multipart answers to a fast reader, a
// small request on the other connection is answered between two of its turns.
TEST(RangeTurnsTest, LongAnswerLeavesTheLoopToOthers) {
    if (isSanitized) {
        GTEST_SKIP() << "a sanitized build's timing is the sanitizer's";
    }
    TempTree tree;
    tree.write("data/sparse.bin", "");
    ::truncate((tree.path() + "/data/sparse.bin").c_str(), 64 << 20);
    ServerOptions options{{"-data", "data"}, tree.path()};
    options.oneCpu = true;
    auto server = Server::start(options);

    const int bulk = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A receive buffer that takes whole answers, so the server's sends never find the socket
    // full: only its own turns can give the loop back. Root may pass the system's bound.
    const int room = 512 << 20;
    if (::setsockopt(bulk, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        (void)::setsockopt(bulk, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(bulk, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Three answers of 64 MiB in 40,000 parts each, the last closing the connection.
    const std::string range = rangeField(manyRanges(40000, 1600));
    const std::string requests = get("/data/sparse.bin", range) + get("/data/sparse.bin", range) +
                                 get("/data/sparse.bin", range + "Connection: close\r\n");
    ASSERT_EQ(::send(bulk, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    std::atomic<bool> isBulkDone{false};
    int64_t bulkBytes = 0;
    const auto bulkStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration bulkTime{};
    std::thread reader([&] {
        bulkBytes = drainUntilClose(bulk);
        bulkTime = std::chrono::steady_clock::now() - bulkStart;
        isBulkDone = true;
    });

    Client probe(server->port());
    std::vector<std::chrono::steady_clock::duration> waits;
    while (!isBulkDone) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(probe.send(get("/digits.txt", "")));
        ASSERT_TRUE(probe.readResponse().has_value());
        if (!isBulkDone) {
            waits.push_back(std::chrono::steady_clock::now() - sent);
        }
    }
    reader.join();
    ::close(bulk);
    EXPECT_GT(bulkBytes, int64_t{3} * (64 << 20));
    ASSERT_GE(waits.size(), 5u) << "the long answers ended before the probes could run beside them";
    // The median, since a machine busy with other work delays a probe now and then: well above a
    // turn, far below the time of one whole answer, which is what a probe waits if a long answer
    // holds its loop to the end. Measured against the answers' own time, so that a slower build
    // or a loaded machine, which slows both, leaves the comparison as it is.
    std::nth_element(waits.begin(), waits.begin() + waits.size() / 2, waits.end());
    const auto median = waits[waits.size() / 2];
    const auto oneAnswer = bulkTime / 3;
    EXPECT_LT(median, oneAnswer / 8)
        << std::chrono::duration_cast<std::chrono::microseconds>(median).count() << " us beside "
        << std::chrono::duration_cast<std::chrono::microseconds>(oneAnswer).count()
        << " us an answer";
}

} // namespace
} // namespace e2e
