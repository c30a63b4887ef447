#pragma once
// Operations a block started on the network (an HTTP request, a TCP send) that finish on another
// thread. When the scenario stops, the block cancels every one of them, and from the moment stop
// returns none of them logs or emits any more: a completion acts only while holding a pass, and
// stop waits until no pass is out.
//
// Thread rule: mu_ guards everything. Cancels are called with no lock held.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancel.h"

namespace dororiruvi::blocks {

class InFlight {
 public:
  class Pass {
   public:
    Pass(InFlight* owner) : owner_(owner) {}
    Pass(Pass&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (owner_ != nullptr) owner_->leave();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    InFlight* owner_;
  };

  // A slot for an operation about to start; none once stopped.
  std::optional<std::uint64_t> reserve() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    const std::uint64_t slot = next_++;
    pending_.emplace(slot, CancelFn{});
    return slot;
  }

  // Keeps the operation's cancel for close(); cancels it at once when close() came first.
  void attach(std::uint64_t slot, CancelFn cancel) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        if (const auto it = pending_.find(slot); it != pending_.end()) it->second = std::move(cancel);
        return;
      }
    }
    if (cancel) cancel();
  }

  // The completion's right to log and emit; empty after close().
  Pass enter(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    pending_.erase(slot);
    if (closed_) return Pass(nullptr);
    ++acting_;
    return Pass(this);
  }

  void open() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  void close() {
    std::map<std::uint64_t, CancelFn> pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending.swap(pending_);
    }
    for (auto& [slot, cancel] : pending) {
      if (cancel) cancel();
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return acting_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mu_);
    if (--acting_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, CancelFn> pending_;
  std::uint64_t next_ = 0;
  int acting_ = 0;
  bool closed_ = false;
};

}  // namespace dororiruvi::blocks
