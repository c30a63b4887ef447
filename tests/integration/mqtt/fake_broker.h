#pragma once
// A fake broker for client tests: a plain TCP listener on 127.0.0.1 that accepts one connection
// and runs a script on it, so a test can send exactly the bytes it needs, including the ones no
// real broker sends, and see exactly what the client wrote.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/packet.h"

namespace dororiruvi::mqtt {

using namespace std::chrono_literals;

struct Received {
  PacketType type;
  std::uint16_t id = 0;
  std::uint8_t qos = 0;
  std::string topic;
  std::string payload;
  std::optional<std::string> username;  // CONNECT only
  std::optional<std::string> password;
  std::vector<std::string> filters;  // SUBSCRIBE and UNSUBSCRIBE
};

// One accepted connection, seen from the broker's side.
class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}

  // The next packet from the client, or nullopt on close, garbage or time-out.
  std::optional<Received> next(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      Packet p;
      Decoded d = decode_packet(buf_, p);
      if (d.status == DecodeStatus::Complete) {
        Received r{p.type, p.packet_id, p.qos, std::string(p.topic), std::string(p.payload), {}, {}};
        if (p.connect.has_username) r.username = std::string(p.connect.username);
        if (p.connect.has_password) r.password = std::string(p.connect.password);
        for (const auto& f : p.filters) r.filters.emplace_back(f.first);
        buf_.erase(0, d.size);
        return r;
      }
      if (d.status == DecodeStatus::Malformed || !fill(deadline)) return std::nullopt;
    }
  }

  // The next packet of a type, skipping others (PINGREQs, say).
  std::optional<Received> next_of(PacketType type, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto r = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      if (r->type == type) return r;
    }
    return std::nullopt;
  }

  void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  // True when the client closed the connection before the deadline.
  bool closed_by_peer(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) buf_.clear();
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// A listening socket on 127.0.0.1 at a port the system picks; `port` receives it.
inline int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts one connection on 127.0.0.1 and runs the script on it in a thread of its own.
class FakeBroker {
 public:
  explicit FakeBroker(std::function<void(FakeConn&)> script) {
    listen_fd_ = listen_loopback(4, port_);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      FakeConn conn(fd);
      script(conn);
      ::close(fd);
    });
  }
  ~FakeBroker() {
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Accepts connection after connection on 127.0.0.1, each run by the script in turn (with its
// number from 0) on the listener's thread, until destroyed.
class FakeBrokerSeries {
 public:
  explicit FakeBrokerSeries(std::function<void(FakeConn&, int)> script) {
    listen_fd_ = listen_loopback(16, port_);
    thread_ = std::thread([this, script = std::move(script)] {
      for (int n = 0; !done_;) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        FakeConn conn(fd);
        script(conn, n++);
        ::close(fd);
      }
    });
  }
  ~FakeBrokerSeries() {
    done_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

inline std::string connack(std::uint8_t code) {
  std::string out;
  encode_connack(out, false, code);
  return out;
}

inline std::string publish_packet(std::string_view topic, std::string_view payload, std::uint8_t qos, std::uint16_t id,
                           bool dup = false) {
  std::string out;
  EXPECT_TRUE(encode_publish(out, topic, payload, qos, false, id, dup));
  return out;
}

}  // namespace dororiruvi::mqtt
