#pragma once
// The real hub and web server in the test process, on a private broker and a scratch data
// directory, with small clients that speak HTTP and WebSocket to it over 127.0.0.1.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "web/server.h"

namespace dororiruvi::test {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  Json json() const;
  std::string header(const std::string& lower_name) const;
};

// One request on a connection of its own. extra: further headers.
Reply http_request(int port, const std::string& method, const std::string& target, const std::string& body = {},
                   const std::vector<std::pair<std::string, std::string>>& extra = {});

// A live-channel client. Reads give up after the time-out.
class LiveClient {
 public:
  struct Options {
    std::string origin;              // empty: no Origin header
    int receive_buffer = 0;          // SO_RCVBUF when not 0, to make a stalled reader stall sooner
    std::string cookie;              // empty: no Cookie header
  };
  LiveClient(int port, Options options);
  ~LiveClient();

  // 101 when the upgrade went through, 0 when it did not.
  int handshake_status() const { return status_; }
  // The next text message; nothing on time-out. closed() tells whether the server hung up.
  std::optional<std::string> read(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  void send(const std::string& text);
  // Pings seen from the server so far.
  int pings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  bool closed_ = false;
};

class Broker;

// Base addresses of the outside services. Those left empty point at a loopback port where
// nothing listens, so no test ever reaches past this machine.
struct Outside {
  std::string forecast;
  std::string geocoding;
  std::string telegram;
  // Names the web server answers to besides this machine's own (the settings' web.allowedHosts).
  std::vector<std::string> allowed_hosts;
};

// A hub on a private broker with the web server on a free loopback port.
class Service {
 public:
  // ca_file: the broker's CA for TLS addresses (the settings' mqtt.caFile); empty for none.
  explicit Service(const std::string& broker_address, const std::string& data_dir, const Outside& outside = {},
                   web::ServerLimits limits = {}, const std::string& ca_file = {}, config::Auth auth = {});
  ~Service();

  int port() const;
  const std::string& data_dir() const { return data_dir_; }
  const std::string& settings_path() const { return settings_path_; }
  Reply get(const std::string& target) const { return http_request(port(), "GET", target); }
  Reply post(const std::string& target, const std::string& body) const {
    return http_request(port(), "POST", target, body);
  }
  // Waits (bounded) until the MQTT link reports a connection.
  bool wait_connected(std::chrono::seconds limit = std::chrono::seconds(10)) const;
  void shutdown(std::chrono::milliseconds deadline);
  // What the server holds now: tests wait for it to take their connections and bodies.
  web::ServerLoad load() const;

 private:
  struct Impl;
  std::string data_dir_;
  std::string settings_path_;
  std::unique_ptr<Impl> impl_;
};

// mosquitto_pub of one message (or, with lines, one message per line of the text).
void mqtt_publish(int broker_port, const std::string& topic, const std::string& payload, bool retain = false);
void mqtt_publish_lines(int broker_port, const std::string& topic, const std::string& lines);

// A scratch directory removed by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace dororiruvi::test
