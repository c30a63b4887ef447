#pragma once
// What a live block is. Every block processes messages; some also start and stop with their
// scenario (Timed) and some turn device events into messages (Trigger). The runtime finds the
// extra kinds with dynamic_cast once, when it compiles the scenario.

#include <optional>
#include <string>
#include <vector>

#include "engine/msg.h"

namespace dororiruvi::engine {

class Runtime;
struct DeviceEvent;

// Entry j, when present, leaves the block on output j.
using Outputs = std::vector<std::optional<Msg>>;

class Block {
 public:
  virtual ~Block() = default;
  // Called by one thread at a time, in the order the messages came: a shared worker in the
  // scenario's turn, or the thread that delivered a device event (see waits()). The message is
  // the block's own copy.
  virtual Outputs process(Runtime& runtime, int port, Msg& msg) = 0;
  // False when process() never waits for another thread (a broker's answer, a peer, an outside
  // service); `wired`: some output of the block leads on. When no block of a scenario waits, a
  // device event runs on the thread that delivers it while nobody holds the scenario's turn,
  // which saves a thread hand-off per event. A block that would wait there could stall that
  // thread, so the answer must be true when in doubt.
  virtual bool waits(bool wired) const {
    (void)wired;
    return true;
  }
};

// Blocks with timers, listeners or other things that live while the scenario runs.
class Timed {
 public:
  virtual ~Timed() = default;
  virtual void start(Runtime& runtime) = 0;
  virtual void stop() = 0;
};

// Blocks that start a chain when a watched device property reports.
class Trigger {
 public:
  virtual ~Trigger() = default;
  // Device keys "device/property" to be fired for; asked once at compile time.
  virtual std::vector<std::string> watch() const = 0;
  // Runs on the thread that delivers the event, concurrently with process().
  virtual std::optional<Msg> fire(Runtime& runtime, const DeviceEvent& event) = 0;
};

}  // namespace dororiruvi::engine
