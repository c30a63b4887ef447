#pragma once
// The load tool's view of the service's web side: timed GETs, plain or gzip-coded, and one
// editor on the live channel that counts what it is sent.
//
// Thread rule: web_get is a plain blocking call. An Editor reads on a thread of its own and
// publishes only atomic counters; start and stop it from one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace dororiruvi::bench {

struct WebReply {
  int status = 0;
  std::string body;      // as sent, still coded when encoding says so
  std::string encoding;  // Content-Encoding, empty for none
  double ms = 0;         // from the request's first byte to the answer's last
};

// GET http://127.0.0.1:port/target on a connection of its own, with Accept-Encoding: gzip when
// asked; gives up after `timeout`.
Result<WebReply> web_get(int port, const std::string& target, bool gzip, std::chrono::milliseconds timeout);

// One editor on /ws: counts messages and payload bytes from the moment it is connected.
class Editor {
 public:
  static Result<std::unique_ptr<Editor>> connect(int port);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(std::memory_order_relaxed); }

 private:
  struct Impl;
  Editor();
  std::unique_ptr<Impl> impl_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> messages_{0};
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

}  // namespace dororiruvi::bench
