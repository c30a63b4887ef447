#pragma once
// Polling for a condition that another thread makes true: what integration tests do while a
// broker, a hub or a scenario works on its own threads.

#include <chrono>
#include <functional>
#include <thread>

namespace dororiruvi::test {

// True once pred holds; false when the time is up first.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace dororiruvi::test
