// The web server under load, with the real hub on a private broker: GET /api/bootstrap with
// 500 devices (a value for each) and 100 stored scenarios, from 8 keep-alive clients at once
// (requests per second, median and 99th-percentile latency); and live-channel events per
// second reaching 10 connected clients while device values stream in over MQTT.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "integration/web/service.h"
#include "model/scenario.h"
#include "mqtt/client.h"
#include "store/store.h"
#include "support/broker.h"

namespace dororiruvi::bench {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Must stay a multiple of 10, since configuration_document spreads the relays evenly over ten
// controllers. With 505 it would still write 500, and World's wait for an exact device count would
// run to its deadline.
constexpr int kDevices = 500;
constexpr int kScenarios = 100;
constexpr int kHttpClients = 8;
constexpr int kRequestsPerClient = 100;
constexpr int kLiveClients = 10;
constexpr int kStreamedValues = 5000;

// Builds the controller configuration: ten controllers with 50 relays each, numbered through
// without gaps. Controller 3, relay 7 gets n = 3 * 50 + 7, so its id is relay_157, while its port
// stays 7. World publishes values for the same relay_N names.
std::string configuration_document() {
  Json controllers = Json::array();
  for (int c = 0; c < 10; ++c) {
    Json relays = Json::array();
    for (int d = 0; d < kDevices / 10; ++d) {
      const int n = c * (kDevices / 10) + d;
      relays.push_back({{"Id", "relay_" + std::to_string(n)}, {"Name", "Реле " + std::to_string(n)}, {"Port", d}});
    }
    controllers.push_back({{"Id", "ctl_" + std::to_string(c)}, {"Name", "Щит " + std::to_string(c)},
                           {"RelayDeviceList", relays}});
  }
  return Json({{"Version", "2.4"}, {"ZidodAzoControllerList", controllers}}).dump();
}

// device event -> condition -> command, on devices spread over the catalogue.
model::Scenario scenario(int i) {
  const std::string watched = "relay_" + std::to_string(i % kDevices);
  // The step of 7 and the offset of 3 keep the commanded relay apart from the watched one for the
  // 100 scenarios made here: scenario 1 watches relay_1 and commands relay_10, scenario 99 watches
  // relay_99 and commands relay_196. The condition reads the commanded relay, so a command is
  // meant for a relay that is still off.
  const std::string commanded = "relay_" + std::to_string((i * 7 + 3) % kDevices);
  const Json doc = {
      {"id", "sc" + std::to_string(i)},
      {"name", "Сценарий " + std::to_string(i)},
      {"enabled", true},
      {"nodes",
       {{{"id", "t"}, {"type", "device_event"}, {"x", 40}, {"y", 40}, {"props", {{"deviceId", watched}, {"property", "State"}}}},
        {{"id", "c"}, {"type", "device_condition"}, {"x", 240}, {"y", 40},
         {"props", {{"deviceId", commanded}, {"property", "State"}, {"op", "eq"}, {"value", "False"}}}},
        {{"id", "a"}, {"type", "device_action"}, {"x", 440}, {"y", 40},
         {"props", {{"deviceId", commanded}, {"property", "State"}, {"value", "True"}}}}}},
      {"wires",
       {{{"id", "w1"}, {"from", {{"node", "t"}, {"port", 0}}}, {"to", {{"node", "c"}, {"port", 0}}}},
        {{"id", "w2"}, {"from", {{"node", "c"}, {"port", 0}}}, {"to", {{"node", "a"}, {"port", 0}}}}}}};
  return model::scenario_from_json(doc).value();
}

// A publisher of our own on the broker, for the device values.
class Publisher {
 public:
  // Blocks until the client is connected, for 10 seconds at most, and returns in either case.
  explicit Publisher(int port) : io_(1) {
    mqtt::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.client_id = "http-bench-publisher";
    client_ = mqtt::Client::create(io_.context(), options, {});
    client_->start();
    const auto deadline = Clock::now() + 10s;
    while (!client_->connected() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  ~Publisher() { client_->stop(); }

  // Sends at QoS 1 and waits up to 10 seconds, which paces the setup to one message at a time. The
  // result is dropped; World checks afterwards that the values have arrived.
  void publish_and_wait(const std::string& topic, const std::string& payload) {
    (void)client_->publish_and_wait(topic, payload, mqtt::Qos::AtLeastOnce, mqtt::Retain::No, 10s);
  }
  // Returns without waiting and asks for no acknowledgement, so the live benchmark can stream as
  // fast as the client takes messages. At QoS 0 a lost value is not sent again.
  void publish(const std::string& topic, const std::string& payload) {
    client_->publish(topic, payload, mqtt::Qos::AtMostOnce, mqtt::Retain::No, {});
  }

 private:
  // Declared before client_, which is created on its context and so must be released first.
  IoPool io_;
  std::shared_ptr<mqtt::Client> client_;
};

// The broker, 100 stored scenarios, the service, the configuration of 500 devices and a value
// for each: made once for all benchmarks of the run.
struct World {
  // Members are destroyed in reverse order: the publisher and the service go first, while the
  // broker and the scratch directory they use still exist.
  test::Broker broker;
  test::ScratchDir dir;
  std::unique_ptr<test::Service> service;
  std::unique_ptr<Publisher> publisher;

  World() {
    {
      // The inner scope closes this store before the service starts on the same scratch directory,
      // so the two never have it open together.
      auto store = store::ScenarioStore::open(dir.path() + "/data").value();
      std::vector<model::Scenario> list;
      for (int i = 0; i < kScenarios; ++i) list.push_back(scenario(i));
      (void)store->replace(std::move(list));
    }
    service = std::make_unique<test::Service>(broker.address(), dir.path());
    // The values below are published without the retain flag, so a hub that was not yet connected
    // to the broker would miss them.
    service->wait_connected();
    publisher = std::make_unique<Publisher>(broker.port());
    publisher->publish_and_wait("demo/v1/client/configs/controllers", configuration_document());
    for (int i = 0; i < kDevices; ++i) {
      publisher->publish_and_wait("demo/v1/server/devices/relay_" + std::to_string(i) + "/State", i % 2 ? "1" : "0");
    }
    // Until the hub has taken every value in.
    const auto deadline = Clock::now() + 30s;
    // Polls the same answer that the benchmark measures, until it holds at least 500 values and
    // exactly 500 devices. If that does not happen in 30 seconds the setup goes on as it is.
    while (Clock::now() < deadline) {
      const Json boot = service->get("/api/bootstrap").json();
      if (boot["values"].size() >= static_cast<std::size_t>(kDevices) && boot["catalog"]["devices"].is_array() &&
          boot["catalog"]["devices"].size() == static_cast<std::size_t>(kDevices)) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

// Built on first use, so its cost falls before the timed part of whichever benchmark asks first,
// and then shared. What one benchmark publishes stays in the service for the next.
World& world() {
  static World w;
  return w;
}

// One keep-alive connection.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // Sends the small request at once instead of letting Nagle's algorithm hold it back.
    socket_.set_option(tcp::no_delay(true));
    request_.method(http::verb::get);
    request_.target("/api/bootstrap");
    request_.version(11);
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request_.keep_alive(true);
  }

  // Bytes of the answer; 0 when the request failed.
  std::size_t get() {
    beast::error_code ec;
    http::write(socket_, request_, ec);
    if (ec) return 0;
    // The response is new for each call, but buffer_ is a member, because a read may take in bytes
    // beyond the end of one answer. The connection is not reopened after an error, so later calls
    // on it fail as well and also return 0.
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response, ec);
    if (ec || response.result_int() != 200) return 0;
    return response.body().size();
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
};

// Takes the nearest rank in a sorted copy, leaving the caller's list in its order. For 800 values
// the median is index 0.5 * 799 + 0.5 = 400, and p = 0.99 gives 791.51, cut to 791. An empty list
// gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Each iteration starts 8 threads with one connection each and sends 8 * 100 = 800 requests.
// Latencies, answers and seconds add up over the iterations, so the counters describe the whole
// run and not its last pass.
void BM_Bootstrap8Clients(benchmark::State& state) {
  World& w = world();
  const int port = w.service->port();
  std::vector<double> latencies;
  std::mutex latencies_mu;
  std::size_t answered = 0;
  std::size_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> ok{0};
    std::atomic<std::size_t> size{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kHttpClients; ++c) {
      clients.emplace_back([&] {
        // Connecting falls within the elapsed time of the iteration but outside the single
        // latencies, which start at t0.
        KeepAliveClient client(port);
        // Collected per thread and merged once at the end, so the clients do not contend for the
        // lock between requests.
        std::vector<double> mine;
        mine.reserve(kRequestsPerClient);
        for (int i = 0; i < kRequestsPerClient; ++i) {
          const auto t0 = Clock::now();
          const std::size_t n = client.get();
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (n > 0) {
            ++ok;
            // Overwritten by each good answer; answer_kB therefore shows the size of one recent
            // answer, not a sum.
            size = n;
          }
        }
        std::lock_guard lock(latencies_mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    answered += ok;
    bytes = size;
  }
  state.counters["requests_per_s"] = static_cast<double>(answered) / seconds;
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1024.0;
  // Failed requests are timed too, so the latencies number all requests sent, and what was not
  // answered is the difference. With 800 timed and 798 answered it is 2.
  state.counters["failed"] = static_cast<double>(latencies.size() - answered);
}
BENCHMARK(BM_Bootstrap8Clients)->UseManualTime()->Unit(benchmark::kMillisecond);

// Streams 5000 values of one device and counts the messages that reach ten live clients. Each
// client's rate runs from the first publish to its own last event, so the quiet wait at the end
// does not lower it.
void BM_LiveEvents10Clients(benchmark::State& state) {
  World& w = world();
  const int port = w.service->port();
  double per_client_rate = 0;
  double delivered = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    // Atomic because this thread sums the counts while the clients still add to them. The entries
    // of last need no such care: each is written by one client and read only after the join.
    std::vector<std::atomic<long>> received(kLiveClients);
    std::vector<Clock::time_point> last(kLiveClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kLiveClients; ++c) {
      clients.emplace_back([&, c] {
        test::LiveClient client(port, {});
        ++ready;
        while (!stop) {
          // The short timeout lets the thread notice stop even when no events arrive. No text
          // means either a timeout or a closed channel, and only the second ends the thread.
          const auto text = client.read(100ms);
          if (!text) {
            if (client.closed()) return;
            continue;
          }
          // Other traffic on the channel is not counted. The quotes keep longer names such as
          // stream_10 from matching, and a message counts once however often it holds the name.
          if (text->find("\"stream_1\"") != std::string::npos) {
            ++received[c];
            last[c] = Clock::now();
          }
        }
      });
    }
    while (ready < kLiveClients) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the subscriptions are made after the upgrade
    const auto start = Clock::now();
    for (int i = 0; i < kStreamedValues; ++i) {
      w.publisher->publish("demo/v1/server/devices/stream_1/Value", std::to_string(i));
    }
    // Until nothing more arrives for half a second (bounded).
    long total = -1;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      // Two equal sums half a second apart end the wait. Since total starts at -1, the first
      // sample can never match, so at least two are taken.
      std::this_thread::sleep_for(500ms);
      long now = 0;
      for (auto& r : received) now += r;
      if (now == total) break;
      total = now;
    }
    stop = true;
    for (auto& t : clients) t.join();
    double rate_sum = 0;
    for (int c = 0; c < kLiveClients; ++c) {
      // A client that received nothing still has the clock's epoch in last, which makes secs
      // negative. It adds no rate but still counts in the average below.
      const double secs = std::chrono::duration<double>(last[c] - start).count();
      if (secs > 0) rate_sum += static_cast<double>(received[c]) / secs;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    per_client_rate = rate_sum / kLiveClients;
    // 1 means that every client got every value: 45000 events of 5000 * 10 give 0.9.
    delivered = static_cast<double>(total) / (static_cast<double>(kStreamedValues) * kLiveClients);
  }
  state.counters["events_per_s_per_client"] = per_client_rate;
  state.counters["events_per_s_all"] = per_client_rate * kLiveClients;
  state.counters["delivered_fraction"] = delivered;
}
// One pass only, as the rates are overwritten and not summed over iterations.
BENCHMARK(BM_LiveEvents10Clients)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace dororiruvi::bench

BENCHMARK_MAIN();
