// Blocks without timers, each driven through a real runtime: what they send, log and emit.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/blocks/common.h"
#include "unit/blocks/local_time.h"
#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using engine::LogLevel;
using testing::Hit;
using testing::local;
using testing::Publication;
using testing::Scene;

// "port:payload" of each hit, in arrival order.
std::vector<std::string> summary(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::to_string(h.port) + ":" + h.msg.payload);
  return out;
}

// Each entry becomes its level, a space and its text, as in "info t: x", so one comparison covers
// both level and wording.
std::vector<std::string> log_texts(const std::vector<engine::LogEntry>& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs) out.push_back(std::string(engine::level_text(e.level)) + " " + e.text);
  return out;
}

// A publication with a topic is shown by that topic, one without by device and property:
// "ext/lamp=True" against "relay1/State=True". A retained one gets " retain" at the end, so an
// unexpected retain flag fails the comparison too.
std::vector<std::string> publications(const std::vector<Publication>& pubs) {
  std::vector<std::string> out;
  for (const auto& p : pubs) {
    out.push_back((p.topic.empty() ? p.device_id + "/" + p.property : p.topic) + "=" + p.value +
                  (p.retain ? " retain" : ""));
  }
  return out;
}

using Lines = std::vector<std::string>;

// ---- device_action, mqtt_publish, debug -------------------------------------------------------

TEST(DeviceAction, SendsTheChosenTextLogsItAndPassesItOn) {
  // A property left out means State, and an action and value left out mean sending True. The
  // outgoing payload is the text that was sent, not the incoming "x", except where the action is
  // "payload" and the two are the same.
  const struct {
    const char* name;
    const char* props;
    const char* payload;
    Lines published;
    Lines out;
  } cases[] = {
      {"set by default", R"({"deviceId":"relay1"})", "x", {"relay1/State=True"}, {"0:True"}},
      {"set a value with retain", R"({"deviceId":"dim1","property":"Level","value":"40","retain":true})", "x",
       {"dim1/Level=40 retain"}, {"0:40"}},
      {"the incoming payload", R"({"deviceId":"relay1","action":"payload"})", "42", {"relay1/State=42"}, {"0:42"}},
      {"a pulse of length 0 is a set", R"({"deviceId":"relay1","action":"pulse","pulse":0})", "x",
       {"relay1/State=True"}, {"0:True"}},
      {"an unknown action sends the value", R"({"deviceId":"relay1","action":"zzz","value":"Open"})", "x",
       {"relay1/State=Open"}, {"0:Open"}},
  };
  for (const auto& c : cases) {
    Scene scene("device_action", c.props, 1);
    // The display name must not leak into the command: the expected publications still say relay1.
    scene.env().names["relay1"] = "Лампа";
    scene.start();
    const auto hits = scene.run({c.payload});
    EXPECT_EQ(publications(scene.env().take_published()), c.published) << c.name;
    EXPECT_EQ(summary(hits), c.out) << c.name;
  }
}

TEST(DeviceAction, LogLineAndOutgoingMessage) {
  Scene scene("device_action", R"({"deviceId":"relay1","action":"payload"})", 1);
  scene.env().names["relay1"] = "Лампа";
  scene.start();
  // Built by hand so that it can carry a variable. The block replaces what the message says but
  // must keep the vars it came with.
  engine::Msg in = engine::new_msg("42");
  in.vars["k"] = "v";
  scene.send(std::move(in));
  scene.fence();
  const auto hits = scene.env().take_hits();
  ASSERT_EQ(hits.size(), 1u);
  // The reading has to match the payload that was sent, here the number 42 beside the text "42".
  EXPECT_EQ(hits[0].msg.reading.number, 42);
  EXPECT_EQ(hits[0].msg.vars.at("k"), "v");
  const auto logs = scene.env().take_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, LogLevel::Action);
  EXPECT_EQ(logs[0].text, "Лампа · State ← 42");
  EXPECT_EQ(logs[0].node_id, "");  // the action blocks keep no id
}

TEST(DeviceAction, ToggleReadsTheEffectiveValueElseItsMemory) {
  {
    Scene scene("device_action", R"({"deviceId":"relay1","action":"toggle"})", 1);
    // "On" reads as true, so the first toggle sends False.
    scene.env().store.set("relay1", "State", "On");
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), Lines{"0:False"});
  }
  {
    // Nothing reported: the first toggle sends True, the second reads that command back.
    Scene scene("device_action", R"({"deviceId":"relay1","action":"toggle"})", 1);
    scene.start();
    EXPECT_EQ(summary(scene.run({"x", "x", "x"})), (Lines{"0:True", "0:False", "0:True"}));
  }
  {
    // "Open" has no truth reading: the block's own memory decides.
    Scene scene("device_action", R"({"deviceId":"c1","property":"Position","action":"toggle"})", 1);
    // The reported text stays "Open" throughout, yet the two results differ, which only the
    // block's own memory can explain. That memory starts as off, so True comes first.
    scene.env().store.set("c1", "Position", "Open");
    scene.start();
    EXPECT_EQ(summary(scene.run({"x", "x"})), (Lines{"0:True", "0:False"}));
  }
}

TEST(DeviceAction, FailuresLogAndStopTheChain) {
  {
    // With no device there is nothing to address: one error line, no publication and no outgoing
    // message.
    Scene scene("device_action", R"({"property":"State"})", 1);
    scene.start();
    EXPECT_TRUE(scene.run({"x"}).empty());
    EXPECT_EQ(log_texts(scene.env().take_logs()), Lines{"error в блоке действия не выбрано устройство"});
    EXPECT_TRUE(scene.env().take_published().empty());
  }
  {
    Scene scene("device_action", R"({"deviceId":"relay1"})", 1);
    // A text here makes publishing fail, and the same text ends the block's error line. The
    // message is not passed on, so later blocks do not act as if the command had gone out.
    scene.env().publish_error = "нет связи с брокером";
    scene.start();
    EXPECT_TRUE(scene.run({"x"}).empty());
    EXPECT_EQ(log_texts(scene.env().take_logs()), Lines{"error не удалось отправить команду: нет связи с брокером"});
  }
}

TEST(MqttPublish, PublishesAndPassesTheMessageUnchanged) {
  // Unlike device_action, this block passes on the message it received: the first row publishes
  // True but sends "in" onward. Braces in the topic or payload are plain text and nothing is
  // substituted. When publishing fails, the error names the topic and the chain stops.
  const struct {
    const char* props;
    bool broker_down;
    Lines published;
    Lines logs;
    Lines out;
  } cases[] = {
      {R"({"topic":"ext/lamp"})", false, {"ext/lamp=True"}, {"action ext/lamp ← True"}, {"0:in"}},
      {R"({"topic":"ext/lamp","source":"payload","retain":true})", false, {"ext/lamp=in retain"},
       {"action ext/lamp ← in"}, {"0:in"}},
      {R"({"topic":"ext/{value}","payload":"{value}"})", false, {"ext/{value}={value}"},
       {"action ext/{value} ← {value}"}, {"0:in"}},
      {R"({"topic":"ext/lamp"})", true, {}, {"error не удалось опубликовать в ext/lamp: нет связи с брокером"}, {}},
  };
  for (const auto& c : cases) {
    Scene scene("mqtt_publish", c.props, 1);
    if (c.broker_down) scene.env().publish_error = "нет связи с брокером";
    scene.start();
    EXPECT_EQ(summary(scene.run({"in"})), c.out) << c.props;
    EXPECT_EQ(publications(scene.env().take_published()), c.published) << c.props;
    EXPECT_EQ(log_texts(scene.env().take_logs()), c.logs) << c.props;
  }
}

TEST(Debug, LogsThePayloadWithTheCaption) {
  // Empty props mean no caption, and then the separator ": " is left out as well.
  for (const auto& [props, line] : {std::pair{R"({"text":"t"})", "info t: x"}, std::pair{"", "info x"}}) {
    Scene scene("debug", props, 1);
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), Lines{"0:x"});
    EXPECT_EQ(log_texts(scene.env().take_logs()), Lines{line});
  }
}

// ---- time_window, device_condition, value_condition ---------------------------------------------

TEST(TimeWindow, RangesOverMidnightWeekdaysAndUnreadableRanges) {
  // The zone is fixed before the table is built, because local() turns the calendar times below
  // into moments and the block must read the same local hours back from them.
  testing::use_fixed_zone();
  const char* overnight = R"({"ranges":[{"from":"22:00","to":"06:00"}]})";
  // Port 0 is inside the window, port 1 outside. The start counts and the end does not: overnight
  // lets 22:00 and 05:59:59 through but not 06:00. Equal ends make an empty range, not a full day.
  // Days count from Sunday as 0, so [6,0] is the weekend. Dropping an unreadable range leaves the
  // day rule in force, which is why [2] still turns Monday the 14th away.
  const struct {
    const char* props;
    SystemTime now;
    int port;
  } cases[] = {
      {overnight, local(2026, 12, 14, 23, 59), 0},
      {overnight, local(2026, 12, 15, 5, 59, 59), 0},
      {overnight, local(2026, 12, 15, 6, 0), 1},
      {overnight, local(2026, 12, 14, 21, 59, 59), 1},
      {overnight, local(2026, 12, 14, 22, 0), 0},
      {R"({"ranges":[{"from":"08:00","to":"08:00"}]})", local(2026, 12, 14, 8, 0), 1},
      {R"({"ranges":[{"from":"08:00","to":"08:00"}]})", local(2026, 12, 14, 20, 0), 1},
      // Several ranges: any one will do.
      {R"({"ranges":[{"from":"07:00","to":"09:00"},{"from":"18:00","to":"23:00"}]})", local(2026, 12, 14, 18, 30), 0},
      {R"({"ranges":[{"from":"07:00","to":"09:00"},{"from":"18:00","to":"23:00"}]})", local(2026, 12, 14, 12, 0), 1},
      // Weekend only, no ranges: Sunday passes, Monday does not.
      {R"({"days":[6,0]})", local(2026, 12, 20, 3, 0), 0},
      {R"({"days":[6,0]})", local(2026, 12, 19, 23, 0), 0},
      {R"({"days":[6,0]})", local(2026, 12, 14, 12, 0), 1},
      // Ranges that do not read are dropped; none left means every hour of an allowed day.
      {R"({"ranges":[{"from":"25:00","to":"06:00"},{"from":7,"to":"08:00"},"x"]})", local(2026, 12, 14, 12, 0), 0},
      {R"({"ranges":[{"from":"25:00","to":"06:00"}],"days":[2]})", local(2026, 12, 14, 12, 0), 1},
      {R"({"ranges":"22:00-06:00"})", local(2026, 12, 14, 12, 0), 0},
      // Seconds in a clock text are dropped.
      {R"({"ranges":[{"from":"12:00:30","to":"12:01"}]})", local(2026, 12, 14, 12, 0, 10), 0},
  };
  for (const auto& c : cases) {
    // The last argument is 2 for the blocks whose tests expect both port 0 and port 1, and 1 for
    // those with port 0 alone.
    Scene scene("time_window", c.props, 2);
    // Set before the start, and only the wall reading moves, so the block sees exactly the moment
    // of the row.
    scene.clock().set_wall(c.now);
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), Lines{std::to_string(c.port) + ":x"}) << c.props << " at "
                                                                               << clock_text(c.now);
  }
}

TEST(DeviceCondition, ComparesTheReportedValueOnly) {
  // Port 0 means that the comparison holds, port 1 that it does not or that there is nothing to
  // compare. A missing report also logs a warning, even when a commanded value exists. The warning
  // uses the device's display name if there is one, else its id: "Реле" for r1, but plain "zz".
  const struct {
    const char* name;
    const char* props;
    const char* reported;   // nullptr: never reported
    const char* commanded;  // nullptr: never commanded
    Lines out;
    Lines logs;
  } cases[] = {
      {"decimal comma", R"({"deviceId":"t1","property":"Temperature","op":"lt","value":"22"})", "21,5", nullptr,
       {"0:x"}, {}},
      {"not below", R"({"deviceId":"t1","property":"Temperature","op":"lt","value":"22"})", "22", nullptr, {"1:x"},
       {}},
      {"defaults: State eq True", R"({"deviceId":"r1"})", "true", nullptr, {"0:x"}, {}},
      {"commanded only", R"({"deviceId":"r1"})", nullptr, "True", {"1:x"}, {"warn нет данных о Реле / State"}},
      {"unknown device", R"({"deviceId":"zz","property":"Level"})", nullptr, nullptr, {"1:x"},
       {"warn нет данных о zz / Level"}},
      {"contains", R"({"deviceId":"r1","property":"Mode","op":"contains","value":"AUTO"})", "semi-auto", nullptr,
       {"0:x"}, {}},
  };
  for (const auto& c : cases) {
    Scene scene("device_condition", c.props, 2);
    scene.env().names["r1"] = "Реле";
    // The props are read a second time here so that the stored values land on the very device and
    // property the block looks at. The "State" fallback has to stay the same as the block's own
    // default, or the rows without a property would store their value elsewhere.
    const auto bag = Json::parse(c.props);
    const std::string device = bag.value("deviceId", "");
    const std::string property = bag.value("property", "State");
    // A null leaves the store without that value, which is not the same as storing an empty text.
    if (c.reported) scene.env().store.set(device, property, c.reported);
    if (c.commanded) scene.env().store.set_command(device, property, c.commanded);
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), c.out) << c.name;
    EXPECT_EQ(log_texts(scene.env().take_logs()), c.logs) << c.name;
  }
}

TEST(ValueCondition, ComparesTheIncomingMessage) {
  // Two numbers compare by value, so "21.0" equals "21". Otherwise eq and ne compare text without
  // regard to case, so "ON" is not different from "on" and goes to port 1. For gt, "abc" has no
  // number and the condition fails. Ignoring case covers Cyrillic as well, as the "ПРИВ" row
  // shows.
  const struct {
    const char* props;
    const char* payload;
    int port;
  } cases[] = {
      {"", "true", 0},                         // default eq True, case ignored
      {"", "1", 1},                            // a number against a word compares as text
      {R"({"op":"gt","value":"5"})", "7", 0},  //
      {R"({"op":"gt","value":"5"})", "abc", 1},
      {R"({"op":"eq","value":"21"})", "21.0", 0},
      {R"({"op":"ne","value":"on"})", "ON", 1},
      {R"({"op":"lte","value":"5"})", "5", 0},
      {R"({"op":"contains","value":"ПРИВ"})", "привет", 0},
      {R"({"op":"between","value":"5"})", "5", 1},  // not an operator: never holds
  };
  for (const auto& c : cases) {
    Scene scene("value_condition", c.props, 2);
    scene.start();
    // The payload is part of the expected line because the message must leave unchanged by either
    // port.
    EXPECT_EQ(summary(scene.run({c.payload})), Lines{std::to_string(c.port) + ":" + c.payload})
        << c.props << " " << c.payload;
  }
}

// ---- toggle, set_value, counter -----------------------------------------------------------------

TEST(Toggle, MemoryWithoutADeviceEffectiveValueWithOne) {
  {
    // Without a device the memory starts as off, so the first message gives True whatever its
    // payload is.
    Scene scene("toggle", "", 1);
    scene.start();
    EXPECT_EQ(summary(scene.run({"a", "b", "c"})), (Lines{"0:True", "0:False", "0:True"}));
  }
  {
    // The block sends no command, so the relay's report decides every time.
    Scene scene("toggle", R"({"deviceId":"relay1"})", 1);
    scene.env().store.set("relay1", "State", "False");
    scene.start();
    EXPECT_EQ(summary(scene.run({"a", "b", "c"})), (Lines{"0:True", "0:True", "0:True"}));
  }
  {
    // With only a commanded value, that value is the state.
    Scene scene("toggle", R"({"deviceId":"relay1"})", 1);
    scene.env().store.set_command("relay1", "State", "on");
    scene.start();
    EXPECT_EQ(summary(scene.run({"a"})), Lines{"0:False"});
  }
  {
    // A report without a truth reading falls back to the block's memory, just as if no device were
    // set. Reading "Open" as off would give True both times.
    Scene scene("toggle", R"({"deviceId":"c1","property":"Position"})", 1);
    scene.env().store.set("c1", "Position", "Open");
    scene.start();
    EXPECT_EQ(summary(scene.run({"a", "b"})), (Lines{"0:True", "0:False"}));
  }
}

TEST(SetValue, ConstantOrReportedValue) {
  {
    Scene scene("set_value", R"({"value":"{value} 42"})", 1);
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), Lines{"0:{value} 42"});  // taken literally
  }
  {
    // The decimal comma is understood when the reading is made: the number is 21.5.
    Scene scene("set_value", R"({"value":"21,5"})", 1);
    scene.start();
    const auto hits = scene.run({"x"});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].msg.reading.number, 21.5);
  }
  {
    Scene scene("set_value", R"({"source":"device","deviceId":"t1","property":"Temperature"})", 1);
    // Both kinds of value are present, and the reported 17 has to win over the commanded 99.
    scene.env().store.set("t1", "Temperature", "17");
    scene.env().store.set_command("t1", "Temperature", "99");
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), Lines{"0:17"});
  }
  {
    // A commanded value alone does not count as data. The block then warns and sends nothing,
    // whereas device_condition sends the message on by port 1 in the same situation.
    Scene scene("set_value", R"({"source":"device","deviceId":"t1","property":"Temperature"})", 1);
    scene.env().names["t1"] = "Термометр";
    scene.env().store.set_command("t1", "Temperature", "99");
    scene.start();
    EXPECT_TRUE(scene.run({"x"}).empty());
    EXPECT_EQ(log_texts(scene.env().take_logs()), Lines{"warn нет данных о Термометр / Temperature"});
  }
}

TEST(Counter, EveryNthMessageReachesTheLimitPort) {
  // The payload becomes the running count. It leaves by port 1 until it reaches the limit, then by
  // port 0, and the count starts again: with limit 3 the fourth message gives 1:1. Without a limit
  // the default is 2. A limit of 0 or less is never reached, so the count keeps growing. The text
  // "2,9" reads as 2.9 and is cut to 2; rounding would have given 0:3.
  const struct {
    const char* props;
    Lines out;
  } cases[] = {
      {R"({"limit":3})", {"1:1", "1:2", "0:3", "1:1", "1:2"}},
      {"", {"1:1", "0:2", "1:1", "0:2", "1:1"}},
      {R"({"limit":0})", {"1:1", "1:2", "1:3", "1:4", "1:5"}},
      {R"({"limit":-2})", {"1:1", "1:2", "1:3", "1:4", "1:5"}},
      {R"({"limit":1})", {"0:1", "0:1", "0:1", "0:1", "0:1"}},
      {R"({"limit":"2,9"})", {"1:1", "0:2", "1:1", "0:2", "1:1"}},
  };
  for (const auto& c : cases) {
    Scene scene("counter", c.props, 2);
    scene.start();
    // Five messages go through one scene, since the count lives in the block and would start over
    // in a new one.
    EXPECT_EQ(summary(scene.run({"a", "b", "c", "d", "e"})), c.out) << c.props;
  }
}

// ---- device_event -----------------------------------------------------------------------------

struct Report {
  const char* raw;
  // Goes into the DeviceEvent beside the store's event. Rows that give only a text therefore
  // describe live reports.
  bool retained = false;
};

// Reports each reading through a real value store (which decides changed/first/prev) and returns
// the 1-based numbers of the reports that started the chain.
std::vector<int> fired(const char* props, std::initializer_list<Report> reports) {
  Scene scene("device_event", props, 1);
  scene.start();
  // The store must outlive the loop: each set is judged against the report before it, and a new
  // store for each report would make every one look like the first.
  state::ValueStore store;
  // The props have to be a JSON object here. Empty text, which other tests hand to Scene, would
  // make parse throw.
  const auto bag = Json::parse(props);
  const std::string device = bag.value("deviceId", "");
  const std::string property = bag.value("property", "State");
  std::vector<int> out;
  int n = 0;
  for (const Report& r : reports) {
    ++n;
    const state::Event e = store.set(device, property, r.raw);
    scene.runtime().deliver(engine::DeviceEvent{e, r.retained});
    // Waiting after each report ties the hits to the right number. Without it, a message started
    // by report 2 might be collected only after report 3 and be listed as 3.
    scene.fence();
    for (const auto& hit : scene.env().take_hits()) {
      EXPECT_EQ(hit.msg.payload, r.raw);
      // Added once for each hit, so a report that started the chain twice would show up as a
      // repeated number and fail the comparison.
      out.push_back(n);
    }
  }
  return out;
}

TEST(DeviceEvent, ModesEdgesAndRetainedReports) {
  // With the edge rule, a report fires only if it meets the condition and the one before it did
  // not; a first report has none before it and may fire. In the "below 20" row, 19,5 fires, 19
  // does not, "abc" does not meet the condition, and so 18 fires again. Mode "equals" has no such
  // rule and fires on each match, ignoring case.
  const struct {
    const char* name;
    const char* props;
    // The lists are written inside the initializer of cases, so their elements live as long as the
    // table. A list returned from a function would point at elements that are already gone.
    std::initializer_list<Report> reports;
    std::vector<int> fired;
  } cases[] = {
      {"becomes, edge", R"({"deviceId":"sw","value":"True"})",
       {{"False"}, {"True"}, {"True"}, {"False"}, {"True"}}, {2, 5}},
      {"becomes, no edge", R"({"deviceId":"sw","value":"True","edge":false})",
       {{"False"}, {"True"}, {"True"}, {"False"}, {"True"}}, {2, 3, 5}},
      {"1 is not the word True", R"({"deviceId":"sw"})", {{"0"}, {"1"}}, {}},
      {"first report that meets it", R"({"deviceId":"sw"})", {{"true"}, {"true"}}, {1}},
      {"above, edge", R"({"deviceId":"t","property":"Temperature","mode":"above","value":"25"})",
       {{"24"}, {"26"}, {"27"}, {"24"}, {"26"}}, {2, 5}},
      {"below, edge, decimal comma", R"({"deviceId":"t","property":"Temperature","mode":"below","value":"20"})",
       {{"21"}, {"19,5"}, {"19"}, {"abc"}, {"18"}}, {2, 5}},
      {"equals fires on every match", R"({"deviceId":"sw","mode":"equals"})",
       {{"True"}, {"True"}, {"False"}, {"TRUE"}}, {1, 2, 4}},
      {"change: first and every different text", R"({"deviceId":"sw","mode":"change"})",
       {{"1"}, {"1"}, {"0"}, {"0"}, {"1"}}, {1, 3, 5}},
      {"any", R"({"deviceId":"sw","mode":"any"})", {{"1"}, {"1"}, {"x"}}, {1, 2, 3}},
      {"retained ignored", R"({"deviceId":"sw","mode":"any"})", {{"1", true}, {"1"}}, {2}},
      {"retained allowed", R"({"deviceId":"sw","mode":"any","allowRetained":true})", {{"1", true}, {"1"}}, {1, 2}},
      // A retained report still becomes the previous value the edge rule looks at.
      {"edge after an ignored retained report", R"({"deviceId":"sw"})", {{"True", true}, {"True"}}, {}},
      {"no device: watches nothing", R"({"deviceId":"","mode":"any"})", {{"1"}}, {}},
  };
  // In the row without a device the report carries an empty device id too, so simply comparing ids
  // would match; the expected empty list shows that the block does not do that.
  for (const auto& c : cases) EXPECT_EQ(fired(c.props, c.reports), c.fired) << c.name;
}

TEST(DeviceEvent, MessageCarriesTheDeviceAndTheBlockName) {
  Scene scene("device_event", R"({"deviceId":"sw","property":"State","mode":"any"})", 1);
  scene.start();
  state::ValueStore store;
  // The payload must keep the reported text with its comma, while the reading holds the number
  // 21.5. The device and property let later blocks tell where the message came from.
  const state::Event e = store.set("sw", "State", "21,5");
  scene.runtime().deliver(engine::DeviceEvent{e, false});
  scene.fence();
  const auto hits = scene.env().take_hits();
  ASSERT_EQ(hits.size(), 1u);
  const engine::Msg& m = hits[0].msg;
  EXPECT_EQ(m.payload, "21,5");
  EXPECT_EQ(m.reading.number, 21.5);
  EXPECT_EQ(m.device_id, "sw");
  EXPECT_EQ(m.property, "State");
  EXPECT_EQ(m.origin, "Событие устройства");
}

TEST(Triggers, PassAMessageThatReachesThemUnchanged) {
  for (const char* type : {"device_event", "schedule", "startup", "manual"}) {
    // One props text serves all four types. The clock is never advanced here, so neither the delay
    // nor the interval can come due and add a message of its own to the single expected hit.
    Scene scene(type, R"({"delay":600000,"mode":"interval","interval":600000})", 1);
    scene.start();
    EXPECT_EQ(summary(scene.run({"x"})), Lines{"0:x"}) << type;
  }
}

}  // namespace
}  // namespace dororiruvi::blocks
