#include "base/work_pool.h"

#include <algorithm>

namespace dororiruvi {

WorkPool::WorkPool(int threads, int background) : background_limit_(std::max(background, 1)) {
  for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { loop(short_); });
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    short_.tasks.push_back(std::move(task));
  }
  short_.cv.notify_one();
  return true;
}

bool WorkPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    long_.tasks.push_back(std::move(task));
    // Queued tasks beyond the idle threads each get a new thread while the bound allows; a
    // waiting thread counts as idle until it takes a task.
    if (long_.tasks.size() > static_cast<std::size_t>(long_.idle) &&
        background_threads_.size() < static_cast<std::size_t>(background_limit_)) {
      ++long_.idle;  // the new thread takes its first task as an idle one
      background_threads_.emplace_back([this] { loop(long_); });
    }
  }
  long_.cv.notify_one();
  return true;
}

void WorkPool::stop() {
  std::lock_guard stop_lock(stop_mu_);
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all = std::move(threads_);
    for (auto& t : background_threads_) all.push_back(std::move(t));
    threads_.clear();
    background_threads_.clear();
  }
  short_.cv.notify_all();
  long_.cv.notify_all();
  for (auto& t : all) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    if (t.joinable()) t.detach();
  }
}

void WorkPool::loop(Lane& lane) {
  std::unique_lock lock(mu_);
  if (&lane == &short_) ++lane.idle;
  for (;;) {
    lane.cv.wait(lock, [&] { return stopping_ || !lane.tasks.empty(); });
    if (lane.tasks.empty()) return;  // stopping and drained
    std::function<void()> task = std::move(lane.tasks.front());
    lane.tasks.pop_front();
    --lane.idle;
    lock.unlock();
    task();
    task = nullptr;  // what the task owns goes before the thread counts as idle again
    lock.lock();
    ++lane.idle;
  }
}

}  // namespace dororiruvi
