#pragma once
// The real service binary as a child process of the test, and plain HTTP/1.1 requests to it on
// connections of their own: what the fault tests need to kill, restart and question it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"

namespace dororiruvi::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dr-faults-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// from: the loopback address to connect from (host order, 127.x.y.z); the service caps the
// connections of one client address, so a crowd spreads over several.
inline int connect_to(int port, std::uint32_t from = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from != INADDR_LOOPBACK) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;  // 0: no answer (refused, reset, time-out)
  std::string body;
};

// One request on a connection of its own, answered within the limit or not at all.
inline Answer request(int port, const std::string& method, const std::string& target, const std::string& body = {},
               std::chrono::milliseconds limit = 10s) {
  Answer a;
  const int fd = connect_to(port);
  if (fd < 0) return a;
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return a;
  }
  std::string got;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  // Only a whole answer counts: one cut short by the kill is no answer.
  const auto length_at = got.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > end) return a;
  const std::size_t length = std::stoul(got.substr(length_at + 16));
  if (got.size() - end - 4 != length) return a;
  a.status = std::stoi(got.substr(9, 3));
  a.body = got.substr(end + 4);
  return a;
}

inline std::string binary() {
  const char* path = std::getenv("DORORIRUVI_BINARY");
  return path ? path : "dororiruvi";
}

// The service as its own process, on a settings file of the test's own.
class Process {
 public:
  Process(const std::string& config_path, const std::string& log_path) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(log, STDERR_FILENO);
      ::dup2(log, STDOUT_FILENO);
      const std::string program = binary();
      ::execl(program.c_str(), program.c_str(), "-config", config_path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Process() { kill(SIGKILL); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal and waits for the end (bounded); true when the process ended.
  bool kill(int sig, std::chrono::milliseconds limit = 10s) {
    if (pid_ <= 0) return true;
    ::kill(pid_, sig);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  // A figure from /proc/PID/status, such as "VmRSS" or "VmHWM", in KiB.
  long status_kib(const std::string& key) const {
    const std::string text = read_file("/proc/" + std::to_string(pid_) + "/status").value_or("");
    const auto at = text.find(key + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
  }

 private:
  pid_t pid_ = -1;
};

inline bool wait_serving(int port, std::chrono::seconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (request(port, "GET", "/api/scenarios", {}, 2s).status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace dororiruvi::test
