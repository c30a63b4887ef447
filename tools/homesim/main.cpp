// homesim plays the home-controller server for demos, tests and benchmarks: it publishes the
// controller configuration and the device values on the broker, lets the values change by
// themselves, and answers every command with the device's new state, as a controller does.
//
// Everything runs on one thread: the io_context below carries the MQTT client, the timers and
// the signal handler, so the simulated home needs no lock.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "devices/devices.h"
#include "home.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"

namespace dororiruvi::homesim {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Printed through data() by C functions that stop at a null byte, so this must stay a view of a
// whole string literal. The defaults quoted here are written by hand and must agree with the
// initial values in Flags.
constexpr std::string_view kUsage =
    "homesim: a home-controller server simulator\n"
    "\n"
    "  -broker host:port  the MQTT broker (default 127.0.0.1:1883)\n"
    "  -prefix name       topic prefix (default demo)\n"
    "  -rate n            live value changes per second (default 1; 0: only the initial\n"
    "                     values and the answers to commands)\n"
    "  -seed n            picks the initial values and the course of the changes (default 1)\n"
    "  -devices n         devices in the home (default 30, at most 10000): the thirty of the\n"
    "                     demo home and made-up relays, sensors and inputs for the rest\n";

struct Flags {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  std::string prefix = "demo";
  double rate = 1;
  std::uint64_t seed = 1;
  int devices = Home::kBuiltInDevices;
};

// Writes to flags only what it has parsed: "[::1]:1883" gives host "::1" and port 1883, while
// "box" or "box:" sets the host and leaves flags.port as it was. An empty host, as in ":1883", is
// an error.
Result<void> parse_broker(std::string_view text, Flags& flags) {
  if (text.starts_with("tcp://")) text.remove_prefix(6);
  if (text.starts_with("mqtt://")) text.remove_prefix(7);
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {  // [::1]:1883
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail(textf("bad broker address %q", text));
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return fail(textf("bad broker address %q", text));
      port = text.substr(close + 2);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return fail(textf("bad broker address %q", text));
  flags.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing characters such as "1883x". Parsing into a wider unsigned
    // lets 70000 be seen as out of range here instead of being cut down by the cast to 16 bits
    // below.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail(textf("bad broker port %q", port));
    }
    flags.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

// Go-style flags: -name value, -name=value, and the same with two dashes.
Result<std::optional<Flags>> parse_flags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") return std::optional<Flags>();
    if (!arg.starts_with('-')) return fail(textf("unexpected argument %q", arg));
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg;
    std::string value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken as the value even if it begins with a dash, so "-rate -1"
      // reaches the range check as "-1" and is refused there.
      value = argv[++i];
    } else {
      return fail(textf("flag -%s needs a value", name));
    }
    if (name == "broker") {
      DR_TRY_VOID(parse_broker(value, flags));
    } else if (name == "prefix") {
      // Outer slashes go because the topics add their own: "/home/" becomes "home", and slashes
      // inside the name stay. A prefix with nothing left falls back to the default, so topics
      // never start with an empty level.
      std::string_view p = trim_space(value);
      while (p.starts_with('/')) p.remove_prefix(1);
      while (p.ends_with('/')) p.remove_suffix(1);
      flags.prefix = p.empty() ? "demo" : std::string(p);
    } else if (name == "rate") {
      double rate = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
      // Written as !(rate >= 0) so that NaN, which from_chars accepts and which fails every
      // comparison, is refused too. The upper bound also shuts out infinity.
      if (ec != std::errc() || end != value.data() + value.size() || !(rate >= 0) || rate > 1e6) {
        return fail(textf("bad rate %q (0 to 1000000 per second)", value));
      }
      flags.rate = rate;
    } else if (name == "devices") {
      int devices = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), devices);
      if (ec != std::errc() || end != value.data() + value.size() || devices < Home::kBuiltInDevices ||
          devices > Home::kMaxDevices) {
        return fail(textf("bad device count %q (%d to %d)", value, Home::kBuiltInDevices, Home::kMaxDevices));
      }
      flags.devices = devices;
    } else if (name == "seed") {
      std::uint64_t seed = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return fail(textf("bad seed %q", value));
      }
      flags.seed = seed;
    } else {
      return fail(textf("unknown flag -%s", name));
    }
  }
  return std::optional<Flags>(flags);
}

// Connects one Home to the MQTT client. Call start() once, then run the io_context; from there
// on_connected() publishes the state and starts the tick chain, and on_command() answers commands.
// The callbacks and timers hold a plain this, so the object must outlive the last handler the
// io_context runs.
class Simulator {
 public:
  // The initializers after flags_ read the member, since the parameter has been moved from. This
  // works because members are built in declaration order, so flags_ must stay declared ahead of
  // home_, the prefixes and log_each_change_.
  Simulator(asio::io_context& io, Flags flags)
      : io_(io),
        flags_(std::move(flags)),
        home_(flags_.seed, flags_.devices),
        tick_timer_(io),
        report_timer_(io),
        command_prefix_(flags_.prefix + "/v1/client/devices/"),
        value_prefix_(flags_.prefix + "/v1/server/devices/"),
        log_each_change_(flags_.rate <= 2) {}

  void start() {
    mqtt::ClientOptions options;
    options.host = flags_.host;
    options.port = flags_.port;
    // A broker drops the older connection when a second client arrives with the same id, so the
    // process id keeps several simulators on one machine apart.
    options.client_id = textf("homesim-%d", static_cast<long long>(::getpid()));
    options.first_retry_interval = std::chrono::milliseconds(1000);
    options.reconnect_max_delay = std::chrono::milliseconds(5000);
    mqtt::ClientHandlers handlers;
    handlers.on_message = [this](const mqtt::Message& m) { on_command(m); };
    handlers.on_connected = [this] { on_connected(); };
    handlers.on_connection_lost = [](const Error& e) {
      log_line(textf("homesim: connection lost: %s", e.text()));
    };
    handlers.on_connect_failed = [](const Error& e) {
      log_line(textf("homesim: cannot connect: %s", e.text()));
    };
    client_ = mqtt::Client::create(io_, std::move(options), std::move(handlers));
    log_line(textf("homesim: broker %s:%d, prefix %s, %d controllers, %d devices, rate %v/s, seed %d",
                   flags_.host, static_cast<int>(flags_.port), flags_.prefix,
                   home_.controller_count(), home_.device_count(), flags_.rate,
                   static_cast<unsigned long long>(flags_.seed)));
    client_->start();
  }

  void stop() {
    // Cancelling does not reach a timer handler that is already queued with success, so the
    // handlers also test this flag before they touch the client or arm themselves again.
    stopping_ = true;
    tick_timer_.cancel();
    report_timer_.cancel();
    if (client_) client_->stop();
  }

 private:
  void on_connected() {
    if (stopping_) return;
    // A clean session forgets the subscription, and the broker may have lost its retained
    // messages when it restarted: say everything again on every connection.
    client_->subscribe(command_prefix_ + "#", mqtt::Qos::AtLeastOnce, [](Result<void> r) {
      if (!r) log_line(textf("homesim: command subscription failed: %s", r.error().text()));
    });
    const std::string& document = home_.document();
    client_->publish(mqtt::config_topic(flags_.prefix), document, mqtt::Qos::AtLeastOnce,
                     mqtt::Retain::Yes, [](Result<void> r) {
                       if (!r) log_line(textf("homesim: configuration not published: %s", r.error().text()));
                     });
    const auto values = home_.all_values();
    for (const Publication& p : values) publish(p);
    log_line(textf("homesim: connected; published the configuration (%d bytes) and %d values",
                   static_cast<long long>(document.size()), static_cast<long long>(values.size())));
    // This runs again after a reconnect while the tick chain from the first connection is still
    // alive. Without ticking_ a second chain would start and the rate would double.
    if (flags_.rate > 0 && !ticking_) {
      ticking_ = true;
      next_tick_ = Clock::now();
      schedule_tick();
      if (!log_each_change_) schedule_report();
    }
  }

  // Splits what follows the prefix at the first slash: "lamp/on" is device "lamp", property "on",
  // and further slashes stay in the property. An empty device or property is logged and dropped. A
  // refused command publishes nothing, so the retained values stand.
  void on_command(const mqtt::Message& m) {
    // The "#" filter also matches its parent level, the topic without the final slash. This test
    // drops that one, so the substr below stays in range.
    if (!m.topic.starts_with(command_prefix_)) return;
    const std::string_view rest = m.topic.substr(command_prefix_.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
      log_line(textf("homesim: ignored command topic %s", m.topic));
      return;
    }
    const std::string_view device = rest.substr(0, slash);
    const std::string_view property = rest.substr(slash + 1);
    const CommandResult result = home_.command(device, property, m.payload);
    if (!result.refusal.empty()) {
      log_line(textf("homesim: command %s/%s = %q refused: %s", device, property, m.payload,
                     result.refusal));
      return;
    }
    for (const Publication& p : result.publications) publish(p);
    // front() relies on Home::command giving at least one publication whenever the refusal is
    // empty.
    log_line(textf("homesim: command %s/%s = %q -> %s", device, property, m.payload,
                   result.publications.front().payload));
  }

  // Sent at most once, with no acknowledgement to wait for: a value lost with the connection goes
  // out again when on_connected() publishes them all.
  void publish(const Publication& p) {
    // Values are retained, as a controller's are, so a service that starts later sees the
    // current state at once.
    client_->publish(value_prefix_ + p.device + "/" + p.property, p.payload,
                     mqtt::Qos::AtMostOnce, mqtt::Retain::Yes, nullptr);
  }

  // Arms one wait, whose handler arms the next. Deadlines are counted from the previous deadline
  // and not from now, so the time spent publishing does not slow the rate; a tick that is late by
  // up to a second is caught up by waits that expire at once.
  void schedule_tick() {
    if (flags_.rate >= 1000) {
      next_tick_ += std::chrono::milliseconds(1);  // batches of rate/1000 per millisecond
    } else {
      next_tick_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / flags_.rate));
    }
    tick_timer_.expires_at(next_tick_);
    tick_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      const double due = flags_.rate >= 1000 ? flags_.rate / 1000 : 1;
      // Carries the fraction of a change to the next tick. At rate 1500 each millisecond adds 1.5:
      // the first tick makes one change and keeps 0.5, the second reaches 2.0 and makes two.
      carry_ += due;
      const auto now = Clock::now();
      // After a stall (a slow broker, a suspended machine) start afresh instead of bursting.
      if (now - next_tick_ > std::chrono::seconds(1)) next_tick_ = now;
      if (client_->connected()) {
        for (; carry_ >= 1; carry_ -= 1) {
          for (const Publication& p : home_.tick()) {
            publish(p);
            ++published_;
            if (log_each_change_) log_line(textf("homesim: %s/%s = %s", p.device, p.property, p.payload));
          }
        }
      } else {
        // While disconnected the home stands still and the changes due are dropped, so they do not
        // pile up and burst out on reconnection. The chain itself keeps running.
        carry_ = 0;
      }
      schedule_tick();
    });
  }

  // Stands in for the line per change at rates above 2. It counts publications, and one tick of
  // the home may give more than one.
  void schedule_report() {
    report_timer_.expires_after(std::chrono::seconds(10));
    report_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      log_line(textf("homesim: %d value changes published in the last 10 s",
                     static_cast<long long>(published_)));
      published_ = 0;
      schedule_report();
    });
  }

  asio::io_context& io_;
  Flags flags_;
  Home home_;
  asio::steady_timer tick_timer_;
  asio::steady_timer report_timer_;
  std::shared_ptr<mqtt::Client> client_;
  const std::string command_prefix_;
  const std::string value_prefix_;
  const bool log_each_change_;
  bool stopping_ = false;
  bool ticking_ = false;
  Clock::time_point next_tick_{};
  double carry_ = 0;
  long long published_ = 0;
};

// Returns 2 for bad flags, with the usage on stderr, and 0 for help or a normal stop.
int run(int argc, char** argv) {
  set_log_style(LogStyle::Timestamped);
  auto parsed = parse_flags(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "homesim: %s\n\n%s", parsed.error().text().c_str(), kUsage.data());
    return 2;
  }
  if (!*parsed) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }

  // Declared first so that it is destroyed last: the simulator, signal set and timer below all
  // need their context while they are torn down.
  asio::io_context io;
  Simulator sim(io, **parsed);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  // This pending wait also keeps io.run() from running out of work, for example at rate 0 when no
  // tick timer is armed. The captured locals stay valid because run() does not return before the
  // loop ends.
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log_line(textf("homesim: signal %d, stopping", signal));
    sim.stop();
    // Room for the DISCONNECT to leave before the loop ends.
    grace.expires_after(std::chrono::milliseconds(200));
    grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });
  sim.start();
  io.run();
  log_line("homesim: stopped");
  return 0;
}

}  // namespace
}  // namespace dororiruvi::homesim

int main(int argc, char** argv) { return dororiruvi::homesim::run(argc, argv); }
