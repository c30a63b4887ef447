/*
 * Turns wall times into milliseconds or zoned text, and runs a hand-moved clock whose timers sit
 * in a map ordered by deadline. Setting a timer only stores it; advance() steps from deadline to
 * deadline, taking one callback out under the lock and running it after release, so callbacks can
 * set or cancel timers.
 */
#include "base/clock.h"

#include <ctime>

namespace dororiruvi {

std::int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string rfc3339_local(SystemTime t) {
  const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1000000000);
  long long frac = ns_total % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -0.25 s
  // gives secs 0 and frac -250000000, which becomes secs -1 and frac 750000000.
  if (frac < 0) frac += 1000000000, --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Zero padding to nine digits keeps the place value: 5000000 ns prints as .005000000 and is
    // trimmed to .005.
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    // The sign is printed apart from the magnitude, so -12600 s gives -03:30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

ManualClock::ManualClock(SystemTime wall) : wall_(wall), steady_(std::chrono::steady_clock::now()) {}

SystemTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

std::uint64_t ManualClock::call_at(SteadyTime at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = next_id_++;
  // The id in the key keeps timers with equal deadlines distinct and in the order they were set.
  timers_.emplace(std::pair{at, id}, std::move(fn));
  return id;
}

void ManualClock::cancel(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed after the lock: it may own what calls back in
  std::lock_guard lock(mu_);
  // The map is ordered by deadline, so finding an id takes a linear scan.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      dropped = std::move(it->second);
      timers_.erase(it);
      return;
    }
  }
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard serial(advance_mu_);
  SteadyTime target;
  {
    std::lock_guard lock(mu_);
    target = steady_ + std::chrono::duration_cast<SteadyTime::duration>(d);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // Looked up afresh each turn, since the last callback may have changed the timers.
      const auto first = timers_.begin();
      if (first == timers_.end() || first->first.first > target) {
        wall_ += target - steady_;
        steady_ = target;
        return;
      }
      // An overdue timer fires without moving the readings back.
      if (first->first.first > steady_) {
        wall_ += first->first.first - steady_;
        steady_ = first->first.first;
      }
      fn = std::move(first->second);
      timers_.erase(first);
    }
    fn();
  }
}

void ManualClock::set_wall(SystemTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::optional<SteadyTime> ManualClock::next_due() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace dororiruvi
