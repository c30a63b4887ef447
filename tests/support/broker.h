#pragma once
// A private mosquitto for integration tests: its own temporary folder (configuration, password
// file, log), listening on a free port on 127.0.0.1 only, without persistence. It can be killed
// and started again on the same port to test reconnection, and is stopped and its folder
// removed by the destructor.
//
//   dororiruvi::test::Broker broker;                         // anonymous access
//   dororiruvi::test::Broker secured({.users = {{"hub", "secret"}}});
//   connect to broker.address()  ("tcp://127.0.0.1:PORT") or 127.0.0.1:broker.port()
//   broker.kill(); ... broker.start();                      // same port again
//   broker.log()                                             // mosquitto's own log so far
//
// The constructor and start() throw std::runtime_error when mosquitto does not come up within
// a few seconds (a GoogleTest test then fails with that text). Not thread-safe: use it from
// the test's own thread.

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace dororiruvi::test {

class Broker {
 public:
  struct Options {
    // User name and password pairs; when given, anonymous clients are refused.
    std::vector<std::pair<std::string, std::string>> users;
    // Further mosquitto.conf lines, appended as they are.
    std::string extra_config;
  };

  Broker();
  explicit Broker(Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "tcp://127.0.0.1:PORT"
  const std::string& dir() const { return dir_; }

  // Ends the broker at once (SIGKILL), as a crash or a pulled cable would.
  void kill();
  // Starts it again on the same port and waits until it accepts connections.
  void start();
  bool running() const { return pid_ > 0; }

  // The broker's log file (every packet it receives and sends is logged).
  std::string log() const;

 private:
  void stop();

  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace dororiruvi::test
