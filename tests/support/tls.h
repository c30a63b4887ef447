#pragma once
// Fixtures for broker connections over TLS and WebSocket: certificates made with openssl, a
// mosquitto with a TLS listener beside its plain one, and (since Debian's mosquitto is built
// without websockets) a small WebSocket front of the test's own that relays binary frames to the
// broker's plain port.
//
//   dororiruvi::test::Certs certs;                    // ca.pem, server.pem/.key for 127.0.0.1, other.pem
//   dororiruvi::test::TlsBroker tb(certs);            // tb.tls("mqtts"), tb.broker.port()
//   dororiruvi::test::WsFront ws(tb.broker.port());   // ws://127.0.0.1:ws.port()
//
// Not thread-safe except where a member says so: use them from the test's own thread.

#include <memory>
#include <string>

#include "support/broker.h"

namespace dororiruvi::test {

// A CA, a server certificate it signed for 127.0.0.1, and a second CA that signed nothing, in a
// temporary folder removed by the destructor. Throws std::runtime_error when openssl fails.
struct Certs {
  std::string dir;

  Certs();
  ~Certs();
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

// mosquitto with its plain listener (for peers) and a TLS one on 127.0.0.1.
struct TlsBroker {
  explicit TlsBroker(const Certs& certs);
  std::string tls(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(tls_port); }
  int tls_port;
  Broker broker;
};

// A WebSocket front for a broker's plain port. It checks the subprotocol, then relays binary
// messages to the broker and the broker's bytes back as binary messages. Given a certificate
// and key it serves wss. Counters may be read from any thread.
class WsFront {
 public:
  explicit WsFront(int upstream_port, const std::string& cert_file = {}, const std::string& key_file = {});
  ~WsFront();
  WsFront(const WsFront&) = delete;
  WsFront& operator=(const WsFront&) = delete;

  int port() const;
  // Upgrades turned down for a missing or wrong subprotocol.
  int refused() const;
  // Sessions the client ended with a WebSocket close frame, and those that just lost the connection.
  int closed_with_frame() const;
  int dropped() const;

  struct Impl;  // in tls.cpp, where its sessions see it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace dororiruvi::test
