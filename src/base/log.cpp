#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace dororiruvi {
namespace {
std::atomic<LogStyle> g_style{LogStyle::Timestamped};
}

void set_log_style(LogStyle style) { g_style.store(style); }

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 21);
  if (g_style.load() == LogStyle::Timestamped) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    line += stamp;
  }
  line.append(text);
  line.push_back('\n');
  // One write per line keeps lines from different threads whole.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace dororiruvi
