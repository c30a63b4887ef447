#pragma once
// The process log: standard error, one line per call. Three styles: "YYYY/MM/DD HH:MM:SS text"
// in local time (a terminal, a file), bare lines where the entry asks for them (the version
// answer), and for the systemd journal "<N>text", the syslog priority of the line in front and
// no time stamp, since the journal stamps every line itself. Safe from any thread.

#include <ctime>
#include <string>
#include <string_view>

namespace dororiruvi {

enum class LogStyle { Bare, Timestamped, Journal };
// The level of a line in the scenario journal (the hub's ring, not this log). The engine and
// the parts below it that write there (the socket manager) share it.
enum class LogLevel { Info, Warn, Error, Action };
// "info", "warn", "error", "action": how the journal's JSON and files name a level.
const char* level_text(LogLevel level);
// Syslog priorities: the journal shows errors in red and warnings in bold, and filters on them.
enum class Severity { Error = 3, Warning = 4, Info = 6 };

void set_log_style(LogStyle style);
// Journal when standard error is the stream systemd connected to the journal (JOURNAL_STREAM
// names its device and inode), Timestamped otherwise.
LogStyle detect_log_style();

// The severity of a line follows its wording: failures ("сбой", "ошибка", "не удалось", a
// panic) are errors; lost or damaged data ("пропущено", "повреждён", "переполнена") warnings;
// the rest information. The second form names it where the wording does not tell.
void log_line(std::string_view text);
void log_line(std::string_view text, Severity severity);
Severity severity_of(std::string_view text);

// The line as written, with its line feed; `now` is the time of the stamp.
std::string log_text(LogStyle style, Severity severity, std::string_view text, std::time_t now);

}  // namespace dororiruvi
