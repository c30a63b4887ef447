// The real binary under abuse: killed with SIGKILL in the middle of saves and imports, and
// flooded with idle and slow HTTP and WebSocket clients while others still need answers.
// Every loop is bounded in count and in time; the figures are printed for the record.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "support/broker.h"

namespace dororiruvi {
namespace {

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

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
Answer request(int port, const std::string& method, const std::string& target, const std::string& body = {},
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

std::string binary() {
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

bool wait_serving(int port, std::chrono::seconds limit = 15s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (request(port, "GET", "/api/scenarios", {}, 2s).status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    config::Config config = config::default_config();
    config.mqtt.broker = broker_.address();
    config.listen = "127.0.0.1:" + std::to_string(port_);
    config_path_ = join_path(dir_.path(), "config.yaml");
    ASSERT_TRUE(config::Settings::from_config(config_path_, config)->save());
    log_path_ = join_path(dir_.path(), "service.log");
  }

  std::string data(const std::string& name) const { return join_path(dir_.path(), "data/" + name); }

  test::Broker broker_;
  TempDir dir_;
  int port_ = 0;
  std::string config_path_;
  std::string log_path_;
};

std::string scenario_json(const std::string& name) {
  return Json{{"name", name},
              {"enabled", true},
              {"nodes", {{{"id", "a"}, {"type", "debug"}, {"x", 1}, {"y", 2}, {"props", {{"level", "info"}}}}}},
              {"wires", nullptr}}
      .dump();
}

// Every file the store keeps must read back as JSON whatever moment the process died at.
void expect_files_parse(const std::string& scenarios, const std::string& history, int round) {
  if (auto text = read_file(scenarios)) {
    EXPECT_TRUE(parse_json(*text).has_value()) << "round " << round << ": scenarios.json broken";
  }
  // history/ID/STAMP.json; a ".tmp" beside them is a write the kill cut short, never read.
  auto ids = list_dir(history, false);
  if (!ids) return;
  for (const auto& id : *ids) {
    const std::string dir = join_path(history, id);
    auto files = list_dir(dir, true);
    if (!files) continue;
    for (const auto& file : *files) {
      if (!file.ends_with(".json")) continue;
      auto text = read_file(join_path(dir, file));
      EXPECT_TRUE(text && parse_json(*text).has_value()) << "round " << round << ": " << dir << "/" << file;
    }
  }
}

TEST_F(Faults, KillDuringSavesAndImportsLosesNothingAnswered) {
  constexpr int kOperations = 500;
  constexpr auto kTimeLimit = 40s;
  std::mt19937 random(12345);
  std::set<std::string> confirmed;  // names whose save or import was answered 200
  int operations = 0, answered = 0, rounds = 0;
  const auto start = Clock::now();

  while (operations < kOperations && Clock::now() - start < kTimeLimit) {
    ++rounds;
    Process service(config_path_, log_path_);
    ASSERT_TRUE(wait_serving(port_)) << read_file(log_path_).value_or("");

    // Everything answered before must have survived the previous kill.
    const Answer list = request(port_, "GET", "/api/export");
    ASSERT_EQ(list.status, 200);
    std::set<std::string> present;
    auto bundle = parse_json(list.body);
    ASSERT_TRUE(bundle.has_value());
    if ((*bundle)["scenarios"].is_array()) {
      for (const auto& s : (*bundle)["scenarios"]) present.insert(s.value("name", ""));
    }
    for (const auto& name : confirmed) EXPECT_TRUE(present.count(name)) << "round " << rounds << ": lost " << name;

    // Kill at a random moment of this round's burst of writes.
    std::atomic<bool> killed{false};
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 600)(random));
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      ::kill(service.pid(), SIGKILL);
      killed = true;
    });
    while (!killed && operations < kOperations) {
      const std::string name = "s" + std::to_string(operations);
      ++operations;
      Answer a;
      if (operations % 10 == 0) {
        // An import of everything there is plus one new scenario, so every earlier answer
        // stays true whichever of the two sets the kill leaves behind.
        Json all = *bundle;
        const Answer now = request(port_, "GET", "/api/export", {}, 2s);
        if (now.status != 200) break;
        all = *parse_json(now.body);
        if (!all["scenarios"].is_array()) all["scenarios"] = Json::array();
        all["scenarios"].push_back(*parse_json(scenario_json(name)));
        a = request(port_, "POST", "/api/import", all.dump(), 5s);
      } else {
        a = request(port_, "POST", "/api/scenarios", scenario_json(name), 5s);
      }
      if (a.status == 200) {
        confirmed.insert(name);
        ++answered;
      } else {
        break;
      }
    }
    killer.join();
    service.kill(SIGKILL);
    expect_files_parse(data("scenarios.json"), data("history"), rounds);
    if (HasFailure()) break;
  }

  // The last round's answers are checked on one more start.
  Process service(config_path_, log_path_);
  ASSERT_TRUE(wait_serving(port_));
  const Answer list = request(port_, "GET", "/api/export");
  ASSERT_EQ(list.status, 200);
  const std::string body = list.body;
  for (const auto& name : confirmed) EXPECT_NE(body.find("\"" + name + "\""), std::string::npos) << "lost " << name;
  std::cout << "kill -9: " << rounds << " kills, " << operations << " saves and imports sent, " << answered
            << " answered 200 and all present after restart, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  EXPECT_GE(rounds, 5);
}

// Keeps n connections of one kind open, opening a new one for each the server closes.
class Crowd {
 public:
  Crowd(int port, std::string opening) : port_(port), opening_(std::move(opening)) {}
  ~Crowd() {
    for (int fd : fds_) ::close(fd);
  }
  // Opens up to n; returns how many are open.
  std::size_t fill(std::size_t n) {
    // Drop the ones the server closed.
    std::erase_if(fds_, [](int fd) {
      char c;
      const ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (got == 0) {
        ::close(fd);
        return true;
      }
      if (got > 0) {
        // Drain what the server sent (pings, events, the 101) so nothing blocks on our side.
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      return false;
    });
    while (fds_.size() < n) {
      const int fd = connect_to(port_);
      if (fd < 0) break;
      if (!opening_.empty()) (void)::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
      ++opened_;
    }
    return fds_.size();
  }
  std::size_t opened() const { return opened_; }

 private:
  int port_;
  std::string opening_;
  std::vector<int> fds_;
  std::size_t opened_ = 0;
};

TEST_F(Faults, AThousandIdleAndSlowClientsDoNotStopTheService) {
  // The test holds both ends' worth of sockets in the service and its own in here.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2200) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur << " is too low for 1,000 clients";

  Process service(config_path_, log_path_);
  ASSERT_TRUE(wait_serving(port_)) << read_file(log_path_).value_or("");
  const long idle_rss = service.status_kib("VmRSS");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  Crowd idle(port_, "");
  Crowd slow_header(port_, "GET /api/bootstrap HTTP/1.1\r\n" + host + "X-Slow: ");
  Crowd slow_body(port_, "POST /api/scenarios HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n{\"name\":\"");
  Crowd live(port_, "GET /ws HTTP/1.1\r\n" + host +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");

  std::vector<double> latencies_ms;
  int failures = 0;
  std::size_t most_open = 0;
  long peak_rss = idle_rss;
  const auto start = Clock::now();
  // Bounded in time: 8 s, long enough for the crowd to sit through several time-outs' worth
  // of accepting, short enough for CI.
  while (Clock::now() - start < 8s && latencies_ms.size() < 400) {
    const std::size_t open = idle.fill(250) + slow_header.fill(250) + slow_body.fill(250) + live.fill(250);
    most_open = std::max(most_open, open);
    const auto sent = Clock::now();
    const Answer a = request(port_, "GET", "/api/scenarios", {}, 5s);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (a.status != 200) ++failures;
    peak_rss = std::max(peak_rss, service.status_kib("VmRSS"));
    std::this_thread::sleep_for(10ms);
  }
  // A save while the crowd is still there.
  EXPECT_EQ(request(port_, "POST", "/api/scenarios", scenario_json("под нагрузкой"), 5s).status, 200);

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2];
  const double p99 = latencies_ms[latencies_ms.size() * 99 / 100];
  const double worst = latencies_ms.back();
  std::cout << "1,000 clients: " << most_open << " held open at most ("
            << idle.opened() + slow_header.opened() + slow_body.opened() + live.opened() << " opened), "
            << latencies_ms.size() << " requests from another client, " << failures << " failed; latency median "
            << median << " ms, p99 " << p99 << " ms, max " << worst << " ms; service RSS " << idle_rss / 1024.0
            << " MiB before, " << peak_rss / 1024.0 << " MiB at most\n";
  EXPECT_GE(most_open, 1000u);
  EXPECT_EQ(failures, 0);
  // Generous: the bound is about the service answering at all, not a performance figure.
  EXPECT_LT(p99, 2000.0);
  EXPECT_LT(peak_rss - idle_rss, 256 * 1024) << "memory grew by " << (peak_rss - idle_rss) / 1024 << " MiB";
}

}  // namespace
}  // namespace dororiruvi
