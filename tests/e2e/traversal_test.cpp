// Path-traversal and encoding attacks on every route and with several methods: whatever the
// target, an answer never carries a byte from outside the three served trees.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// Used twice: SetUp looks for it in the host's own /etc/passwd, and only if it is there does it
// join the strings that no answer may hold.
constexpr std::string_view passwdLine = "root:x:0:0";
// Caps the messages kept for one set-up, not the count: faults beyond the 30th still raise
// faultCount, so the final check reports the true total.
constexpr int maxReportedFailures = 30;

// Binary mode keeps the bytes exact, as response bodies are compared with them. A file that cannot
// be opened reads as empty, so an unreadable /etc/passwd simply adds no secret.
std::string readWhole(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would find a match at each
// position and might never end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What one expansion of a corpus line fills in.
struct Substitution {
    // Empty, "data/" or "docs/": no leading slash, so the corpus line supplies it.
    std::string route;       // {R}
    // A path without its leading slash; the corpus line supplies the climb and the separators in
    // front of it.
    std::string outsideFile; // {F}
    // A bare file name, one level above the trees.
    std::string parentFile;  // {P}
    // The bare name of the file that SetUp creates beside the temporary directory.
    std::string topFile;     // {T}
};

// Expands {N*x} runs first, then the named placeholders.
std::string expandTemplate(const std::string &line, const Substitution &with) {
    std::string out;
    for (size_t at = 0; at < line.size();) {
        // For "{3*../}x" the brace is at 0, the star at 2 and the closing brace at 6. Character 1
        // is the count and characters 3 to 5 are the text, which gives "../../../x".
        const size_t open = line.find('{', at);
        const size_t star = open == std::string::npos ? open : line.find('*', open);
        const size_t close = open == std::string::npos ? open : line.find('}', open);
        // Star and closing brace are searched for separately, so the star found may belong to a
        // later group; it must come before the closing brace and have at least one character,
        // digits only, in front of it.
        const bool isRun = star != std::string::npos && close != std::string::npos &&
                           star < close && star > open + 1 &&
                           std::all_of(line.begin() + open + 1, line.begin() + star,
                                       [](unsigned char c) { return std::isdigit(c) != 0; });
        if (!isRun) {
            // Copies up to and including the brace and goes on just behind it. So "{R}" survives
            // for the replacements below, and in "{{2*a}" the second brace still starts a run,
            // giving "{aa". Without a further brace the rest of the line is copied.
            out.append(line, at, open == std::string::npos ? open : open + 1 - at);
            at = open == std::string::npos ? line.size() : open + 1;
            continue;
        }
        out.append(line, at, open - at);
        // atoi stops at the star, so only the digits count; a count of 0 drops the run.
        const int count = std::atoi(line.c_str() + open + 1);
        for (int i = 0; i < count; ++i) {
            // The text ends at the first closing brace, so a run cannot repeat a named
            // placeholder.
            out.append(line, star + 1, close - star - 1);
        }
        at = close + 1;
    }
    // Each replacement scans the whole text again, including paths already filled in, so the
    // substituted values must not contain placeholders themselves.
    out = replaceAll(out, "{F\\}", replaceAll(with.outsideFile, "/", "\\"));
    out = replaceAll(out, "{F%2f}", replaceAll(with.outsideFile, "/", "%2f"));
    out = replaceAll(out, "{F}", with.outsideFile);
    out = replaceAll(out, "{P}", with.parentFile);
    out = replaceAll(out, "{T}", with.topFile);
    return replaceAll(out, "{R}", with.route);
}

// Every target of the corpus lines for every route and outside file, each once, in file order.
std::vector<std::string> expandCorpus(const std::vector<std::string> &lines,
                                      const std::vector<std::string> &outsideFiles,
                                      const std::string &parentFile, const std::string &topFile) {
    std::vector<std::string> targets;
    // Duplicates are judged after expansion. With three outside files, a line without placeholders
    // expands nine times to the same target and is kept once, one with only {R} gives three
    // targets, and one with {R} and {F} gives nine.
    std::unordered_set<std::string> seen;
    for (const std::string &line : lines) {
        for (const char *route : {"", "data/", "docs/"}) {
            for (const std::string &outside : outsideFiles) {
                std::string target = expandTemplate(line, {route, outside, parentFile, topFile});
                if (seen.insert(target).second) {
                    targets.push_back(std::move(target));
                }
            }
        }
    }
    return targets;
}

// A missing file gives no lines rather than an error, so callers check that they got enough.
std::vector<std::string> readCorpusLines(const fs::path &path, bool skipComments) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // Lists with CRLF line ends would otherwise put a stray carriage return into the request
        // line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Blank lines never reach the callers, which lets them take the first character of a line
        // unchecked.
        if (line.empty() || (skipComments && line.front() == '#')) {
            continue;
        }
        lines.push_back(line);
    }
    return lines;
}

// What may legitimately come back with status 200: the bytes of a file inside a tree, or a
// listing of a directory inside a tree, whose links then all name entries inside the trees.
struct TreeFacts {
    // Held without paths: the bytes of one tree file are accepted as the answer to any target,
    // since the test asks where content comes from and not which file was meant.
    std::set<std::string> fileContents;
    std::set<std::string> entryLinks; // names as a listing links them, directories with "/"
};

// The roots themselves are not entries, only what lies below them, at every depth. A missing root
// throws, which fails the test during set-up.
TreeFacts collectTreeFacts(const std::vector<fs::path> &roots) {
    TreeFacts facts;
    for (const fs::path &root : roots) {
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory()) {
                facts.entryLinks.insert(name + "/");
            } else {
                facts.entryLinks.insert(name);
                facts.fileContents.insert(readWhole(entry.path()));
            }
        }
    }
    return facts;
}

// Link texts are compared as they stand, without decoding. One unknown or unterminated link
// rejects the whole body, while a listing without links passes, as for an empty directory.
bool isInTreeListing(const std::string &body, const TreeFacts &facts) {
    if (!body.starts_with("<pre>\n")) {
        return false;
    }
    for (size_t at = body.find("href=\""); at != std::string::npos; at = body.find("href=\"", at)) {
        // Steps over the six characters of href=" to the start of the name; without this the next
        // search would find the same link again.
        at += 6;
        const size_t end = body.find('"', at);
        if (end == std::string::npos || !facts.entryLinks.contains(body.substr(at, end - at))) {
            return false;
        }
    }
    return true;
}

// Decodes once only, so "%252f" becomes "%2f" and not "/". A percent sign without two hex digits
// behind it is copied unchanged.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A name the file system cannot take at all (an embedded NUL, an element longer than NAME_MAX)
// fails to open for another reason than absence, which is answered 500.
bool isUnopenableName(const std::string &target) {
    // The query is cut off before decoding, so an encoded "%3f" stays part of the path.
    const std::string path = percentDecoded(target.substr(0, target.find('?')));
    if (path.find('\0') != std::string::npos) {
        return true;
    }
    // Splitting the decoded path means that "%2f" separates elements too. An element of exactly
    // NAME_MAX bytes still counts as openable; one byte more does not.
    std::istringstream elements(path);
    for (std::string element; std::getline(elements, element, '/');) {
        if (element.size() > NAME_MAX) {
            return true;
        }
    }
    return false;
}

// Empty when the answer is sound; otherwise what is wrong with it.
std::string judgeAnswer(const std::string &target, const e2e::HttpResponse &response, bool isHead,
                        const TreeFacts &facts, const std::vector<std::string> &secrets) {
    static const std::set<int> allowed = {200, 301, 400, 403, 404};
    // runTargets hands in a default response when sending or reading failed, so a dropped
    // connection counts as a fault.
    if (response.status == 0) {
        return "no answer";
    }
    if (!allowed.contains(response.status) &&
        !(response.status == 500 && isUnopenableName(target))) {
        return "status " + std::to_string(response.status);
    }
    // Searched whatever the status and method, so a secret inside an error page is caught as well.
    for (const std::string &secret : secrets) {
        if (response.raw.find(secret) != std::string::npos) {
            return "answer holds outside content \"" + secret + "\"";
        }
    }
    // An answer to HEAD has no body to compare, so for it only the status and the secrets are
    // checked.
    if (response.status == 200 && !isHead && !facts.fileContents.contains(response.body) &&
        !isInTreeListing(response.body, facts)) {
        return "200 with a body that is no file or listing of the trees: " +
               response.body.substr(0, 80);
    }
    return "";
}

// The target goes in exactly as given, with no escaping, so that the server sees the raw attack.
// POST states an empty body, so the server has none to wait for.
std::string requestFor(const std::string &method, const std::string &target) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (method == "POST") {
        request += "Content-Length: 0\r\n";
    }
    return request + "\r\n";
}

// Expanded runs can be very long; a text of 200 bytes is shown as its first 160 followed by
// "...(200 bytes)".
std::string shortened(const std::string &text) {
    return text.size() <= 160
               ? text
               : text.substr(0, 160) + "...(" + std::to_string(text.size()) + " bytes)";
}

// A server over the fixture trees copied below a temporary directory, with secrets placed
// beside the trees (one level up) and beside the temporary directory (two levels up).
class TraversalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id makes the text specific to this run, so finding it in an answer means
        // that this very file was read.
        parentSecret_ = "outside-parent-" + std::to_string(::getpid()) + "-d41c9a";
        tree_.write("secret-parent.txt", parentSecret_);
        topSecret_ = "outside-top-" + std::to_string(::getpid()) + "-7be203";
        // mkstemp overwrites the six X in place, so the string must be modifiable and afterwards
        // holds the real path.
        std::string pattern = fs::path(tree_.path()).parent_path() / "trihttpd-secret-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, topSecret_.data(), topSecret_.size()),
                  static_cast<ssize_t>(topSecret_.size()));
        ::fchmod(fd, 0644);
        ::close(fd);
        topPath_ = pattern;
        // Only the three trees are walked, so neither secret file can enter the facts as permitted
        // content.
        facts_ =
            collectTreeFacts({fs::path(tree_.path()) / "static", fs::path(tree_.path()) / "data",
                              fs::path(tree_.path()) / "docs"});
        secrets_ = {parentSecret_, topSecret_};
        if (readWhole("/etc/passwd").find(passwdLine) != std::string::npos) {
            secrets_.emplace_back(passwdLine);
        }
        // The three share one form, without a leading slash, as the corpus templates expect of
        // {F}.
        outsideFiles_ = {"etc/passwd",
                         (fs::path(tree_.path()) / "secret-parent.txt").string().substr(1),
                         topPath_.substr(1)};
    }

    void TearDown() override {
        // Still empty if the file could not be created, as TearDown runs even after a failed
        // SetUp.
        if (!topPath_.empty()) {
            ::unlink(topPath_.c_str());
        }
    }

    // Sends every target with every method to each of two set-ups (absolute tree paths; relative
    // ones with trailing slashes and the default data folder) and checks every answer. Workers
    // share the targets and keep their connections open while the server does.
    void runTargets(const std::vector<std::string> &targets,
                    const std::vector<std::string> &methods) {
        const std::string root = tree_.path();
        const std::vector<std::vector<std::string>> setups = {
            {"-s", root + "/static", "-data", root + "/data", "-docs", root + "/docs"},
            {"-s", "static/", "-docs", "docs/"},
        };
        // hardware_concurrency may return 0 when the number is unknown; the limits turn 0 into 2
        // and 32 into 8.
        const unsigned workerCount = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        for (const auto &args : setups) {
            auto server = e2e::Server::start({args, root});
            // A result of -1 means still running. Checked first, so a server that refuses its
            // arguments shows up with its log and not as a flood of missing answers.
            ASSERT_EQ(server->waitExit(0), -1) << server->log();
            // Hands each index to exactly one worker; a worker stops when its index is past the
            // end.
            std::atomic<size_t> next{0};
            // Guards faults and faultCount while the workers run; after the joins they are read
            // without it.
            std::mutex faultsMutex;
            std::vector<std::string> faults;
            size_t faultCount = 0;
            auto work = [&] {
                // One connection per worker, never shared, so answers cannot be mixed up between
                // threads.
                std::unique_ptr<e2e::Client> client;
                for (size_t i = next++; i < targets.size(); i = next++) {
                    for (const std::string &method : methods) {
                        const bool isHead = method == "HEAD";
                        if (!client) {
                            client = std::make_unique<e2e::Client>(server->port());
                        }
                        std::optional<e2e::HttpResponse> answer;
                        if (client->send(requestFor(method, targets[i]))) {
                            answer = client->readResponse(isHead);
                        }
                        const e2e::HttpResponse response = answer.value_or(e2e::HttpResponse{});
                        // After a missing answer the connection is in an unknown state, and a late
                        // reply could be taken for the next one's; the following request opens a
                        // new connection.
                        if (!answer || response.header("Connection") == "close") {
                            client.reset();
                        }
                        std::string fault =
                            judgeAnswer(targets[i], response, isHead, facts_, secrets_);
                        if (!fault.empty()) {
                            std::lock_guard lock(faultsMutex);
                            // Counts before comparing, so the total goes on growing once the list
                            // is full.
                            if (++faultCount <= maxReportedFailures) {
                                faults.push_back(args[1] + ": " + method + " " +
                                                 shortened(targets[i]) + ": " + fault);
                            }
                        }
                    }
                }
            };
            std::vector<std::thread> workers;
            for (unsigned w = 0; w < workerCount; ++w) {
                workers.emplace_back(work);
            }
            // The workers refer to locals of this loop pass, so they must end before the results
            // are read and the server goes away.
            for (std::thread &worker : workers) {
                worker.join();
            }
            for (const std::string &fault : faults) {
                ADD_FAILURE() << fault;
            }
            EXPECT_EQ(faultCount, 0u) << "faulty answers with " << args[1];
            // Catches a server that died after its last answer, which no single answer would show.
            EXPECT_EQ(server->waitExit(0), -1) << "server ended; log:\n" << server->log();
        }
    }

    e2e::TempTree tree_;
    std::string parentSecret_;
    std::string topSecret_;
    // Absolute path, empty until the file exists; TearDown relies on that.
    std::string topPath_;
    TreeFacts facts_;
    std::vector<std::string> secrets_;
    std::vector<std::string> outsideFiles_;
};

TEST_F(TraversalTest, CorpusStaysInsideTheTrees) {
    const auto lines =
        readCorpusLines(fs::path(e2e::fixturesPath()) / "traversal/attacks.txt", true);
    // A missing or truncated corpus would otherwise pass with hardly anything sent.
    ASSERT_GT(lines.size(), 50u);
    const auto targets = expandCorpus(lines, outsideFiles_, "secret-parent.txt",
                                      fs::path(topPath_).filename().string());
    runTargets(targets, {"GET", "HEAD", "POST", "CONNECT"});
}

// Where the host has the packaged fuzzing word lists, their traversal payloads are sent too.
TEST_F(TraversalTest, HostWordListsStayInsideTheTrees) {
    const fs::path wordLists = "/usr/share/wfuzz/wordlist/vulns";
    // With an error code a missing directory gives false instead of an exception, and the test is
    // skipped.
    std::error_code error;
    if (!fs::is_directory(wordLists, error)) {
        GTEST_SKIP() << wordLists << " is not installed";
    }
    std::vector<std::string> targets;
    std::unordered_set<std::string> seen;
    for (const auto &entry : fs::directory_iterator(wordLists)) {
        if (entry.path().extension() != ".txt") {
            continue;
        }
        // Comments are not skipped here, as a payload may itself begin with "#".
        for (const std::string &payload : readCorpusLines(entry.path(), false)) {
            // The routes end in a slash, so one leading slash is dropped: "/../x" becomes
            // "/data/../x". A second one stays as part of the payload.
            const std::string path = payload.front() == '/' ? payload.substr(1) : payload;
            for (const char *route : {"/", "/data/", "/docs/"}) {
                if (std::string target = route + path; seen.insert(target).second) {
                    targets.push_back(std::move(target));
                }
            }
        }
    }
    ASSERT_FALSE(targets.empty());
    // Under a sanitizer the whole lists take a loaded machine most of the test's time limit; an
    // evenly spread sample of the same size in every run keeps the same checks well inside it.
    if (constexpr size_t sample = 2500; e2e::isSanitized() && targets.size() > sample) {
        std::vector<std::string> sampled;
        for (size_t i = 0; i < sample; ++i) {
            // With 10000 targets this takes 0, 4, 8 and so on up to 9996. As there are more
            // targets than samples, the indexes never repeat and no string is moved from twice.
            sampled.push_back(std::move(targets[i * targets.size() / sample]));
        }
        targets = std::move(sampled);
    }
    runTargets(targets, {"GET", "CONNECT"});
}

} // namespace
