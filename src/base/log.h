#pragma once
// The process log: standard error, one line per call, "YYYY/MM/DD HH:MM:SS text" in local
// time, or bare lines where the entry asks for them (the version answer). Safe from any thread.

#include <string_view>

namespace dororiruvi {

enum class LogStyle { Bare, Timestamped };

void set_log_style(LogStyle style);
void log_line(std::string_view text);

}  // namespace dororiruvi
