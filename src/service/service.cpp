#include "service/service.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace dororiruvi::service {

// The environment stays as it is (unset_environment 0): threads read it, and unsetting would
// race with them.
void notify_ready() { sd_notify(0, "READY=1\nSTATUS=работает"); }
void notify_stopping() { sd_notify(0, "STOPPING=1"); }
void notify_alive() { sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::milliseconds> watchdog_period() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(usec / 2));
  return half.count() > 0 ? half : std::chrono::milliseconds(1);
}

}  // namespace dororiruvi::service
