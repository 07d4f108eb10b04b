// The logger: line layout, the local clock, the journal's priority prefix and the single locked
// write to standard error. What gets logged, and when, is left to the callers.
#include "web/log.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "web/text.h"

namespace web {
namespace {

constexpr size_t stampLength = 20; // "2021/03/07 09:05:02 "

// Years outside 0-9999 would not fit the four digits; they are clamped rather than widened so
// the stamp keeps its fixed length.
unsigned clampYear(int year) {
    return year < 0 ? 0 : year > 9999 ? 9999 : static_cast<unsigned>(year);
}

std::tm readLocalClock() {
    // localtime_r need not consult TZ on every call; one tzset settles the zone for the process.
    static const bool zoneReady = (tzset(), true);
    (void)zoneReady;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        local = std::tm{};
    }
    return local;
}

// Standard error may be a pipe, where a long line can be taken in parts; the rest follows so the
// line is never cut. Any other failure drops the line.
void writeWhole(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        line.remove_prefix(static_cast<size_t>(written));
    }
}

std::mutex logMutex;
std::string logBuffer; // guarded by logMutex; keeps its capacity, so lines cost no allocation

thread_local bool isHolding = false;
thread_local std::string heldLines;

// "device:inode" in decimal, as the service manager writes JOURNAL_STREAM.
bool namesStandardError(std::string_view stream) {
    const size_t colon = stream.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto parse = [](std::string_view digits, auto &value) {
        const char *end = digits.data() + digits.size();
        const auto [at, failure] = std::from_chars(digits.data(), end, value);
        return failure == std::errc{} && at == end && !digits.empty();
    };
    dev_t device = 0;
    ino_t inode = 0;
    struct stat info {};
    return parse(stream.substr(0, colon), device) && parse(stream.substr(colon + 1), inode) &&
           ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

std::optional<LogPriority> prefixFor(LogPriority priority) {
    return isStandardErrorTheJournal() ? std::optional(priority) : std::nullopt;
}

} // namespace

bool isStandardErrorTheJournal() {
    // A child started with stderr redirected inherits the variable, so the variable alone
    // proves nothing: only the descriptor's own identity does.
    static const bool isJournal = [] {
        const char *stream = std::getenv("JOURNAL_STREAM");
        return stream != nullptr && namesStandardError(stream);
    }();
    return isJournal;
}

void formatLogLine(const std::tm &localTime, std::string_view message, std::string &out,
                   std::optional<LogPriority> priority) {
    char stamp[stampLength];
    char *p = writeFixedDigits(stamp, clampYear(localTime.tm_year + 1900), 4);
    *p++ = '/';
    p = writeFixedDigits(p, static_cast<unsigned>(localTime.tm_mon + 1), 2);
    *p++ = '/';
    p = writeFixedDigits(p, static_cast<unsigned>(localTime.tm_mday), 2);
    *p++ = ' ';
    p = writeFixedDigits(p, static_cast<unsigned>(localTime.tm_hour), 2);
    *p++ = ':';
    p = writeFixedDigits(p, static_cast<unsigned>(localTime.tm_min), 2);
    *p++ = ':';
    p = writeFixedDigits(p, static_cast<unsigned>(localTime.tm_sec), 2);
    *p++ = ' ';

    out.assign(stamp, stampLength);
    out += message;
    if (!message.ends_with('\n')) {
        out += '\n';
    }
    if (priority) {
        // The journal reads a level for each line and gives a line without one its default, so
        // the later lines of a message (a failure's trace) carry the first line's level too.
        const char prefix[] = {'<', static_cast<char>(*priority), '>'};
        for (size_t start = 0; start < out.size(); start = out.find('\n', start) + 1) {
            out.insert(start, prefix, sizeof prefix);
        }
    }
}

void logLine(LogPriority priority, std::string_view message) {
    // The clock is read before waiting for the lock, so a line carries the time of its call.
    const std::tm localTime = readLocalClock();
    if (isHolding) {
        thread_local std::string line;
        formatLogLine(localTime, message, line, prefixFor(priority));
        heldLines += line;
        return;
    }
    const std::lock_guard lock(logMutex);
    formatLogLine(localTime, message, logBuffer, prefixFor(priority));
    writeWhole(logBuffer);
}

HeldLogLines::HeldLogLines() {
    isHolding = true;
}

HeldLogLines::~HeldLogLines() {
    isHolding = false;
    heldLines.clear();
}

void HeldLogLines::commit() {
    isHolding = false;
    if (heldLines.empty()) {
        return;
    }
    const std::lock_guard lock(logMutex);
    writeWhole(heldLines);
    heldLines.clear();
}

void fatal(std::string_view message) {
    logLine(LogPriority::Error, message);
    ::_exit(1);
}

} // namespace web
