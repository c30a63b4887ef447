// Device commands that do not hold the scenario up: with nothing wired after the action, the next
// messages go on while the broker has not answered yet, and each command's journal line follows
// its own answer in the order the commands were sent. Also run under TSan.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using engine::LogLevel;
using testing::Scene;
using Lines = std::vector<std::string>;

Lines texts(const std::vector<engine::LogEntry>& logs) {
  Lines out;
  for (const auto& e : logs) out.push_back(std::string(engine::level_text(e.level)) + " " + e.text);
  return out;
}

Lines values(const std::vector<testing::Publication>& published) {
  Lines out;
  for (const auto& p : published) out.push_back(p.value);
  return out;
}

// The action under test with nothing wired after it, its answers held back.
struct Held : Scene {
  explicit Held(const std::string& props) : Scene("device_action", props, 0) {
    env().names["lamp"] = "Лампа";
    env().hold_answers = true;
    start();
  }
};

TEST(DeferredAction, EndsFollowTheCommandsOrderWhateverOrderTheAnswersCome) {
  Held scene(R"({"deviceId":"lamp","action":"payload"})");
  for (const char* v : {"1", "2", "3"}) scene.send(v);
  scene.fence();
  // Every command left before any answer came.
  EXPECT_EQ(values(scene.env().take_published()), (Lines{"1", "2", "3"}));
  EXPECT_TRUE(scene.env().take_logs().empty());

  scene.env().answer(2);
  scene.fence();
  EXPECT_TRUE(scene.env().take_logs().empty()) << "the third ended before the first two";
  scene.env().answer(0, "нет связи с брокером");
  scene.fence();
  EXPECT_EQ(texts(scene.env().take_logs()), Lines{"error не удалось отправить команду: нет связи с брокером"});
  scene.env().answer(1);
  scene.fence();
  EXPECT_EQ(texts(scene.env().take_logs()), (Lines{"action Лампа · State ← 2", "action Лампа · State ← 3"}));
}

TEST(DeferredAction, TogglesInABurstAlternateBeforeAnyAnswer) {
  Held scene(R"({"deviceId":"lamp","action":"toggle"})");
  scene.env().store.set_command("lamp", "State", "True");
  for (int i = 0; i < 5; ++i) scene.send("x");
  scene.fence();
  EXPECT_EQ(values(scene.env().take_published()), (Lines{"False", "True", "False", "True", "False"}));
  for (std::size_t i = 0; i < 5; ++i) scene.env().answer(i);
  scene.fence();
  EXPECT_EQ(scene.env().take_logs().size(), 5u);
  // Once all are answered the device's state counts again: the last command was False.
  scene.send("x");
  scene.fence();
  EXPECT_EQ(values(scene.env().take_published()), Lines{"True"});
}

// Answers come in turn from two threads while the burst is still arriving, as a broker's come
// in order but each may find the worker asleep or busy; the ends then run on whichever thread
// finds it asleep. They must still run one at a time with the blocks (TSan watches the block's
// counters), once each, in the order the commands left, and the toggles must alternate as if
// processed one by one.
TEST(DeferredAction, AnswersFromTwoThreadsDuringABurstKeepOrderAndAlternation) {
  Held scene(R"({"deviceId":"lamp","action":"toggle"})");
  scene.env().store.set_command("lamp", "State", "False");
  constexpr std::size_t kSent = 200;
  std::atomic<std::size_t> answered{0};
  auto answer_every_other = [&](std::size_t first) {
    for (std::size_t i = first; i < kSent; i += 2) {
      ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().held_count_locked() > i; }));
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (answered.load() != i) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::yield();
      }
      scene.env().answer(i);
      answered.store(i + 1);
    }
  };
  std::thread even(answer_every_other, 0);
  std::thread odd(answer_every_other, 1);
  for (std::size_t i = 0; i < kSent; ++i) scene.send("x");
  even.join();
  odd.join();
  scene.fence();
  const Lines sent = values(scene.env().take_published());
  ASSERT_EQ(sent.size(), kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_EQ(sent[i], i % 2 == 0 ? "True" : "False") << i;
  const auto logs = scene.env().take_logs();
  ASSERT_EQ(logs.size(), kSent);
  for (std::size_t i = 0; i < kSent; ++i) EXPECT_EQ(logs[i].text, "Лампа · State ← " + sent[i]) << i;
}

TEST(DeferredAction, StoppedScenarioRunsNoEnds) {
  Held scene(R"({"deviceId":"lamp","action":"set","value":"True"})");
  scene.send("x");
  scene.fence();
  scene.stop();
  scene.env().answer(0);
  EXPECT_TRUE(scene.env().take_logs().empty());
}

TEST(DeferredAction, CommandsBeyondTheBoundWaitAndKeepTheirOrder) {
  Held scene(R"({"deviceId":"lamp","action":"payload"})");
  constexpr std::size_t kLimit = engine::Runtime::kDeferredLimit;
  constexpr std::size_t kSent = kLimit + 40;
  // Sent in two parts so that the inbox never overflows, whatever the worker's pace.
  for (std::size_t i = 0; i < kLimit; ++i) scene.send(std::to_string(i));
  ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().held_count_locked() == kLimit; }));
  for (std::size_t i = kLimit; i < kSent; ++i) scene.send(std::to_string(i));
  for (std::size_t i = 0; i < 40; ++i) scene.env().answer(i);
  ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().held_count_locked() == kSent; }));
  for (std::size_t i = 40; i < kSent; ++i) scene.env().answer(i);
  scene.fence();
  Lines expected;
  for (std::size_t i = 0; i < kSent; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(values(scene.env().take_published()), expected);
  const auto logs = scene.env().take_logs();
  ASSERT_EQ(logs.size(), kSent);
  for (std::size_t i = 0; i < kSent; ++i) {
    EXPECT_EQ(logs[i].level, LogLevel::Action);
    EXPECT_EQ(logs[i].text, "Лампа · State ← " + std::to_string(i));
  }
}

TEST(DeferredAction, WiredActionStillWaitsForItsAnswer) {
  // A block after the action must see the result first, so the command is sent the waiting way.
  Scene scene("device_action", R"({"deviceId":"lamp","action":"payload"})", 1);
  scene.env().hold_answers = true;
  scene.env().publish_error = "нет связи с брокером";
  scene.start();
  EXPECT_TRUE(scene.run({"1", "2"}).empty());
  EXPECT_EQ(texts(scene.env().take_logs()), (Lines{"error не удалось отправить команду: нет связи с брокером",
                                                    "error не удалось отправить команду: нет связи с брокером"}));
}

}  // namespace
}  // namespace dororiruvi::blocks
