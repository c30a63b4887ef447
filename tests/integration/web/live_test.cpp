// The live channel over a real WebSocket, with the real hub on a private broker.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "service.h"
#include "support/broker.h"
#include "support/wait.h"

namespace dororiruvi::test {
namespace {

using namespace std::chrono_literals;

class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = new Broker(); }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    web::ServerLimits limits;
    limits.clock = &clock_;
    service_ = std::make_unique<Service>(broker_->address(), dir_.path(), Outside{}, limits);
    ASSERT_TRUE(service_->wait_connected());
  }
  void TearDown() override { service_.reset(); }

  Service& svc() { return *service_; }
  int port() { return svc().port(); }

  static Broker* broker_;
  ManualClock clock_;  // the live channel's pings and write deadline
  ScratchDir dir_;
  std::unique_ptr<Service> service_;
};

Broker* Live::broker_ = nullptr;

TEST_F(Live, OriginMustBeThisHost) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {"", 101},
      {self, 101},
      {"http://evil.example:" + std::to_string(port()), 403},
      {"http://127.0.0.1:1", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Connection", "Upgrade"},
                                                                {"Upgrade", "websocket"},
                                                                {"Sec-WebSocket-Version", "13"},
                                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    const Reply r = http_request(port(), "GET", "/ws", "", headers);
    EXPECT_EQ(r.status, c.status) << c.origin;
  }
  LiveClient client(port(), {.origin = self});
  EXPECT_EQ(client.handshake_status(), 101);
  // The route without an upgrade is no live channel.
  EXPECT_EQ(svc().get("/ws").status, 400);
}

TEST_F(Live, EveryKindOfEventArrivesAndClientTextIsIgnored) {
  LiveClient client(port(), {});
  ASSERT_EQ(client.handshake_status(), 101);
  client.send("привет");
  client.send("{\"type\":\"ping\"}");

  const Json scenario = {
      {"id", "on"},
      {"name", "s"},
      {"enabled", true},
      {"nodes", {{{"id", "a"}, {"type", "manual"}}, {{"id", "b"}, {"type", "debug"}}}},
      {"wires", {{{"id", "w"}, {"from", {{"node", "a"}, {"port", 0}}}, {"to", {{"node", "b"}, {"port", 0}}}}}}};
  ASSERT_EQ(svc().post("/api/scenarios", scenario.dump()).status, 200);
  mqtt_publish(broker_->port(), "demo/v1/client/configs/controllers",
               R"({"ZidodAzoControllerList": [{"Id": "c", "RelayDeviceList": [{"Id": "relay_1"}]}]})");
  mqtt_publish(broker_->port(), "demo/v1/server/devices/relay_1/State", "1");
  ASSERT_EQ(svc().post("/api/scenarios/on/trigger", R"({"nodeId":"a"})").status, 200);
  const Json settings = {{"broker", broker_->address()}, {"clientId", "live-test"}, {"prefix", "demo"}};
  ASSERT_EQ(svc().post("/api/settings", settings.dump()).status, 200);

  const std::set<std::string> all = {"status", "devices", "value", "log", "trace", "scenarios", "run"};
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (seen != all && std::chrono::steady_clock::now() < deadline) {
    const auto text = client.read(500ms);
    if (!text) {
      ASSERT_FALSE(client.closed()) << "the server hung up on a client that sent text";
      continue;
    }
    const Json event = Json::parse(*text);
    ASSERT_TRUE(event.is_object()) << *text;
    ASSERT_EQ(event.begin().key(), "type") << *text;
    EXPECT_NE(event["type"], "ping") << "client text must not come back";
    if (event["type"] == "value") {
      EXPECT_EQ(event["data"]["deviceId"], "relay_1") << *text;
    }
    seen.insert(event["type"].get<std::string>());
  }
  EXPECT_EQ(seen, all);
  EXPECT_FALSE(client.closed());
}

// A burst of values of one property reaches the editor as a few messages, the last value last.
TEST_F(Live, ABurstOfOnePropertyArrivesAsItsLatestValues) {
  LiveClient client(port(), {});
  ASSERT_EQ(client.handshake_status(), 101);
  constexpr int kBurst = 500;
  std::string lines;
  for (int i = 1; i <= kBurst; ++i) lines += std::to_string(i) + "\n";
  mqtt_publish_lines(broker_->port(), "demo/v1/server/devices/burst_1/State", lines);

  std::vector<int> seen;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((seen.empty() || seen.back() != kBurst) && std::chrono::steady_clock::now() < deadline) {
    const auto text = client.read(200ms);
    if (!text) continue;
    const Json event = Json::parse(*text);
    if (event["type"] != "value" || event["data"]["deviceId"] != "burst_1") continue;
    seen.push_back(std::stoi(event["data"]["raw"].get<std::string>()));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kBurst);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Every value one by one would take 25 s at 20 a second.
  EXPECT_LT(seen.size(), 100u);
  // Nothing older comes after the last.
  while (const auto text = client.read(200ms)) {
    const Json event = Json::parse(*text);
    EXPECT_FALSE(event["type"] == "value" && event["data"]["deviceId"] == "burst_1") << *text;
  }
}

TEST_F(Live, StalledReaderIsDroppedWhileOthersGoOn) {
  LiveClient stalled(port(), {.receive_buffer = 4096});
  ASSERT_EQ(stalled.handshake_status(), 101);

  // A reader that keeps up, on its own thread, until it has the closing value of every device.
  constexpr int kDevices = 60;
  std::atomic<bool> connected{false};
  std::atomic<int> got_last{0};
  std::thread reader([this, &connected, &got_last] {
    LiveClient client(port(), {});
    connected = true;
    std::set<std::string> done;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (got_last < kDevices && std::chrono::steady_clock::now() < deadline) {
      const auto text = client.read(200ms);
      if (!text) {
        if (client.closed()) return;
        continue;
      }
      if (text->find("\"raw\":\"last\"") == std::string::npos) continue;
      done.insert(Json::parse(*text)["data"]["deviceId"].get<std::string>());
      got_last = static_cast<int>(done.size());
    }
  });
  EXPECT_TRUE(wait_until([&] { return connected.load(); }));

  // Far more than the socket buffers of the stalled client can take, even as only the latest
  // value of each device; each device's last value is "last", sent once.
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += std::string(60000, static_cast<char>('a' + i)) + "\n";
  lines += "last\n";
  for (int d = 1; d <= kDevices; ++d) {
    mqtt_publish_lines(broker_->port(), "demo/v1/server/devices/flood_" + std::to_string(d) + "/Text", lines);
  }
  reader.join();
  EXPECT_EQ(got_last.load(), kDevices);
  EXPECT_EQ(svc().get("/api/bootstrap").status, 200);

  // Past the write deadline the stalled client is dropped: once the server holds no connection,
  // reading it ends in a close, not in a wait for more.
  clock_.advance(5s);
  EXPECT_TRUE(wait_until([&] { return svc().load().connections == 0; }));
  const auto drain_until = std::chrono::steady_clock::now() + 20s;
  while (!stalled.closed() && std::chrono::steady_clock::now() < drain_until) {
    if (!stalled.read(1s)) break;
  }
  EXPECT_TRUE(stalled.closed());
}

// A channel with nothing to say is still pinged, as the clock moves.
TEST_F(Live, PingsFollowTheClock) {
  LiveClient client(port(), {});
  ASSERT_EQ(client.handshake_status(), 101);
  EXPECT_TRUE(wait_until([&] {
    clock_.advance(20s);
    client.read(50ms);
    return client.pings() > 0;
  }));
  EXPECT_FALSE(client.closed());
}

TEST_F(Live, ShutdownClosesLiveChannels) {
  LiveClient client(port(), {});
  ASSERT_EQ(client.handshake_status(), 101);
  svc().shutdown(5s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client.closed() && std::chrono::steady_clock::now() < deadline) client.read(200ms);
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(svc().get("/api/bootstrap").status, -1) << "still accepting after shutdown";
}

}  // namespace
}  // namespace dororiruvi::test
