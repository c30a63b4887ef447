// Blocks that command several devices from one message (group, master switch, curtains), the
// start-up guard and the MQTT trigger, through a real runtime. The pauses between paced commands
// are timers on the test clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using testing::Hit;
using testing::Publication;
using testing::Scene;
using Lines = std::vector<std::string>;

// Runs each block inside a scene: the test sends a message, the block publishes commands, writes
// journal lines and emits outputs, and the test takes these records back and compares them as
// text. The small helpers turn outputs, journal entries and publications into lines, so one
// comparison checks content and order together. Blocks that pause set timers on the scene's clock
// and go on only when the test advances it. The device list, names, stored states and the fake
// MQTT link have to be in place before the scene starts.
Lines summary(const std::vector<Hit>& hits) {
  Lines out;
  for (const auto& h : hits) out.push_back(std::to_string(h.port) + ":" + h.msg.payload);
  return out;
}

Lines log_texts(const std::vector<engine::LogEntry>& logs) {
  Lines out;
  for (const auto& e : logs) out.push_back(std::string(engine::level_text(e.level)) + " " + e.text);
  return out;
}

Lines publications(const std::vector<Publication>& pubs) {
  Lines out;
  for (const auto& p : pubs) out.push_back(p.device_id + "/" + p.property + "=" + p.value + (p.retain ? " retain" : ""));
  return out;
}

// One device of each kind, so a list of commands shows which kinds were picked. The order counts
// as well: the group test for pwm and relay expects relay_1 before pwm_2, as here.
std::vector<engine::DeviceRef> home() {
  return {{"relay_1", "relay", "Свет"},   {"pwm_2", "pwm", "Лента"},     {"dimmer_3", "dimmer", "Бра"},
          {"sensor_4", "sensor", "Датчик"}, {"switch_5", "switch", "Клавиша"}, {"curtains_6", "curtains", "Штора"}};
}

// Starts the scene, sends one message and waits for `hits` outputs (of the block under test) and
// the journal lines that go with them.
struct Driver {
  Driver(std::string type, const std::string& props, int outputs = 1) : scene(std::move(type), props, outputs) {
    scene.env().services_record.devices = home;
    // Gives shown names to some ids only. pwm_2 has none here, so the journal of the offline
    // master switch calls it by its id, next to Свет for relay_1.
    scene.env().names = {{"relay_1", "Свет"}, {"curtains_6", "Штора"}, {"curtains_7", "Тюль"}};
  }
  void start_and_send(const std::string& payload) {
    scene.start();
    scene.send(payload);
  }
  // Moves the test clock past every pause the block sets while it waits.
  bool wait(std::size_t hits, std::size_t logs) {
    // The count is one above the lines a caller expects from take_logs, hence logs + 1; the last
    // test waits for 3 with two error lines in the same way. The _locked counters are read only
    // inside a wait_for condition.
    const auto done = [&] {
      return scene.env().hit_count_locked() >= hits && scene.env().log_count_locked() >= logs + 1;
    };
    for (int i = 0; i < 500; ++i) {
      // First gives the worker 10 ms of real time, and moves the clock only if a timer is there to
      // fire. A wait that never succeeds ends after 500 rounds, about 5 seconds, instead of
      // hanging.
      if (scene.env().wait_for(done, 10ms)) return true;
      if (scene.clock().pending() > 0) scene.clock().advance(1s);
    }
    return false;
  }
  Scene scene;
};

TEST(GroupAction, CommandsEveryMatchingDeviceWithItsGroupProperty) {
  const struct {
    const char* name;
    // Without `value` the command is False. `{payload}` is filled in from the message, so
    // "{payload}-1" with "on" sends on-1.
    const char* props;
    // In the last row `extra` names relay_1, which its kind has already picked, and it is still
    // commanded once; dimmer_3 is named too, but `exclude` wins. pwm_7 gets the property from
    // propPwm although home() does not list it.
    Lines published;
    const char* summary;
    const char* out;
  } cases[] = {
      {"default kinds, dimmers by Enabled", R"({"propPwm":"Enabled"})",
       {"relay_1/State=False", "pwm_2/Enabled=False", "dimmer_3/Enabled=False", "switch_5/State=False"},
       "action групповая команда False: устройств — 4", "False"},
      {"no per-group property: the common one for all", R"({"slugs":["pwm"," relay "],"value":"{payload}-1"})",
       {"relay_1/State=on-1", "pwm_2/State=on-1"}, "action групповая команда on-1: устройств — 2", "on-1"},
      {"extra and exclude as text lists",
       R"({"slugs":"relay","extra":"pwm_7; relay_1,dimmer_3 sensor","exclude":["dimmer_3"],"propPwm":"Enabled","retain":true})",
       {"relay_1/State=False retain", "pwm_7/Enabled=False retain", "sensor/State=False retain"},
       "action групповая команда False: устройств — 3", "False"},
  };
  for (const auto& c : cases) {
    Driver r("group_action", c.props);
    r.start_and_send("on");
    ASSERT_TRUE(r.wait(1, 1)) << c.name;
    EXPECT_EQ(publications(r.scene.env().take_published()), c.published) << c.name;
    EXPECT_EQ(log_texts(r.scene.env().take_logs()), Lines{c.summary}) << c.name;
    const auto hits = r.scene.env().take_hits();
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0].msg.payload, c.out) << c.name;
  }
}

TEST(GroupAction, NothingToCommandWarnsAndFailuresAreCounted) {
  Driver none("group_action", R"({"slugs":["thermostat"]})");
  none.start_and_send("x");
  // No output follows here, so there is no hit to wait for; the fence waits until the worker has
  // dealt with the message.
  none.scene.fence();
  EXPECT_EQ(log_texts(none.scene.env().take_logs()),
            Lines{"warn нечего выключать: под условия не попало ни одно устройство"});
  EXPECT_TRUE(none.scene.env().take_hits().empty());

  Driver offline("group_action", R"({"slugs":["relay","switch"],"step":0})");
  offline.scene.env().publish_error = "нет связи с брокером";
  offline.start_and_send("x");
  // Two errors and the summary. The summary counts only commands that went out, so it says 0, and
  // the group's message still follows.
  ASSERT_TRUE(offline.wait(1, 3));
  EXPECT_EQ(log_texts(offline.scene.env().take_logs()),
            (Lines{"error не отправлено relay_1: нет связи с брокером", "error не отправлено switch_5: нет связи с брокером",
                   "action групповая команда False: устройств — 0"}));
}

// The pause lies between commands, not before the first; the worker is free meanwhile.
TEST(GroupAction, PacesItsCommandsWithoutHoldingTheWorker) {
  Driver r("group_action", R"({"slugs":["relay","pwm","dimmer"],"step":200})");
  auto& env = r.scene.env();
  // Waiting for the n-th command is not enough: the next pause must also be on the clock, or an
  // advance would come before its timer was set. After the third command no timer may be left.
  const auto published = [&](std::size_t n) {
    return env.wait_for([&] { return env.published_count_locked() >= n; }) && r.scene.wait_timers(n < 3 ? 1 : 0);
  };
  r.start_and_send("x");
  ASSERT_TRUE(published(1));
  EXPECT_TRUE(r.scene.fence());  // answered while the group waits
  // One millisecond short of the pause of 200 ms, so the second command may not come yet and its
  // timer is still pending.
  r.scene.clock().advance(199ms);
  EXPECT_TRUE(r.scene.wait_timers(1));
  env.wait_for([&] {
    EXPECT_EQ(env.published_count_locked(), 1u) << "a command before its pause was over";
    return true;
  });
  r.scene.clock().advance(1ms);
  ASSERT_TRUE(published(2));
  r.scene.clock().advance(200ms);
  ASSERT_TRUE(published(3));
  ASSERT_TRUE(r.wait(1, 1));  // the group's message; fences are not counted as hits
  const auto pubs = env.take_published();
  ASSERT_EQ(pubs.size(), 3u);
  for (std::size_t i = 1; i < pubs.size(); ++i) EXPECT_EQ(pubs[i].at - pubs[i - 1].at, 200ms) << i;
}

// A stop in the middle: the rest is never sent, and neither a summary nor a message follows.
TEST(GroupAction, StopDuringThePauseEndsTheGroupAtOnce) {
  for (const char* type : {"group_action", "master_switch", "curtains"}) {
    // No kind is called none in home(), so the group consists of the four extra ids alone. Each
    // type gets at least three devices, so a pause follows the first command.
    const std::string props =
        std::string(type) == "group_action"    ? R"({"extra":"a_1,b_2,c_3,d_4","slugs":["none"],"step":400})"
        : std::string(type) == "master_switch" ? R"({"step":400,"targets":[{"deviceId":"a_1","property":"State","value":1},
                                                   {"deviceId":"b_2","property":"State","value":1},
                                                   {"deviceId":"c_3","property":"State","value":1}]})"
                                               : R"({"devices":["a_1","b_2","c_3"],"action":"open","step":400})";
    Driver r(type, props);
    r.start_and_send("x");
    ASSERT_TRUE(r.scene.env().wait_for([&] { return r.scene.env().published_count_locked() >= 1; })) << type;
    // Makes sure the stop falls into the pause and not before it.
    ASSERT_TRUE(r.scene.wait_timers(1)) << type;
    r.scene.stop();
    // Longer than all that would be left, at most three pauses of 400 ms, so a timer that outlived
    // the stop would show itself in the checks below.
    r.scene.clock().advance(2s);
    EXPECT_EQ(r.scene.clock().pending(), 0u) << type;
    EXPECT_EQ(r.scene.env().take_published().size(), 1u) << type;
    EXPECT_TRUE(r.scene.env().take_logs().empty()) << type;
    EXPECT_TRUE(r.scene.env().take_hits().empty()) << type;
  }
}

// The service's age is read on the steady clock: the system time set forward by a day or back
// by an hour in the meantime changes nothing.
TEST(BootGuard, HoldsMessagesBackSinceTheServiceStarted) {
  const struct {
    // Empty settings mean the default guard: a message 2 s after the start is held back and one
    // after 4 s passes. Port 0 lets through, port 1 holds back.
    const char* props;
    std::chrono::milliseconds since_start;
    std::chrono::hours wall_step;
    int port;
  } cases[] = {
      {"", 2s, 0h, 1},
      {"", 4s, 0h, 0},
      {R"({"guard":0})", 0ms, 0h, 0},
      {R"({"guard":60000})", 30s, 0h, 1},
      {"", 2s, 24h, 1},
      {"", 4s, -1h, 0},
  };
  for (const auto& c : cases) {
    Scene s("boot_guard", c.props, 2);
    s.env().services_record.started_at = s.clock().steady_now() - c.since_start;
    // Shifts only the system time. A guard that measured the age on it would let the 2 s case
    // through after +24h and hold the 4 s case back after -1h.
    s.clock().set_wall(s.clock().now() + c.wall_step);
    s.start();
    EXPECT_EQ(summary(s.run({"m"})), Lines{std::to_string(c.port) + ":m"})
        << c.props << " " << c.since_start.count() << " " << c.wall_step.count();
  }
  // started_at is left unset, so the service counts as just started and the guard of 1000 ms still
  // holds.
  Scene unknown_start("boot_guard", R"({"guard":1000})", 2);
  unknown_start.start();
  EXPECT_EQ(summary(unknown_start.run({"m"})), Lines{"1:m"}) << "no start time: now";
}

// What the fake MQTT link was asked and the handler it was given.
struct FakeLink {
  std::mutex mu;
  std::string filter;
  engine::MqttHandler handler;
  int cancelled = 0;
  // When set, a subscription fails with this text and neither filter nor handler is kept.
  std::optional<std::string> refuse;

  void install(testing::RecordingEnv& env) {
    env.services_record.mqtt_subscribe = [this](std::string_view f,
                                                engine::MqttHandler h) -> Result<CancelFn> {
      std::lock_guard lock(mu);
      if (refuse) return fail(*refuse);
      filter = f;
      handler = std::move(h);
      // Only counts. The handler stays in place, so deliver can still play a message that was on
      // its way when the subscription ended.
      return CancelFn([this] {
        std::lock_guard l(mu);
        ++cancelled;
      });
    };
  }
  void deliver(std::string_view topic, std::string_view payload, bool retained) {
    // Called on a copy after the lock is released, so a handler that ends in cancelling, which
    // takes mu as well, does not block itself. Needs a subscription made before.
    engine::MqttHandler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    h(topic, payload, retained);
  }
};

TEST(MqttSubscribe, KicksEveryMessageWithItsTopicAndSkipsRetainedCopies) {
  FakeLink link;  // outlives the scene, whose stop cancels through it
  Scene s("mqtt_subscribe", R"({"filter":" demo/mb/+/state "})", 1);
  link.install(s.env());
  s.start();
  // The blanks around the filter in the settings are gone.
  EXPECT_EQ(link.filter, "demo/mb/+/state");
  link.deliver("demo/mb/relay1/state", "1", false);
  // Marked as retained and dropped, as allowRetained is not set; the check below finds only the
  // first message.
  link.deliver("demo/mb/relay2/state", "old", true);
  s.fence();
  auto hits = s.env().take_hits();
  ASSERT_EQ(summary(hits), Lines{"0:1"});
  EXPECT_EQ(hits[0].msg.vars.at("topic"), "demo/mb/relay1/state");
  EXPECT_TRUE(hits[0].msg.reading.number.has_value());
  EXPECT_EQ(hits[0].msg.origin, "Подписка MQTT");

  s.stop();
  EXPECT_EQ(link.cancelled, 1);
  link.deliver("demo/mb/relay1/state", "late", false);  // a message already under way
}

TEST(MqttSubscribe, RetainedWhenAllowedAndTheLinksRefusalInTheJournal) {
  FakeLink link;
  Scene s("mqtt_subscribe", R"({"filter":"a/#","allowRetained":true})", 1);
  link.install(s.env());
  s.start();
  link.deliver("a/b", "kept", true);
  s.fence();
  EXPECT_EQ(summary(s.env().take_hits()), Lines{"0:kept"});

  FakeLink no;
  Scene refused("mqtt_subscribe", R"({"filter":"a/#"})", 1);
  // Set before start(), because that is when the block subscribes.
  no.refuse = "подписка на a/#: отказ брокера";
  no.install(refused.env());
  refused.start();
  refused.fence();
  const auto logs = refused.env().take_logs();
  ASSERT_EQ(log_texts(logs), Lines{"error подписка на a/#: отказ брокера"});
  EXPECT_EQ(logs[0].node_id, "b");

  FakeLink never;
  Scene empty("mqtt_subscribe", "", 1);
  never.install(empty.env());
  empty.start();
  EXPECT_TRUE(never.filter.empty()) << "no filter, no subscription";
}

TEST(MasterSwitch, SendsEachTargetItsValueOrThePayload) {
  // Six entries, four commands: the one for x has no property and "junk" is not an object, so both
  // are skipped. false goes out as False, and null as an empty value that is still sent.
  const std::string targets = R"("targets":[{"deviceId":"relay_1","property":"State","value":false},
      {"deviceId":"pwm_2","property":"Brightness","value":30},{"deviceId":"x"},"junk",
      {"deviceId":"curtains_6","property":"State","value":"Close"},{"deviceId":"n","property":"P","value":null}])";
  Driver fixed("master_switch", "{" + targets + R"(,"step":0,"retain":true})");
  fixed.start_and_send("True");
  ASSERT_TRUE(fixed.wait(1, 1));
  EXPECT_EQ(publications(fixed.scene.env().take_published()),
            (Lines{"relay_1/State=False retain", "pwm_2/Brightness=30 retain", "curtains_6/State=Close retain",
                   "n/P= retain"}));
  EXPECT_EQ(log_texts(fixed.scene.env().take_logs()), Lines{"action мастер-выключатель: команд отправлено — 4"});
  // The message that came in is passed on, not one of the values sent.
  EXPECT_EQ(summary(fixed.scene.env().take_hits()), Lines{"0:True"});

  Driver payload("master_switch", "{" + targets + R"(,"usePayload":true,"step":0})");
  payload.start_and_send("False");
  ASSERT_TRUE(payload.wait(1, 1));
  for (const auto& p : payload.scene.env().take_published()) EXPECT_EQ(p.value, "False") << p.device_id;
}

TEST(MasterSwitch, EmptyListWarnsAndAnOfflineBrokerIsReportedPerDevice) {
  Driver empty("master_switch", R"({"targets":[]})");
  empty.start_and_send("x");
  empty.scene.fence();
  const auto logs = empty.scene.env().take_logs();
  ASSERT_EQ(log_texts(logs), Lines{"warn не отмечено ни одного устройства"});
  EXPECT_EQ(logs[0].node_id, "b");

  Driver offline("master_switch",
              R"({"step":0,"targets":[{"deviceId":"relay_1","property":"State","value":"1"},
                  {"deviceId":"pwm_2","property":"State","value":"1"}]})");
  offline.scene.env().publish_error = "нет связи с брокером";
  offline.start_and_send("x");
  ASSERT_TRUE(offline.wait(1, 3));
  EXPECT_EQ(log_texts(offline.scene.env().take_logs()),
            (Lines{"error Свет: нет связи с брокером", "error pwm_2: нет связи с брокером",
                   "action мастер-выключатель: команд отправлено — 0"}));
  // The message goes on even though no command went out; curtains act differently, as the last
  // test shows.
  EXPECT_EQ(summary(offline.scene.env().take_hits()), Lines{"0:x"});
}

TEST(Curtains, CommandsByActionStateAndPayload) {
  const struct {
    const char* name;
    const char* props;
    // Words are trimmed and matched without regard to case, so " close " sends Close. "0" counts
    // as off and closes, while "75,5" is taken as a position with a decimal comma and sent as
    // 75.5.
    const char* payload;
    Lines published;
    // One curtain is named in the summary, several are counted. An unknown payload warns once for
    // each curtain, so two lines come for two.
    Lines logs;
    const char* out;  // nullptr: nothing emitted
  } cases[] = {
      {"close by default", R"({"devices":"curtains_6"})", "x", {"curtains_6/State=Close"}, {"action Штора ← Close"},
       "Close"},
      {"two to a position", R"({"devices":["curtains_6","curtains_7"],"action":"position","position":30,"step":0})", "x",
       {"curtains_6/Position=30", "curtains_7/Position=30"}, {"action шторы (2) ← 30"}, "30"},
      {"toggle reads the state", R"({"devices":["curtains_6","curtains_7","curtains_8"],"action":"toggle","step":0})",
       "x", {"curtains_6/State=Close", "curtains_7/State=Open", "curtains_8/State=Open"}, {"action шторы (3) ← Open"},
       "Open"},
      {"own words and properties",
       R"({"devices":"curtains_6","action":"stop","stopValue":"Halt","stateProperty":"Cmd","retain":true})", "x",
       {"curtains_6/Cmd=Halt retain"}, {"action Штора ← Halt"}, "Halt"},
      {"payload close", R"({"devices":"curtains_6","action":"payload"})", " close ", {"curtains_6/State=Close"},
       {"action Штора ← Close"}, "Close"},
      {"payload STOP", R"({"devices":"curtains_6","action":"payload"})", "STOP", {"curtains_6/State=Stop"},
       {"action Штора ← Stop"}, "Stop"},
      {"payload True", R"({"devices":"curtains_6","action":"payload"})", "True", {"curtains_6/State=Open"},
       {"action Штора ← Open"}, "Open"},
      {"payload off", R"({"devices":"curtains_6","action":"payload"})", "off", {"curtains_6/State=Close"},
       {"action Штора ← Close"}, "Close"},
      {"payload 0", R"({"devices":"curtains_6","action":"payload"})", "0", {"curtains_6/State=Close"},
       {"action Штора ← Close"}, "Close"},
      {"payload a percentage", R"({"devices":"curtains_6","action":"payload"})", "75,5",
       {"curtains_6/Position=75.5"}, {"action Штора ← 75.5"}, "75.5"},
      {"payload not understood", R"({"devices":["curtains_6","curtains_7"],"action":"payload"})", "half", {},
       {"warn не понял значение «half» — ожидались True/False, Open/Close или число",
        "warn не понял значение «half» — ожидались True/False, Open/Close или число"},
       nullptr},
      {"no curtains", R"({"action":"open"})", "x", {}, {"error не выбрано ни одной шторы"}, nullptr},
  };
  for (const auto& c : cases) {
    Driver r("curtains", c.props);
    // Toggle closes what is open, here written in lower case, and opens the others: curtains_7 at
    // Stop and curtains_8, for which nothing is stored. The output and the summary carry the last
    // command, so Open although curtains_6 got Close.
    r.scene.env().store.set("curtains_6", "State", "open");
    r.scene.env().store.set("curtains_7", "State", "Stop");
    r.start_and_send(c.payload);
    if (c.out) {
      ASSERT_TRUE(r.wait(1, c.logs.size())) << c.name;
      EXPECT_EQ(summary(r.scene.env().take_hits()), Lines{std::string("0:") + c.out}) << c.name;
    } else {
      r.scene.fence();
      // With nothing to wait for, a short real pause gives an unwanted output the time to show up.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(r.scene.env().take_hits().empty()) << c.name;
    }
    EXPECT_EQ(publications(r.scene.env().take_published()), c.published) << c.name;
    EXPECT_EQ(log_texts(r.scene.env().take_logs()), c.logs) << c.name;
  }
}

TEST(Curtains, NoSummaryAndNoMessageWhenEveryCommandFailed) {
  Driver r("curtains", R"({"devices":["curtains_6","curtains_7"],"step":0})");
  r.scene.env().publish_error = "нет связи с брокером";
  r.start_and_send("x");
  ASSERT_TRUE(r.scene.env().wait_for([&] { return r.scene.env().log_count_locked() >= 3; }));
  // A summary or a message would come after the errors; the fence lets the worker finish before
  // the records are read.
  r.scene.fence();
  EXPECT_EQ(log_texts(r.scene.env().take_logs()),
            (Lines{"error Штора: нет связи с брокером", "error Тюль: нет связи с брокером"}));
  EXPECT_TRUE(r.scene.env().take_hits().empty());
}

}  // namespace
}  // namespace dororiruvi::blocks
