// Condition blocks: pass the message on port 0 ("Да") when the condition holds, on port 1 ("Нет")
// otherwise. The message goes on unchanged.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/blocks/blocks.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "state/state.h"

namespace dororiruvi::blocks {

namespace {

// Port numbers are positions in the list yes_no() returns; reordering either one alone would swap
// the branches of saved scenarios.
constexpr int kYes = 0;
constexpr int kNo = 1;

std::vector<engine::PortSpec> yes_no() { return {{"Да", ""}, {"Нет", ""}}; }

// The field keys are the ones the TimeWindow constructor reads, so a key must be changed in both
// places.
engine::BlockTypeInfo time_window_spec() {
  return BlockTypeInfo{.type = "time_window",
              .title = "Временное окно",
              .category = "condition",
              .icon = "🕐",
              .accent = "#fbbf24",
              .hint = "Пропускает сигнал только в заданные часы. Диапазонов может быть сколько угодно — утро, обед, вечер",
              .inputs = 1,
              .outputs = yes_no(),
              .fields = {
                  FieldSpec{.key = "ranges", .title = "Диапазоны времени", .type = "timeRanges"},
                  FieldSpec{.key = "days", .title = "Дни недели", .type = "days", .hint = "Пусто — все дни"},
              }};
}

// Holds when the weekday is allowed and the minute lies in at least one range. Settings are parsed
// once in the constructor; process() only compares integers and changes no member.
class TimeWindow final : public engine::Block {
 public:
  // An entry that isn't an object, lacks a bound or has an unreadable clock text is skipped, and
  // the other ranges still count.
  explicit TimeWindow(const engine::PropBag& bag) : days_(Weekdays::from_props(bag, "days")) {
    for (const Json& item : engine::list(bag, "ranges")) {
      if (!item.is_object()) continue;
      const auto from = item.find("from");
      const auto to = item.find("to");
      if (from == item.end() || to == item.end()) continue;
      // Pointers checked here rather than get_ref after is_string(): g++ 12 at -O3 cannot see
      // through the latter and warns of a null dereference inside the JSON library.
      const auto* from_text = from->get_ptr<const std::string*>();
      const auto* to_text = to->get_ptr<const std::string*>();
      if (from_text == nullptr || to_text == nullptr) continue;
      const auto start = parse_clock(*from_text);
      const auto end = parse_clock(*to_text);
      if (!start || !end) continue;
      // Stored as minutes since midnight: "07:30" becomes 450. Seconds were already dropped by
      // parse_clock.
      ranges_.push_back(Range{start->hour * 60 + start->minute, end->hour * 60 + end->minute});
    }
  }

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    // One reading of the clock serves both the weekday and the minute, so the two can't fall on
    // different sides of midnight.
    const std::tm now = local_tm(runtime.now());
    if (!days_.allows(now.tm_wday)) return emit_on(kNo, std::move(msg));
    // With no ranges, the day check alone decides.
    if (ranges_.empty()) return emit_on(kYes, std::move(msg));
    const int minute = now.tm_hour * 60 + now.tm_min;
    for (const Range& r : ranges_) {
      if (r.contains(minute)) return emit_on(kYes, std::move(msg));
    }
    return emit_on(kNo, std::move(msg));
  }

  bool waits(bool) const override { return false; }

 private:
  // Minutes of the day; the start belongs to the range, the end does not.
  struct Range {
    int from;
    int to;
    // A range whose end is earlier than its start runs over midnight: 22:00 to 06:00 is 1320 to
    // 360, so minute 120 is inside, 360 and 720 are not. Equal bounds contain no minute.
    bool contains(int m) const { return to < from ? (m >= from || m < to) : (m >= from && m < to); }
  };

  std::vector<Range> ranges_;
  Weekdays days_;
};

// The defaults here are repeated in the DeviceCondition constructor and must stay equal to them,
// so that a node without stored settings behaves as the editor shows it.
engine::BlockTypeInfo device_condition_spec() {
  return BlockTypeInfo{.type = "device_condition",
              .title = "Проверка устройства",
              .category = "condition",
              .icon = "❓",
              .accent = "#60a5fa",
              .hint = "Сверяет текущее состояние любого устройства — например, «температура ниже 22»",
              .inputs = 1,
              .outputs = yes_no(),
              .fields = {
                  FieldSpec{.key = "deviceId", .title = "Устройство", .type = "device"},
                  property_field(),
                  FieldSpec{.key = "op", .title = "Условие", .type = "select", .default_json = json_string("eq"),
                            .options = compare_options()},
                  FieldSpec{.key = "value", .title = "Значение", .type = "value", .default_json = json_string("True"),
                            .depends_on = "deviceId"},
              }};
}

// Compares a stored reading with the configured value. The incoming message only triggers the
// check: its payload plays no part in the comparison and is handed on as it came.
class DeviceCondition final : public engine::Block {
 public:
  explicit DeviceCondition(const engine::PropBag& bag)
      : device_id_(engine::str(bag, "deviceId", "")),
        property_(engine::str(bag, "property", "State")),
        op_(engine::str(bag, "op", "eq")),
        value_(engine::str(bag, "value", "True")) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    engine::Env& env = runtime.env();
    // Only what the device reported counts: a command the service sent may not have been obeyed.
    const auto reported = env.state().get(device_id_, property_);
    // Without a reading the answer is "Нет" for every operator, "ne" included: unknown data
    // doesn't count as different. The warning tells this case apart from a comparison that failed.
    if (!reported) {
      runtime.log(engine::LogLevel::Warn, "", "нет данных о " + env.device_name(device_id_) + " / " + property_);
      return emit_on(kNo, std::move(msg));
    }
    // The reading is wrapped as a message because engine::compare works on messages, which gives
    // this block the same comparison rules as ValueCondition.
    const Msg current = engine::msg_from_value(*reported);
    return emit_on(engine::compare(op_, &current, value_) ? kYes : kNo, std::move(msg));
  }

  bool waits(bool) const override { return false; }

 private:
  std::string device_id_;
  std::string property_;
  std::string op_;
  std::string value_;
};

// The value is a plain text field, since there is no device here whose property could supply the
// choices.
engine::BlockTypeInfo value_condition_spec() {
  return BlockTypeInfo{.type = "value_condition",
              .title = "Проверка значения",
              .category = "condition",
              .icon = "≟",
              .accent = "#c084fc",
              .hint = "Сравнивает значение, пришедшее по связи от предыдущего блока",
              .inputs = 1,
              .outputs = yes_no(),
              .fields = {
                  FieldSpec{.key = "op", .title = "Условие", .type = "select", .default_json = json_string("eq"),
                            .options = compare_options()},
                  FieldSpec{.key = "value", .title = "Значение", .type = "text", .default_json = json_string("True")},
              }};
}

// Tests the message itself, so the result depends only on its content and the two settings, not on
// device state or the clock.
class ValueCondition final : public engine::Block {
 public:
  explicit ValueCondition(const engine::PropBag& bag)
      : op_(engine::str(bag, "op", "eq")), value_(engine::str(bag, "value", "True")) {}

  Outputs process(Runtime&, int, Msg& msg) override {
    // Worked out before the message is moved. Inside the emit_on call the order of the arguments
    // is unspecified, and compare could read a message already emptied by the move.
    const bool holds = engine::compare(op_, &msg, value_);
    return emit_on(holds ? kYes : kNo, std::move(msg));
  }

  bool waits(bool) const override { return false; }

 private:
  std::string op_;
  std::string value_;
};

}  // namespace

// Pairs each description with the class that reads its keys. The sequence of the calls sets the
// order of these blocks in the editor's catalogue.
void register_condition_blocks(engine::BlockTypes& registry) {
  registry.register_type(time_window_spec(), factory_of<TimeWindow>());
  registry.register_type(device_condition_spec(), factory_of<DeviceCondition>());
  registry.register_type(value_condition_spec(), factory_of<ValueCondition>());
}

}  // namespace dororiruvi::blocks
