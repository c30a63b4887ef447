#pragma once
// What systemd hears of the service: that it is ready, that it stops, and the watchdog's pings.
// Without systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
//
// Thread rule: every function may be called from any thread.

#include <chrono>
#include <optional>

namespace dororiruvi::service {

void notify_ready();
void notify_stopping();
void notify_alive();

// How often to ping: half the watchdog interval systemd set for this process (WatchdogSec=),
// nothing when it set none.
std::optional<std::chrono::milliseconds> watchdog_period();

}  // namespace dororiruvi::service
