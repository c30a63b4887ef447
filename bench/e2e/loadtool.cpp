// e2e_load: device value → scenario → MQTT command, measured end to end over a real broker.
//
// One run starts a private mosquitto on a free 127.0.0.1 port and measures three paths through
// it with the same probe, one after the other:
//   broker only  the probe publishes to a topic it subscribes itself (one broker hop);
//   relay        mqtt_relay turns each device value into a command (two hops, no logic);
//   service      the real service with one scenario: device event on load_1/State, on every
//                change → device action on out_1/State passing the incoming payload on; with
//                --scenarios N also N - 1 scenarios of the same shape on devices never driven.
// For each: round-trip latency one at a time, then latency, loss and CPU per event at fixed
// rates, and resident memory idle and loaded. Budget misses are reported, never an error: the
// exit status is 1 only when something did not work at all (the broker did not start, the
// service never answered, a process died), 130 after Ctrl+C.
//
//   e2e_load [--service PATH] [--relay PATH] [--quick] [--rates 1000,5000]
//            [--round-trips N] [--seconds S] [--relay-threads 1] [--broker-scheme tcp]
//            [--scenarios 1]
//   e2e_load --scale [--quick] [--grid-scenarios 1,100,1000] [--grid-devices 30,1000,5000]
//            [--background 500] [--homesim PATH] [--rates 1000] [--seconds S]
//
// --scale measures how the service grows with the home instead: for each point of the grid a
// fresh broker, the simulator (homesim) with D devices and the service with S scenarios, and
// per point start-up, bootstrap and catalogue, memory, CPU and latency at a fixed rate, and
// the live channel's bytes to one editor, also while the simulator floods values.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "e2e/probe.h"
#include "e2e/process.h"
#include "e2e/web_probe.h"
#include "model/scenario.h"

namespace dororiruvi::bench {
namespace {

using namespace std::chrono_literals;

// run prints this on stderr and exits with status 2 whenever parse_options returns nothing, so an
// unknown option and a missing value both end here. The limits it names (5000 scenarios, 30 to
// 10000 devices) are enforced in parse_options, not derived from this text, so the two have to be
// changed together.
constexpr char kUsage[] =
    "usage: e2e_load [--service PATH] [--relay PATH] [--quick] [--rates 1000,5000]\n"
    "                [--round-trips N] [--seconds S] [--relay-threads 1] [--broker-scheme tcp]\n"
    "                [--scenarios 1]\n"
    "  --service      the service binary (default: dororiruvi next to this tool)\n"
    "  --relay        the plain relay (default: mqtt_relay next to this tool)\n"
    "  --quick        short phases, for CI\n"
    "  --rates        values per second of the loaded phases\n"
    "  --round-trips  sequential round trips per path\n"
    "  --seconds      length of each loaded phase\n"
    "  --relay-threads  io threads of the relay (the service has two)\n"
    "  --broker-scheme  how the service reaches the broker: tcp, or ssl / tls / mqtts over a TLS\n"
    "                 listener with certificates made for the run (the probe and relay stay on TCP)\n"
    "  --scenarios    scenarios the service runs (at most 5000): the measured one and the rest\n"
    "                 watching devices that are never driven\n"
    "  --scale        the grid of scenarios × devices below instead of the three paths\n"
    "  --grid-scenarios, --grid-devices  the grid's points (devices: 30 to 10000)\n"
    "  --background   values a second the simulator changes during a point's flood phase\n"
    "  --homesim      the simulator (default: homesim next to this tool)\n";

// First topic level shared by the service's configuration, the relay, the simulator and the
// probe's own topics. They have to agree, or commands would be published where the probe does not
// listen.
constexpr char kPrefix[] = "e2e";
// Its first level differs from kPrefix, so the probe's filter for commands does not match it and a
// broker-only value comes back through this subscription alone.
constexpr char kEchoTopic[] = "e2e-echo/value";
// Budgets of the service against the figures of the same run.
constexpr double kCpuBudget = 1.5;       // × the broker's CPU per event
constexpr double kLatencyBudget = 2.0;   // × the sequential p50 of the floor
// Compared with VmRSS, which the kernel gives in KiB. The limit is 10240 KiB and the comparison is
// strict, so exactly 10240 is a miss.
constexpr long kIdleRssBudgetKib = 10 * 1024;
// Upper bound of both --scenarios and each entry of --grid-scenarios.
constexpr int kMaxScenarios = 5000;

// The initial values are those of a full three-path run. parse_options lays the --quick and
// --scale presets over them and then the values given explicitly.
struct Options {
  std::string service;
  std::string relay;
  std::vector<int> rates{1000, 5000};
  int round_trips = 2000;
  int relay_threads = 1;
  std::string scheme = "tcp";
  int scenarios = 1;
  // Length of the sending part of a loaded phase. drain is the further time the probe gets for
  // answers still on their way, and CPU figures cover both parts.
  std::chrono::milliseconds loaded{3000};
  std::chrono::milliseconds drain{3000};
  bool scale = false;
  std::string homesim;
  std::vector<int> grid_scenarios{1, 100, 1000};
  std::vector<int> grid_devices{30, 1000, 5000};
  int background = 500;
};

// One fixed-rate phase. NAN means "no figure" and is printed as a dash. The scale grid fills only
// the rate, the result and cpu_us, so the broker and switch figures stay NAN there.
struct Loaded {
  int rate = 0;
  PhaseResult result;
  double cpu_us = NAN;         // the measured process per event
  double broker_cpu_us = NAN;  // mosquitto per event, same phase
  double switches = NAN;       // context switches of the measured process per event
  double broker_switches = NAN;
};

// All figures of one path. A value of -1 marks a /proc figure that could not be read, and while
// measured is false the table shows dashes for the whole column, whatever the other fields hold.
struct Figures {
  std::string name;
  bool measured = false;
  PhaseResult sequential;
  std::vector<Loaded> loaded;
  long rss_idle_kib = -1;
  long rss_loaded_kib = -1;
  long rss_peak_kib = -1;
  long threads_idle = -1;
  long vm_idle_kib = -1;
};

// Folder of the running executable, where the sibling binaries are looked for by default. readlink
// does not terminate the buffer, so the length it returns delimits the path. When the link cannot
// be read the current folder is used.
std::string own_dir() {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return dir_of(std::string_view(buf, static_cast<std::size_t>(n)));
}

// Returns nothing on the first invalid argument. Presets are applied only after the loop, and
// explicit numbers after the presets, so the order of the options does not matter: "--round-trips
// 50 --quick" and "--quick --round-trips 50" both give 50 trips with 1 s phases.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  const std::string dir = own_dir();
  o.service = join_path(dir, "dororiruvi");
  o.relay = join_path(dir, "mqtt_relay");
  o.homesim = join_path(dir, "homesim");
  bool quick = false;
  // The lists in Options already hold defaults, so their content cannot tell whether the user
  // chose them. These flags can, and keep a --scale preset from overwriting a list that was given.
  bool rates_given = false;
  bool grid_scenarios_given = false;
  bool grid_devices_given = false;
  // Held apart from Options until the presets have been applied, so that a number the user typed
  // wins over --quick and --scale.
  std::optional<int> round_trips;
  std::optional<int> seconds;
  // Accepts a positive decimal integer that fills the whole text. "10x", "0", "-5", an empty text
  // and a number too large for int are all refused, so callers check only their own upper limit.
  const auto number = [](std::string_view s) -> std::optional<int> {
    int v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return std::nullopt;
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      quick = true;
      continue;
    }
    if (arg == "--scale") {
      o.scale = true;
      continue;
    }
    // Parses a comma-separated list whose entries must lie in low..high. One bad entry rejects the
    // whole list: with the limits 30 and 10000, "30, 1000" gives two entries and "20,1000" gives
    // nothing.
    const auto list = [&number](std::string_view text, int low, int high) -> std::optional<std::vector<int>> {
      std::vector<int> out;
      for (const auto& part : split(text, ",")) {
        const auto n = number(trim_space(part));
        if (!n || *n < low || *n > high) return std::nullopt;
        out.push_back(*n);
      }
      return out;
    };
    // The two options without a value have already continued the loop, so whatever reaches this
    // point needs a following word. The increment below consumes it, which keeps it from being
    // read as an option itself.
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--service") {
      o.service = value;
    } else if (arg == "--relay") {
      o.relay = value;
    } else if (arg == "--homesim") {
      o.homesim = value;
    } else if (arg == "--grid-scenarios") {
      auto l = list(value, 1, kMaxScenarios);
      if (!l) return std::nullopt;
      o.grid_scenarios = std::move(*l);
      grid_scenarios_given = true;
    } else if (arg == "--grid-devices") {
      auto l = list(value, 30, 10000);
      if (!l) return std::nullopt;
      o.grid_devices = std::move(*l);
      grid_devices_given = true;
    } else if (arg == "--background") {
      const auto n = number(value);
      if (!n || *n > 100000) return std::nullopt;
      o.background = *n;
    } else if (arg == "--rates") {
      rates_given = true;
      o.rates.clear();
      for (const auto& part : split(value, ",")) {
        const auto rate = number(trim_space(part));
        if (!rate) return std::nullopt;
        o.rates.push_back(*rate);
      }
    } else if (arg == "--round-trips") {
      round_trips = number(value);
      if (!round_trips) return std::nullopt;
    } else if (arg == "--relay-threads") {
      const auto n = number(value);
      if (!n) return std::nullopt;
      o.relay_threads = *n;
    } else if (arg == "--broker-scheme") {
      // Lower-casing comes first, so "TLS" is accepted, and the lower-case form is what later goes
      // into the broker URL. tcp and mqtt mean the plain listener, the other three make uses_tls
      // true.
      o.scheme = to_lower_ascii(value);
      if (o.scheme != "tcp" && o.scheme != "mqtt" && o.scheme != "ssl" && o.scheme != "tls" && o.scheme != "mqtts") {
        return std::nullopt;
      }
    } else if (arg == "--scenarios") {
      const auto n = number(value);
      if (!n || *n > kMaxScenarios) return std::nullopt;
      o.scenarios = *n;
    } else if (arg == "--seconds") {
      seconds = number(value);
      if (!seconds) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // Shortens the phases but leaves the rates alone, so a quick run still measures each rate of the
  // list.
  if (quick) {
    o.round_trips = 200;
    o.loaded = 1000ms;
    o.drain = 2000ms;
  }
  // Runs after the quick preset because it sets its own number of round trips. With "--scale
  // --quick" and nothing else the result is 100 trips, 1 s of load at 1000/s and the single point
  // S=10 D=100.
  if (o.scale) {
    // One rate: the grid's figures are about the home's size, not the rate.
    if (!rates_given) o.rates = {1000};
    o.round_trips = quick ? 100 : 500;
    if (!quick) o.loaded = 2000ms;
    if (quick && !grid_scenarios_given) o.grid_scenarios = {10};
    if (quick && !grid_devices_given) o.grid_devices = {100};
  }
  // Last step, so that explicit numbers override both presets.
  if (round_trips) o.round_trips = *round_trips;
  if (seconds) o.loaded = std::chrono::seconds(*seconds);
  return o;
}

// The first three fields of the file are the averages over 1, 5 and 15 minutes. They are printed
// at the start and the end of a run as context for its figures. If the file cannot be read the
// strings stay empty and the run goes on.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// --- the processes -----------------------------------------------------------------------

bool uses_tls(const Options& o) { return o.scheme == "ssl" || o.scheme == "tls" || o.scheme == "mqtts"; }

// A CA and a server certificate for 127.0.0.1 signed by it, for the TLS listener.
Result<void> make_certificates(const TempDir& dir) {
  // -nodes leaves the private keys unencrypted, so neither openssl nor mosquitto stops to ask for
  // a passphrase.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(dir.file("ext.cnf")) << "subjectAltName=IP:127.0.0.1\n";
  // The order matters: the last command signs server.csr with ca.pem and ca.key, which the first
  // two commands create.
  for (const std::string& cmd :
       {"openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=e2e-ca",
        "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1",
        std::string("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                    "-days 2 -extfile ext.cnf")}) {
    // Each std::system call starts its own shell, so the change of folder has to be repeated for
    // the relative file names to work. The output is discarded, and a failure is reported by
    // naming the command.
    const std::string line = "cd " + dir.path() + " && " + cmd + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) return fail("openssl failed: " + cmd);
  }
  return {};
}

// Writes the configuration, starts mosquitto and returns the child only once its plain listener
// accepts connections, so callers can connect at once. A tls_port of 0 means no TLS listener. On
// failure the error carries the end of both log files, because the folder is a temporary one.
Result<std::unique_ptr<Child>> start_broker(const TempDir& dir, int port, int tls_port) {
  std::ofstream conf(dir.file("mosquitto.conf"));
  // A stock broker as a home controller runs it, minus persistence and the per-packet log.
  conf << "listener " << port << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest file " << dir.file("mosquitto.log") << "\n"
       << "log_type error\nlog_type warning\nlog_type notice\n"
       << "user root\n";  // as root mosquitto would otherwise switch users and lose the folder
  // In mosquitto's configuration the certificate options belong to the listener named last, so
  // this block leaves the plain listener above without TLS for the probe and the relay.
  if (tls_port > 0) {
    conf << "listener " << tls_port << " 127.0.0.1\n"
         << "cafile " << dir.file("ca.pem") << "\ncertfile " << dir.file("server.pem") << "\nkeyfile "
         << dir.file("server.key") << "\n";
  }
  // Flushes the file. Without it mosquitto could start on an empty or partly written
  // configuration.
  conf.close();
  auto broker = DR_TRY(Child::spawn({"mosquitto", "-c", dir.file("mosquitto.conf")}, dir.file("mosquitto.out")));
  // Polls every 20 ms for up to 10 s. Leaving the loop early when the process has ended or on
  // Ctrl+C avoids waiting out the deadline for a broker that cannot come up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !interrupted()) {
    if (accepts_connections(port)) return broker;
    if (!broker->running()) break;
    std::this_thread::sleep_for(20ms);
  }
  return fail("mosquitto did not start listening; its log:\n" + tail_of_file(dir.file("mosquitto.log"), 20) +
              tail_of_file(dir.file("mosquitto.out"), 20));
}

// The scenarios the service runs: every change of load_1/State is sent on to out_1/State, and
// each of the other `count - 1` does the same from idle_<i> to idle_out_<i>, which nobody drives.
std::string scenarios_file(int count) {
  // Builds one scenario of two nodes joined by a wire. The ids "event" and "action" need to be
  // unique only inside a scenario, so every scenario reuses them. The wire names them, so renaming
  // a node means changing the wire too.
  const auto relay = [](std::string id, const std::string& from, const std::string& to) {
    model::Scenario s;
    s.id = std::move(id);
    s.name = "e2e: " + from + " → " + to;
    s.enabled = true;
    // Leaving retained messages out keeps a value stored in the broker from setting off a command
    // that the probe did not ask for.
    Json event = {{"deviceId", from}, {"property", "State"}, {"mode", "change"}, {"allowRetained", false}};
    Json action = {{"deviceId", to}, {"property", "State"}, {"action", "payload"}, {"retain", false}};
    s.nodes.push_back(model::Node{.id = "event", .type = "device_event", .name = "", .x = 100, .y = 100,
                                  .props = std::make_shared<const Json>(std::move(event))});
    s.nodes.push_back(model::Node{.id = "action", .type = "device_action", .name = "", .x = 400, .y = 100,
                                  .props = std::make_shared<const Json>(std::move(action))});
    s.wires.push_back(model::Wire{.id = "w1", .from = {"event", 0}, .to = {"action", 0}});
    return s;
  };
  model::Bundle bundle;
  // The measured scenario. load_1 is the device in the topic that measure_process and
  // measure_point publish to, so the name has to stay the same in all three places.
  bundle.scenarios.push_back(relay("e2e-relay", "load_1", "out_1"));
  // Starts at 1 because the measured scenario already counts: a count of 3 gives e2e-relay,
  // e2e-idle-1 and e2e-idle-2, and a count of 1 gives no idle scenario at all.
  for (int i = 1; i < count; ++i) {
    const std::string n = std::to_string(i);
    bundle.scenarios.push_back(relay("e2e-idle-" + n, "idle_" + n, "idle_out_" + n));
  }
  return json_text(model::to_json(bundle), JsonStyle::Indented);
}

Result<std::unique_ptr<Child>> start_service(const Options& o, const TempDir& dir, int broker_port,
                                             int scenarios, int* web_port = nullptr) {
  // broker_port has to belong to a listener that speaks o.scheme, which is why run passes tls_port
  // when TLS is in use.
  const std::string broker = textf("%s://127.0.0.1:%d", o.scheme, broker_port);
  // Appended as the last line of the mqtt section, so it brings its own two-space indentation and
  // newline. For a plain broker it is empty and the YAML simply ends after the prefix.
  const std::string ca = uses_tls(o) ? "  caFile: " + dir.file("ca.pem") + "\n" : "";
  // A fresh port for the service's HTTP side. It goes both into the configuration and onto the
  // command line, and out through web_port for callers that send requests to it.
  const int http_port = DR_TRY(free_loopback_port());
  if (web_port != nullptr) *web_port = http_port;
  const std::string data = dir.file("data");
  DR_TRY_VOID(make_dirs(data));
  // The scenarios have to be in the data folder before the process is spawned below, so that they
  // are there when it starts.
  DR_TRY_VOID(write_file_atomic(join_path(data, "scenarios.json"), scenarios_file(scenarios)));
  // Every value is unique, so with de-duplication off each one reaches the scenario.
  DR_TRY_VOID(write_file_atomic(dir.file("config.yaml"),
                                textf("listen: 127.0.0.1:%d\n"
                                      "dataDir: %s\n"
                                      "dedupeMs: 0\n"
                                      "mqtt:\n"
                                      "  broker: %s\n"
                                      "  clientId: e2e-service\n"
                                      "  prefix: %s\n%s",
                                      http_port, data, broker, kPrefix, ca),
                                0600));
  return Child::spawn({o.service, "-config", dir.file("config.yaml"), "-listen", textf("127.0.0.1:%d", http_port)},
                      dir.file("service.log"));
}

// --- measuring ---------------------------------------------------------------------------

double per_event_us(double seconds, int events) {
  if (events <= 0) return NAN;
  return seconds * 1e6 / events;
}

// Runs the phases against one path. `process` is the process whose CPU and memory belong to
// the path (for the broker-only floor, the broker itself).
Result<Figures> measure(const std::string& name, Probe& probe, const std::string& topic, const Child& process,
                        const Child& broker, const Options& o) {
  // The idle figures are read first, before the phases below put load on the process, then come
  // the sequential trips and last the loaded phases in the order of o.rates. An unreadable CPU
  // sample ends the path with an error, while an unreadable memory figure only becomes -1.
  Figures f;
  f.name = name;
  std::this_thread::sleep_for(300ms);  // let start-up work settle before "idle"
  f.rss_idle_kib = status_kib(process.pid(), "VmRSS").value_or(-1);
  // status_kib is used here just to fetch the number: the Threads line of /proc/PID/status is a
  // plain count, not KiB.
  f.threads_idle = status_kib(process.pid(), "Threads").value_or(-1);
  f.vm_idle_kib = status_kib(process.pid(), "VmSize").value_or(-1);

  std::fprintf(stderr, "e2e: %s: %d sequential round trips\n", name.c_str(), o.round_trips);
  f.sequential = probe.sequential(topic, o.round_trips, 1000ms, 120s);
  for (int rate : o.rates) {
    if (interrupted()) break;
    std::fprintf(stderr, "e2e: %s: %d/s for %.1f s\n", name.c_str(), rate, static_cast<double>(o.loaded.count()) / 1000);
    // Both processes are sampled right before and right after the same phase, so their CPU figures
    // cover the same window, draining included, and can be set against each other. In the
    // broker-only path both samples come from the same process.
    const auto cpu_before = DR_TRY(cpu_sample(process.pid()));
    const auto broker_before = DR_TRY(cpu_sample(broker.pid()));
    Loaded l;
    l.rate = rate;
    l.result = probe.paced(topic, rate, o.loaded, o.drain);
    const auto cpu_after = DR_TRY(cpu_sample(process.pid()));
    const auto broker_after = DR_TRY(cpu_sample(broker.pid()));
    l.cpu_us = per_event_us(cpu_between(cpu_before, cpu_after), l.result.sent);
    l.broker_cpu_us = per_event_us(cpu_between(broker_before, broker_after), l.result.sent);
    // Guards the two divisions. When nothing was sent the fields keep their NAN and the table
    // shows dashes.
    if (l.result.sent > 0) {
      l.switches = static_cast<double>(cpu_after.context_switches - cpu_before.context_switches) / l.result.sent;
      l.broker_switches =
          static_cast<double>(broker_after.context_switches - broker_before.context_switches) / l.result.sent;
    }
    f.loaded.push_back(std::move(l));
  }
  f.rss_loaded_kib = status_kib(process.pid(), "VmRSS").value_or(-1);
  // VmHWM is the highest resident size since the process began, so it also covers start-up and can
  // exceed both other memory figures.
  f.rss_peak_kib = status_kib(process.pid(), "VmHWM").value_or(-1);
  // After Ctrl+C the phases may be cut short, so the figures are marked as not measured and are
  // not printed as results.
  f.measured = !interrupted();
  return f;
}

// Starts a path's process, waits until it answers, measures, stops it.
Result<Figures> measure_process(const std::string& name, Result<std::unique_ptr<Child>> started,
                                const std::string& log_path, Probe& probe, const Child& broker,
                                const Options& o) {
  // The spawn result is passed in unchecked, so a failed start is reported here with the name of
  // the path. The parameter is taken by value and owns the child until this function returns.
  if (!started) return fail(wrap(name, started.error()));
  auto& process = **started;
  // The topic of the device that the measured scenario watches. The relay is driven through the
  // same topic, so both paths get identical input.
  const std::string topic = std::string(kPrefix) + "/v1/server/devices/load_1/State";
  // In one-second rounds, so that a process that died at start is not waited for.
  bool answered = false;
  // At most 15 rounds of 1 s, which is where the "15 s" of the message below comes from. Change
  // both together.
  for (int round = 0; round < 15 && !answered && !interrupted() && process.running(); ++round) {
    answered = probe.wait_for_answer(topic, 250ms, 1s);
  }
  if (!answered) {
    // Checked first, so that Ctrl+C during the wait is not reported as a process that failed to
    // answer.
    if (interrupted()) return fail("interrupted");
    return fail(textf("%s did not answer (%s); its log:\n%s", name,
                      process.running() ? "still running after 15 s" : "it exited", tail_of_file(log_path, 30)));
  }
  // The result is not examined before the process is known to be alive. If the process died, the
  // reader gets the end of its log instead of the error that measure ran into because of it.
  auto figures = measure(name, probe, topic, process, broker, o);
  if (!process.running()) {
    return fail(textf("%s exited during the run; its log:\n%s", name, tail_of_file(log_path, 30)));
  }
  // A bad exit status after a complete measurement is only reported. The figures were taken before
  // the stop, so they are still returned.
  const int status = process.stop(6000ms);
  if (status != 0 && !interrupted()) {
    std::fprintf(stderr, "e2e: %s stopped with status %d; its log:\n%s", name.c_str(), status,
                 tail_of_file(log_path, 30).c_str());
  }
  return figures;
}

// --- the report --------------------------------------------------------------------------

std::string cell(double v, int decimals = 1) {
  if (std::isnan(v)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Labels are padded to 30 characters and cells right-aligned to 12, which lines up the columns of
// separate calls. Longer text is not cut but pushes the rest of its row to the right.
void row(const std::string& label, const std::vector<std::string>& cells) {
  std::printf("  %-30s", label.c_str());
  for (const auto& c : cells) std::printf(" %12s", c.c_str());
  std::printf("\n");
}

// Makes one table row, applying f to each path in column order. A null or unmeasured path gives a
// dash without calling f, so f may use the figures freely.
template <class F>
std::vector<std::string> each(const std::vector<const Figures*>& all, F f) {
  std::vector<std::string> out;
  for (const auto* x : all) out.push_back(x && x->measured ? f(*x) : "-");
  return out;
}

// Finds the phase run at a rate, or null when there is none. The pointer refers into f.loaded, so
// it is valid only while f lives and its list stays unchanged.
const Loaded* at_rate(const Figures& f, int rate) {
  for (const auto& l : f.loaded) {
    if (l.rate == rate) return &l;
  }
  return nullptr;
}

std::string kib(long v) { return v < 0 ? "-" : std::to_string(v); }

// Columns follow the order of all in every row. The rates come from the options rather than from
// the results, so each rate asked for gets its block, with dashes where a path has no such phase.
void print_table(const std::vector<const Figures*>& all, const Options& o) {
  std::printf("\n");
  row("", each(all, [](const Figures& f) { return f.name; }));
  std::printf("sequential round trip (%d, one at a time)\n", o.round_trips);
  row("p50 us", each(all, [](const Figures& f) { return cell(f.sequential.percentile(50)); }));
  row("p99 us", each(all, [](const Figures& f) { return cell(f.sequential.percentile(99)); }));
  row("lost", each(all, [](const Figures& f) { return std::to_string(f.sequential.lost()); }));
  for (int rate : o.rates) {
    std::printf("at %d values/s for %.1f s\n", rate, static_cast<double>(o.loaded.count()) / 1000);
    // Adapts a getter on Loaded to a row over the paths: it looks up the phase of the current rate
    // and gives a dash when there is none, so the rows below need only name their figure.
    const auto field = [&](auto get) {
      return each(all, [&](const Figures& f) {
        const Loaded* l = at_rate(f, rate);
        return l ? get(*l) : std::string("-");
      });
    };
    // The achieved rate stands next to the count so that a phase in which the probe fell behind
    // the rate it was asked for can be recognised.
    row("sent (achieved rate /s)", field([](const Loaded& l) {
          return textf("%d (%s)", l.result.sent, cell(l.result.send_rate(), 0));
        }));
    row("p50 us", field([](const Loaded& l) { return cell(l.result.percentile(50)); }));
    row("p99 us", field([](const Loaded& l) { return cell(l.result.percentile(99)); }));
    row("lost / doubled / stray", field([](const Loaded& l) {
          return textf("%d/%d/%d", l.result.lost(), l.result.duplicates, l.result.stray);
        }));
    row("process CPU us/event", field([](const Loaded& l) { return cell(l.cpu_us); }));
    row("broker CPU us/event", field([](const Loaded& l) { return cell(l.broker_cpu_us); }));
    row("process switches/event", field([](const Loaded& l) { return cell(l.switches); }));
    row("broker switches/event", field([](const Loaded& l) { return cell(l.broker_switches); }));
  }
  std::printf("resident memory of the process\n");
  row("idle KiB", each(all, [](const Figures& f) { return kib(f.rss_idle_kib); }));
  row("after load KiB", each(all, [](const Figures& f) { return kib(f.rss_loaded_kib); }));
  row("peak KiB", each(all, [](const Figures& f) { return kib(f.rss_peak_kib); }));
  row("threads idle", each(all, [](const Figures& f) {
        return f.threads_idle < 0 ? std::string("-") : std::to_string(f.threads_idle);
      }));
  row("address space idle KiB", each(all, [](const Figures& f) { return kib(f.vm_idle_kib); }));
  std::printf(
      "\n  'process' is the broker itself in the broker-only column. A relay or service event is two\n"
      "  publications through the broker (value in and out, command in and out); a broker-only event\n"
      "  is one. CPU over the loaded phase (sending and draining), divided by the values sent:\n"
      "  the threads' run times in /proc/PID/task/*/schedstat (nanoseconds), checked against\n"
      "  utime+stime of /proc/PID/stat (%d ms ticks), which are used instead when the two differ.\n",
      static_cast<int>(1000 / ::sysconf(_SC_CLK_TCK)));
}

// One verdict line; returns whether the budget was met (a missing figure counts as a miss).
bool verdict(const std::string& text, bool ok) {
  std::printf("  %-4s  %s\n", ok ? "ok" : "MISS", text.c_str());
  return ok;
}

// Judges the service against the other two paths and returns the number of misses. run does not
// use that number, which is how a missed budget leaves the exit status at 0.
int print_verdict(const Figures& floor, const Figures& relay, const Figures& service, const Options& o) {
  std::printf("\nbudgets of the service (same run)\n");
  int missed = 0;
  for (int rate : o.rates) {
    const Loaded* l = at_rate(service, rate);
    if (!l) continue;
    // Stays NAN when either figure is missing and becomes infinite when the broker's is zero. The
    // isfinite test turns both into a miss. 60 µs against the broker's 40 µs is 1.5 and still
    // meets the budget.
    const double ratio = l->cpu_us / l->broker_cpu_us;
    missed += !verdict(textf("CPU per event at %d/s: %s us, broker %s us: %s× (budget %s×)", rate, cell(l->cpu_us),
                             cell(l->broker_cpu_us), cell(ratio, 2), cell(kCpuBudget, 1)),
                       std::isfinite(ratio) && ratio <= kCpuBudget);
  }
  const double p50 = service.sequential.percentile(50);
  // The latency budget is applied twice, against the bare broker and against the relay. A service
  // p50 of 300 µs against a relay's 200 µs is 1.5 and passes, while against a broker-only 140 µs
  // it is 2.14 and misses.
  for (const Figures* base : {&floor, &relay}) {
    if (!base->measured) continue;
    const double ratio = p50 / base->sequential.percentile(50);
    missed += !verdict(textf("sequential p50 %s us against %s %s us: %s× (budget %s×)", cell(p50), base->name,
                             cell(base->sequential.percentile(50)), cell(ratio, 2), cell(kLatencyBudget, 1)),
                       std::isfinite(ratio) && ratio <= kLatencyBudget);
  }
  for (int rate : o.rates) {
    const Loaded* l = at_rate(service, rate);
    if (!l) continue;
    // Requiring that something was sent keeps an empty phase, which has no losses either, from
    // counting as a success.
    missed += !verdict(textf("loss at %d/s: %d of %d", rate, l->result.lost(), l->result.sent),
                       l->result.lost() == 0 && l->result.sent > 0);
  }
  // An unreadable figure is -1, which would be under the limit, so it is ruled out explicitly and
  // counts as a miss.
  missed += !verdict(textf("idle RSS %s KiB (budget under %d KiB)", kib(service.rss_idle_kib), kIdleRssBudgetKib),
                     service.rss_idle_kib >= 0 && service.rss_idle_kib < kIdleRssBudgetKib);
  if (missed == 0) {
    std::printf("\nverdict: every budget met\n");
  } else {
    std::printf("\nverdict: %d budget(s) missed (reported, not an error)\n", missed);
  }
  return missed;
}

// --- the scale grid ----------------------------------------------------------------------

// One point of the grid: S scenarios, D devices.
struct Point {
  int scenarios = 0;
  int devices = 0;
  // Set at the very end of measure_point. While it is false the table shows dashes for the point
  // and the goals pass over it.
  bool measured = false;
  double start_http_ms = NAN;     // spawn → first HTTP answer
  double start_command_ms = NAN;  // spawn → first device value answered by a command
  double bootstrap_ms = NAN;      // median, plain
  double bootstrap_gzip_ms = NAN;  // median, gzip-coded
  std::size_t bootstrap_bytes = 0;
  // Zero means that the answer did not come back gzip-coded.
  std::size_t bootstrap_gzip_bytes = 0;
  double catalog_ms = NAN;  // median GET of a catalogue that a new value made stale
  std::size_t catalog_bytes = 0;
  long rss_idle_kib = -1;
  long rss_loaded_kib = -1;
  long rss_peak_kib = -1;
  long threads = -1;
  long vm_kib = -1;
  PhaseResult sequential;
  Loaded loaded;
  double live_bytes_per_s = NAN;       // to one editor while the probe drives one device
  double live_messages_per_s = NAN;
  double flood_live_bytes_per_s = NAN;  // the same while the simulator floods every device
  double flood_live_messages_per_s = NAN;
};

// Takes the list by value, so sorting leaves the caller's order alone. For seven samples it picks
// index 3, the fourth smallest; for an even number it picks the upper of the two middle values. An
// empty list gives NAN.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The last device the simulator's configuration lists, whose presence in the catalogue says
// the whole configuration was taken.
std::string last_device_id(int devices) { return devices > 30 ? textf("extra_%d", devices - 31) : "ds18b20_3"; }

// Used twice for a point with the same devices: with rate 0 for the quiet home, and with the
// background rate for the flood. The two runs differ in seed and in log file, so neither writes
// over the other's log.
Result<std::unique_ptr<Child>> start_homesim(const Options& o, const TempDir& dir, int broker_port, int devices,
                                             int rate, int seed, const std::string& log) {
  return Child::spawn({o.homesim, "-broker", textf("127.0.0.1:%d", broker_port), "-prefix", kPrefix, "-rate",
                       std::to_string(rate), "-devices", std::to_string(devices), "-seed", std::to_string(seed)},
                      dir.file(log));
}

// Measures one home size with its own folder, broker, simulator and service, so that no state
// carries over between points. The steps go from quiet to busy: start-up, idle memory, bootstrap
// and catalogue, sequential trips, fixed rate, flood. Moving a noisy step forward would colour the
// figures after it.
Result<Point> measure_point(const Options& o, int scenarios, int devices) {
  Point p;
  p.scenarios = scenarios;
  p.devices = devices;
  auto dir = DR_TRY(TempDir::create(textf("dr-e2e-s%d-d%d", scenarios, devices)));
  const int broker_port = DR_TRY(free_loopback_port());
  auto broker = DR_TRY(start_broker(dir, broker_port, 0));
  // The + stands for exactly one topic level, so the probe sees the State commands of every
  // device.
  const std::string commands = std::string(kPrefix) + "/v1/client/devices/+/State";
  auto probe = DR_TRY(Probe::connect(broker_port, "e2e-probe", {commands}, 5000ms));
  // The home first, retained, as a controller's server is up before the service.
  auto home = DR_TRY(start_homesim(o, dir, broker_port, devices, 0, 1, "homesim.log"));
  // Gives the simulator time to publish its retained values before the service connects, with more
  // of it for homes above 1000 devices.
  std::this_thread::sleep_for(devices > 1000 ? 1000ms : 300ms);

  int web_port = 0;
  // Taken before start_service, so both start-up figures also contain the writing of the scenarios
  // and the configuration, which grows with the number of scenarios.
  const auto spawned = std::chrono::steady_clock::now();
  auto service = DR_TRY(start_service(o, dir, broker_port, scenarios, &web_port));
  const std::string log = dir.file("service.log");
  // The 2 ms pause sets the resolution of the figure. If no answer comes within 30 s the figure
  // stays NAN and the point goes on, because the wait for a command below decides whether the
  // service works.
  while (std::isnan(p.start_http_ms) && ms_since(spawned) < 30000 && !interrupted() && service->running()) {
    if (auto r = web_get(web_port, "/", false, 1000ms); r && r->status == 200) {
      p.start_http_ms = ms_since(spawned);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  const std::string topic = std::string(kPrefix) + "/v1/server/devices/load_1/State";
  bool answered = false;
  for (int round = 0; round < 30 && !answered && !interrupted() && service->running(); ++round) {
    // Passes 20 ms where measure_process passes 250 ms, because here the moment of the first
    // answer is itself a figure.
    answered = probe->wait_for_answer(topic, 20ms, 1s);
  }
  if (!answered) {
    if (interrupted()) return fail("interrupted");
    return fail(textf("the service did not answer; its log:\n%s", tail_of_file(log, 30)));
  }
  p.start_command_ms = ms_since(spawned);

  // The whole configuration and the values of its last device are in.
  const std::string last = last_device_id(devices);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto r = web_get(web_port, "/api/bootstrap", false, 10000ms);
    // The closing quote is part of the search, so looking for extra_6 cannot be satisfied by
    // extra_69. With 100 devices the id searched for is extra_69. The match relies on the JSON
    // having no space after the colon.
    if (r && r->body.find("\"deviceId\":\"" + last + "\"") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline || interrupted()) {
      return fail(textf("the service never listed %s; its log:\n%s", last, tail_of_file(log, 30)));
    }
    std::this_thread::sleep_for(100ms);
  }
  // A short rest after the last poll, so that the memory and thread figures below describe a
  // settled process. They are taken before the timed requests.
  std::this_thread::sleep_for(500ms);
  p.rss_idle_kib = status_kib(service->pid(), "VmRSS").value_or(-1);
  p.threads = status_kib(service->pid(), "Threads").value_or(-1);
  p.vm_kib = status_kib(service->pid(), "VmSize").value_or(-1);

  // The bootstrap of a quiet home, as an editor that opens finds it.
  std::vector<double> plain, coded, catalog;
  // Plain and gzip requests alternate, so a slow spell of the machine touches both series alike.
  // The sizes kept are those of the last pass.
  for (int i = 0; i < 7; ++i) {
    auto a = DR_TRY(web_get(web_port, "/api/bootstrap", false, 10000ms));
    auto b = DR_TRY(web_get(web_port, "/api/bootstrap", true, 10000ms));
    plain.push_back(a.ms);
    coded.push_back(b.ms);
    p.bootstrap_bytes = a.body.size();
    // Records 0 instead of the size of an uncoded body, because the goal demands a size above 0
    // and would otherwise judge plain text as if it were compressed.
    p.bootstrap_gzip_bytes = b.encoding == "gzip" ? b.body.size() : 0;
  }
  for (int i = 0; i < 7; ++i) {
    // A new value makes the catalogue stale: the next GET builds it anew.
    probe->sequential(topic, 1, 1000ms, 2000ms);
    auto c = DR_TRY(web_get(web_port, "/api/catalog", false, 10000ms));
    catalog.push_back(c.ms);
    p.catalog_bytes = c.body.size();
  }
  p.bootstrap_ms = median(plain);
  p.bootstrap_gzip_ms = median(coded);
  p.catalog_ms = median(catalog);

  // The live channel is opened only now, so the idle memory and the request times above were taken
  // without it. It stays open through the flood.
  auto editor = DR_TRY(Editor::connect(web_port));
  std::fprintf(stderr, "e2e: S=%d D=%d: %d sequential round trips\n", scenarios, devices, o.round_trips);
  p.sequential = probe->sequential(topic, o.round_trips, 1000ms, 120s);

  // A point is measured at one rate only, the first of the list. The printed table reads the same
  // entry for its labels.
  const int rate = o.rates.front();
  std::fprintf(stderr, "e2e: S=%d D=%d: %d/s for %.1f s\n", scenarios, devices, rate,
               static_cast<double>(o.loaded.count()) / 1000);
  {
    const auto cpu_before = DR_TRY(cpu_sample(service->pid()));
    // The editor's counters run on from its connection, so each phase works with differences. They
    // are divided by the whole duration of the phase, waiting for late answers included: 300000
    // bytes in 2.5 s are 120000 bytes/s, printed as 120.0 KB/s.
    const auto bytes_before = editor->bytes();
    const auto messages_before = editor->messages();
    const auto t = std::chrono::steady_clock::now();
    p.loaded.rate = rate;
    p.loaded.result = probe->paced(topic, rate, o.loaded, o.drain);
    const double seconds = ms_since(t) / 1000;
    const auto cpu_after = DR_TRY(cpu_sample(service->pid()));
    p.loaded.cpu_us = per_event_us(cpu_between(cpu_before, cpu_after), p.loaded.result.sent);
    p.live_bytes_per_s = static_cast<double>(editor->bytes() - bytes_before) / seconds;
    p.live_messages_per_s = static_cast<double>(editor->messages() - messages_before) / seconds;
  }

  // A busy home: the simulator changes values of every kind of device at the background rate
  // (after saying every value again as it connects) while the probe keeps driving its device.
  std::fprintf(stderr, "e2e: S=%d D=%d: flood of %d values/s\n", scenarios, devices, o.background);
  {
    // A second simulator joins the first on the same broker with the same devices. The first is
    // left running until the whole point is done.
    auto flood = DR_TRY(start_homesim(o, dir, broker_port, devices, o.background, 2, "flood.log"));
    // Past the simulator's start, when it says its configuration and every value again.
    std::this_thread::sleep_for(500ms + std::chrono::milliseconds(devices / 2));
    const auto bytes_before = editor->bytes();
    const auto messages_before = editor->messages();
    const auto t = std::chrono::steady_clock::now();
    // The latency result is dropped on purpose of this phase: it only supplies the same probe
    // traffic as before, so that the live-channel figures differ by the flood alone.
    probe->paced(topic, rate, o.loaded, o.drain);
    const double seconds = ms_since(t) / 1000;
    p.flood_live_bytes_per_s = static_cast<double>(editor->bytes() - bytes_before) / seconds;
    p.flood_live_messages_per_s = static_cast<double>(editor->messages() - messages_before) / seconds;
    // Read before the flood is stopped, so it shows the service while it is still loaded.
    p.rss_loaded_kib = status_kib(service->pid(), "VmRSS").value_or(-1);
    flood->stop(3000ms);
  }
  p.rss_peak_kib = status_kib(service->pid(), "VmHWM").value_or(-1);
  if (editor->closed()) std::fprintf(stderr, "e2e: the live channel closed during the run\n");
  // The clients go before the servers they use: the editor before the service, and the service,
  // the simulator and the probe before the broker.
  editor.reset();
  // Has to precede the stop below, after which a crashed service could no longer be told from one
  // that was stopped.
  if (!service->running()) return fail(textf("the service exited during the run; its log:\n%s", tail_of_file(log, 30)));
  service->stop(6000ms);
  home->stop(3000ms);
  probe.reset();
  broker->stop(3000ms);
  p.measured = !interrupted();
  return p;
}

// Divides by 1024, so 40960 KiB print as 40.0, while kb below divides by 1000, so 300000 bytes
// print as 300.0. The limits in print_scale_goals follow the same two conventions.
std::string mib(long kib) { return kib < 0 ? "-" : cell(static_cast<double>(kib) / 1024, 1); }
std::string kb(std::size_t bytes) { return cell(static_cast<double>(bytes) / 1000, 1); }

// Prints a Markdown table with one column per point, in the order in which run_scale measured
// them. The separator row needs one cell for the label column plus one per point, or the table
// would not render.
void print_scale_table(const std::vector<Point>& points, const Options& o) {
  std::printf("\n| figure (one run) |");
  for (const auto& p : points) std::printf(" S=%d D=%d |", p.scenarios, p.devices);
  std::printf("\n|---|");
  for (std::size_t i = 0; i < points.size(); ++i) std::printf("---|");
  std::printf("\n");
  const auto line = [&points](const std::string& label, const std::function<std::string(const Point&)>& f) {
    std::printf("| %s |", label.c_str());
    // The string returned by f lives until the end of the printf statement, so passing its c_str()
    // is valid here. Keeping the pointer in a variable first would leave it dangling.
    for (const auto& p : points) std::printf(" %s |", p.measured ? f(p).c_str() : "-");
    std::printf("\n");
  };
  const int rate = o.rates.front();
  line(textf("CPU per event at %d/s, µs", rate), [](const Point& p) { return cell(p.loaded.cpu_us); });
  line(textf("event → command p50 / p99 at %d/s, µs", rate), [](const Point& p) {
    return cell(p.loaded.result.percentile(50), 0) + " / " + cell(p.loaded.result.percentile(99), 0);
  });
  line("sequential p50 / p99, µs", [](const Point& p) {
    return cell(p.sequential.percentile(50), 0) + " / " + cell(p.sequential.percentile(99), 0);
  });
  line("lost at the rate", [](const Point& p) { return std::to_string(p.loaded.result.lost()); });
  line("RSS idle / loaded / peak, MB", [](const Point& p) {
    return mib(p.rss_idle_kib) + " / " + mib(p.rss_loaded_kib) + " / " + mib(p.rss_peak_kib);
  });
  line("threads, address space MB", [](const Point& p) { return std::to_string(p.threads) + ", " + mib(p.vm_kib); });
  line("start → HTTP answer / first command, ms", [](const Point& p) {
    return cell(p.start_http_ms, 0) + " / " + cell(p.start_command_ms, 0);
  });
  line("bootstrap KB plain / gzip", [](const Point& p) { return kb(p.bootstrap_bytes) + " / " + kb(p.bootstrap_gzip_bytes); });
  line("bootstrap ms plain / gzip", [](const Point& p) { return cell(p.bootstrap_ms) + " / " + cell(p.bootstrap_gzip_ms); });
  line("catalogue KB, build and send ms", [](const Point& p) { return kb(p.catalog_bytes) + ", " + cell(p.catalog_ms); });
  line(textf("live channel to one editor at %d/s, KB/s (messages/s)", rate), [](const Point& p) {
    return cell(p.live_bytes_per_s / 1000) + " (" + cell(p.live_messages_per_s, 0) + ")";
  });
  line(textf("the same with a flood of %d values/s, KB/s (messages/s)", o.background), [](const Point& p) {
    return cell(p.flood_live_bytes_per_s / 1000) + " (" + cell(p.flood_live_messages_per_s, 0) + ")";
  });
}

// Each goal is tied to certain grid points and prints a line only when they were measured, so a
// small grid may show few lines or none. The verdicts do not influence the exit status.
void print_scale_goals(const std::vector<Point>& points) {
  std::printf("\ngoals (same run)\n");
  const auto find = [&points](int s, int d) -> const Point* {
    for (const auto& p : points) {
      if (p.measured && p.scenarios == s && p.devices == d) return &p;
    }
    return nullptr;
  };
  for (const auto& p : points) {
    if (!p.measured || p.devices != 5000) continue;
    // A missing time is NAN, and comparing NAN with 50 is false, so it shows as a MISS without a
    // separate test.
    verdict(textf("S=%d D=5000: bootstrap %s ms plain, %s ms gzip (goal under 50 ms), %s KB gzip (goal under 300 KB)",
                  p.scenarios, cell(p.bootstrap_ms), cell(p.bootstrap_gzip_ms), kb(p.bootstrap_gzip_bytes)),
            p.bootstrap_ms < 50 && p.bootstrap_gzip_ms < 50 && p.bootstrap_gzip_bytes > 0 &&
                p.bootstrap_gzip_bytes < 300000);
  }
  if (const Point* p = find(1000, 5000)) {
    verdict(textf("S=1000 D=5000: RSS idle %s MB, loaded %s MB (goal under 40 MB)", mib(p->rss_idle_kib),
                  mib(p->rss_loaded_kib)),
            p->rss_loaded_kib >= 0 && p->rss_loaded_kib < 40 * 1024 && p->rss_idle_kib < 40 * 1024);
  }
  // Compares each larger number of scenarios with S=1 at the same number of devices, so only the
  // scenarios vary. Without such a point there is no line. 55 µs against 50 µs is 1.1 and passes,
  // 65 µs is 1.3 and misses.
  for (const auto& p : points) {
    if (!p.measured || p.scenarios == 1) continue;
    if (const Point* one = find(1, p.devices)) {
      const double ratio = p.loaded.cpu_us / one->loaded.cpu_us;
      verdict(textf("D=%d: CPU per event S=%d %s µs against S=1 %s µs: %s× (goal within 1.2×)", p.devices,
                    p.scenarios, cell(p.loaded.cpu_us), cell(one->loaded.cpu_us), cell(ratio, 2)),
              std::isfinite(ratio) && ratio <= 1.2);
    }
  }
}

// Checks both binaries before anything is started, then measures the points one after another, for
// each number of devices all numbers of scenarios. The default grid has nine points. Tables come
// only after the last point.
int run_scale(const Options& o) {
  for (const auto* path : {&o.service, &o.homesim}) {
    if (::access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "e2e: %s is not an executable (build it, or name it with --service / --homesim)\n",
                   path->c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "e2e: %u CPUs, load average %s\n", std::thread::hardware_concurrency(), load_average().c_str());
  std::vector<Point> points;
  for (int d : o.grid_devices) {
    for (int s : o.grid_scenarios) {
      if (interrupted()) return 130;
      std::fprintf(stderr, "e2e: point S=%d D=%d\n", s, d);
      auto p = measure_point(o, s, d);
      // The first failing point ends the run, and the points already measured are not printed.
      // After Ctrl+C the error is most likely a consequence of it, so the status is 130 then.
      if (!p) {
        std::fprintf(stderr, "e2e: S=%d D=%d: %s\n", s, d, p.error().text().c_str());
        return interrupted() ? 130 : 1;
      }
      points.push_back(std::move(*p));
    }
  }
  print_scale_table(points, o);
  print_scale_goals(points);
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::fflush(stdout);
  return 0;
}

// Runs the three paths one after the other over one broker and one probe connection, so that their
// figures can be compared. Each step needs the previous one, and any error ends the run before a
// table is printed.
int run(int argc, char** argv) {
  install_interrupt_handling(8000ms);
  const auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& o = *parsed;
  if (o.scale) return run_scale(o);
  for (const auto* path : {&o.service, &o.relay}) {
    if (::access(path->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "e2e: %s is not an executable (build it, or name it with --service / --relay)\n",
                   path->c_str());
      return 1;
    }
  }
  // Errors that follow Ctrl+C count as the interruption, not as a failure, hence 130 instead of 1.
  const auto failed = [](const Error& e) {
    std::fprintf(stderr, "e2e: %s\n", e.text().c_str());
    return interrupted() ? 130 : 1;
  };

  // Declared before the broker and the probe, so it is destroyed after them and the folder
  // outlives the processes that write into it.
  auto dir = TempDir::create("dr-e2e");
  if (!dir) return failed(dir.error());
  std::fprintf(stderr, "e2e: %u CPUs, load average %s; working folder %s\n", std::thread::hardware_concurrency(),
               load_average().c_str(), dir->path().c_str());
  auto broker_port = free_loopback_port();
  if (!broker_port) return failed(broker_port.error());
  // Stays 0 for a plain run, which start_broker takes as "no TLS listener" and the start of the
  // service below as "use the plain port".
  int tls_port = 0;
  if (uses_tls(o)) {
    if (auto certs = make_certificates(*dir); !certs) return failed(certs.error());
    auto port = free_loopback_port();
    if (!port) return failed(port.error());
    tls_port = *port;
  }
  auto broker = start_broker(*dir, *broker_port, tls_port);
  if (!broker) return failed(broker.error());
  std::fprintf(stderr, "e2e: the service reaches the broker over %s\n", o.scheme.c_str());

  const std::string commands = std::string(kPrefix) + "/v1/client/devices/+/State";
  // Connects to the plain port whatever the scheme, and subscribes to both the echo topic and the
  // commands, so the same connection serves all three paths.
  auto probe = Probe::connect(*broker_port, "e2e-probe", {kEchoTopic, commands}, 5000ms);
  if (!probe) return failed(probe.error());

  std::fprintf(stderr, "e2e: broker only\n");
  // The broker is passed twice, as the process being measured and as the broker, because in this
  // path it does all the work.
  auto floor = measure("broker only", **probe, kEchoTopic, **broker, **broker, o);
  if (!floor) return failed(floor.error());
  if (interrupted()) return 130;

  // measure_process stops the relay before it returns. That has to happen before the service
  // starts: both answer load_1, so running together they would answer each value twice.
  auto relay = measure_process("relay",
                               Child::spawn({o.relay, "--broker", textf("127.0.0.1:%d", *broker_port), "--prefix",
                                             kPrefix, "--client-id", "e2e-relay", "--threads", std::to_string(o.relay_threads)},
                                            dir->file("relay.log")),
                               dir->file("relay.log"), **probe, **broker, o);
  if (!relay) return failed(relay.error());
  if (interrupted()) return 130;

  auto service = measure_process("service", start_service(o, *dir, tls_port > 0 ? tls_port : *broker_port, o.scenarios),
                                 dir->file("service.log"), **probe,
                                 **broker, o);
  if (!service) return failed(service.error());
  if (interrupted()) return 130;
  // Checked before the report, so that figures from a run whose broker died are not presented as
  // results.
  if (!(*broker)->running()) return failed(Error("mosquitto exited during the run"));

  print_table({&*floor, &*relay, &*service}, o);
  print_verdict(*floor, *relay, *service, o);
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace dororiruvi::bench

int main(int argc, char** argv) { return dororiruvi::bench::run(argc, argv); }
