#pragma once
// The shared event loop: one io_context run by a small fixed pool of threads. It carries all
// network I/O and every timer; nothing blocking may run on it. Components that speak Asio take
// the context from here in their .cpp files; headers only name the forward-declared type.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace dororiruvi {

class IoPool {
 public:
  explicit IoPool(int threads = 2);
  ~IoPool();  // stops the loop and joins its threads
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context();

  // Stops the loop (pending handlers are dropped) and joins the threads. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dororiruvi
