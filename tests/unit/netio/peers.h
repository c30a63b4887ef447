#pragma once
// Small peers of the tests' own on 127.0.0.1: a plain TCP client, a TCP server that records what
// it reads and answers by a rule, a UDP socket, and a fake HTTP server. Plain blocking POSIX
// sockets on threads of their own, so that nothing here shares code with what is tested.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dororiruvi::netio::testing {

using namespace std::chrono_literals;

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port nobody listens on right now.
inline int free_port(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected TCP client; reads give up after five seconds.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    set_timeout(fd_, 5s);
    sockaddr_in a = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `n` bytes came, the peer closed or five seconds passed.
  std::string read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when something (bytes or the end of the stream) can be read within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // True once the peer closed the connection (within five seconds).
  bool closed_by_peer() {
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Accepts connections one after another; each is read until the peer closes or `answer` gives
// a reply for what came so far (the reply is sent, and the connection kept until the peer
// closes). With `answer` returning nothing the server stays silent.
class TcpServer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& received)>;
  explicit TcpServer(Answer answer = nullptr) : answer_(std::move(answer)), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits until some connection delivered at least `n` bytes in total; returns all of them.
  std::string wait_received(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
    return received_;
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      set_timeout(c, 100ms);
      std::string mine;
      char buf[4096];
      bool answered = false;
      while (!stop_) {
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got == 0) break;
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
          break;
        }
        mine.append(buf, static_cast<std::size_t>(got));
        {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<std::size_t>(got));
        }
        cv_.notify_all();
        if (answer_ && !answered) {
          if (auto reply = answer_(mine)) {
            ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
            answered = true;
          }
        }
      }
      ::close(c);
    }
  }

  Answer answer_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  std::thread thread_;
};

// A bound UDP socket on loopback.
class Udp {
 public:
  explicit Udp(int port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    set_timeout(fd_, 5s);
    sockaddr_in a = loopback(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  int port() const { return port_; }
  void send_to(int port, std::string_view data) {
    sockaddr_in a = loopback(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or empty after five seconds.
  std::string receive() {
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  int fd_;
  int port_ = 0;
};

// One request as the fake HTTP server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  // Held back until the test releases the server (or the client goes away).
  bool hold = false;
};

// HTTP/1.1 on 127.0.0.1, one thread per connection, `Connection: close` on every answer.
class HttpServer {
 public:
  using Route = std::function<Reply(const SeenRequest&)>;
  explicit HttpServer(Route route) : route_(std::move(route)), server_fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(server_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(0);
    ::bind(server_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(server_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(server_fd_, 16);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~HttpServer() {
    release();
    stop_ = true;
    ::shutdown(server_fd_, SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : workers_) t.join();
    ::close(server_fd_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool wait_seen(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }
  // Held answers go out now.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Number of held requests whose client went away before the answer.
  int abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }
  bool wait_abandoned(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return abandoned_ >= n; });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{server_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(server_fd_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    set_timeout(c, 5s);
    std::string data;
    char buf[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(c, buf, sizeof buf, 0);
      if (got <= 0) return (void)::close(c);
      data.append(buf, static_cast<std::size_t>(got));
    }
    SeenRequest req;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      line_end = next;
    }
    req.body = data.substr(head_end + 4);
    if (const auto it = req.headers.find("content-length"); it != req.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      while (req.body.size() < want) {
        const ssize_t got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        req.body.append(buf, static_cast<std::size_t>(got));
      }
    }
    const Reply reply = route_(req);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      cv_.notify_all();
    }
    if (reply.hold) {
      // Wait for the release while watching whether the client hangs up.
      for (;;) {
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, 10ms, [&] { return released_; })) break;
        }
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && ::recv(c, buf, sizeof buf, MSG_PEEK) <= 0) {
          std::lock_guard lock(mu_);
          ++abandoned_;
          cv_.notify_all();
          return (void)::close(c);
        }
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  Route route_;
  int server_fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread, joined after it ends
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SeenRequest> seen_;
  bool released_ = false;
  int abandoned_ = 0;
};

}  // namespace dororiruvi::netio::testing
