// The process's one logger: "YYYY/MM/DD HH:MM:SS message\n" lines on standard error, each written
// whole, and the fatal call. Callers format their own message text.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace web {

// Replaces out with the line for message at localTime: date, time, message, and a newline unless
// the message already ends with one.
void formatLogLine(const std::tm &localTime, std::string_view message, std::string &out);

// Stamps message with the local time of the call and writes the line to standard error in one
// write, so lines from different threads never interleave. A failed write is ignored.
void logLine(std::string_view message);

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

// Logs message as logLine does, then ends the process with status 1 at once: no destructors, no
// waiting for connections in progress.
[[noreturn]] void fatal(std::string_view message);

} // namespace web
