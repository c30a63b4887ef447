#include "base/timer.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace dororiruvi {

Timer::Timer(boost::asio::any_io_executor executor, ManualClock* clock)
    : executor_(std::move(executor)), clock_(clock), timer_(executor_) {}

Timer::~Timer() {
  ++*generation_;
  if (clock_ != nullptr && clock_id_ != 0) clock_->cancel(clock_id_);
}

void Timer::start(std::chrono::steady_clock::duration after, std::function<void()> fn) {
  cancel();
  const std::uint64_t mine = ++*generation_;
  auto run = [generation = generation_, mine, fn = std::move(fn)] {
    if (generation->load() == mine) fn();
  };
  if (clock_ == nullptr) {
    timer_.expires_after(after);
    timer_.async_wait([run = std::move(run)](const boost::system::error_code& ec) {
      if (!ec) run();
    });
    return;
  }
  pending_ = std::make_shared<std::function<void()>>(std::move(run));
  // The clock calls back on the thread that advances it: the callback goes to the executor, as
  // an Asio completion would, and lets go of its captures once it ran.
  clock_id_ = clock_->call_at(clock_->steady_now() + after, [executor = executor_, pending = pending_] {
    boost::asio::post(executor, [pending] {
      const auto due = std::exchange(*pending, nullptr);
      if (due) due();
    });
  });
}

void Timer::cancel() {
  ++*generation_;
  if (clock_ == nullptr) {
    timer_.cancel();
    return;
  }
  if (clock_id_ != 0) clock_->cancel(std::exchange(clock_id_, 0));
  // The callback may own the timer's owner: let it go on the executor, never under the
  // caller's lock.
  if (pending_) boost::asio::post(executor_, [pending = std::move(pending_)] {});
}

}  // namespace dororiruvi
