/*
 * Turns recorded durations and figures read from the kernel into Prometheus exposition text. A
 * histogram keeps separate bucket counts while it is being bumped, and they are added up into
 * cumulative ones only when a snapshot is taken. The writer appends to one growing string: a
 * family header comes first, then its samples, and the sample forms share one routine for the name
 * and labels. The process figures go through that same writer, and each header is written only
 * once its value is known, so an unreadable figure leaves no empty family behind.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>
#include <string>

#include "base/files.h"
#include "base/text.h"

namespace dororiruvi::metrics {

// Adds to exactly one bucket, the first whose bound is not below the value. For 3000 µs, 0.003 s
// exceeds 0.001 and 0.0025 but not 0.005, so index 2 is bumped; a value equal to a bound stays in
// that bound's bucket. Above 10 s the loop runs off the bounds and lands on the extra last bucket.
void Histogram::observe_micros(std::uint64_t micros) noexcept {
  const double seconds = static_cast<double>(micros) / 1e6;
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_micros_.fetch_add(micros, std::memory_order_relaxed);
}

// Bucket counts of 2, 0, 3 become cumulative 2, 2, 5. The sum is loaded separately, so during
// concurrent bumps it may include a duration that the buckets do not, or the reverse.
Histogram::Snapshot Histogram::snapshot() const noexcept {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  // The total is derived from the same loads as the buckets, so it can't fall below the last
  // cumulative value.
  s.count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
  s.sum_seconds = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

namespace {

void append_escaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// The format spells the special values exactly this way, so they are handled before the general
// formatter.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return format_num(value);
}

}  // namespace

void Writer::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).push_back(' ');
  // Help text escapes only backslash and line feed; a double quote stays as it is because help is
  // not quoted.
  for (const char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_.push_back(c);
    }
  }
  text_.append("\n# TYPE ").append(name).append(" ").append(type).push_back('\n');
}

// Leaves the line open after one space; the caller must append the value and the line feed. The
// extra label goes last, and an empty extra_name means there is none. Without any label the braces
// are dropped.
void Writer::start_sample(std::string_view name, Labels labels, std::string_view extra_name,
                          std::string_view extra_value) {
  text_.append(name);
  if (labels.size() == 0 && extra_name.empty()) {
    text_.push_back(' ');
    return;
  }
  text_.push_back('{');
  bool first = true;
  const auto label = [&](std::string_view key, std::string_view value) {
    if (!first) text_.push_back(',');
    first = false;
    text_.append(key).append("=\"");
    append_escaped(text_, value);
    text_.push_back('"');
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extra_name.empty()) label(extra_name, extra_value);
  text_.append("} ");
}

void Writer::sample(std::string_view name, Labels labels, double value) {
  start_sample(name, labels);
  text_.append(number_text(value)).push_back('\n');
}

// Integers are printed directly, since a double would lose digits above 2^53.
void Writer::sample(std::string_view name, Labels labels, std::uint64_t value) {
  start_sample(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Writer::sample(std::string_view name, Labels labels, std::int64_t value) {
  start_sample(name, labels);
  text_.append(std::to_string(value)).push_back('\n');
}

void Writer::histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    start_sample(bucket, labels, "le", number_text(Histogram::kBounds[i]));
    text_.append(std::to_string(snapshot.cumulative[i])).push_back('\n');
  }
  // The +Inf bucket holds every observation, so it must equal the _count line below.
  start_sample(bucket, labels, "le", "+Inf");
  text_.append(std::to_string(snapshot.count)).push_back('\n');
  start_sample(std::string(name) + "_sum", labels);
  text_.append(number_text(snapshot.sum_seconds)).push_back('\n');
  start_sample(std::string(name) + "_count", labels);
  text_.append(std::to_string(snapshot.count)).push_back('\n');
}

namespace {

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses.
std::vector<std::string_view> stat_fields(std::string_view stat) {
  // Searching for the last parenthesis keeps a name such as "a) b" from shifting the fields. The
  // results are views into stat, so its text must outlive them.
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    if (!rest.empty()) fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// Parses a leading number and ignores whatever follows it; empty text or a leading space gives
// nullopt.
std::optional<double> number_of(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<double> boot_time_seconds() {
  const auto stat = read_file("/proc/stat");
  if (!stat) return std::nullopt;
  const auto at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // The match starts at the line feed, so the digits begin 7 characters on and the search for the
  // line end starts one past the match. With a match at 100 and the next line feed at 117, the 10
  // characters from 107 are taken.
  return number_of(std::string_view(*stat).substr(at + 7, stat->find('\n', at + 1) - at - 7));
}

}  // namespace

void write_process_metrics(Writer& out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto stat = read_file("/proc/self/stat");
  const auto fields = stat ? stat_fields(*stat) : std::vector<std::string_view>{};
  // Counted from the state field (the third of the line), as proc(5) numbers them minus 3.
  constexpr std::size_t kUtime = 11, kStime = 12, kStart = 19, kRss = 21;
  // kRss is the largest index used, so this one check covers all four; a zero or failed tick rate
  // is kept out of the divisions.
  if (fields.size() > kRss && ticks > 0) {
    const auto user = number_of(fields[kUtime]);
    const auto system = number_of(fields[kStime]);
    if (user && system) {
      out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
      out.sample("process_cpu_seconds_total", {}, (*user + *system) / ticks);
    }
    if (const auto rss = number_of(fields[kRss])) {
      out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      out.sample("process_resident_memory_bytes", {}, *rss * page);
    }
    // The start field counts ticks since boot: 500 ticks at 100 per second with a boot time of
    // 1000 gives 1005.
    const auto start = number_of(fields[kStart]);
    const auto boot = boot_time_seconds();
    if (start && boot) {
      out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
      out.sample("process_start_time_seconds", {}, *boot + *start / ticks);
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::int64_t open = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips the "." and ".." entries; descriptors are listed by number.
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", {}, open - 1);  // without the one that read the folder
  }
  rlimit limit{};
  // An unlimited setting has no number to report, so the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, static_cast<std::int64_t>(limit.rlim_cur));
  }
}

}  // namespace dororiruvi::metrics
