#pragma once
// An MQTT 3.1.1 client on the shared io_context: one connection to one broker (plain TCP, TLS,
// WebSocket or WebSocket over TLS, chosen at connect time; everything above the byte stream is
// the same code), clean session, keep-alive pings with dead-connection detection, QoS 0/1 in
// both directions (QoS 2 answered when received), subscribe/unsubscribe with completions, and
// automatic reconnection with back-off.
//
// Why our own: it reads every complete packet a read returns in one go, coalesces writes while
// one is in flight, and sets TCP_NODELAY and TCP_QUICKACK, so a QoS 1 round trip never waits
// for the peer's delayed ACK and a message costs a few microseconds of CPU.
//
// Thread rule: all socket work runs on one strand of the io_context. The public methods may be
// called from any thread; mu_ guards the write queue, the pending-completion table and the
// connection flags they share with the strand. Handlers and completions are called on the
// strand with no lock held, one at a time, so they must not block (queue the work elsewhere)
// but may call back into the client. publish_and_wait blocks and must never be called on an
// io thread: it refuses with an error there instead of deadlocking the loop. Pending
// operations keep the client alive until stop(); the io_context must outlive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}

namespace dororiruvi::mqtt {

enum class Qos : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1 };
enum class Retain : bool { No = false, Yes = true };

// The byte stream under MQTT. TLS verifies the broker's certificate chain and its host name
// (or IP address) against the CA file, or the system's store when no file is given.
enum class Transport : std::uint8_t { Tcp, Tls, WebSocket, WebSocketTls };

struct ClientOptions {
  Transport transport = Transport::Tcp;
  std::string host;
  std::uint16_t port = 1883;
  std::string path = "/mqtt";  // WebSocket only: the request target
  std::string ca_file;         // TLS only: trusted CAs (PEM); empty means the system's store
  std::string client_id;
  std::string username;  // user name and password are sent only when the user name is set
  std::string password;
  std::chrono::seconds keep_alive{30};
  // Without a PINGRESP this long after a PINGREQ the connection counts as dead.
  std::chrono::milliseconds ping_timeout{10000};
  // Covers name lookup, TCP connect and the broker's CONNACK.
  std::chrono::milliseconds connect_timeout{10000};
  // Until the first connection succeeds, attempts are this far apart.
  std::chrono::milliseconds first_retry_interval{5000};
  // After a loss: first attempt at once, then 1 s, doubling up to the maximum. Attempts are
  // never closer together than the minimum, and the back-off starts over only once a
  // connection has stayed up for stable_after: a broker that drops us right after CONNACK
  // (say over a message it keeps replaying) must not get a reconnection storm.
  std::chrono::milliseconds reconnect_min_delay{1000};
  std::chrono::milliseconds reconnect_max_delay{30000};
  std::chrono::milliseconds stable_after{5000};
  // Tests only: the clock that the timings above (connect time-out, keep-alive, back-off, the
  // stable time) follow instead of the steady clock and Asio's timers. It must outlive the client.
  ManualClock* clock = nullptr;
};

// A received message; the views are valid only during the handler call.
struct Message {
  std::string_view topic;
  std::string_view payload;
  std::uint8_t qos = 0;
  bool retained = false;
};

struct ClientHandlers {
  std::function<void(const Message&)> on_message;
  std::function<void()> on_connected;
  std::function<void(const Error&)> on_connection_lost;
  // Before each attempt to get back a connection that was once up.
  std::function<void()> on_reconnecting;
  // Each failed attempt before the first connection ever succeeded.
  std::function<void(const Error&)> on_connect_failed;
  // A PUBLISH longer than kMaxPacketSize arrived: it is acknowledged and skipped without being
  // buffered, and the connection stays up. `size` is the whole packet's length.
  std::function<void(std::string_view topic, std::size_t size)> on_oversize;
};

// Done with an empty Result on success: PUBACK for QoS 1, the bytes handed to the socket for
// QoS 0, SUBACK granting the filter, UNSUBACK. Fails with an ErrorKind::Closed error when not
// connected or when the connection drops first, and when stop() is called; fails at once when
// more than 4 MiB already wait to be written (a broker that stopped reading).
using Completion = std::function<void(Result<void>)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(boost::asio::io_context& io, ClientOptions options,
                                        ClientHandlers handlers);
  virtual ~Client() = default;

  // Begins connecting in the background; returns at once. Reconnects until stop().
  virtual void start() = 0;
  // Sends DISCONNECT when connected (in the background, with a moment's grace) and closes;
  // pending completions fail; nothing reconnects. Waits only for a handler that is running at
  // the moment (unless called from one), so that no handler runs after it returns: do not call
  // it while holding a lock that the handlers take. Completions may still run afterwards.
  virtual void stop() = 0;
  // stop(), then waits until the DISCONNECT is written and the connection closed, at most
  // `grace` (on an io thread it does not wait for that), so that a process that ends right
  // after it still says goodbye.
  virtual void disconnect(std::chrono::milliseconds grace) = 0;
  virtual bool connected() const = 0;

  // `done` may be empty. Completions run on the strand, or at once on the caller's thread
  // when the request fails before reaching the connection.
  virtual void publish(std::string_view topic, std::string_view payload, Qos qos, Retain retain,
                       Completion done) = 0;
  virtual void subscribe(std::string_view filter, Qos qos, Completion done) = 0;
  virtual void unsubscribe(std::string_view filter, Completion done) = 0;

  // Blocking forms for worker threads. A time-out gives an ErrorKind::Timeout error (the
  // request itself stays in flight and its late answer is ignored).
  virtual Result<void> publish_and_wait(std::string_view topic, std::string_view payload, Qos qos,
                                        Retain retain, std::chrono::milliseconds timeout) = 0;
  virtual Result<void> subscribe_and_wait(std::string_view filter, Qos qos,
                                          std::chrono::milliseconds timeout) = 0;
};

// The text a user reads for a CONNACK return code other than 0.
std::string connack_error_text(std::uint8_t return_code);

}  // namespace dororiruvi::mqtt
