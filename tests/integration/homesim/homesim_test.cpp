// The simulator against a private mosquitto, watched through the project's own MQTT client:
// what the service relies on from a home-controller server must hold for homesim too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "devices/devices.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"
#include "support/broker.h"

extern char** environ;

namespace dororiruvi::homesim {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// homesim as a child process; its stderr goes to a file the failure messages quote.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args) {
    log_path_ = testing::TempDir() + "homesim-" + std::to_string(::getpid()) + ".log";
    static char program[] = HOMESIM_BINARY;
    std::vector<char*> argv = {program};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Simulator() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() const { return pid_ > 0; }

  // Sends the signal and waits a few seconds for the exit; the exit code, or -1.
  int stop(int signal) {
    ::kill(pid_, signal);
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retained;
};

// An observer on the broker: every message it receives, in order of arrival.
class Observer {
 public:
  explicit Observer(int port) {
    mqtt::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.client_id = "homesim-observer-" + std::to_string(next_id_++);
    options.first_retry_interval = 200ms;
    mqtt::ClientHandlers handlers;
    handlers.on_message = [this](const mqtt::Message& m) {
      std::lock_guard lock(mu_);
      messages_.push_back({std::string(m.topic), std::string(m.payload), m.retained});
      cv_.notify_all();
    };
    handlers.on_connected = [this] {
      std::lock_guard lock(mu_);
      connected_ = true;
      cv_.notify_all();
    };
    client_ = mqtt::Client::create(io_.context(), std::move(options), std::move(handlers));
    client_->start();
  }
  ~Observer() {
    client_->stop();
    io_.stop();
  }

  bool wait_connected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return connected_; });
  }

  Result<void> subscribe(const std::string& filter) {
    return client_->subscribe_and_wait(filter, mqtt::Qos::AtLeastOnce, 5000ms);
  }
  Result<void> publish(const std::string& topic, const std::string& payload) {
    return client_->publish_and_wait(topic, payload, mqtt::Qos::AtLeastOnce, mqtt::Retain::No, 5000ms);
  }

  // The first message from index `from` on that matches; nullopt after the wait.
  std::optional<Received> wait_for(std::function<bool(const Received&)> match, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<Received> found;
    cv_.wait_for(lock, kWait, [&] {
      for (std::size_t i = from; i < messages_.size(); ++i) {
        if (match(messages_[i])) {
          found = messages_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

  std::vector<Received> messages() {
    std::lock_guard lock(mu_);
    return {messages_.begin(), messages_.end()};
  }

 private:
  static inline int next_id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> messages_;
  bool connected_ = false;
  IoPool io_{1};  // after the members its handlers use, so it stops first
  std::shared_ptr<mqtt::Client> client_;
};

class HomesimTest : public testing::Test {
 protected:
  test::Broker broker_;
  const std::string prefix_ = "house";
};

TEST_F(HomesimTest, PublishesARetainedConfigurationAndValuesForEveryDevice) {
  Simulator sim({"-broker", "127.0.0.1:" + std::to_string(broker_.port()), "-prefix", prefix_, "-rate", "0"});
  ASSERT_TRUE(sim.running());
  const std::string config_topic = mqtt::config_topic(prefix_);

  // Wait until the document and the values are out (the outdoor sensor's value comes last),
  // then look again as a newcomer: everything must be retained.
  {
    Observer first(broker_.port());
    ASSERT_TRUE(first.wait_connected());
    ASSERT_TRUE(first.subscribe(prefix_ + "/v1/server/devices/ds18b20_3/Temperature"));
    ASSERT_TRUE(first.wait_for([](const Received&) { return true; })) << sim.log();
  }
  Observer late(broker_.port());
  ASSERT_TRUE(late.wait_connected());
  ASSERT_TRUE(late.subscribe(config_topic));
  ASSERT_TRUE(late.subscribe(prefix_ + "/v1/server/devices/#"));
  const auto config = late.wait_for([&](const Received& m) { return m.topic == config_topic; });
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->retained);

  const auto parsed = devices::parse(config->payload);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto& reg = **parsed;
  ASSERT_EQ(reg.controllers().size(), 3u);
  EXPECT_EQ(reg.devices().size(), 30u);
  int from_controllers = 0;
  for (const auto& c : reg.controllers()) from_controllers += c.device_count;
  EXPECT_EQ(from_controllers, 29);  // one device listed at the top level

  std::set<std::string> slugs;
  int unsupported = 0;
  for (const auto& d : reg.devices()) {
    slugs.insert(d->slug);
    unsupported += d->supported ? 0 : 1;
  }
  EXPECT_EQ(unsupported, 1);
  for (const auto& g : devices::groups()) {
    if (g.supported) {
      EXPECT_TRUE(slugs.contains(g.slug)) << g.slug;
    }
  }

  // Every device has its retained values on the broker, each property of its group.
  for (const auto& d : reg.devices()) {
    for (const auto& p : d->props) {
      const std::string topic = prefix_ + "/v1/server/devices/" + d->id + "/" + p.name;
      const auto value = late.wait_for([&](const Received& m) { return m.topic == topic; });
      ASSERT_TRUE(value) << "no value on " << topic;
      EXPECT_TRUE(value->retained) << topic;
    }
  }

  EXPECT_EQ(sim.stop(SIGINT), 0) << sim.log();
}

TEST_F(HomesimTest, AnswersCommandsWithTheNewState) {
  Simulator sim({"-broker", "127.0.0.1:" + std::to_string(broker_.port()), "-prefix", prefix_, "-rate", "0"});
  Observer obs(broker_.port());
  ASSERT_TRUE(obs.wait_connected());
  ASSERT_TRUE(obs.subscribe(prefix_ + "/v1/server/devices/#"));
  // The outdoor sensor's value is the last of the initial burst; after it only answers come.
  const std::string last = prefix_ + "/v1/server/devices/ds18b20_3/Temperature";
  ASSERT_TRUE(obs.wait_for([&](const Received& m) { return m.topic == last; })) << sim.log();

  const struct {
    std::string device, property, command;
    std::vector<std::pair<std::string, std::string>> reports;  // property, text
  } cases[] = {
      {"relay_1", "State", "False", {{"State", "false"}}},
      {"relay_1", "State", "1", {{"State", "true"}}},
      {"dimmer_1", "Brightness", "250", {{"Brightness", "100"}}},
      {"curtains_1", "State", "Open", {{"State", "Open"}, {"Position", "100"}}},
  };
  for (const auto& c : cases) {
    const std::size_t mark = obs.count();
    ASSERT_TRUE(obs.publish(mqtt::device_command(prefix_, c.device, c.property), c.command));
    for (const auto& [property, text] : c.reports) {
      const std::string topic = prefix_ + "/v1/server/devices/" + c.device + "/" + property;
      const auto report = obs.wait_for([&](const Received& m) { return m.topic == topic; }, mark);
      ASSERT_TRUE(report) << c.device << "/" << c.property << " = " << c.command << "\n" << sim.log();
      EXPECT_EQ(report->payload, text) << topic;
      EXPECT_FALSE(report->retained);  // live to a subscriber, retained for later ones
    }
  }

  // A command to a read-only property is not answered; the next answer belongs to the relay.
  const std::size_t mark = obs.count();
  ASSERT_TRUE(obs.publish(mqtt::device_command(prefix_, "ds18b20_1", "Temperature"), "99"));
  ASSERT_TRUE(obs.publish(mqtt::device_command(prefix_, "relay_2", "State"), "on"));
  const auto next = obs.wait_for([](const Received&) { return true; }, mark);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, prefix_ + "/v1/server/devices/relay_2/State");

  EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.log();
}

TEST_F(HomesimTest, ValuesChangeByThemselvesAtTheGivenRate) {
  Simulator sim({"-broker", "127.0.0.1:" + std::to_string(broker_.port()), "-prefix", prefix_, "-rate", "50",
                 "-seed", "7"});
  Observer obs(broker_.port());
  ASSERT_TRUE(obs.wait_connected());
  ASSERT_TRUE(obs.subscribe(prefix_ + "/v1/server/devices/#"));
  // Live changes arrive without the retain flag; at 50 per second ten come within a second.
  std::size_t live = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       live < 10 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    live = 0;
    for (const auto& m : obs.messages()) live += m.retained ? 0 : 1;
  }
  EXPECT_GE(live, 10u) << sim.log();
  EXPECT_EQ(sim.stop(SIGTERM), 0) << sim.log();
}

}  // namespace
}  // namespace dororiruvi::homesim
