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
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "config/config.h"
#include "integration/faults/service.h"
#include "support/broker.h"
#include "support/skip.h"

namespace dororiruvi {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Process;
using test::TempDir;
using test::request;
using test::wait_serving;
using test::connect_to;
using Clock = std::chrono::steady_clock;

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

// A scenario of the test's own id; `revision` tells its versions apart (props pass through as
// they are).
Json scenario(const std::string& id, long revision) {
  return Json{{"id", id},
              {"name", id},
              {"enabled", true},
              {"nodes",
               {{{"id", "a"}, {"type", "debug"}, {"x", 1}, {"y", 2}, {"props", {{"level", "info"}, {"rev", revision}}}}}},
              {"wires", nullptr}};
}

std::string scenario_json(const std::string& name) {
  Json s = scenario(name, 0);
  s.erase("id");
  return s.dump();
}

// Every file the store keeps must read back as JSON whatever moment the process died at.
void expect_files_parse(const std::string& scenarios, const std::string& history, int round) {
  if (auto text = read_file(scenarios)) {
    EXPECT_TRUE(parse_json(*text).has_value()) << "round " << round << ": scenarios.json broken";
  }
  // history/ID/STAMP.json; a ".tmp" beside them is a write the kill cut short, never read.
  auto ids = list_dir(history, Entries::All);
  if (!ids) return;
  for (const auto& id : *ids) {
    const std::string dir = join_path(history, id);
    auto files = list_dir(dir, Entries::RegularFiles);
    if (!files) continue;
    for (const auto& file : *files) {
      if (!file.ends_with(".json")) continue;
      auto text = read_file(join_path(dir, file));
      EXPECT_TRUE(text && parse_json(*text).has_value()) << "round " << round << ": " << dir << "/" << file;
    }
  }
}

// A dozen scenarios saved and imported over and over, one request at a time, while the service is
// killed at random moments. After every kill each scenario must read back at its last answered
// version, or at the one request the kill cut short (written but not yet answered), never older.
TEST_F(Faults, KillDuringSavesAndImportsLosesNothingAnswered) {
  constexpr int kAnswered = 500;
  constexpr int kKills = 5;
  constexpr int kScenarios = 12;
  constexpr auto kTimeLimit = 120s;  // the bound of the loop; a healthy run needs about a third
  std::mt19937 random(12345);
  std::vector<long> answered(kScenarios, -1);  // the revision last answered 200; -1: never saved
  int in_flight = -1;                          // the scenario of the request a kill cut short
  long in_flight_revision = -1;
  long revision = 0;
  int sent = 0, saves = 0, imports = 0, rounds = 0, landed = 0;
  const auto start = Clock::now();
  const auto id = [](int k) { return "s" + std::to_string(k); };

  // Each round starts the service, checks what the last kill left, writes until the next kill.
  for (;;) {
    ++rounds;
    Process service(config_path_, log_path_);
    ASSERT_TRUE(wait_serving(port_)) << read_file(log_path_).value_or("");

    // Every scenario stands at its last answered revision or at the one cut short.
    const Answer list = request(port_, "GET", "/api/export");
    ASSERT_EQ(list.status, 200);
    auto bundle = parse_json(list.body);
    ASSERT_TRUE(bundle.has_value());
    std::vector<long> present(kScenarios, -1);
    if ((*bundle)["scenarios"].is_array()) {
      for (const auto& s : (*bundle)["scenarios"]) {
        const std::string sid = s.value("id", "");
        const int k = sid.size() > 1 ? std::atoi(sid.c_str() + 1) : -1;
        ASSERT_TRUE(k >= 0 && k < kScenarios && sid == id(k)) << "round " << rounds << ": unknown scenario " << sid;
        present[k] = s["nodes"][0]["props"]["rev"].get<long>();
      }
    }
    for (int k = 0; k < kScenarios; ++k) {
      if (present[k] == answered[k]) continue;
      EXPECT_TRUE(k == in_flight && present[k] == in_flight_revision)
          << "round " << rounds << ": " << id(k) << " at revision " << present[k] << ", last answered "
          << answered[k];
      answered[k] = present[k];  // a write that landed unanswered is the base from now on
      ++landed;
    }
    in_flight = -1;
    // Both bounds must be met: a fast machine reaches the count of writes in fewer kills.
    const bool enough = saves + imports >= kAnswered && rounds > kKills;
    if (HasFailure() || enough || Clock::now() - start > kTimeLimit) break;

    // Kill at a random moment of this round's writes.
    std::atomic<bool> killed{false};
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 2000)(random));
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      ::kill(service.pid(), SIGKILL);
      killed = true;
    });
    while (!killed) {
      const int k = std::uniform_int_distribution<int>(0, kScenarios - 1)(random);
      const bool import = sent % 10 == 9;
      in_flight = k;
      in_flight_revision = ++revision;
      ++sent;
      Answer a;
      if (import) {
        // Everything as answered so far, with this one scenario at its new revision.
        Json all = Json{{"version", 1}, {"scenarios", Json::array()}};
        for (int j = 0; j < kScenarios; ++j) {
          const long r = j == k ? revision : answered[j];
          if (r >= 0) all["scenarios"].push_back(scenario(id(j), r));
        }
        a = request(port_, "POST", "/api/import", all.dump(), 10s);
      } else {
        a = request(port_, "POST", "/api/scenarios", scenario(id(k), revision).dump(), 10s);
      }
      if (a.status != 200) break;
      answered[k] = revision;
      in_flight = -1;
      ++(import ? imports : saves);
    }
    killer.join();
    service.kill(SIGKILL);
    expect_files_parse(data("scenarios.json"), data("history"), rounds);
    if (HasFailure()) break;
  }

  std::cout << "kill -9: " << rounds - 1 << " kills, " << sent << " saves and imports sent, " << saves << " saves and "
            << imports << " imports answered 200, every one present after its restart; " << landed
            << " cut short by the kill but written; "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  EXPECT_GE(saves + imports, kAnswered);
  EXPECT_GE(rounds - 1, kKills);
}

// Keeps n connections of one kind open, opening a new one for each the server closes. Each
// crowd comes from 32 addresses of its own (127.0.<net>.1–32), as many devices of a home
// network would, so the service's cap per client address does not turn it away.
class Crowd {
 public:
  Crowd(int port, std::string opening, std::uint32_t net)
      : port_(port), opening_(std::move(opening)), net_(net) {}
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
      const std::uint32_t from = (127u << 24) | (net_ << 8) | (1 + opened_ % 32);
      const int fd = connect_to(port_, from);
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
  std::uint32_t net_;
  std::vector<int> fds_;
  std::size_t opened_ = 0;
};

TEST_F(Faults, AThousandIdleAndSlowClientsDoNotStopTheService) {
  // The test holds both ends' worth of sockets in the service and its own in here.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2200) {
    DR_SKIP_OR_FAIL("the descriptor limit is too low for 1,000 clients: ") << limit.rlim_cur;
  }

  Process service(config_path_, log_path_);
  ASSERT_TRUE(wait_serving(port_)) << read_file(log_path_).value_or("");
  const long idle_rss = service.status_kib("VmRSS");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  Crowd idle(port_, "", 1);
  Crowd slow_header(port_, "GET /api/bootstrap HTTP/1.1\r\n" + host + "X-Slow: ", 2);
  Crowd slow_body(port_, "POST /api/scenarios HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n{\"name\":\"", 3);
  Crowd live(port_,
             "GET /ws HTTP/1.1\r\n" + host +
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
             4);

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
