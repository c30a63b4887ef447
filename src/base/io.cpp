/*
 * Runs one io_context on a fixed set of threads, started in the constructor and ended by stop(),
 * which the destructor also calls.
 */
#include "base/io.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dororiruvi {

struct IoPool::State {
  boost::asio::io_context context{};
  // Keeps run() from returning while no work is queued; without it the threads could end before
  // the first handler is posted.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::mutex stop_mu;
};

IoPool::IoPool(int threads) : state_(std::make_unique<State>()) {
  state_->guard.emplace(state_->context.get_executor());
  for (int i = 0; i < threads; ++i) {
    state_->threads.emplace_back([this] { state_->context.run(); });
  }
}

IoPool::~IoPool() { stop(); }

boost::asio::io_context& IoPool::context() { return state_->context; }

void IoPool::stop() {
  std::lock_guard lock(state_->stop_mu);
  state_->guard.reset();
  state_->context.stop();
  for (auto& t : state_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stop() called from a handler: the thread ends when run() returns
    } else {
      t.join();
    }
  }
  // With the list empty, a later stop() finds nothing to join, so the destructor may follow an
  // explicit call.
  state_->threads.clear();
}

}  // namespace dororiruvi
