#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (free port) that stands in for an outside service in
// tests: every request is recorded and answered by the test's handler, one connection per
// request, each on a thread of its own so that a slow answer does not hold up the next.
//
//   FakeHttpServer bot([](const FakeRequest& r) { return FakeResponse{200, R"({"ok":true})"}; });
//   config.endpoints.telegram = bot.base();     // "http://127.0.0.1:PORT"
//
// Thread rule: requests() and set_handler() may be called while requests are served; mu_
// guards the handler and the record.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dororiruvi::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string reason;                   // empty: the usual phrase for the status
  std::chrono::milliseconds delay{0};  // waited before answering (cut short when the server stops)
  std::string content_type = "application/json";
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT"

  void set_handler(Handler handler);
  std::vector<FakeRequest> requests() const;
  std::size_t request_count() const;
  // Requests whose client hung up while their answer was delayed (they get none).
  std::size_t abandoned_count() const { return abandoned_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> abandoned_{0};
  mutable std::mutex mu_;
  Handler handler_;                    // guarded by mu_
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
  std::thread acceptor_;
};

// A loopback address where nothing listens: connecting to it is refused at once.
std::string closed_base();

}  // namespace dororiruvi::test
