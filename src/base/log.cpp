/*
 * Formats log lines and writes them to stderr, either with a local time stamp or with the "<N>"
 * priority prefix that the systemd journal understands. log_line takes the severity from the
 * caller or guesses it from the wording through severity_of, has log_text build the line, and
 * writes it out. The style is one process-wide value; detect_log_style only returns a suggestion,
 * which takes effect once passed to set_log_style.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dororiruvi {

const char* level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Action: return "action";
  }
  return "info";
}

namespace {
// Atomic because any thread may log while the style is being set.
std::atomic<LogStyle> g_style{LogStyle::Timestamped};
}

void set_log_style(LogStyle style) { g_style.store(style); }

LogStyle detect_log_style() {
  // "DEVICE:INODE" of the journal's stream; a process whose stderr was redirected elsewhere
  // keeps the variable, so it must name stderr itself.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return LogStyle::Timestamped;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return LogStyle::Timestamped;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return LogStyle::Timestamped;
  // Both numbers must match, since an inode is unique only within its device.
  const bool same = static_cast<unsigned long long>(st.st_dev) == device &&
                    static_cast<unsigned long long>(st.st_ino) == inode;
  return same ? LogStyle::Journal : LogStyle::Timestamped;
}

// Plain substring search, case-sensitive, with errors tried first: a text holding both "ошибка"
// and "пропущено" is an Error. Rewording a message can therefore change its severity.
Severity severity_of(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kErrors = {"сбой", "паника", "ошибка", "не удалось",
                                                              "не удалась", "недоступны"};
  static constexpr std::array<std::string_view, 4> kWarnings = {"пропущено", "повреждён", "переполнена",
                                                                "отброшено"};
  for (const auto word : kErrors) {
    if (text.find(word) != std::string_view::npos) return Severity::Error;
  }
  for (const auto word : kWarnings) {
    if (text.find(word) != std::string_view::npos) return Severity::Warning;
  }
  return Severity::Info;
}

std::string log_text(LogStyle style, Severity severity, std::string_view text, std::time_t now) {
  std::string line;
  // 21 is the 20 bytes of "YYYY/MM/DD HH:MM:SS " plus the line feed.
  line.reserve(text.size() + 21);
  if (style == LogStyle::Timestamped) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    line += stamp;
  } else if (style == LogStyle::Journal) {
    line.push_back('<');
    // Gives one character, so the values of Severity have to stay between 0 and 9.
    line.push_back(static_cast<char>('0' + static_cast<int>(severity)));
    line.push_back('>');
  }
  // A line feed inside the text would start a journal entry of its own without a priority.
  for (const char c : text) line.push_back(style == LogStyle::Journal && c == '\n' ? ' ' : c);
  line.push_back('\n');
  return line;
}

void log_line(std::string_view text) { log_line(text, severity_of(text)); }

void log_line(std::string_view text, Severity severity) {
  const std::string line = log_text(g_style.load(), severity, text, std::time(nullptr));
  // One write per line keeps lines from different threads whole.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // Callers get no error from logging: when a write fails, the rest of the line is dropped.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace dororiruvi
