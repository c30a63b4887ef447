#include "engine/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/work_pool.h"
#include "engine/block_types.h"
#include "runs/runs.h"

namespace dororiruvi::engine {

namespace detail {

// A timer runs on the service's io_context, or on the test clock when the services carry one.
// A steady_timer is not safe for concurrent calls, and a block may stop its handle while the
// runtime stops it too, so every call on it goes under mu.
struct Timer {
  std::mutex mu;
  std::optional<boost::asio::steady_timer> timer;  // guarded by mu
  ManualClock* clock = nullptr;                    // set once before the timer is shared
  std::uint64_t clock_id = 0;                      // guarded by mu
  bool cancelled = false;                          // guarded by mu

  void cancel() {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      cancelled = true;
      if (timer) timer->cancel();
      id = std::exchange(clock_id, 0);
    }
    // The clock may be running this timer's callback, which takes mu; so no lock here.
    if (id != 0) clock->cancel(id);
  }
  bool is_cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

// A deferred message: its end, once the block handed it over.
struct Pending {
  std::function<void()> then;
  bool ready = false;
  std::uint64_t run = 0;  // set once by defer()
  int step = -1;
};

// A device command a step sent. Its answer may come on any thread while the run is open.
struct Note {
  std::mutex mu;
  runs::Command command;  // guarded by mu
};

// A step as the turn records it: the block by its slot, its output ports as bits; names and
// wires are looked up once, when the run ends.
struct LiveStep {
  double t = 0;
  int node = -1;
  int input = -1;
  std::uint64_t outputs = 0;
  std::string payload;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<runs::LogLine> log;
  std::shared_ptr<Note> command;
};

struct LiveRun {
  std::uint64_t id = 0;
  int trigger = -1;
  bool by_hand = false;
  bool error = false;
  bool step_limit = false;
  bool cut = false;
  std::int64_t started_at = 0;
  SteadyTime began{};
  std::size_t step_count = 0;
  std::size_t bytes = 0;
  std::vector<LiveStep> steps;
  int open = 0;  // guarded by Runtime::runs_mu_ while the run is in live_
};

}  // namespace detail

// One count of an open run, given back when the last copy goes (a timer fired or dropped, a
// background task returned or was never run).
class Runtime::Hold {
 public:
  Hold(std::weak_ptr<Runtime> runtime, std::uint64_t run) : runtime_(std::move(runtime)), run_(run) {}
  ~Hold() {
    if (run_ == 0) return;
    if (const auto rt = runtime_.lock()) rt->release(run_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Hands the count over to whoever takes the run id.
  std::uint64_t take() { return std::exchange(run_, 0); }

 private:
  std::weak_ptr<Runtime> runtime_;
  std::uint64_t run_;
};

// What blocks see as the environment: device commands sent while a step runs are noted on it,
// with what became of them and how long the broker took.
class Runtime::BlockEnv final : public Env {
 public:
  BlockEnv(Runtime& runtime, Env& env) : rt_(runtime), env_(env) {}
  std::string device_name(std::string_view device_id) const override { return env_.device_name(device_id); }
  void log(LogEntry entry) override { env_.log(std::move(entry)); }
  Result<void> publish(std::string_view device_id, std::string_view property, std::string_view value,
                       bool retain) override {
    const auto note = rt_.note_command(device_id, property, value);
    if (!note) return env_.publish(device_id, property, value, retain);
    const SteadyTime began = rt_.steady_now();
    auto sent = env_.publish(device_id, property, value, retain);
    settle(*note, sent, rt_.steady_now() - began);
    return sent;
  }
  Result<void> publish_raw(std::string_view topic, std::string_view payload, bool retain) override {
    return env_.publish_raw(topic, payload, retain);
  }
  void publish_async(std::string_view device_id, std::string_view property, std::string_view value, bool retain,
                     std::function<void(Result<void>)> done) override {
    auto note = rt_.note_command(device_id, property, value);
    if (!note) return env_.publish_async(device_id, property, value, retain, std::move(done));
    env_.publish_async(device_id, property, value, retain,
                       [note = std::move(note), clock = env_.services().clock, began = rt_.steady_now(),
                        done = std::move(done)](Result<void> sent) {
                         const SteadyTime now = clock != nullptr ? clock->steady_now() : std::chrono::steady_clock::now();
                         settle(*note, sent, now - began);
                         done(std::move(sent));
                       });
  }
  const Services& services() const override { return env_.services(); }
  state::ValueStore& state() override { return env_.state(); }
  void trace(TraceEvent event) override { env_.trace(std::move(event)); }

 private:
  static void settle(detail::Note& note, const Result<void>& sent, SteadyTime::duration took) {
    std::lock_guard lock(note.mu);
    runs::Command& c = note.command;
    c.latency_ms = std::chrono::duration<double, std::milli>(took).count();
    if (sent) {
      c.outcome = runs::Sent::Acked;
      return;
    }
    const ErrorKind kind = sent.error().kind();
    c.outcome = kind == ErrorKind::Timeout ? runs::Sent::Timeout
                : kind == ErrorKind::Closed ? runs::Sent::Error
                                            : runs::Sent::Refused;
    c.error = runs::cut_text(sent.error().text());
  }

  Runtime& rt_;
  Env& env_;
};

void TimerHandle::stop() const {
  if (timer_) timer_->cancel();
}

void Deferred::finish(std::function<void()> then) const {
  if (!pending_) return;
  if (const std::shared_ptr<Runtime> rt = runtime_.lock()) rt->complete(pending_, std::move(then));
}

namespace {

std::string crash_text(std::exception_ptr crash) {
  try {
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

// Jobs a turn runs before its worker goes on to other scenarios: a scenario that is flooded
// waits at the back of the pool's queue between batches instead of holding a worker.
constexpr int kTurnBatch = 32;

// The workers that take the scenarios' turns, shared by every runtime of the process. Blocks do
// not wait in process() except for the broker's answer to a wired command; at least four, so
// that a few commands held up by a slow broker leave workers for the other scenarios. More
// would only add stacks, which a 32-bit controller has little room for.
WorkPool& turn_pool() {
  static WorkPool pool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4U, 8U)), 1);
  return pool;
}

// Timer callables and background tasks when the services bring no pool of their own (tests,
// tools): still a bounded set of threads, never one each.
WorkPool& spare_pool() {
  static WorkPool pool(2);
  return pool;
}

// Runs a short blocking step (a timer callable) off the io threads; never behind background tasks.
void run_short(const Services& services, std::function<void()> task) {
  (services.work != nullptr ? *services.work : spare_pool()).post(std::move(task));
}

// Runs a long background task on the threads for them.
void run_long(const Services& services, std::function<void()> task) {
  (services.work != nullptr ? *services.work : spare_pool()).spawn(std::move(task));
}

// The runtimes whose turn this thread holds, innermost first. A block may stop its own scenario
// (or, through a device event run on the spot, a scenario whose turn an outer one holds), and
// stop() must not wait for a turn that only this thread can end.
struct TurnMark {
  const Runtime* runtime;
  const TurnMark* outer;
};
thread_local const TurnMark* t_turns = nullptr;

class HoldingTurn {
 public:
  explicit HoldingTurn(const Runtime* runtime) : mark_{runtime, t_turns} { t_turns = &mark_; }
  ~HoldingTurn() { t_turns = mark_.outer; }
  HoldingTurn(const HoldingTurn&) = delete;
  HoldingTurn& operator=(const HoldingTurn&) = delete;

 private:
  TurnMark mark_;
};

bool holds_turn(const Runtime* runtime) {
  for (const TurnMark* m = t_turns; m != nullptr; m = m->outer) {
    if (m->runtime == runtime) return true;
  }
  return false;
}

}  // namespace

Runtime::Runtime(model::Scenario scenario, Env& env)
    : scenario_(std::move(scenario)),
      env_(env),
      runs_(env.services().runs),
      block_env_(std::make_unique<BlockEnv>(*this, env)) {}

Runtime::~Runtime() { stop(); }

int Runtime::index_of(std::string_view block_id) const {
  const auto it = index_.find(block_id);
  return it == index_.end() ? -1 : it->second;
}

std::string_view Runtime::node_name(std::string_view block_id) const {
  const int i = index_of(block_id);
  return i < 0 ? std::string_view{} : std::string_view(nodes_[static_cast<std::size_t>(i)].name);
}

void Runtime::log(LogLevel level, std::string_view block_id, std::string text) {
  LogEntry entry;
  entry.scenario_id = scenario_.id;
  entry.scenario_name = scenario_.name;
  entry.node_id = block_id;
  if (!block_id.empty()) entry.node_name = node_name(block_id);
  entry.level = level;
  entry.text = std::move(text);
  entry.at = unix_millis_now();
  if (level == LogLevel::Error) errors_.fetch_add(1, std::memory_order_relaxed);
  if (runs_ != nullptr) note_log(level, entry.text);
  env_.log(std::move(entry));
}

bool Runtime::push(Job job) {
  bool full = false;
  bool post = false;
  {
    std::lock_guard lock(inbox_mu_);
    if (stopping_) return false;
    if (count_ == kInboxCapacity) {
      full = true;
    } else {
      if (count_ == ring_.size()) {
        // Most scenarios never hold more than a few jobs, and a thousand of them must not each
        // keep room for the whole bound: the ring doubles only when it is full.
        const std::size_t size = std::min(kInboxCapacity, std::max<std::size_t>(4, ring_.size() * 2));
        std::vector<Job> bigger;
        bigger.reserve(size);
        for (std::size_t k = 0; k < count_; ++k) bigger.push_back(std::move(ring_[(head_ + k) % ring_.size()]));
        bigger.resize(size);
        ring_.swap(bigger);
        head_ = 0;
      }
      ring_[(head_ + count_) % ring_.size()] = std::move(job);
      ++count_;
      // A turn that is held or queued takes the job before it ends; a free one is queued here.
      if (turn_ == Turn::Free && runnable()) {
        turn_ = Turn::Queued;
        post = true;
      }
    }
  }
  if (post) schedule();
  if (full) {
    log(LogLevel::Warn, nodes_[static_cast<std::size_t>(job.node)].id,
        "очередь сценария переполнена, событие отброшено");
  }
  return !full;
}

void Runtime::enqueue(Job job) {
  if (job.msg.run != 0 && !hold(job.msg.run)) job.msg.run = 0;  // its run is over: a new one begins
  const std::uint64_t run = job.msg.run;
  if (!push(std::move(job)) && run != 0) release(run);
}

void Runtime::emit(std::string_view block_id, int port, Msg msg) {
  const int i = index_of(block_id);
  if (i < 0) return;
  // Sent on by a block while it processes a message: the message's run goes on.
  if (const std::uint64_t run = chain_run(); run != 0) msg.run = run;
  enqueue(Job{i, port, At::Output, std::move(msg)});
}

void Runtime::kick(std::string_view block_id, Msg msg) {
  const int i = index_of(block_id);
  if (i < 0) return;
  if (msg.origin.empty()) msg.origin = nodes_[static_cast<std::size_t>(i)].name;
  msg.run = 0;
  push(Job{i, 0, At::Output, std::move(msg)});
}

bool Runtime::is_trigger(std::string_view block_id) const {
  const int i = index_of(block_id);
  return i >= 0 && nodes_[static_cast<std::size_t>(i)].starts;
}

std::uint64_t Runtime::kick_by_hand(std::string_view block_id, Msg msg) {
  const int i = index_of(block_id);
  if (i < 0 || !nodes_[static_cast<std::size_t>(i)].starts) return 0;
  const NodeSlot& slot = nodes_[static_cast<std::size_t>(i)];
  if (msg.origin.empty()) msg.origin = slot.name;
  if (runs_ == nullptr) {
    msg.run = 0;
    push(Job{i, 0, At::Output, std::move(msg)});
    return 0;
  }
  // The run begins now, not when a worker takes the job, so that the caller learns its id.
  auto run = std::make_unique<detail::LiveRun>();
  run->trigger = i;
  run->by_hand = true;
  run->started_at = unix_millis(now());
  run->began = steady_now();
  run->open = 1;  // the job's
  run->id = runs_->begin(scenario_.id, slot.ref, true, run->started_at, msg.payload);
  const std::uint64_t id = run->id;
  msg.run = id;
  {
    std::lock_guard lock(runs_mu_);
    live_.emplace(id, std::move(run));
  }
  if (!push(Job{i, 0, At::Output, std::move(msg)})) {
    release(id);
    return 0;
  }
  return id;
}

std::vector<std::string> Runtime::watched() const {
  std::vector<std::string> keys;
  keys.reserve(watch_.size());
  for (const auto& [key, slots] : watch_) keys.push_back(key);
  return keys;
}

void Runtime::deliver(const DeviceEvent& event) {
  if (watch_.empty()) return;
  deliver(event, event.key());
}

void Runtime::deliver(const DeviceEvent& event, std::string_view key) {
  if (watch_.empty()) return;
  const auto it = watch_.find(key);
  if (it == watch_.end()) return;
  for (const int i : it->second) {
    NodeSlot& slot = nodes_[static_cast<std::size_t>(i)];
    if (slot.trigger == nullptr) continue;
    std::optional<Msg> msg;
    try {
      msg = slot.trigger->fire(*this, event);
    } catch (...) {
      const std::string what = crash_text(std::current_exception());
      log(LogLevel::Error, slot.id, textf("сбой в блоке: %v", what));
      log_line(textf("engine: паника в блоке %s/%s: %v", scenario_.id, slot.id, what));
      continue;
    }
    if (!msg) {
      if (runs_ != nullptr) runs_->filtered(scenario_.id, slot.id, unix_millis(now()));
      continue;
    }
    msg->origin = slot.name;
    msg->run = 0;
    offer(Job{i, 0, At::Output, std::move(*msg)});
  }
}

void Runtime::offer(Job job) {
  std::unique_lock lock(inbox_mu_);
  // Only a free turn is taken, and only with nothing queued or ready before this job: the blocks
  // still see one message at a time and in the order they came.
  const bool free = quick_ && turn_ == Turn::Free && !stopping_ && count_ == 0 &&
                    deferred_.size() < kDeferredLimit && (deferred_.empty() || !deferred_.front()->ready);
  if (!free) {
    lock.unlock();
    push(std::move(job));
    return;
  }
  turn_ = Turn::Held;
  lock.unlock();
  const HoldingTurn holding(this);
  run(std::move(job));
  lock.lock();
  give_back(lock);
}

// Under inbox_mu_: the holder of the turn has something to run.
bool Runtime::runnable() const {
  if (stopping_) return false;
  if (!deferred_.empty() && deferred_.front()->ready) return true;
  return count_ > 0 && deferred_.size() < kDeferredLimit;
}

// Hands the queued turn to a shared worker. Called with turn_ Queued and no lock held.
void Runtime::schedule() {
  if (!turn_pool().post([self = shared_from_this()] { self->take_turn(); })) {
    // The process is ending and its workers with it; nobody will take the turn.
    std::lock_guard lock(inbox_mu_);
    turn_ = Turn::Free;
  }
}

// A shared worker's turn: the ends that are ready (all in one go, oldest first) come before the
// next job; a job leaves the inbox when it is taken, so up to 256 more may wait while it runs.
void Runtime::take_turn() {
  std::unique_lock lock(inbox_mu_);
  if (stopping_) {
    // Queued before stop(), which did not wait for it: the blocks are not touched any more.
    turn_ = Turn::Free;
    return;
  }
  turn_ = Turn::Held;
  const HoldingTurn holding(this);
  for (int done = 0; runnable(); ++done) {
    if (done == kTurnBatch) {
      turn_ = Turn::Queued;
      lock.unlock();
      schedule();
      return;
    }
    if (!deferred_.empty() && deferred_.front()->ready) {
      while (!deferred_.empty() && deferred_.front()->ready) {
        detail::Pending& p = *deferred_.front();
        ends_.push_back(End{std::move(p.then), p.run, p.step});
        deferred_.pop_front();
      }
      lock.unlock();
      for (auto& end : ends_) {
        if (stopped_.load()) break;
        run_end(end);
      }
      ends_.clear();
    } else {
      Job job = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      lock.unlock();
      run(std::move(job));
    }
    lock.lock();
  }
  release(lock);
}

SystemTime Runtime::now() const {
  const ManualClock* clock = env_.services().clock;
  return clock != nullptr ? clock->now() : std::chrono::system_clock::now();
}

SteadyTime Runtime::steady_now() const {
  const ManualClock* clock = env_.services().clock;
  return clock != nullptr ? clock->steady_now() : std::chrono::steady_clock::now();
}

TimerHandle Runtime::arm(Delay delay, std::function<void(Runtime&)> action) {
  const Services& services = env_.services();
  boost::asio::io_context* io = services.io;
  if (io == nullptr && services.clock == nullptr) {
    log_line(textf("engine: сценарий %s: таймер без цикла событий не запущен", scenario_.id));
    return {};
  }
  auto timer = std::make_shared<detail::Timer>();
  timer->clock = services.clock;
  {
    std::lock_guard lock(timers_mu_);
    if (stopped_.load()) return TimerHandle(timer);
    timers_.emplace(timer.get(), timer);
  }
  std::weak_ptr<Runtime> weak = weak_from_this();
  auto fire = [weak, raw = timer.get(), action = std::move(action)](bool aborted) {
    const std::shared_ptr<Runtime> self = weak.lock();
    if (!self) return;
    // Keeps the timer object alive for the rest of the handler.
    std::shared_ptr<detail::Timer> keep;
    {
      std::lock_guard set_lock(self->timers_mu_);
      if (auto it = self->timers_.find(raw); it != self->timers_.end()) {
        keep = std::move(it->second);
        self->timers_.erase(it);
      }
    }
    if (aborted || !keep || keep->is_cancelled() || self->stopped_.load()) return;
    action(*self);
  };
  std::lock_guard timer_lock(timer->mu);
  // stop() may have cancelled the timer between the two locks; then it must never be armed.
  if (timer->cancelled) return TimerHandle(timer);
  if (timer->clock != nullptr) {
    timer->clock_id = timer->clock->call_at(timer->clock->steady_now() + delay, [fire = std::move(fire)] { fire(false); });
  } else {
    timer->timer.emplace(*io);
    timer->timer->expires_after(delay);
    timer->timer->async_wait([fire = std::move(fire)](const boost::system::error_code& ec) { fire(bool(ec)); });
  }
  return TimerHandle(timer);
}

TimerHandle Runtime::after(Delay delay, std::string_view block_id, int port, Msg msg) {
  const int i = index_of(block_id);
  if (i < 0) return {};
  // The timer carries the message, and so the run it belongs to, which stays open meanwhile.
  auto held = hold_current();
  if (held) msg.run = chain_run();
  return arm(delay, [i, port, msg = std::move(msg), held](Runtime& rt) mutable {
    Job job{i, port, At::Output, std::move(msg)};
    // Set outside a chain, the timer held nothing: the message's run goes on only if still open.
    if (!held) return rt.enqueue(std::move(job));
    job.msg.run = held->take();
    const std::uint64_t run = job.msg.run;
    if (!rt.push(std::move(job)) && run != 0) rt.release(run);
  });
}

TimerHandle Runtime::after_input(Delay delay, std::string_view block_id, int port, Msg msg) {
  const int i = index_of(block_id);
  if (i < 0) return {};
  auto held = hold_current();
  if (held) msg.run = chain_run();
  return arm(delay, [i, port, msg = std::move(msg), held](Runtime& rt) mutable {
    Job job{i, port, At::Input, std::move(msg)};
    // Set outside a chain, the timer held nothing: the message's run goes on only if still open.
    if (!held) return rt.enqueue(std::move(job));
    job.msg.run = held->take();
    const std::uint64_t run = job.msg.run;
    if (!rt.push(std::move(job)) && run != 0) rt.release(run);
  });
}

TimerHandle Runtime::after_func(Delay delay, std::function<void()> fn) {
  return arm(delay, [fn = std::move(fn)](Runtime& rt) mutable {
    // The callable may block (a publish waits for the broker), so it leaves the io thread.
    run_short(rt.env_.services(), [self = rt.shared_from_this(), fn = std::move(fn)] {
      if (self->stopped_.load()) return;
      try {
        fn();
      } catch (...) {
        log_line(textf("engine: сбой таймера в сценарии %s: %v", self->scenario_.id,
                       crash_text(std::current_exception())));
      }
    });
  });
}

void Runtime::go(std::function<void(std::stop_token)> task) {
  if (stopped_.load()) return;
  // A task a block starts for a message (an HTTP request, a Telegram message) keeps its run open
  // until it returns: what it sends on belongs to the run.
  run_long(env_.services(), [self = shared_from_this(), task = std::move(task), held = hold_current()] {
    if (self->stopped_.load()) return;
    std::stop_source own;
    // Cancels the task's own token when the runtime stops; runs at once if it already has.
    std::stop_callback link(self->stop_source_.get_token(), [&own] { own.request_stop(); });
    try {
      task(own.get_token());
    } catch (...) {
      log_line(textf("engine: сбой фоновой задачи в сценарии %s: %v", self->scenario_.id,
                     crash_text(std::current_exception())));
    }
    own.request_stop();
  });
}

Deferred Runtime::defer() {
  if (current_node_ < 0 || !started_.load()) return {};
  for (const auto& targets : nodes_[static_cast<std::size_t>(current_node_)].outputs) {
    if (!targets.empty()) return {};
  }
  auto pending = std::make_shared<detail::Pending>();
  if (chain_ != nullptr && hold(chain_->id)) {
    pending->run = chain_->id;
    pending->step = step_;
  }
  {
    std::lock_guard lock(inbox_mu_);
    if (stopping_) {
      if (pending->run != 0) release(pending->run);
      return {};
    }
    deferred_.push_back(pending);
  }
  Deferred d;
  d.runtime_ = weak_from_this();
  d.pending_ = std::move(pending);
  return d;
}

void Runtime::complete(const std::shared_ptr<detail::Pending>& pending, std::function<void()> then) {
  std::unique_lock lock(inbox_mu_);
  if (stopping_ || pending->ready) return;
  pending->then = std::move(then);
  pending->ready = true;
  // Only the oldest end lets the work go on; a later one waits for it.
  // A held or queued turn runs the end before it ends.
  if (turn_ != Turn::Free || deferred_.front() != pending) return;
  // Nobody holds the turn: the ends that are ready run here, on the thread that brought the
  // answer, instead of handing a journal line to a worker (a context switch per command).
  // Holding the turn keeps every other thread off the blocks meanwhile, so they still see one
  // message at a time, and the ends keep their order.
  turn_ = Turn::Held;
  const HoldingTurn holding(this);
  give_back(lock);
}

// Runs the ends that are ready on a thread that took the free turn for a moment, then hands any
// work that came meanwhile to a shared worker. Called holding the turn and the lock; returns
// without the lock.
void Runtime::give_back(std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && !deferred_.empty() && deferred_.front()->ready) {
    while (!deferred_.empty() && deferred_.front()->ready) {
      detail::Pending& p = *deferred_.front();
      ends_.push_back(End{std::move(p.then), p.run, p.step});
      deferred_.pop_front();
    }
    lock.unlock();
    for (auto& end : ends_) {
      if (stopped_.load()) break;
      run_end(end);
    }
    ends_.clear();
    lock.lock();
  }
  if (runnable()) {
    turn_ = Turn::Queued;
    lock.unlock();
    schedule();
    return;
  }
  release(lock);
}

// Frees the turn; stop() may be waiting for it. Called holding the lock; returns without it.
void Runtime::release(std::unique_lock<std::mutex>& lock) {
  turn_ = Turn::Free;
  const bool wake = stopping_;
  lock.unlock();
  if (wake) turn_cv_.notify_all();
}

void Runtime::run_end(End& end) {
  if (end.run != 0) {
    // The end belongs to the step that deferred it: its journal lines go there.
    std::lock_guard lock(runs_mu_);
    if (const auto it = live_.find(end.run); it != live_.end()) {
      chain_ = it->second.get();
      step_ = end.step;
    }
  }
  try {
    end.then();
  } catch (...) {
    log_line(textf("engine: сбой завершения блока в сценарии %s: %v", scenario_.id,
                   crash_text(std::current_exception())));
  }
  end.then = nullptr;
  chain_ = nullptr;
  step_ = -1;
  if (end.run != 0) release(end.run);
}

void Runtime::start() {
  if (started_.exchange(true) || stop_called_.load()) return;
  // The shared workers start with the first scenario, not with its first job.
  (void)turn_pool();
  bool post = false;
  {
    // The jobs that came before start() waited in the inbox with the turn queued; now a worker
    // may take it.
    std::lock_guard lock(inbox_mu_);
    if (stopping_) return;
    post = count_ > 0;
    if (!post) turn_ = Turn::Free;
  }
  if (post) schedule();
  for (Timed* t : timed_) {
    try {
      t->start(*this);
    } catch (...) {
      log_line(textf("engine: сбой запуска блока в сценарии %s: %v", scenario_.id,
                     crash_text(std::current_exception())));
    }
  }
  log(LogLevel::Info, "", "сценарий запущен");
}

void Runtime::stop() {
  if (!stop_called_.exchange(true)) {
    {
      std::lock_guard lock(inbox_mu_);
      stopping_ = true;
    }
    stopped_.store(true);
    stop_source_.request_stop();
    if (started_.load()) {
      for (Timed* t : timed_) {
        try {
          t->stop();
        } catch (...) {
          log_line(textf("engine: сбой остановки блока в сценарии %s: %v", scenario_.id,
                         crash_text(std::current_exception())));
        }
      }
    }
    std::unordered_map<const detail::Timer*, std::shared_ptr<detail::Timer>> timers;
    {
      std::lock_guard lock(timers_mu_);
      timers.swap(timers_);
    }
    for (auto& [raw, timer] : timers) timer->cancel();
    {
      std::lock_guard lock(inbox_mu_);
      silenced_ = true;
    }
    turn_cv_.notify_all();
  }
  // A block stopping its own scenario cannot wait for its own turn; the turn runs nothing more
  // once the block returns.
  // Its open runs end when its chain ends (leave_run).
  if (holds_turn(this)) return;
  {
    std::unique_lock lock(inbox_mu_);
    turn_cv_.wait(lock, [this] { return silenced_ && turn_ != Turn::Held; });
  }
  close_open();
}

void Runtime::run_input_now(std::string_view block_id, int port, Msg msg) {
  const int i = index_of(block_id);
  if (i < 0 || started_.load()) return;
  const HoldingTurn holding(this);
  run(Job{i, port, At::Input, std::move(msg)});
}

void Runtime::run(Job job) {
  bump(runs_begun_);
  const int starter = job.node;
  if (runs_ != nullptr) {
    enter_run(job);
    // A block that lets a message out by itself (a trigger, a delay's timer) has a step of its own.
    if (job.at == At::Output) {
      open_step(job.node, -1, job.msg);
      if (step_ >= 0 && job.port >= 0 && job.port < 64) chain_->steps[static_cast<std::size_t>(step_)].outputs |= 1ULL << job.port;
    }
  }
  work_.clear();
  work_.push_back(std::move(job));
  // work_ grows at its end while `next` walks it: a first-in-first-out list without a deque.
  std::size_t next = 0;
  int steps = 0;
  while (next < work_.size()) {
    // Stopped meanwhile (by a block of this chain, or by another thread that waits for the
    // turn): the rest of the chain is dropped.
    if (stopped_.load()) break;
    if (++steps > kStepLimit) {
      bump(step_stops_);
      if (chain_ != nullptr) {
        chain_->step_limit = true;
        step_ = -1;
      }
      log(LogLevel::Error, nodes_[static_cast<std::size_t>(starter)].id,
          "превышено число шагов — вероятно, в графе есть кольцо");
      break;
    }
    Job current = std::move(work_[next++]);
    if (current.at == At::Output) {
      fanout(current);
    } else {
      process(current);
    }
  }
  work_.clear();
  if (chain_ != nullptr) leave_run();
  bump(runs_done_);
}

Runtime::Counts Runtime::counts() {
  Counts c;
  c.runs = runs_done_.load(std::memory_order_relaxed);
  c.errors = errors_.load(std::memory_order_relaxed);
  c.step_stops = step_stops_.load(std::memory_order_relaxed);
  std::lock_guard lock(inbox_mu_);
  c.queued = count_;
  return c;
}

bool Runtime::stalled() {
  const std::uint64_t done = runs_done_.load(std::memory_order_relaxed);
  bool busy = runs_begun_.load(std::memory_order_relaxed) != done;
  if (!busy) {
    std::lock_guard lock(inbox_mu_);
    busy = count_ > 0 && !stopping_;
  }
  const bool stuck = busy && watch_busy_ && done == watch_done_;
  watch_busy_ = busy;
  watch_done_ = done;
  return stuck;
}

void Runtime::fanout(Job& job) {
  const NodeSlot& slot = nodes_[static_cast<std::size_t>(job.node)];
  if (job.port < 0 || static_cast<std::size_t>(job.port) >= slot.outputs.size()) return;
  const std::vector<Target>& targets = slot.outputs[static_cast<std::size_t>(job.port)];
  const bool tracing = env_.tracing();
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const Target& target = targets[k];
    if (tracing) {
      TraceEvent trace;
      trace.scenario_id = scenario_.id;
      trace.wire_id = target.wire_id;
      trace.payload = job.msg.payload;
      trace.kind = TraceKind::Wire;
      trace.at = unix_millis_now();
      env_.trace(std::move(trace));
    }
    // Every wire but the last gets a copy; the last takes the message itself.
    Msg msg = k + 1 < targets.size() ? Msg(job.msg) : std::move(job.msg);
    work_.push_back(Job{target.node, target.port, At::Input, std::move(msg)});
  }
}

void Runtime::process(Job& job) {
  NodeSlot& slot = nodes_[static_cast<std::size_t>(job.node)];
  if (env_.tracing()) {
    TraceEvent trace;
    trace.scenario_id = scenario_.id;
    trace.node_id = slot.id;
    trace.payload = job.msg.payload;
    trace.kind = TraceKind::Node;
    trace.at = unix_millis_now();
    env_.trace(std::move(trace));
  }
  Outputs out;
  if (chain_ != nullptr) open_step(job.node, job.port, job.msg);
  current_node_ = job.node;
  try {
    out = slot.block->process(*this, job.port, job.msg);
    current_node_ = -1;
  } catch (...) {
    current_node_ = -1;
    step_ = -1;
    const std::string what = crash_text(std::current_exception());
    log(LogLevel::Error, slot.id, textf("сбой в блоке: %v", what));
    log_line(textf("engine: паника в блоке %s/%s: %v", scenario_.id, slot.id, what));
    return;
  }
  if (chain_ != nullptr) {
    detail::LiveStep* step = step_ >= 0 ? &chain_->steps[static_cast<std::size_t>(step_)] : nullptr;
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (!out[j]) continue;
      out[j]->run = chain_->id;
      if (step != nullptr && j < 64) step->outputs |= 1ULL << j;
    }
    step_ = -1;
  }
  for (std::size_t j = 0; j < out.size(); ++j) {
    if (out[j]) work_.push_back(Job{job.node, static_cast<int>(j), At::Output, std::move(*out[j])});
  }
}

// ---- Recording ------------------------------------------------------------------------------

namespace {

// Journal lines kept per step: a block that writes more in one message is no help read back.
constexpr std::size_t kLinesPerStep = 16;

std::size_t step_bytes(const detail::LiveStep& s) {
  std::size_t n = sizeof(runs::Step) + s.payload.size();
  for (const auto& [k, v] : s.fields) n += 2 * sizeof(std::string) + k.size() + v.size();
  return n;
}

}  // namespace

std::uint64_t Runtime::chain_run() const {
  // Only the holder of the turn may look at chain_.
  return holds_turn(this) && chain_ != nullptr ? chain_->id : 0;
}

std::shared_ptr<Runtime::Hold> Runtime::hold_current() {
  const std::uint64_t run = chain_run();
  if (run == 0 || !hold(run)) return nullptr;
  return std::make_shared<Hold>(weak_from_this(), run);
}

bool Runtime::hold(std::uint64_t run) {
  // The chain's own run goes into live_ with its first count outside the chain.
  if (holds_turn(this) && chain_own_ != nullptr && chain_own_->id == run) {
    std::lock_guard lock(runs_mu_);
    chain_own_->open = 2;  // the chain's and this one
    live_.emplace(run, std::move(chain_own_));
    return true;
  }
  std::lock_guard lock(runs_mu_);
  const auto it = live_.find(run);
  if (it == live_.end()) return false;
  ++it->second->open;
  return true;
}

void Runtime::release(std::uint64_t run) {
  std::unique_ptr<detail::LiveRun> done;
  {
    std::lock_guard lock(runs_mu_);
    const auto it = live_.find(run);
    if (it == live_.end() || --it->second->open > 0) return;
    done = std::move(it->second);
    live_.erase(it);
  }
  finalize(std::move(done));
}

void Runtime::enter_run(Job& job) {
  if (job.msg.run != 0) {
    // The job's count of its run now stands for the chain.
    std::lock_guard lock(runs_mu_);
    if (const auto it = live_.find(job.msg.run); it != live_.end()) {
      chain_ = it->second.get();
      return;
    }
  }
  const NodeSlot& slot = nodes_[static_cast<std::size_t>(job.node)];
  std::unique_ptr<detail::LiveRun> run;
  if (spare_ != nullptr) {
    run = std::move(spare_);
    *run = detail::LiveRun{.steps = std::move(run->steps)};  // keeps the room of its steps
  } else {
    run = std::make_unique<detail::LiveRun>();
    run->steps.reserve(8);
  }
  run->trigger = job.node;
  run->started_at = unix_millis(now());
  run->began = steady_now();
  run->id = runs_->begin(scenario_.id, slot.ref, false, run->started_at, job.msg.payload);
  job.msg.run = run->id;
  chain_own_ = std::move(run);
  chain_ = chain_own_.get();
}

void Runtime::leave_run() {
  const std::uint64_t run = chain_->id;
  chain_ = nullptr;
  step_ = -1;
  if (chain_own_ != nullptr) {
    finalize(std::move(chain_own_));
  } else {
    release(run);
  }
  // Stopped by a block of this chain: nothing of the scenario runs any more.
  if (stopped_.load()) close_open();
}

void Runtime::open_step(int node, int input, const Msg& msg) {
  detail::LiveRun& run = *chain_;
  ++run.step_count;
  if (run.steps.size() >= runs::kStepsKept || run.bytes >= runs::kRunBytes) {
    run.cut = true;
    step_ = -1;
    return;
  }
  detail::LiveStep& s = run.steps.emplace_back();
  s.t = std::chrono::duration<double, std::milli>(steady_now() - run.began).count();
  s.node = node;
  s.input = input;
  s.payload = runs::cut_text(msg.payload);
  if (!msg.device_id.empty()) s.fields.emplace_back("device", runs::cut_text(msg.device_id));
  if (!msg.property.empty()) s.fields.emplace_back("property", runs::cut_text(msg.property));
  if (!msg.origin.empty() && msg.origin != nodes_[static_cast<std::size_t>(run.trigger)].name) {
    s.fields.emplace_back("origin", runs::cut_text(msg.origin));
  }
  for (const auto& [name, value] : msg.vars) s.fields.emplace_back("var:" + name, runs::cut_text(value));
  run.bytes += step_bytes(s);
  step_ = static_cast<int>(run.steps.size() - 1);
}

void Runtime::note_log(LogLevel level, std::string_view text) {
  if (chain_run() == 0) return;
  if (level == LogLevel::Error) chain_->error = true;
  if (step_ < 0) return;
  auto& lines = chain_->steps[static_cast<std::size_t>(step_)].log;
  if (lines.size() >= kLinesPerStep) return;
  lines.push_back(runs::LogLine{level, runs::cut_text(text)});
  chain_->bytes += sizeof(runs::LogLine) + lines.back().text.size();
}

std::shared_ptr<detail::Note> Runtime::note_command(std::string_view device, std::string_view property,
                                                    std::string_view value) {
  if (runs_ == nullptr || chain_run() == 0 || step_ < 0) return nullptr;
  auto note = std::make_shared<detail::Note>();
  note->command.device = runs::cut_text(device);
  note->command.property = runs::cut_text(property);
  note->command.value = runs::cut_text(value);
  chain_->steps[static_cast<std::size_t>(step_)].command = note;
  return note;
}

void Runtime::finalize(std::unique_ptr<detail::LiveRun> live) {
  auto run = std::make_shared<runs::Run>();
  const NodeSlot& trigger = nodes_[static_cast<std::size_t>(live->trigger)];
  run->id = live->id;
  run->started_at = live->started_at;
  run->trigger = trigger.ref;
  run->by_hand = live->by_hand;
  run->outcome = stopped_.load()     ? runs::Outcome::Stopped
                 : live->step_limit  ? runs::Outcome::Steps
                 : live->error       ? runs::Outcome::Error
                                     : runs::Outcome::Done;
  run->duration_ms = std::chrono::duration<double, std::milli>(steady_now() - live->began).count();
  run->step_count = live->step_count;
  run->cut = live->cut;
  run->steps.reserve(live->steps.size());
  const runs::Command* last = nullptr;
  for (detail::LiveStep& s : live->steps) {
    const NodeSlot& slot = nodes_[static_cast<std::size_t>(s.node)];
    runs::Step& step = run->steps.emplace_back();
    step.t = s.t;
    step.block = slot.ref;
    step.input = s.input;
    step.payload = std::move(s.payload);
    step.fields = std::move(s.fields);
    step.outputs = s.outputs;
    step.log = std::move(s.log);
    if (s.command) {
      // An answer that comes after all (the run was stopped) finds the command moved out.
      std::lock_guard lock(s.command->mu);
      step.command = std::move(s.command->command);
      last = &*step.command;
    }
  }
  if (last != nullptr) {
    run->summary = runs::cut_text(env_.device_name(last->device) + " ← " + last->value, 120);
  } else if (!run->steps.empty()) {
    run->summary = runs::cut_text(run->steps.front().payload, 120);
  }
  runs_->finish(scenario_.id, std::move(run));
  // The holder of the turn keeps the buffers for the next run it begins. spare_ is its alone:
  // a background task that ends a run must not even look at it.
  if (holds_turn(this) && spare_ == nullptr) {
    live->steps.clear();
    spare_ = std::move(live);
  }
}

// The runs still open when the runtime stops end as stopped.
void Runtime::close_open() {
  if (runs_ == nullptr) return;
  std::unordered_map<std::uint64_t, std::unique_ptr<detail::LiveRun>> open;
  {
    std::lock_guard lock(runs_mu_);
    open.swap(live_);
  }
  for (auto& [id, run] : open) finalize(std::move(run));
}

}  // namespace dororiruvi::engine
