// The whole service on a broker reached over TLS and WebSocket: a device value becomes a
// command through a scenario, a refused certificate or CA file shows in the status the editor
// reads, and a broker restarted under TLS gets the link back. One broker (TLS listener, and a
// WebSocket front on its plain port) serves every test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "integration/mqtt/events.h"
#include "integration/web/service.h"
#include "mqtt/client.h"
#include "support/tls.h"
#include "support/wait.h"

namespace dororiruvi::test {
namespace {

using namespace std::chrono_literals;

// A device_event block on temp_1 wired to a device_action that switches heater_1 on.
const char* kHeaterScenario = R"({"id":"heat","name":"Обогрев","enabled":true,
  "nodes":[{"id":"t","type":"device_event","x":10,"y":10,"props":{"deviceId":"temp_1","property":"State","mode":"any"}},
           {"id":"on","type":"device_action","x":200,"y":10,
            "props":{"deviceId":"heater_1","property":"State","action":"set","value":"True"}}],
  "wires":[{"id":"w1","from":{"node":"t","port":0},"to":{"node":"on","port":0}}]})";

// The home controller: a plain client on the broker's TCP port that sees every command.
struct Controller {
  IoPool io{1};
  mqtt::Events seen;
  std::shared_ptr<mqtt::Client> client;

  explicit Controller(int port) {
    mqtt::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port);
    o.client_id = "controller";
    mqtt::ClientHandlers h;
    h.on_connected = [this] { seen.push("connected"); };
    h.on_message = [this](const mqtt::Message& m) { seen.push(std::string(m.topic) + "=" + std::string(m.payload)); };
    client = mqtt::Client::create(io.context(), std::move(o), std::move(h));
    client->start();
    EXPECT_TRUE(seen.wait_for("connected"));
    EXPECT_TRUE(client->subscribe_and_wait("demo/v1/client/devices/#", mqtt::Qos::AtLeastOnce, 5s));
  }
  ~Controller() { client->stop(); }

  // The service reports "connected" while its subscriptions are still on their way, so the
  // value is sent again until the command comes back.
  bool round_trip() {
    seen.clear();
    for (int i = 0; i < 50; ++i) {
      if (!client->publish_and_wait("demo/v1/server/devices/temp_1/State", std::to_string(i), mqtt::Qos::AtLeastOnce,
                                    mqtt::Retain::No, 5s)) {
        return false;
      }
      if (seen.wait_for("demo/v1/client/devices/heater_1/State=True", 200ms)) return true;
    }
    return false;
  }
};

Json status_of(const Service& svc) { return svc.get("/api/bootstrap").json()["status"]; }

class ServiceTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    broker_ = new TlsBroker(*certs_);
    ws_ = new WsFront(broker_->broker.port());
  }
  static void TearDownTestSuite() {
    delete ws_;
    delete broker_;
    delete certs_;
  }

  static Certs* certs_;
  static TlsBroker* broker_;
  static WsFront* ws_;
  ScratchDir dir_;
};

Certs* ServiceTransport::certs_ = nullptr;
TlsBroker* ServiceTransport::broker_ = nullptr;
WsFront* ServiceTransport::ws_ = nullptr;

TEST_F(ServiceTransport, DeviceValueBecomesACommandOverEveryTransport) {
  Controller controller(broker_->broker.port());
  for (const std::string& address : {broker_->tls("ssl"), broker_->tls("mqtts"),
                                     "ws://127.0.0.1:" + std::to_string(ws_->port())}) {
    SCOPED_TRACE(address);
    ScratchDir dir;
    Service svc(address, dir.path(), Outside{}, web::ServerLimits{}, certs_->file("ca.pem"));
    ASSERT_TRUE(svc.wait_connected()) << status_of(svc);
    const Reply saved = svc.post("/api/scenarios", kHeaterScenario);
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_TRUE(saved.json()["errors"].is_null()) << saved.body;
    EXPECT_TRUE(controller.round_trip()) << ::testing::PrintToString(controller.seen.items());
    EXPECT_EQ(status_of(svc)["broker"], address);
  }
  EXPECT_EQ(ws_->refused(), 0);
}

TEST_F(ServiceTransport, RefusedCertificateOrCaFileShowsInTheStatus) {
  std::ofstream(certs_->file("garbage.pem")) << "not a certificate\n";
  std::ofstream(certs_->file("locked.pem")) << "";
  ::chmod(certs_->file("locked.pem").c_str(), 0);
  const std::string at = "127.0.0.1:" + std::to_string(broker_->tls_port);
  struct Case {
    std::string ca_file;
    std::string status;
  };
  std::vector<Case> cases = {
      {certs_->file("other.pem"),
       "TLS-соединение с брокером " + at +
           ": сертификат брокера не заверен доверенным центром сертификации (проверьте файл CA)"},
      {certs_->file("missing.pem"), "файл сертификатов CA " + certs_->file("missing.pem") + " не найден"},
      {certs_->file("garbage.pem"),
       "файл сертификатов CA " + certs_->file("garbage.pem") + " не содержит сертификатов в формате PEM"},
  };
  // Permissions do not hold back root.
  if (::geteuid() != 0) {
    cases.push_back({certs_->file("locked.pem"),
                     "файл сертификатов CA " + certs_->file("locked.pem") + " не читается: Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca_file);
    ScratchDir dir;
    Service svc(broker_->tls("mqtts"), dir.path(), Outside{}, web::ServerLimits{}, c.ca_file);
    Json status;
    EXPECT_TRUE(wait_until([&] {
      status = status_of(svc);
      return status.value("error", "").rfind(c.status, 0) == 0;
    }, 10s)) << status;
    EXPECT_FALSE(status["connected"].get<bool>());
    // The service keeps serving while the link retries.
    EXPECT_EQ(svc.get("/api/scenarios").status, 200);
  }
}

TEST_F(ServiceTransport, BrokerRestartedUnderTlsBringsTheLinkBack) {
  Service svc(broker_->tls("mqtts"), dir_.path(), Outside{}, web::ServerLimits{}, certs_->file("ca.pem"));
  ASSERT_TRUE(svc.wait_connected()) << status_of(svc);
  ASSERT_EQ(svc.post("/api/scenarios", kHeaterScenario).status, 200);
  {
    Controller controller(broker_->broker.port());
    ASSERT_TRUE(controller.round_trip());
  }

  broker_->broker.kill();
  EXPECT_TRUE(wait_until([&] { return !status_of(svc)["connected"].get<bool>(); }, 10s));
  broker_->broker.start();
  ASSERT_TRUE(svc.wait_connected(20s)) << status_of(svc);
  Controller controller(broker_->broker.port());
  EXPECT_TRUE(controller.round_trip()) << ::testing::PrintToString(controller.seen.items());
}

}  // namespace
}  // namespace dororiruvi::test
