#pragma once
// The simulated home behind the home-controller server: three controllers with thirty devices
// across the device groups, their current property values, and what a real controller does
// with a command or as time passes. No I/O here; main.cpp moves the publications over MQTT.
//
// Thread rule: not thread-safe. homesim drives one Home from its single io thread.

#include <cstdint>
#include <utility>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.h"

namespace dororiruvi::homesim {

// One device value to publish on prefix/v1/server/devices/DEVICE/PROPERTY.
struct Publication {
  std::string device;
  std::string property;
  std::string payload;
  bool operator==(const Publication&) const = default;
};

// What came of a command: the values to report back, or why it was refused.
struct CommandResult {
  std::vector<Publication> publications;
  std::string refusal;  // empty when the command was carried out
};

class Home {
 public:
  // The seed picks the initial values and the course of the live changes. A home of more than
  // the thirty built-in devices gets the rest as made-up relays, temperature sensors and
  // inputs on controllers of their own, which change with the others (for benchmarks).
  explicit Home(std::uint64_t seed, int devices = kBuiltInDevices);

  static constexpr int kBuiltInDevices = 30;
  static constexpr int kMaxDevices = 10000;

  // The controller configuration document, built once so every publication has the same bytes.
  const std::string& document() const { return document_; }
  int controller_count() const { return controllers_; }
  int device_count() const { return static_cast<int>(devices_.size()); }

  // Every current value, device by device: what a controller reports when it comes online.
  std::vector<Publication> all_values() const;

  // Carries out a command the way a controller does: the new state of the property (and of a
  // property that follows it, such as a curtain's position) is reported back.
  CommandResult command(std::string_view device, std::string_view property, std::string_view text);

  // One change that happens by itself: a temperature drifts, an input changes, a meter moves.
  std::vector<Publication> tick();

 private:
  struct Device {
    std::string id;
    std::string name;
    const devices::GroupSpec* group;  // null for none in the table
    // Property and current text, in the group's property order (the order values go out).
    std::vector<std::pair<std::string, std::string>> values;
    std::string& value(std::string_view property);
  };
  // A reading that wanders between bounds, up to max_move per change, reported rounded to step.
  struct Drift {
    std::size_t device;
    std::string property;
    double value, low, high, step, max_move;
  };

  Device* find(std::string_view id);
  std::vector<Publication> drift(Drift& d);
  std::vector<Publication> flip_input(Device& d);

  std::mt19937_64 rng_;
  std::vector<Device> devices_;
  std::vector<Drift> drifts_;
  std::vector<std::size_t> inputs_;  // discrete inputs that change now and then
  std::string document_;
  int controllers_ = 3;
};

}  // namespace dororiruvi::homesim
