#pragma once
// One running scenario: its compiled blocks and routing tables, a bounded inbox through which
// every thread hands work in, and the timers and background tasks that blocks started, so that
// stopping the scenario silences all of them. A scenario has no thread of its own: its jobs run
// in turns taken on a small pool of workers that every scenario shares, like a strand, so that
// the blocks still see one job at a time, in the order the jobs came.
//
// Thread rule: emit, kick, after, after_input, after_func, go, log, deliver and the accessors may
// be called from any thread. The inbox (ring_, head_, count_, stopping_, silenced_, turn_) is
// guarded by inbox_mu_, and so are deferred_ and the state of each entry in it; timers_ by
// timers_mu_. The routing tables are written by compile() only and read-only afterwards. work_,
// current_node_, ends_ and the recording of the current run (chain_, chain_own_, step_, and the
// steps of the run chain_ points to) are touched only by the thread that holds the turn (turn_ is
// Held): a shared worker, or a thread that found the turn free and took it to run a device event
// (offer()) or the ends of deferred messages (complete()). runs_mu_ guards live_ and the open
// count of each run in it; a run whose count falls to zero is no one's any more, so whoever
// brought it there hands it to the store. No lock is held while calling out.
//
// Runs: a run begins where a message without one starts a chain (a trigger fired or was kicked)
// and carries its id in every message that follows from it. It stays open while anything of it
// is left outside the chain that runs now: jobs in the inbox, timers carrying its message,
// deferred ends, background tasks started by its blocks. Each of those holds one count of the run;
// only then is the run put into live_, so a chain that ends by itself never takes runs_mu_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "engine/block.h"
#include "engine/env.h"
#include "engine/msg.h"
#include "model/scenario.h"

namespace dororiruvi::runs {
class Store;
struct Block;
}

namespace dororiruvi::engine {

namespace detail {
struct Timer;
struct Pending;
struct LiveRun;
struct Note;
}  // namespace detail

// A timer a block started. stop() cancels it if it has not fired yet; stopping an empty or
// already fired handle does nothing. Copies refer to the same timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::Timer> timer) : timer_(std::move(timer)) {}
  void stop() const;
  explicit operator bool() const { return timer_ != nullptr; }

 private:
  std::shared_ptr<detail::Timer> timer_;
};

class Runtime;

// A message whose block finishes it later (Runtime::defer). Copies refer to the same message.
class Deferred {
 public:
  Deferred() = default;
  explicit operator bool() const { return pending_ != nullptr; }
  // Hands over the rest of the block's work on the message; call it once, from any thread.
  // `then` runs after the rest of every message deferred before this one, never while a block
  // of the scenario runs, and never once the scenario has stopped: in the scenario's turn on a
  // shared worker, or, when nobody holds or waits for the turn, at once on the thread that calls
  // finish. So it must not block.
  void finish(std::function<void()> then) const;

 private:
  friend class Runtime;
  std::weak_ptr<Runtime> runtime_;
  std::shared_ptr<detail::Pending> pending_;
};

// Turns a stored scenario into a runtime that is ready to start; nothing runs until start().
// The only error is a block that cannot be built: "блок %q: %w".
Result<std::shared_ptr<Runtime>> compile(const model::Scenario& scenario, Env& env);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static constexpr std::size_t kInboxCapacity = 256;
  static constexpr int kStepLimit = 512;
  // Deferred messages waiting for their ends; at the limit the scenario takes no more new work.
  static constexpr std::size_t kDeferredLimit = 256;
  using Delay = std::chrono::steady_clock::duration;

  ~Runtime();  // stops the runtime if it is still running; its open runs end as stopped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& id() const { return scenario_.id; }
  const std::string& name() const { return scenario_.name; }
  const model::Scenario& scenario() const { return scenario_; }
  // The environment as blocks see it: the service's, with the device commands a block sends
  // while it processes a message noted on that step of the run.
  Env& env() const { return *block_env_; }
  // The service's environment itself, as the runtime was compiled with.
  Env& service_env() const { return env_; }
  // The display name of a block: its own name, else its type's title; empty for an unknown id.
  std::string_view node_name(std::string_view block_id) const;

  // Queues the message as leaving that block's output. Ignored when no block has that id.
  void emit(std::string_view block_id, int port, Msg msg);
  // Starts a chain from a trigger's own listener: the message leaves output 0, and an empty
  // origin becomes the block's display name. Ignored when no block has that id.
  void kick(std::string_view block_id, Msg msg);
  // Starts a chain by hand from a trigger block (a block of the trigger category), as if it had
  // fired: the message leaves output 0 and the run is marked as started by hand. The id of the
  // run; 0 when the block is no trigger, the scenario takes no more work, or no history is kept.
  std::uint64_t kick_by_hand(std::string_view block_id, Msg msg);
  bool is_trigger(std::string_view block_id) const;
  // After the delay, the message leaves that block's output (as emit).
  TimerHandle after(Delay delay, std::string_view block_id, int port, Msg msg);
  // After the delay, the block itself receives the message in process() on that input port.
  TimerHandle after_input(Delay delay, std::string_view block_id, int port, Msg msg);
  // After the delay, runs fn on a thread for short blocking steps unless the runtime has stopped
  // by then. Background tasks never hold it back.
  TimerHandle after_func(Delay delay, std::function<void()> fn);
  // The present moment on the wall clock and on the steady clock, as every timer above counts
  // it: the system clocks, or the test clock of the services when they carry one. Blocks read
  // time only through these, so that tests can move it.
  SystemTime now() const;
  SteadyTime steady_now() const;
  // Runs the task on a background thread (a bounded set, apart from timer callables). Its token is cancelled when the runtime stops or when the
  // task returns. The runtime does not wait for it; the task keeps the runtime (and so its
  // blocks) alive while it runs. A task handed over after stop is not run.
  void go(std::function<void(std::stop_token)> task);
  // Inside process() only: lets the block finish the message later (when the broker has answered)
  // while the scenario goes on with the next messages; the ends run in the order the messages
  // were deferred. Empty when the block's outputs lead to other blocks (they must see its result
  // before anything else happens) or outside a started runtime: the block then finishes at once.
  Deferred defer();
  // A journal entry of this scenario, under the block when the id names one.
  void log(LogLevel level, std::string_view block_id, std::string text);

  // Whether an apply of `stored` may leave this runtime running in its place: the runtime has
  // not been stopped, the block types are those it was built with, and the document is the
  // same save (updatedAt) with the same blocks, settings and wires, so compile() would build
  // it again. The blocks' canvas positions do not count: moving a block changes nothing that
  // runs, and the store moves them without a save.
  bool unchanged_by(const model::Scenario& stored) const;

  // The device keys the triggers watch, each once, in no particular order.
  std::vector<std::string> watched() const;
  // A device event: every trigger watching its key may turn it into a chain.
  void deliver(const DeviceEvent& event);
  // The same with the event's key already formed, so that the engine forms it once per event.
  void deliver(const DeviceEvent& event, std::string_view key);
  // Lets the jobs queued so far run, starts every timed block, then logs "сценарий запущен". Once.
  void start();
  // Silences everything (no job runs any more, every timer and token is cancelled) and waits
  // for a turn that another thread holds: once any call returns, no block of the scenario runs
  // again. Called by a block of the scenario itself, it returns at once, and nothing runs after
  // that block returns.
  void stop();

  // Runs one input job and all it causes on the caller's thread. Only for a runtime that was
  // never started: tests and benchmarks use it to measure routing without the hand-off.
  void run_input_now(std::string_view block_id, int port, Msg msg);

  // For the metrics: chains run to their end (or to the step limit), error entries logged,
  // chains stopped at the step limit, jobs waiting in the inbox.
  struct Counts {
    std::uint64_t runs = 0;
    std::uint64_t errors = 0;
    std::uint64_t step_stops = 0;
    std::size_t queued = 0;
  };
  Counts counts();
  // For the watchdog: true when the scenario had work (a chain running or jobs queued) at the
  // previous call and at this one and finished no chain in between, so its turn is stuck. One
  // caller, once per tick.
  bool stalled();

 private:
  friend Result<std::shared_ptr<Runtime>> compile(const model::Scenario& scenario, Env& env);
  friend class Deferred;
  struct Target {
    int node;
    int port;
    std::string wire_id;
  };
  struct NodeSlot {
    std::string id;
    std::string name;
    std::string type;
    bool starts = false;  // a trigger block: may be kicked by hand
    std::shared_ptr<const runs::Block> ref;  // how the steps of runs name it
    std::unique_ptr<Block> block;
    Trigger* trigger = nullptr;
    std::vector<std::vector<Target>> outputs;  // by output port
  };
  // Where a job's message stands: leaving a block by an output port, to be routed along its
  // wires, or arriving at a block's input, to be processed.
  enum class At { Input, Output };
  struct Job {
    int node = -1;
    int port = 0;
    At at = At::Input;
    Msg msg;
  };

  // Who may run the scenario's blocks. Free: nobody, the next to come takes the turn. Queued: a
  // shared worker will take it (also before start()); stop() need not wait for it. Held: a
  // thread runs blocks or ends.
  enum class Turn { Free, Queued, Held };

  // A deferred end with the run and the step it belongs to.
  struct End {
    std::function<void()> then;
    std::uint64_t run = 0;
    int step = -1;
  };
  class BlockEnv;
  class Hold;

  Runtime(model::Scenario scenario, Env& env);

  int index_of(std::string_view block_id) const;
  // False when the job was dropped: the inbox was full or the runtime stops.
  bool push(Job job);
  // push() for a message that may belong to a run: the job holds a count of it.
  void enqueue(Job job);
  void offer(Job job);
  bool runnable() const;
  void schedule();
  void take_turn();
  void give_back(std::unique_lock<std::mutex>& lock);
  void release(std::unique_lock<std::mutex>& lock);
  void run(Job job);
  void fanout(Job& job);
  void process(Job& job);
  TimerHandle arm(Delay delay, std::function<void(Runtime&)> action);
  void complete(const std::shared_ptr<detail::Pending>& pending, std::function<void()> then);
  void run_end(End& end);
  void forget(const detail::Timer* timer);

  // Recording; see the top of the file for who may call what.
  std::uint64_t chain_run() const;  // the current chain's run, 0 when none or not this thread's
  bool hold(std::uint64_t run);
  std::shared_ptr<Hold> hold_current();
  void release(std::uint64_t run);
  void enter_run(Job& job);
  void leave_run();
  void open_step(int node, int input, const Msg& msg);
  void note_log(LogLevel level, std::string_view text);
  std::shared_ptr<detail::Note> note_command(std::string_view device, std::string_view property,
                                             std::string_view value);
  void finalize(std::unique_ptr<detail::LiveRun> run);
  void close_open();

  model::Scenario scenario_;
  Env& env_;
  std::vector<NodeSlot> nodes_;  // every live block, in node order (replaced ids stay unreachable)
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> index_;  // id -> nodes_ slot
  std::unordered_map<std::string, std::vector<int>, StringHash, std::equal_to<>> watch_;  // device key
  std::vector<Timed*> timed_;
  std::uint64_t types_revision_ = 0;  // of the block types compile() built the blocks with

  std::mutex inbox_mu_;
  std::condition_variable turn_cv_;  // stop() waits on it for the turn and for the silencing
  std::vector<Job> ring_;            // grows up to kInboxCapacity only when the scenario falls behind
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool stopping_ = false;
  bool silenced_ = false;  // the first stop() has cancelled every timer and token
  Turn turn_ = Turn::Queued;  // until start()
  bool quick_ = false;     // no block waits: offer() may run a device event on the delivering thread
  std::deque<std::shared_ptr<detail::Pending>> deferred_;  // oldest first

  std::atomic<bool> started_{false};
  std::atomic<bool> stop_called_{false};
  std::atomic<bool> stopped_{false};
  std::stop_source stop_source_;

  std::mutex timers_mu_;
  std::unordered_map<const detail::Timer*, std::shared_ptr<detail::Timer>> timers_;

  std::vector<Job> work_;  // the breadth-first work list of the current run
  int current_node_ = -1;  // the block in process(), for defer()
  std::vector<End> ends_;   // deferred ends taken in one go

  std::shared_ptr<runs::Store> runs_;  // the services' history; empty: nothing is recorded
  std::unique_ptr<Env> block_env_;
  std::mutex runs_mu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<detail::LiveRun>> live_;  // guarded by runs_mu_
  std::unique_ptr<detail::LiveRun> chain_own_;  // the current chain's run while nothing else holds it
  std::unique_ptr<detail::LiveRun> spare_;      // a finished run's buffers, for the next one
  detail::LiveRun* chain_ = nullptr;            // the run of the chain or end that runs now
  int step_ = -1;                               // its step in process(), -1: none or not kept

  // Written only by whoever holds the turn (errors_: by any thread), read by the metrics and
  // the watchdog. One writer at a time, handed over under inbox_mu_, so a load and a store do
  // instead of a locked add on every chain.
  static void bump(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> runs_begun_{0};
  std::atomic<std::uint64_t> runs_done_{0};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> step_stops_{0};
  std::uint64_t watch_done_ = 0;  // the watchdog's own, touched only in stalled()
  bool watch_busy_ = false;
};

}  // namespace dororiruvi::engine
