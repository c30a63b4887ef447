// mqtt_relay: the floor for a device value → command round trip. It does nothing but take each
// message of a filter (by default every device State value) and publish its payload at QoS 1
// on the matching command topic, on the same MQTT client as the service and one io thread,
// without waiting for the acknowledgement before taking the next message.
//
//   mqtt_relay --broker 127.0.0.1:1883 [--prefix demo] [--filter TOPIC_FILTER] [--client-id ID]
//              [--threads 1]
//
// --threads sets the size of the io pool (the service runs two), to show what the hand-offs
// between pool threads cost.
// A message topic's first "server" level becomes "client"; topics without one are skipped.
// SIGINT or SIGTERM stop it; it then prints how many messages it relayed.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/text.h"
#include "mqtt/client.h"
#include "mqtt/link.h"

namespace dororiruvi::bench {
namespace {

constexpr char kUsage[] =
    "usage: mqtt_relay --broker HOST:PORT [--prefix demo] [--filter FILTER] [--client-id ID]\n"
    "                  [--threads 1]\n"
    "  the default filter is PREFIX/v1/server/devices/+/State\n";

struct Counters {
  std::atomic<long> relayed{0};
  std::atomic<long> skipped{0};
  std::atomic<long> failed{0};
};

// "a/v1/server/devices/x/State" → "a/v1/client/devices/x/State"; empty when there is no
// "server" level.
std::string command_topic(std::string_view topic) {
  std::size_t start = 0;
  while (start <= topic.size()) {
    std::size_t end = topic.find('/', start);
    if (end == std::string_view::npos) end = topic.size();
    if (topic.substr(start, end - start) == "server") {
      std::string out(topic.substr(0, start));
      out += "client";
      out += topic.substr(end);
      return out;
    }
    start = end + 1;
  }
  return {};
}

int run(int argc, char** argv) {
  std::string broker;
  std::string prefix = "demo";
  std::string filter;
  std::string client_id = "mqtt-relay";
  std::string threads = "1";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string* target = arg == "--broker"      ? &broker
                          : arg == "--prefix"    ? &prefix
                          : arg == "--filter"    ? &filter
                          : arg == "--client-id" ? &client_id
                          : arg == "--threads"   ? &threads
                                                 : nullptr;
    if (!target || i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    *target = argv[++i];
  }
  if (filter.empty()) filter = prefix + "/v1/server/devices/+/State";
  auto address = mqtt::parse_broker_address(broker);
  const int thread_count = std::atoi(threads.c_str());
  if (broker.empty() || !address || thread_count < 1 || thread_count > 16) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Before the io thread starts, so that only sigwait below sees the stop signals; a shell
  // starts background jobs with SIGINT ignored, which would hide it from sigwait.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  IoPool io(thread_count);
  Counters counters;
  std::weak_ptr<mqtt::Client> weak;
  mqtt::ClientHandlers handlers;
  // Handlers run on the client's strand, one at a time; publish only queues the packet.
  handlers.on_message = [&weak, &counters](const mqtt::Message& m) {
    auto client = weak.lock();
    const std::string topic = command_topic(m.topic);
    if (!client || topic.empty()) {
      counters.skipped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    client->publish(topic, m.payload, mqtt::Qos::AtLeastOnce, mqtt::Retain::No,
                    [&counters](Result<void> r) {
                      (r ? counters.relayed : counters.failed).fetch_add(1, std::memory_order_relaxed);
                    });
  };
  handlers.on_connected = [&weak, &filter] {
    // A clean session forgets subscriptions, so every connection makes it again.
    if (auto client = weak.lock()) {
      client->subscribe(filter, mqtt::Qos::AtMostOnce, [&filter](Result<void> r) {
        if (!r) std::fprintf(stderr, "mqtt_relay: subscribe %s: %s\n", filter.c_str(), r.error().text().c_str());
      });
    }
  };
  handlers.on_connection_lost = [](const Error& e) {
    std::fprintf(stderr, "mqtt_relay: connection lost: %s\n", e.text().c_str());
  };
  handlers.on_connect_failed = [](const Error& e) {
    std::fprintf(stderr, "mqtt_relay: cannot connect: %s\n", e.text().c_str());
  };
  auto client = mqtt::Client::create(
      io.context(),
      mqtt::ClientOptions{.host = address->host, .port = address->port, .client_id = client_id,
                          .first_retry_interval = std::chrono::milliseconds(500)},
      std::move(handlers));
  weak = client;
  client->start();
  std::fprintf(stderr, "mqtt_relay: %s → %s (broker %s:%u)\n", filter.c_str(),
               command_topic(filter).c_str(), address->host.c_str(), static_cast<unsigned>(address->port));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  client->stop();
  io.stop();
  std::fprintf(stderr, "mqtt_relay: relayed %ld, failed %ld, skipped %ld\n", counters.relayed.load(),
               counters.failed.load(), counters.skipped.load());
  return 0;
}

}  // namespace
}  // namespace dororiruvi::bench

int main(int argc, char** argv) { return dororiruvi::bench::run(argc, argv); }
