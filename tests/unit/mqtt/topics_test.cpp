/*
 * Checks the texts that connect the program to an MQTT broker: the topics it builds and takes
 * apart, the rules for filters and topic names, the broker address a user types, and the status
 * reported as JSON. Most tests run a table of inputs through one function, with expected fields
 * that count only where the input is accepted. The topic tests share one layout, in which the
 * prefix is a single level and what follows is found by its position.
 */
#include "mqtt/topics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "mqtt/link.h"

namespace dororiruvi::mqtt {
namespace {

TEST(Topics, Builders) {
  EXPECT_EQ(config_topic("demo"), "demo/v1/client/configs/controllers");
  // Device states are listened for under server/, while commands and configuration go out under
  // client/.
  EXPECT_EQ(devices_wildcard("demo"), "demo/v1/server/devices/#");
  EXPECT_EQ(device_command("demo", "relay_1", "State"), "demo/v1/client/devices/relay_1/State");
}

TEST(Topics, ParseDevice) {
  // The device is one level and the property is the whole rest, so "dev/a/b" yields the property
  // "a/b". An empty device or property is refused, as is a branch other than devices.
  struct Case {
    const char* topic;
    bool ok;
    const char* device;
    const char* property;
  } cases[] = {
      {"demo/v1/server/devices/relay_1/State", true, "relay_1", "State"},
      {"demo/v1/server/devices/dev/a/b", true, "dev", "a/b"},
      {"demo/v1/server/devices/relay_1", false, "", ""},
      {"demo/v1/server/devices/relay_1/", false, "", ""},
      {"demo/v1/server/devices//State", false, "", ""},
      {"demo/v1/server/values/relay_1/State", false, "", ""},
      // Levels are counted from the start, so a two-level prefix never yields a device.
      {"home/main/v1/server/devices/relay_1/State", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto d = parse_device(c.topic);
    ASSERT_EQ(d.has_value(), c.ok) << c.topic;
    // Refused rows have no value to look at; the ASSERT before keeps the reads below from touching
    // an empty result.
    if (!c.ok) continue;
    EXPECT_EQ(d->device, c.device) << c.topic;
    EXPECT_EQ(d->property, c.property) << c.topic;
  }
}

TEST(Topics, FilterMatching) {
  // A plus stands for exactly one level, which may be empty: "+/b" matches "/b". A hash also
  // covers the parent, so "a/#" matches "a". In "a/+" against "a/b/c" the plus takes "b" and "c"
  // is left over, so there is no match. A leading wildcard does not reach topics that begin with a
  // dollar sign.
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},         {"a/b", "a/c", false},        {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},      {"a/+/c", "a/b/c", true},     {"a/#", "a", true},
      {"a/#", "a/b/c", true},       {"#", "a/b", true},           {"+/+", "a/b", true},
      {"+", "a/b", false},          {"a/b", "a/b/c", false},      {"a/b/c", "a/b", false},
      {"+/b", "/b", true},          {"#", "$SYS/x", false},       {"$SYS/#", "$SYS/x", true},
      {"a/+", "a/", true},          {"a//b", "a//b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topic_matches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

TEST(Topics, FilterAndTopicValidity) {
  // The text is a std::string because one row holds a zero byte. Wildcards are legal in filters
  // but not in topic names, and they must fill a whole level, with the hash last. The longest row
  // is one byte over the 65535 that a two-byte length can express.
  struct Case {
    std::string text;
    bool filter;
    bool topic;
  } cases[] = {
      {"a/b", true, true},          {"a/+/c", true, false},   {"a/#", true, false},
      {"#", true, false},           {"+", true, false},       {"/", true, true},
      {"a/#/b", false, false},      {"a#", false, false},     {"a/b+", false, false},
      {"", false, false},           {std::string("a\0b", 3), false, false},
      {"\xff\xfe", false, false}, {"дом/свет", true, true}, {std::string(65536, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_filter(c.text), c.filter) << c.text;
    EXPECT_EQ(valid_topic_name(c.text), c.topic) << c.text;
  }
}

TEST(Link, BrokerAddress) {
  constexpr auto kTcp = Transport::Tcp;
  constexpr auto kTls = Transport::Tls;
  constexpr auto kWs = Transport::WebSocket;
  constexpr auto kWss = Transport::WebSocketTls;
  struct Case {
    const char* text;
    bool ok;
    Transport transport;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"tcp://127.0.0.1:1883", true, kTcp, "127.0.0.1", 1883, ""},
      {"mqtt://broker.local:8883", true, kTcp, "broker.local", 8883, ""},
      {"192.168.1.5:1884", true, kTcp, "192.168.1.5", 1884, ""},
      {"broker", true, kTcp, "broker", 1883, ""},
      {" tcp://host:1/ ", true, kTcp, "host", 1, ""},
      {"tcp://[::1]:1883", true, kTcp, "::1", 1883, ""},
      {"ssl://nas.local", true, kTls, "nas.local", 8883, ""},
      {"TLS://10.0.0.2:8884", true, kTls, "10.0.0.2", 8884, ""},
      {"mqtts://[::1]", true, kTls, "::1", 8883, ""},
      {"ws://host", true, kWs, "host", 80, "/mqtt"},
      {"ws://host:9001/", true, kWs, "host", 9001, "/mqtt"},
      {"ws://host:9001/broker/ws", true, kWs, "host", 9001, "/broker/ws"},
      {"wss://cloud.example", true, kWss, "cloud.example", 443, "/mqtt"},
      {"wss://[::1]:8443/m", true, kWss, "::1", 8443, "/m"},
      {"", false, kTcp, "", 0, ""},
      {"tcp://", false, kTcp, "", 0, ""},
      {"http://host:1883", false, kTcp, "", 0, ""},
      {"tcp://host:1883/path", false, kTcp, "", 0, ""},
      {"ws://:80/mqtt", false, kTcp, "", 0, ""},
      {"ws://host/a b", false, kTcp, "", 0, ""},
      {"host:0", false, kTcp, "", 0, ""},
      {"host:65536", false, kTcp, "", 0, ""},
      {"host:12ab", false, kTcp, "", 0, ""},
      {"host:", false, kTcp, "", 0, ""},
      {":1883", false, kTcp, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_broker_address(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // For refused addresses the other columns are fillers; what counts is that the error has a
    // text.
    if (!c.ok) {
      EXPECT_FALSE(a.error().text().empty());
      continue;
    }
    EXPECT_EQ(a->transport, c.transport) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
    EXPECT_EQ(a->path, c.path) << c.text;
  }
  EXPECT_EQ(parse_broker_address("http://h").error().text(),
            "адрес брокера \"http://h\": поддерживаются схемы tcp://, mqtt://, ssl://, tls://, mqtts://, ws:// и wss://");
}

TEST(Link, StatusJson) {
  Status s{true, "tcp://h:1", "demo", "", std::chrono::system_clock::time_point{}};
  std::string text = json_text(status_json(s));
  // Without an error the member is left out entirely rather than sent empty.
  EXPECT_EQ(text.find("\"error\""), std::string::npos);
  // rfind with position 0 can match only at the start, so this fixes the member order up to the
  // opening quote of "since" and leaves the time itself unchecked.
  EXPECT_EQ(text.rfind("{\"connected\":true,\"broker\":\"tcp://h:1\",\"prefix\":\"demo\",\"since\":\"", 0), 0u)
      << text;
  s.connected = false;
  s.error = "переподключение…";
  // With an error present, it has to sit between "prefix" and "since".
  EXPECT_NE(json_text(status_json(s)).find("\"prefix\":\"demo\",\"error\":\"переподключение…\",\"since\""),
            std::string::npos);
}

}  // namespace
}  // namespace dororiruvi::mqtt
