#pragma once
// A one-shot timer for the network parts: on Asio's steady clock, or on a ManualClock when a
// test hands one in, so that time-outs, pauses and pings move with the test's clock instead of
// taking real time. Only .cpp files that already speak Asio include this header.
//
//   Timer idle(strand, clock);                       // clock: nullptr in the service
//   idle.start(60s, [self] { self->close(); });      // replaces any wait still pending
//   idle.cancel();
//
// Thread rule: like an Asio timer, start() and cancel() are not safe for concurrent calls; the
// owner serialises them (its strand or its lock). The callback runs through the executor given
// at construction, never inside start(), cancel() or ManualClock::advance(), with no lock of
// the timer held; a wait replaced or cancelled in time never runs it. As with Asio, the
// callback's captures are released on the executor, not inside cancel().

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace dororiruvi {

class Timer {
 public:
  Timer(boost::asio::any_io_executor executor, ManualClock* clock);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // fn runs once `after` has passed, unless start() or cancel() comes first.
  void start(std::chrono::steady_clock::duration after, std::function<void()> fn);
  void cancel();

 private:
  // Counts the waits started; a wait whose number is no longer the latest does not run.
  using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

  boost::asio::any_io_executor executor_;
  ManualClock* const clock_;
  boost::asio::steady_timer timer_;
  Generation generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t clock_id_ = 0;                    // the pending ManualClock timer, 0 for none
  std::shared_ptr<std::function<void()>> pending_;  // the callback of the ManualClock wait
};

}  // namespace dororiruvi
