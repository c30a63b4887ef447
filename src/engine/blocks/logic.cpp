// Logic blocks: shape the flow of messages. Their state is touched only inside process(), on the
// scenario's worker, and their timers are the runtime's, so every pending timer dies with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/blocks/blocks.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "state/state.h"

namespace dororiruvi::blocks {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The field keys here are the strings the Toggle constructor reads from the bag, so a renamed key
// has to change in both places. A key the bag lacks falls back to the default given in the
// constructor.
engine::BlockTypeInfo toggle_spec() {
  return BlockTypeInfo{.type = "toggle",
              .title = "Переключить",
              .category = "logic",
              .icon = "🔀",
              .accent = "#f472b6",
              .hint = "Выдаёт значение, обратное текущему состоянию устройства: один клик включает, следующий выключает",
              .inputs = 1,
              .outputs = {{"Значение", ""}},
              .fields = {
                  FieldSpec{.key = "deviceId", .title = "Смотреть состояние", .type = "device",
                            .hint = "Обычно то же устройство, которым управляет блок «Действие»", .writable = true},
                  property_field(),
              }};
}

// Inverts the state the device is known to have, and falls back to its own last output when no
// device is chosen or its reading has no truth value.
class Toggle final : public engine::Block {
 public:
  explicit Toggle(const engine::PropBag& bag)
      : device_id_(engine::str(bag, "deviceId", "")), property_(engine::str(bag, "property", "State")) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    // Start from the remembered output and let the device overrule it. With no device, three
    // messages in a row give true, false, true. With memory_ false but the device reported on,
    // current becomes true and false is sent.
    bool current = memory_;
    if (!device_id_.empty()) {
      if (const auto v = runtime.env().state().get_effective(device_id_, property_); v && v->reading.truth) {
        current = *v->reading.truth;
      }
    }
    // Stored even when the device supplied the state, so if its reading is missing next time, the
    // block inverts the value it last sent.
    memory_ = !current;
    return emit_on(0, engine::with_payload(msg, engine::bool_payload(!current)));
  }

 private:
  std::string device_id_;
  std::string property_;
  bool memory_ = false;
};

// default_json holds JSON text: the duration is a bare number of milliseconds, while a string has
// to go through json_string. The option values are compared literally in Delay::process, where an
// unknown mode acts as a plain delay.
engine::BlockTypeInfo delay_spec() {
  return BlockTypeInfo{.type = "delay",
              .title = "Задержка",
              .category = "logic",
              .icon = "⏳",
              .accent = "#38bdf8",
              .hint = "Задержать, подавить дребезг или ограничить частоту срабатываний",
              .inputs = 1,
              .outputs = {{"Далее", ""}},
              .fields = {
                  FieldSpec{.key = "mode",
                            .title = "Режим",
                            .type = "select",
                            .default_json = json_string("delay"),
                            .options = {{"delay", "задержать"},
                                        {"debounce", "дождаться тишины"},
                                        {"throttle", "не чаще, чем раз в"}}},
                  FieldSpec{.key = "duration", .title = "Время", .type = "duration", .default_json = "1000"},
              }};
}

class Delay final : public engine::Block {
 public:
  Delay(const std::string& id, const engine::PropBag& bag)
      : id_(id), mode_(engine::str(bag, "mode", "delay")), duration_(read_duration(bag, "duration", 1000)) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    if (mode_ == "debounce") {
      // Each message replaces the one still waiting, so only the last of a burst gets through.
      // With 1000 ms, messages at 0, 400 and 900 ms yield one output at 1900 ms, carrying the
      // third message.
      if (pending_) pending_.stop();
      pending_ = runtime.after(duration_, id_, 0, std::move(msg));
      return {};
    }
    if (mode_ == "throttle") {
      const SteadyTime now = runtime.steady_now();
      // A dropped message leaves last_passed_ alone, so a steady stream still gets through once
      // per period. With 1000 ms, a message at 0 passes, one at 600 is dropped and one at 1000
      // passes, since the comparison is strict. The first message passes because nothing is stored
      // yet.
      if (last_passed_ && now - *last_passed_ < duration_) return {};
      last_passed_ = now;
      return emit_on(0, std::move(msg));
    }
    // Every message gets its own timer and the handle is not kept, so a later message does not
    // cancel an earlier one: two that arrive 200 ms apart also leave 200 ms apart.
    runtime.after(duration_, id_, 0, std::move(msg));
    return {};
  }

  bool waits(bool) const override { return false; }

 private:
  std::string id_;
  std::string mode_;
  std::chrono::milliseconds duration_;
  engine::TimerHandle pending_;           // debounce
  std::optional<SteadyTime> last_passed_;  // throttle
};

// The order of the outputs must match kSingle, kDouble and kLong. The fourth, untitled entry has
// the index of kPauseEnd.
engine::BlockTypeInfo click_spec() {
  return BlockTypeInfo{.type = "click",
              .title = "Клики выключателя",
              .category = "logic",
              .icon = "☞",
              .accent = "#a78bfa",
              .hint = "Разбирает нажатия дискретного входа: одиночное, двойное, удержание",
              .inputs = 1,
              .outputs = {{"Одиночное", ""}, {"Двойное", ""}, {"Удержание", ""}, {"", "служебный"}},
              .fields = {
                  FieldSpec{.key = "longPress", .title = "Удержание от", .type = "duration", .default_json = "800"},
                  FieldSpec{.key = "betweenClicks", .title = "Пауза между кликами", .type = "duration",
                            .default_json = "350"},
              }};
}

// Measures each press from its true message to its false one. A long press is reported at release,
// while short ones are counted and reported once the pause timer runs out, because a single click
// can't be told from the start of a double one any earlier.
class Click final : public engine::Block {
 public:
  Click(const std::string& id, const engine::PropBag& bag)
      : id_(id), long_press_(read_duration(bag, "longPress", 800)), pause_(read_duration(bag, "betweenClicks", 350)) {}

  Outputs process(Runtime& runtime, int port, Msg& msg) override {
    if (port == kPauseEnd) {
      // The count is cleared before it is judged, so the next series starts from zero. Two or more
      // clicks all come out as a double, and a count already cleared by a long press gives no
      // output.
      const int clicks = clicks_;
      clicks_ = 0;
      if (clicks == 1) return emit_on(kSingle, std::move(msg));
      if (clicks > 1) return emit_on(kDouble, std::move(msg));
      return {};
    }
    // A message that can't be read as on or off is neither a press nor a release, so it changes
    // nothing.
    if (!msg.reading.truth) return {};
    if (*msg.reading.truth) {
      pressed_at_ = runtime.steady_now();
      return {};
    }
    // A release with no press before it, such as an input that reports off at startup, is not a
    // click.
    if (!pressed_at_) return {};
    const auto held = runtime.steady_now() - *pressed_at_;
    pressed_at_.reset();
    // A long press also discards short clicks still waiting for their pause and stops the timer,
    // so a short click followed quickly by a hold gives only the hold. With 800 ms, a press held
    // for exactly 800 counts as long.
    if (held >= long_press_) {
      clicks_ = 0;
      if (pause_timer_) pause_timer_.stop();
      pause_timer_ = {};
      return emit_on(kLong, std::move(msg));
    }
    ++clicks_;
    if (pause_timer_) pause_timer_.stop();
    // Each short release restarts the pause. With 350 ms, releases at 0 and 300 ms lead to one
    // double at 650 ms, carrying the message of the second release.
    pause_timer_ = runtime.after_input(pause_, id_, kPauseEnd, std::move(msg));
    return {};
  }

  bool waits(bool) const override { return false; }

 private:
  static constexpr int kSingle = 0;
  static constexpr int kDouble = 1;
  static constexpr int kLong = 2;
  // The service port: the pause timer hands the last release back to this block on it.
  static constexpr int kPauseEnd = 3;

  std::string id_;
  std::chrono::milliseconds long_press_;
  std::chrono::milliseconds pause_;
  std::optional<SteadyTime> pressed_at_;
  int clicks_ = 0;
  engine::TimerHandle pause_timer_;
};

engine::BlockTypeInfo set_value_spec() {
  return BlockTypeInfo{.type = "set_value",
              .title = "Задать значение",
              .category = "logic",
              .icon = "✎",
              .accent = "#2dd4bf",
              .hint = "Подменяет значение, бегущее по связи: константой или состоянием другого устройства",
              .inputs = 1,
              .outputs = {{"Значение", ""}},
              .fields = {
                  FieldSpec{.key = "source",
                            .title = "Источник",
                            .type = "select",
                            .default_json = json_string("const"),
                            .options = {{"const", "константа"}, {"device", "состояние устройства"}}},
                  FieldSpec{.key = "value", .title = "Значение", .type = "text", .default_json = json_string("True"),
                            .show_if = "source=const"},
                  FieldSpec{.key = "deviceId", .title = "Устройство", .type = "device", .show_if = "source=device"},
                  property_field("source=device"),
              }};
}

class SetValue final : public engine::Block {
 public:
  explicit SetValue(const engine::PropBag& bag)
      : source_(engine::str(bag, "source", "const")),
        value_(engine::str(bag, "value", "True")),
        device_id_(engine::str(bag, "deviceId", "")),
        property_(engine::str(bag, "property", "State")) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    // Any source other than "device" sends the configured constant as it is written, with no
    // template substitution here.
    if (source_ != "device") return emit_on(0, engine::with_payload(msg, value_));
    engine::Env& env = runtime.env();
    const auto reported = env.state().get(device_id_, property_);
    // Without a known state the flow ends here with a warning, so the blocks after it don't act on
    // a made-up value.
    if (!reported) {
      runtime.log(engine::LogLevel::Warn, "", "нет данных о " + env.device_name(device_id_) + " / " + property_);
      return {};
    }
    return emit_on(0, engine::with_payload(msg, reported->raw));
  }

  bool waits(bool) const override { return false; }

 private:
  std::string source_;
  std::string value_;
  std::string device_id_;
  std::string property_;
};

engine::BlockTypeInfo counter_spec() {
  return BlockTypeInfo{.type = "counter",
              .title = "Счётчик",
              .category = "logic",
              .icon = "#",
              .accent = "#fb923c",
              .hint = "Считает срабатывания и выдаёт сигнал на каждый N-й",
              .inputs = 1,
              .outputs = {{"Достигнут", ""}, {"Считаем", ""}},
              .fields = {FieldSpec{.key = "limit", .title = "Каждые", .type = "number", .default_json = "2",
                                   .unit = "срабатываний"}}};
}

// Sends the running count as the payload on every message, and picks the output by whether the
// limit is reached. With a limit of 2 the outputs are "1" on kCounting, "2" on kReached, then "1"
// again.
class Counter final : public engine::Block {
 public:
  explicit Counter(const engine::PropBag& bag) : limit_(read_int(bag, "limit", 2)) {}

  Outputs process(Runtime&, int, Msg& msg) override {
    ++count_;
    Msg out = engine::with_payload(msg, std::to_string(count_));
    // A limit below 1 can't be reached, so the count keeps growing and each message leaves through
    // kCounting. A limit of 1 sends each message through kReached with "1".
    if (limit_ < 1 || count_ < limit_) return emit_on(kCounting, std::move(out));
    count_ = 0;
    return emit_on(kReached, std::move(out));
  }

  bool waits(bool) const override { return false; }

 private:
  static constexpr int kReached = 0;
  static constexpr int kCounting = 1;

  int limit_;
  std::int64_t count_ = 0;
};

}  // namespace

// Pairs each description with the class that runs it. factory_of serves both constructor shapes
// used here, the bag alone and the id with the bag.
void register_logic_blocks(engine::BlockTypes& registry) {
  registry.register_type(toggle_spec(), factory_of<Toggle>());
  registry.register_type(delay_spec(), factory_of<Delay>());
  registry.register_type(click_spec(), factory_of<Click>());
  registry.register_type(set_value_spec(), factory_of<SetValue>());
  registry.register_type(counter_spec(), factory_of<Counter>());
}

}  // namespace dororiruvi::blocks
