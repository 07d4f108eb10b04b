// A whole request under arbitrary bytes: the input is parsed as a head (an unfinished one gets its
// empty line), served through the server's route table over a small tree, any work left for a
// pool thread run at once, framed as a connection frames it and sent to a socket. Checks that the
// answer is well framed (see frameAnswer) and keeps or closes its connection as the request's
// version and Connection fields ask, that every log line is one line free of control bytes, that
// nothing beside the trees is read or sent, and that no descriptor outlives the answer.
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fixture_tree.h"
#include "fuzz/property.h"
#include "web/body.h"
#include "web/body_sender.h"
#include "web/file_tree.h"
#include "web/framing.h"
#include "web/http_parser.h"
#include "web/log.h"
#include "web/response.h"
#include "web/text.h"

namespace {

using fuzz::require;

// Standard error goes to a memory file while a request is served, so that its lines can be read.
class CapturedLog {
  public:
    CapturedLog() : file_(::memfd_create("log", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
        ::dup2(file_, STDERR_FILENO);
    }
    ~CapturedLog() { restore(); }
    std::string restore() {
        std::string text;
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            char chunk[4096];
            ssize_t n;
            for (off_t at = 0; (n = ::pread(file_, chunk, sizeof chunk, at)) > 0; at += n) {
                text.append(chunk, static_cast<size_t>(n));
            }
            ::close(file_);
        }
        return text;
    }

  private:
    int file_;
    int saved_;
};

// Runs the route table as a connection does: an open that would wait makes the handler run
// again (here at once, where a pool thread would), and work left for later runs to its end.
void serve(web::Response &response, web::BodyChain &chain, web::Request &request) {
    const fuzz::FixtureTree &tree = fuzz::fixtureTree();
    tree.routes->serve(response, request);
    if (response.wantsRetryOffLoop()) {
        // Off the loop the response is unattached, so its opens may wait; its body then goes
        // to the chain as the connection's adoption puts it there.
        response.discard();
        response.reset();
        tree.routes->serve(response, request);
        response.reattach(chain);
    }
    if (response.hasOffLoopWork()) {
        auto work = response.takeOffLoopWork();
        response.detach();
        work(response);
        response.reattach(chain);
    }
}

// Moves the chain to one end of a socket pair and reads it at the other.
std::string sendAll(web::BodyChain &chain) {
    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0,
            "a socket pair");
    std::string wire;
    char chunk[65536];
    web::PageCache cache;
    web::CacheNotes notes;
    for (bool done = false; !done;) {
        switch (web::sendChain(chain, notes, ends[0], cache)) {
        case web::Send::Done:
            done = true;
            break;
        case web::Send::NeedsRead:
            notes.warmed();
            break;
        case web::Send::Failed:
            require(false, "the answer is sent whole");
            break;
        case web::Send::WouldBlock:
        case web::Send::Yield:
            break;
        }
        for (ssize_t n; (n = ::recv(ends[1], chunk, sizeof chunk, 0)) > 0;) {
            wire.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return wire;
}

void checkLog(const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        require(end != std::string::npos, "a log line ends with a line break");
        // Request text reaches a line only escaped: a tab in it would be read as a separator.
        for (size_t i = at; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            require(c >= 0x20 && c != 0x7f, "no control byte in a log line");
        }
        at = end + 1;
    }
}

// The elements of a redirect's path, from `from` on, are names: none empty but the last (a
// folder's slash), none "." or "..".
bool hasOnlyNames(std::string_view path, size_t from) {
    while (from < path.size()) {
        const size_t end = std::min(path.find('/', from), path.size());
        const std::string_view element = path.substr(from, end - from);
        if ((element.empty() && end != path.size()) || element == "." || element == "..") {
            return false;
        }
        from = end + 1;
    }
    return true;
}

// A redirect stays on this site and names a clean path: a Location that begins with "//", "/\\"
// or a scheme would send the client to another host (an absolute-form request alone is answered
// with the scheme and host it named), and a dot or empty element would redirect again.
void checkRedirect(const web::Request &request, std::string_view location) {
    require(!location.empty(), "a redirect names its target");
    std::string_view path = location.substr(0, location.find('?'));
    const std::string_view target = request.target;
    if (const size_t scheme = target.find("://");
        scheme != std::string_view::npos &&
        target.substr(0, scheme).find('/') == std::string_view::npos) {
        // As the Location writes it: bytes above 0x7F in lower-case %xx.
        std::string named;
        for (const char c : target.substr(0, target.find_first_of("/?", scheme + 3))) {
            if (const auto byte = static_cast<unsigned char>(c); byte > 0x7f) {
                named += {'%', web::hexDigit(byte >> 4), web::hexDigit(byte)};
            } else {
                named += c;
            }
        }
        if (path.starts_with(named)) {
            path.remove_prefix(named.size());
        }
    }
    require(!path.starts_with("//") && !path.starts_with("/\\"),
            "a redirect never names another host");
    const size_t colon = path.find(':');
    require(colon == std::string_view::npos || path.find('/') < colon,
            "a redirect's first element is no scheme");
    size_t from = path.starts_with("/") ? 1 : 0;
    if (from == 0) {
        // A relative target climbs or stays first, then names.
        while (path.substr(from).starts_with("../")) {
            from += 3;
        }
        if (path.substr(from) == "./" || path.substr(from).starts_with("./")) {
            from += 2;
        }
    }
    require(hasOnlyNames(path, from), "a redirect's path has no empty or dot elements");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::FixtureTree &tree = fuzz::fixtureTree();
    std::vector<char> buffer(data, data + size);
    web::Request request;
    web::HeadParse head = web::parseRequestHead(buffer, request, false);
    if (head.status == web::HeadParse::Status::NeedMore) {
        static constexpr std::string_view end = "\r\n\r\n";
        buffer.insert(buffer.end(), end.begin(), end.end());
        request = web::Request{};
        head = web::parseRequestHead(buffer, request, false);
    }
    if (head.status != web::HeadParse::Status::Complete) {
        return 0; // fixed answers are the connection's, and the head target's
    }
    request.peer = "127.0.0.1:4242";

    std::vector<int> before = fuzz::openDescriptors();
    std::string wire;
    bool close = false;
    web::Exchange exchange =
        web::exchangeFor(request, head.isHttp2Preface || head.isFramingInDoubt);
    {
        web::BodyChain chain;
        web::Response response;
        response.attach(chain);
        CapturedLog log;
        // The connection's own answers, which no handler sees.
        if (request.method == "OPTIONS" && request.target == "*") {
            response.header().set("Content-Length", "0");
        } else if (!request.headers.get("Expect").empty() &&
                   !request.headers.hasToken("Expect", "100-continue")) {
            response.header().set("Connection", "close");
            response.writeHeader(417);
            exchange.mustClose = true;
        } else {
            web::HeldLogLines held;
            serve(response, chain, request);
            held.commit();
        }
        checkLog(log.restore());
        const std::vector<int> during = fuzz::openDescriptors();
        for (int fd : during) {
            if (std::find(before.begin(), before.end(), fd) == before.end()) {
                require(tree.isInsideATree(fd), "what an answer holds open is inside a tree");
            }
        }
        close = web::frameResponse(response, exchange, "Sun, 06 Nov 1994 08:49:37 GMT");
        wire = sendAll(chain);
        response.reset();
        chain.clear();
    }
    require(fuzz::openDescriptors() == before, "no descriptor outlives its answer");
    require(wire.find(tree.secret) == std::string::npos, "nothing beside the trees is sent");

    const auto answer = fuzz::frameAnswer(wire, request.atLeast11(), request.isHead(), true);
    require(answer.has_value(), "the answer is whole");
    require(answer->size == wire.size(), "one answer and nothing after it");
    require(!answer->untilClose || close, "an answer framed by the close closes");
    require(fuzz::answerCloses(*answer) == close, "an answer closes exactly when it says so");
    fuzz::KeepAsked asked{request.atLeast11(), false, false};
    for (const web::HeaderField &field : request.headers.fields()) {
        if (fuzz::FramedAnswer::sameName(field.name, "Connection")) {
            asked.close |= fuzz::listHasToken(field.value, "close");
            asked.keepAlive |= fuzz::listHasToken(field.value, "keep-alive");
        }
    }
    // The exchange's own reasons: a head that leaves the framing of what follows in doubt, a
    // refused expectation, a body of unknown length to a peer that cannot take chunks, and the
    // router's answer to "*".
    const bool mayClose = head.isHttp2Preface || head.isFramingInDoubt || answer->status == 417 ||
                          answer->untilClose || (request.target == "*" && answer->status == 400);
    fuzz::checkKeepOrClose(*answer, asked, mayClose);
    if (answer->status == 301) {
        checkRedirect(request, answer->field("Location").value_or(""));
    }
    return 0;
}
