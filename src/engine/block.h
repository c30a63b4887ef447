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
  // Called on the scenario's worker thread only. The message is the block's own copy.
  virtual Outputs process(Runtime& runtime, int port, Msg& msg) = 0;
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
