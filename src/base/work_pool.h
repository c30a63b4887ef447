#pragma once
// Threads for work that may block, so that the io threads never wait. Two lanes that never share
// a thread:
// - post(): short steps (timer callbacks such as a pulse end or a schedule's next run, a publish
//   waiting for the broker's acknowledgement, a scenario apply waiting for workers), served by a
//   fixed set of threads;
// - spawn(): long background tasks (an HTTP request, a paced group command), served by threads
//   started on demand up to a bound. When every one of them is busy further tasks wait their turn,
//   but a short step never waits behind them.
// Tasks queue without limit on count but are cheap closures; callers that must bound their own load
// do so themselves.
//
// Thread rule: post() and spawn() may be called from any thread, also from a task. mu_ guards
// both queues, stopping_, the idle count and background_threads_; stop_mu_ lets one stop() join.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dororiruvi {

class WorkPool {
 public:
  static constexpr int kDefaultBackground = 8;

  // `threads` serve short steps; up to `background` more serve long tasks.
  explicit WorkPool(int threads, int background = kDefaultBackground);
  ~WorkPool();  // runs what is queued, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // A short step. False once the pool is stopping; the task is then not run.
  bool post(std::function<void()> task);
  // A long background task. False once the pool is stopping; the task is then not run.
  bool spawn(std::function<void()> task);
  void stop();

 private:
  struct Lane {
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int idle = 0;
  };
  void loop(Lane& lane);

  std::mutex stop_mu_;
  std::mutex mu_;
  Lane short_;
  Lane long_;
  bool stopping_ = false;
  int background_limit_;
  std::vector<std::thread> threads_;             // the short lane's, fixed
  std::vector<std::thread> background_threads_;  // the long lane's, started on demand
};

}  // namespace dororiruvi
