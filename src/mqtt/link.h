#pragma once
// The service's one connection to the home-controller server: it receives the controller
// configuration and device values, sends device commands and scenario publications, keeps a
// status record for the editor, and shares scenario subscriptions per topic filter, restoring
// them after every reconnection.
//
// Thread rule: every method may be called from any thread. client_mu_ (reader-writer) guards
// the client, the settings and the status; sub_mu_ guards the subscription table and the key
// counter; no code holds both, and handlers (ours and the subscribers') are always called with
// no lock held, so they may subscribe or cancel from inside. The one call made under sub_mu_ is
// the client's request queueing (it never blocks or calls back), so that SUBSCRIBE and
// UNSUBSCRIBE leave in the order the table changed. Incoming messages are handled on
// an io thread: handlers must store, broadcast or queue, never block. publish and publish_raw
// wait for the broker's acknowledgement and must not be called on an io thread (they fail
// there); use publish_raw_async from io threads. The io_context must outlive the Link.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "mqtt/client.h"

namespace boost::asio {
class io_context;
}

namespace dororiruvi::mqtt {

// The broker part of the service settings.
struct LinkSettings {
  // "tcp://host:port"; "mqtt://", a bare "host:port" and "host" also work; "ssl://", "tls://",
  // "mqtts://" for TLS, "ws://" and "wss://" for WebSocket (see parse_broker_address).
  std::string broker;
  std::string client_id;
  std::string username;
  std::string password;
  std::string prefix;
  std::string ca_file;  // TLS: the CAs to trust (PEM); empty means the system's store
};

struct Status {
  bool connected = false;
  std::string broker;
  std::string prefix;
  std::string error;  // last connection error or the reconnecting note
  SystemTime since{};
};

// {"connected","broker","prefix","error" (absent when empty),"since" (RFC 3339)}.
Json status_json(const Status& status);

struct LinkHandlers {
  // Something the user should hear of that is no change of status: a message too large to
  // take (once per topic). The process log has it too.
  std::function<void(std::string_view text)> on_warning;
  std::function<void(std::string_view payload)> on_config;
  std::function<void(std::string_view device, std::string_view property, std::string_view payload,
                     bool retained)>
      on_device;
  std::function<void(const Status& status)> on_status;
};

// Handler of a scenario subscription: the message's actual topic, its payload and whether the
// broker replayed it as retained.
using TopicHandler = std::function<void(std::string_view topic, std::string_view payload, bool retained)>;

struct BrokerAddress {
  Transport transport = Transport::Tcp;
  std::string host;
  std::uint16_t port = 1883;
  std::string path;  // WebSocket only
};

// "tcp://host:port", "mqtt://host:port", "host:port", "host" (port 1883), "[::1]:1883";
// "ssl://", "tls://", "mqtts://" (port 8883); "ws://" (port 80) and "wss://" (port 443) with an
// optional path, "/mqtt" when none is given. The scheme is case-blind.
Result<BrokerAddress> parse_broker_address(std::string_view broker);

class Link {
 public:
  // `clock`, for tests only, is what the connection's timings follow (see ClientOptions::clock).
  Link(boost::asio::io_context& io, LinkHandlers handlers, ManualClock* clock = nullptr);
  ~Link();  // stops the connection
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Replaces any running connection (closed in the background) and starts connecting with the
  // new settings; returns at once. A broker address we cannot read ends up in the status.
  void start(const LinkSettings& settings);
  // Disconnects; the status is left as it was and the subscription table is kept. Once it
  // returns no handler runs any more (it waits for one that is running, unless called from a
  // handler), so do not call it while holding a lock the handlers take. start() waits the
  // same way for the connection it replaces.
  void stop();
  Status status() const;

  // A device command on prefix/v1/client/devices/DEVICE/PROPERTY at QoS 1. Fails at once with
  // "нет связи с брокером" when not connected, and with "таймаут публикации в TOPIC" when the
  // broker does not confirm within 5 s. Blocking: not on an io thread.
  Result<void> publish(std::string_view device, std::string_view property, std::string_view payload,
                       Retain retain);
  // The non-blocking form of publish, with its failures and time-out: `done` runs exactly once,
  // on an io thread when the broker answers, the connection drops or 5 s pass, or at once when
  // not connected. Commands keep their order on the connection.
  void publish_async(std::string_view device, std::string_view property, std::string_view payload, Retain retain,
                     std::function<void(Result<void>)> done);
  // Any topic, as given, at QoS 1; same failures and the same blocking rule as publish.
  Result<void> publish_raw(std::string_view topic, std::string_view payload, Retain retain);
  // The non-blocking form: `done` runs when the broker confirms or the connection drops (on an
  // io thread), or at once with "нет связи с брокером". No time-out of its own.
  void publish_raw_async(std::string_view topic, std::string_view payload, Retain retain,
                         std::function<void(Result<void>)> done);

  // Adds a handler for a topic filter (used as given, without the prefix, wildcards allowed).
  // The first handler of a filter subscribes it at QoS 0 when connected, waiting for the
  // broker's answer (a refusal gives "подписка на FILTER: cause" and keeps nothing); when not
  // connected it is subscribed on the next connection. Called on an io thread it does not
  // wait, and a refusal is only logged. The returned operation removes this handler and
  // unsubscribes the filter when it was the last; calling it again does nothing.
  Result<std::function<void()>> subscribe_topic(std::string_view filter, TopicHandler handler);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace dororiruvi::mqtt
