#pragma once
// Wall-clock helpers: Unix milliseconds for JSON and file names, RFC 3339 for value times; and a
// clock that tests move by hand in place of the system clocks and the runtime's timers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace dororiruvi {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

std::int64_t unix_millis(SystemTime t);
std::int64_t unix_millis_now();

// Local time with fractional seconds and the zone offset: 2026-12-15T10:20:30.123456789+03:00
// (trailing zeros of the fraction dropped, "Z" for UTC).
std::string rfc3339_local(SystemTime t);

// Time that moves only when a test says so. Put into the engine's services (Services::clock), it
// replaces both system clocks for the scenario runtime: Runtime::now(), Runtime::steady_now() and
// every timer the blocks start (after, after_input, after_func) read and wait on it instead of the
// system clocks and Asio. Both readings start where the constructor puts them and move together.
//
//   ManualClock clock(local_time);      // wall reading; the steady one starts at the real one
//   services.clock = &clock;
//   ... start a scenario, send it something ...
//   clock.advance(150ms);               // every timer due by then fires, in deadline order
//
// Thread rule: every member may be called from any thread, also from a callback it runs. mu_
// guards the readings, timers_ and next_id_; advance_mu_ lets one advance() run at a time.
// Callbacks run with no lock held.
class ManualClock {
 public:
  explicit ManualClock(SystemTime wall = std::chrono::system_clock::now());
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SystemTime now() const;
  SteadyTime steady_now() const;

  // fn runs inside the advance() that brings the steady reading to `at` or past it; a moment
  // already reached fires at the next advance(), advance(0) included. Returns the timer's id.
  std::uint64_t call_at(SteadyTime at, std::function<void()> fn);
  // The timer never fires. Unknown ids and timers that already fired are ignored.
  void cancel(std::uint64_t id);
  // Moves both readings forward by d. Every timer due by the new moment fires on the calling
  // thread in deadline order (equal deadlines in the order they were set), with the readings
  // standing at its deadline while it runs; timers set by those callbacks fire too when they fall
  // due within d.
  void advance(std::chrono::nanoseconds d);
  // Moves the wall reading alone, as a change of the system time does; timers are not touched.
  void set_wall(SystemTime wall);
  // Timers set and neither fired nor cancelled.
  std::size_t pending() const;
  // When the earliest of them falls due; nullopt when there is none.
  std::optional<SteadyTime> next_due() const;

 private:
  mutable std::mutex mu_;
  std::mutex advance_mu_;
  SystemTime wall_;
  SteadyTime steady_;
  std::uint64_t next_id_ = 1;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers_;
};

}  // namespace dororiruvi
