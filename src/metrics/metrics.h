#pragma once
// Counters for the Prometheus text format: cheap to bump on the event path (one relaxed atomic
// add, no lock, no allocation), and a writer that turns their values into the exposition text
// at scrape time. The process figures that every Prometheus client reports come from /proc.
//
// Thread rule: Counter and Histogram may be bumped and read from any thread at once; a
// scrape reads each value on its own, so one scrape may see one counter a step ahead of another.
// A Writer belongs to one thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace dororiruvi::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Durations in fixed buckets from 1 ms to 10 s (a command's round trip to the broker and back),
// counted in microseconds so the sum stays an integer atomic.
class Histogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   10};
  void observe_micros(std::uint64_t micros) noexcept;

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size()> cumulative{};  // le each bound
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot snapshot() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};  // the last: above every bound
  std::atomic<std::uint64_t> sum_micros_{0};
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds the exposition text: one family (HELP and TYPE lines) followed by its samples. Label
// values are escaped as the format wants (backslash, double quote, line feed).
class Writer {
 public:
  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // The _bucket, _sum and _count lines of one histogram series.
  void histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot);

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  void start_sample(std::string_view name, Labels labels, std::string_view extra_name = {},
                    std::string_view extra_value = {});
  std::string text_;
};

// process_resident_memory_bytes, process_cpu_seconds_total, process_open_fds,
// process_start_time_seconds (and the descriptor limit), read from /proc/self. A figure that
// cannot be read is left out.
void write_process_metrics(Writer& out);

}  // namespace dororiruvi::metrics
