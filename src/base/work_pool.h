#pragma once
// A small pool of threads for work that may block (an HTTP request to the outside, a publish
// waiting for the broker's acknowledgement, a scenario apply that waits for workers to stop),
// so that the io threads never wait. Tasks queue without limit on count but are cheap closures;
// callers that must bound their own load do so themselves.
//
// Thread rule: post() may be called from any thread, also from a task; mu_ guards the queue.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dororiruvi {

class WorkPool {
 public:
  explicit WorkPool(int threads);
  ~WorkPool();  // runs what is queued, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False once the pool is stopping; the task is then not run.
  bool post(std::function<void()> task);
  void stop();

 private:
  void loop();

  std::mutex stop_mu_;  // one stop() at a time joins the threads
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dororiruvi
