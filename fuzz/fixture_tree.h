// What the fuzz targets that serve requests share: a small tree of the three kinds of content,
// made once per process, with a file beside the trees that no answer may reach, the route table
// over it, and the checks of a framed answer as a peer reads it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/property.h"
#include "server/options.h"
#include "server/routes.h"
#include "web/router.h"

namespace fuzz {

// Bytes of data/big.bin, all 'b'; entries of data/many/ and data/huge/.
constexpr int64_t bigFileSize = 40000;
constexpr int manyListingEntries = 40;
constexpr int hugeListingEntries = 400;

struct FixtureTree {
    std::string root;               // holds static/, data/, docs/ and the secret
    std::vector<std::string> trees; // the three folders, each ending in "/"
    std::string secret;             // the content of the file beside the trees
    std::unique_ptr<web::Router> routes;

    // Whether a descriptor names a file or folder inside one of the trees.
    bool isInsideATree(int fd) const {
        std::error_code error;
        const std::string target =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
        for (const std::string &tree : trees) {
            if (target.starts_with(tree) || target + "/" == tree) {
                return true;
            }
        }
        return false;
    }
};

inline void writeFile(const std::string &path, std::string_view content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline const FixtureTree &fixtureTree() {
    static const FixtureTree tree = [] {
        FixtureTree made;
        std::string pattern = "/tmp/trihttpd-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr, "a temporary folder for the tree");
        made.root = pattern;
        // The resolved folder, as the links of /proc/self/fd name the files.
        made.root = std::filesystem::canonical(made.root).string();
        // A NUL byte makes the text one that no request can name (a head holding one is
        // refused), so no echo of a request can look like a leak, and no check needs an escape.
        made.secret = std::string("never-to-be-served\0", 19) + std::to_string(::getpid());
        writeFile(made.root + "/secret.txt", made.secret);
        const std::string s = made.root + "/static/", d = made.root + "/data/",
                          o = made.root + "/docs/";
        writeFile(s + "index.html", "<h1>home</h1>\n");
        writeFile(s + "404.html", "<h1>not here</h1>\n");
        writeFile(s + "a.txt", "static a\n");
        writeFile(s + "sub/index.html", "<p>sub</p>\n");
        writeFile(s + "sub/page.html", "<p>page</p>\n");
        writeFile(s + "bare/file.css", "p{}\n");
        writeFile(s + "odd name #1&.txt", "odd\n");
        writeFile(d + "notes.txt", "data notes\n");
        writeFile(d + "big.bin", std::string(bigFileSize, 'b'));
        writeFile(d + "list/one.txt", "1\n");
        writeFile(d + "list/time:12", "t\n");
        writeFile(d + "list/a&b <c>.html", "<i>x</i>\n");
        writeFile(d + "list/deep/x.json", "{}\n");
        writeFile(d + "withindex/index.html", "<p>index</p>\n");
        // A listing longer than a response buffers, so that it goes out chunked or until close.
        for (int i = 0; i < manyListingEntries; ++i) {
            writeFile(d + "many/a-file-with-a-long-name-" + std::to_string(i) + ".txt", "m\n");
        }
        // A listing longer than a piece of listing output, so that it is made in several.
        for (int i = 0; i < hugeListingEntries; ++i) {
            writeFile(d + "huge/" + std::string(100, 'n') + "-" + std::to_string(i) + ".txt", "h");
        }
        writeFile(o + "guide.html", "<p>guide</p>\n");
        writeFile(o + "sub/part.md", "# part\n");
        made.trees = {s, d, o};
        server::Settings settings;
        settings.staticDirectory = made.root + "/static";
        settings.dataDirectory = made.root + "/data";
        settings.docsDirectory = made.root + "/docs";
        settings.trace = true; // so that the docs lines built from the path are made too
        made.routes = server::buildRoutes(settings);
        return made;
    }();
    // The tree goes when the run ends, as every replay in the test suite makes one of its own.
    static const struct Removal {
        std::string root;
        ~Removal() {
            std::error_code error;
            std::filesystem::remove_all(root, error);
        }
    } removal{tree.root};
    return tree;
}

// Descriptors open in this process now.
inline std::vector<int> openDescriptors() {
    std::vector<int> fds;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        fds.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return fds;
}

// A control byte other than the tab that a field value may hold.
inline bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Whether a comma-separated list holds the token, compared without case: read here, apart from
// the server's own reading, so that a fault there cannot agree with itself.
inline bool listHasToken(std::string_view list, std::string_view token) {
    for (std::string_view item : splitAt(list, ',')) {
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) == y;
            })) {
            return true;
        }
    }
    return false;
}

// One answer as a peer frames it, checked on the way: a well-formed status line and fields, no
// control byte in any field, at most one Content-Length and never beside Transfer-Encoding,
// chunked coding only for HTTP/1.1, no body where none may be, and a body as long as it says.
struct FramedAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool untilClose = false; // framed by the end of the connection
    bool http11 = false;     // the status line names HTTP/1.1
    size_t size = 0;         // bytes of the whole answer

    static bool sameName(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }
    std::optional<std::string> field(std::string_view name) const {
        for (const auto &[key, value] : fields) {
            if (sameName(key, name)) {
                return value;
            }
        }
        return std::nullopt;
    }
    size_t count(std::string_view name) const {
        return static_cast<size_t>(std::count_if(
            fields.begin(), fields.end(), [&](const auto &f) { return sameName(f.first, name); }));
    }
};

// What a request asks of its connection by its version and Connection fields: HTTP/1.1 keeps it
// open unless a field holds "close"; HTTP/1.0 closes it unless one holds "keep-alive" (RFC 7230,
// section 6.3).
struct KeepAsked {
    bool http11 = true;
    bool close = false;     // a Connection field holds "close"
    bool keepAlive = false; // a Connection field holds "keep-alive"

    bool asksToClose() const { return close || (!http11 && !keepAlive); }
};

// Whether the answer tells its peer that the connection ends after it: framed by the close, or
// saying "close", or an HTTP/1.0 answer that does not say "keep-alive".
inline bool answerCloses(const FramedAnswer &answer) {
    const std::string connection = answer.field("Connection").value_or("");
    return answer.untilClose || listHasToken(connection, "close") ||
           (!answer.http11 && !listHasToken(connection, "keep-alive"));
}

// The answer's keep-or-close against what its request asked: a request that asks for the close
// gets an answer that closes, saying "Connection: close" on HTTP/1.1; one that asks to keep the
// connection gets an answer that keeps it (an HTTP/1.0 one saying "keep-alive"), unless mayClose
// names a reason of the exchange's own.
inline void checkKeepOrClose(const FramedAnswer &answer, const KeepAsked &asked, bool mayClose) {
    const bool closes = answerCloses(answer);
    if (asked.asksToClose()) {
        require(closes, "an answer to a request that asks for the close closes");
        require(!asked.http11 || listHasToken(answer.field("Connection").value_or(""), "close"),
                "an HTTP/1.1 answer that closes says so");
    } else if (!mayClose) {
        require(!closes, "an answer to a request that keeps its connection keeps it");
    }
}

// Reads the answer at the front of bytes. Nothing when it is not whole yet (and ended says
// more may come); a malformed answer fails a property.
inline std::optional<FramedAnswer> frameAnswer(std::string_view bytes, bool http11Request,
                                               bool headRequest, bool ended) {
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        require(!ended, "the answer's head is whole");
        return std::nullopt;
    }
    FramedAnswer answer;
    const std::string_view head = bytes.substr(0, headEnd + 2);
    size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    require(statusLine.starts_with("HTTP/1.1 ") ||
                (statusLine.starts_with("HTTP/1.0 ") && !http11Request),
            "the status line names the version");
    require(statusLine.size() >= 12, "a status code");
    require(std::all_of(statusLine.begin() + 9, statusLine.begin() + 12,
                        [](char c) { return c >= '0' && c <= '9'; }) &&
                (statusLine.size() == 12 || statusLine[12] == ' '),
            "three digits of status");
    answer.status = std::stoi(std::string(statusLine.substr(9, 3)));
    answer.http11 = statusLine.starts_with("HTTP/1.1 ");
    require(answer.status >= 100 && answer.status <= 599, "the status is in range");
    for (char c : statusLine) {
        require(!isControl(static_cast<unsigned char>(c)), "no control byte in the status line");
    }
    for (size_t at = lineEnd + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(": ");
        require(colon != std::string_view::npos && colon > 0, "a field is a name and a value");
        for (char c : line.substr(0, colon)) {
            require(c > ' ' && c < 0x7f && c != ':', "a field name is a token");
        }
        for (char c : line.substr(colon + 2)) {
            require(!isControl(static_cast<unsigned char>(c)), "no control byte in a field");
        }
        answer.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const size_t lengths = answer.count("Content-Length");
    const bool chunked = answer.count("Transfer-Encoding") > 0;
    require(lengths <= 1, "at most one Content-Length");
    require(!(lengths == 1 && chunked), "never Content-Length with Transfer-Encoding");
    require(!chunked || http11Request, "chunked only for HTTP/1.1");
    require(!chunked || answer.field("Transfer-Encoding") == "chunked", "the coding is chunked");
    const bool noBody = headRequest || (answer.status >= 100 && answer.status < 200) ||
                        answer.status == 204 || answer.status == 304;
    size_t at = headEnd + 4;
    if (noBody) {
        require(!chunked || headRequest, "no coding for an answer without a body");
    } else if (chunked) {
        for (;;) {
            const size_t sizeEnd = bytes.find("\r\n", at);
            if (sizeEnd == std::string_view::npos) {
                require(!ended, "the chunked body is whole");
                return std::nullopt;
            }
            const std::string sizeText(bytes.substr(at, sizeEnd - at));
            require(!sizeText.empty() && sizeText.size() <= 15 &&
                        sizeText.find_first_not_of("0123456789abcdef") == std::string::npos,
                    "a chunk size is hex digits");
            const size_t size = std::stoull(sizeText, nullptr, 16);
            at = sizeEnd + 2;
            if (bytes.size() < at + size + 2) {
                require(!ended, "the chunk is whole");
                return std::nullopt;
            }
            require(bytes.substr(at + size, 2) == "\r\n", "a chunk ends with CRLF");
            answer.body.append(bytes.substr(at, size));
            at += size + 2;
            if (size == 0) {
                break;
            }
        }
    } else if (lengths == 1) {
        const std::string text = *answer.field("Content-Length");
        require(!text.empty() && text.size() <= 15 &&
                    text.find_first_not_of("0123456789") == std::string::npos,
                "Content-Length is digits");
        const size_t length = std::stoull(text);
        if (bytes.size() < at + length) {
            require(!ended, "the body is as long as its Content-Length");
            return std::nullopt;
        }
        answer.body = std::string(bytes.substr(at, length));
        at += length;
    } else {
        if (!ended) {
            return std::nullopt;
        }
        answer.untilClose = true;
        answer.body = std::string(bytes.substr(at));
        at = bytes.size();
    }
    answer.size = at;
    return answer;
}

} // namespace fuzz
