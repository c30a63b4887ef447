// The whole service: a scenario saved through the API listens on a TCP port and answers each
// line; saving the scenario again frees the port and binds it anew; the journal shows the
// socket manager's lines.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "integration/web/service.h"
#include "support/broker.h"
#include "support/wait.h"
#include "unit/netio/peers.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;
using netio::testing::Client;
using netio::testing::free_port;
using test::Service;

std::string echo_scenario(int port, const std::string& id = "") {
  Json s = {{"id", id},
            {"name", "Эхо"},
            {"enabled", true},
            {"nodes",
             {{{"id", "l"}, {"type", "tcp_listen"}, {"x", 0}, {"y", 0}, {"props", {{"port", port}}}},
              {{"id", "r"},
               {"type", "socket_reply"},
               {"x", 200},
               {"y", 0},
               {"props", {{"source", "const"}, {"data", "OK"}, {"format", "text"}, {"terminator", "\\n"}}}}}},
            {"wires", {{{"id", "w1"}, {"from", {{"node", "l"}, {"port", 0}}}, {"to", {{"node", "r"}, {"port", 0}}}}}}};
  return s.dump();
}

bool journal_has(const Service& svc, const std::string& text) {
  return test::wait_until(
      [&] {
        const Json logs = svc.get("/api/bootstrap").json()["logs"];
        if (!logs.is_array()) return false;
        for (const auto& e : logs) {
          if (e.value("text", "") == text) return true;
        }
        return false;
      },
      10s);
}

std::string ask(int port) {
  Client client(port);
  if (!client.connected()) return "not connected";
  client.send("ping\n");
  return client.read(3);
}

// As `printf 'b\n' | nc`: the line, the end of the stream, then the answer and the close.
std::string ask_and_hang_up(int port) {
  Client client(port);
  if (!client.connected()) return "not connected";
  client.send("b\n");
  client.shutdown_write();
  std::string got = client.read(3);
  if (!client.closed_by_peer()) got += " and no close";
  return got;
}

TEST(SocketService, ASavedListenerAnswersAndSurvivesReapplying) {
  test::Broker broker;
  test::ScratchDir dir;
  const int port = free_port();
  {
    Service svc(broker.address(), dir.path());
    const auto saved = svc.post("/api/scenarios", echo_scenario(port));
    ASSERT_EQ(saved.status, 200) << saved.body;
    ASSERT_TRUE(journal_has(svc, "слушаю TCP :" + std::to_string(port)));
    EXPECT_EQ(ask(port), "OK\n");

    // Saving the scenario again stops its old runtime (closing the port) before the new one binds it.
    const auto again = svc.post("/api/scenarios", echo_scenario(port, saved.json()["scenario"]["id"]));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(journal_has(svc, "закрыт TCP-порт :" + std::to_string(port)));
    EXPECT_EQ(ask(port), "OK\n");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ask_and_hang_up(port), "OK\n") << "run " << i;

    const Json specs = svc.get("/api/bootstrap").json()["specs"];
    std::vector<std::string> ours;
    for (const auto& s : specs) {
      const std::string type = s["type"];
      if (type == "http_request" || type.find("tcp_") == 0 || type.find("udp_") == 0 || type == "socket_reply") {
        ours.push_back(type);
      }
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"http_request", "tcp_listen", "udp_listen", "tcp_send", "udp_send",
                                              "socket_reply"}));
  }
  // Stopping the hub closed the listener.
  EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace dororiruvi
