#pragma once
// A thread-safe list of what callbacks saw, with waiting for a condition on it: callbacks run
// on io threads, the test waits on its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dororiruvi::mqtt {

class Events {
 public:
  void push(std::string e) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(e));
    }
    cv_.notify_all();
  }

  // True when `pred` held on the list before the deadline.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(items_); });
  }

  bool wait_for(const std::string& e, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait([&](const auto& items) { return count_locked(items, e) > 0; }, timeout);
  }

  int count(const std::string& e) const {
    std::lock_guard lock(mu_);
    return count_locked(items_, e);
  }

  std::vector<std::string> items() const {
    std::lock_guard lock(mu_);
    return items_;
  }

  void clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  static int count_locked(const std::vector<std::string>& items, const std::string& e) {
    int n = 0;
    for (const auto& i : items) n += i == e;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

}  // namespace dororiruvi::mqtt
