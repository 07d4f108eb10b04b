// The process's one logger: "YYYY/MM/DD HH:MM:SS message\n" lines on standard error, each written
// whole, and the fatal call. Callers format their own message text and say how much it matters;
// the priority shows only where standard error is the journal.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// The syslog levels the lines use; the journal files each line under its level.
enum class LogPriority : char {
    Error = '3',   // a failure: of the listener, of accepting, of a request
    Warning = '4', // a setting or a bound that keeps a tree, the stop or an answer from doing
                   // what was asked
    Notice = '5',  // a normal event worth a look: a docs miss, a signal that changes nothing
    Info = '6',    // start-up, upgrade and stop
    Debug = '7',   // what -trace asks for
};

// Replaces out with the line for message at localTime: date, time, message, and a newline unless
// the message already ends with one. With a priority, each line of it starts with "<N>", the
// prefix by which the journal reads a line's level from its stream.
void formatLogLine(const std::tm &localTime, std::string_view message, std::string &out,
                   std::optional<LogPriority> priority = std::nullopt);

// Whether standard error is a stream of the journal: JOURNAL_STREAM holds "device:inode" and
// stderr has that device and inode. Settled once, at the first line logged.
bool isStandardErrorTheJournal();

// Stamps message with the local time of the call and writes the line to standard error in one
// write, so lines from different threads never interleave. A failed write is ignored.
void logLine(LogPriority priority, std::string_view message);

// While one lives, the lines its thread logs are kept, stamped: commit writes them in one go, and
// its end without a commit drops them. For work that may be given up and made again elsewhere,
// so that its lines are logged once. One at a time on a thread.
class HeldLogLines {
  public:
    HeldLogLines();
    ~HeldLogLines();
    HeldLogLines(const HeldLogLines &) = delete;
    HeldLogLines &operator=(const HeldLogLines &) = delete;

    // Writes the lines kept so far; the thread's lines are written as they come from then on.
    void commit();
};

// Logs message as logLine does, as an error, then ends the process with status 1 at once: no
// destructors, no waiting for connections in progress.
[[noreturn]] void fatal(std::string_view message);

} // namespace web
