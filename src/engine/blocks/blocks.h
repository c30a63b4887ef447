#pragma once
// The block library: every block type of the service, registered in one fixed sequence, and the
// clock that the time-of-day blocks read.

#include <chrono>

#include "base/clock.h"

namespace dororiruvi::engine {
class Registry;
}

namespace dororiruvi::blocks {

// Registers every block type, family by family in the order of their files, so each type gets the
// same catalogue position on every start. Call once at process start, before any scenario runs.
void register_all_blocks(engine::Registry& registry);

// The present moment as the schedule and time-window blocks see it. The calendar arithmetic on it
// uses the system's local time zone. Implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

// Replaces the clock that clock_now() reads; nullptr restores the system clock. The clock must
// outlive every scenario that runs while it is set. The blocks of this library read time through
// Runtime::now() and Runtime::steady_now() instead, which tests move with a ManualClock in the
// services together with the timers; these two stay for readers without a runtime.
void set_clock(const Clock* clock);
SystemTime clock_now();

}  // namespace dororiruvi::blocks
