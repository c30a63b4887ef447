// Trigger blocks: they start a chain. device_event turns device reports into messages (on the
// thread that delivers them); schedule and startup run timers while their scenario runs; manual
// only ever starts from the editor. Each passes a message that reaches it unchanged to port 0.

#include <chrono>
#include <mutex>
#include <optional>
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

using namespace std::chrono_literals;

namespace {

// Turns device reports, wall-clock moments and delays into the messages that start a scenario. A
// device report is judged from the event itself and settings fixed at construction, so nothing is
// remembered between reports. The blocks with timers keep one timer handle under a mutex, arm it
// in start() and drop it in stop(); the schedule also plans and arms its next timer from its own
// callback. Timer messages enter through runtime.kick with the block's id, while a device trigger
// returns its message to the caller. Property keys link each spec to the constructor that reads
// them, so a key has to be renamed in both.
Outputs pass_through(Msg& msg) { return emit_on(0, std::move(msg)); }

// The modes that show the edge field are the ones for which fire() looks at the previous value. In
// the other modes the setting stays hidden and has no effect, even though it defaults to true.
engine::BlockTypeInfo device_event_spec() {
  return BlockTypeInfo{
      .type = "device_event",
      .title = "Событие устройства",
      .category = "trigger",
      .icon = "⚡",
      .accent = "#4ade80",
      .hint = "Запускает сценарий, когда контроллер сообщает о состоянии входа или выхода",
      .inputs = 0,
      .outputs = {{"Событие", ""}},
      .fields = {
          FieldSpec{.key = "deviceId", .title = "Устройство", .type = "device"},
          property_field(),
          FieldSpec{.key = "mode",
                    .title = "Когда срабатывать",
                    .type = "select",
                    .default_json = json_string("becomes"),
                    .options = {{"becomes", "стало равно"},
                                {"equals", "равно (при каждом сообщении)"},
                                {"change", "изменилось"},
                                {"above", "стало больше"},
                                {"below", "стало меньше"},
                                {"any", "любое сообщение"}}},
          FieldSpec{.key = "value", .title = "Значение", .type = "value", .default_json = json_string("True"),
                    .depends_on = "deviceId", .show_if = "mode=becomes,equals,above,below"},
          FieldSpec{.key = "edge", .title = "Только при переходе", .type = "bool", .default_json = "true",
                    .hint = "Не срабатывать повторно, пока условие остаётся выполненным",
                    .show_if = "mode=becomes,above,below"},
          FieldSpec{.key = "allowRetained", .title = "Реагировать на сохранённые значения", .type = "bool",
                    .default_json = "false",
                    .hint = "Обычно выключено: иначе сценарий сработает на retain-сообщения сразу после "
                            "подключения к брокеру"},
      }};
}

// fire() runs on the delivering thread concurrently with process(); it reads only settings fixed
// at construction, so it needs no lock.
class DeviceEventTrigger final : public engine::Block, public engine::Trigger {
 public:
  explicit DeviceEventTrigger(const engine::PropBag& bag)
      : device_id_(engine::str(bag, "deviceId", "")),
        property_(engine::str(bag, "property", "State")),
        mode_(engine::str(bag, "mode", "becomes")),
        value_(engine::str(bag, "value", "True")),
        edge_(engine::boolean(bag, "edge", true)),
        allow_retained_(engine::boolean(bag, "allowRetained", false)) {}

  // Names the state key to follow as device, slash, property: device "lamp" with property "State"
  // gives "lamp/State". With either part empty the block watches nothing.
  std::vector<std::string> watch() const override {
    if (device_id_.empty() || property_.empty()) return {};
    return {device_id_ + "/" + property_};
  }

  // Filters in order: retained reports, the condition on the new value, then the condition on the
  // previous one. With mode above, value 20 and edge on, the reports 19, 21, 22 give one message,
  // at 21: 19 does not meet the condition, and at 22 the previous value 21 already met it. With
  // edge off, 22 sends one too.
  std::optional<Msg> fire(Runtime&, const engine::DeviceEvent& event) override {
    // Comes before the mode is looked at, so a retained report is dropped even in mode any unless
    // the setting allows it.
    if (event.retained && !allow_retained_) return std::nullopt;
    Msg msg = engine::msg_from_value(event.value);
    if (!meets(msg, event)) return std::nullopt;
    // Change and any must leave here. meets() ignores the message in those modes, so testing the
    // previous value below would give the same true answer and suppress every report. Equals
    // leaves here because it is meant to repeat on each matching report.
    if (!edge_ || mode_ == "any" || mode_ == "change" || mode_ == "equals") return msg;
    // With no earlier value there is nothing to compare, so a condition met on the first report
    // counts as having just become true. This also guards the dereference of event.prev on the
    // next line.
    if (event.first || !event.prev) return msg;
    const Msg before = engine::msg_from_value(*event.prev);
    // Still met: the condition did not just become true, so the chain already ran for it.
    if (meets(before, event)) return std::nullopt;
    return msg;
  }

  Outputs process(Runtime&, int, Msg& msg) override { return pass_through(msg); }

  bool waits(bool) const override { return false; }

 private:
  // Called for the new value and again for the previous one with the same event, so only the
  // comparing modes can answer differently between the two calls. Becomes, equals and any unknown
  // mode end in the equality test.
  bool meets(const Msg& msg, const engine::DeviceEvent& event) const {
    if (mode_ == "any") return true;
    if (mode_ == "change") return event.changed;
    if (mode_ == "above") return engine::compare("gt", &msg, value_);
    if (mode_ == "below") return engine::compare("lt", &msg, value_);
    return engine::compare("eq", &msg, value_);
  }

  const std::string device_id_;
  const std::string property_;
  const std::string mode_;
  const std::string value_;
  const bool edge_;
  const bool allow_retained_;
};

// The defaults here are repeated in the Schedule constructor as fallbacks for absent properties,
// so the two have to be changed together.
engine::BlockTypeInfo schedule_spec() {
  return BlockTypeInfo{
      .type = "schedule",
      .title = "Расписание",
      .category = "trigger",
      .icon = "⏰",
      .accent = "#fbbf24",
      .hint = "Запускает сценарий в заданное время, через равные промежутки или на границах периода: начало даёт "
              "True, конец — False",
      .inputs = 0,
      .outputs = {{"Пуск · период: True — начало, False — конец", ""}},
      .fields = {
          FieldSpec{.key = "mode",
                    .title = "Режим",
                    .type = "select",
                    .default_json = json_string("daily"),
                    .options = {{"daily", "в заданное время"},
                                {"period", "период с … до …"},
                                {"interval", "через промежуток"}}},
          FieldSpec{.key = "at", .title = "Время", .type = "text", .default_json = json_string("07:00"),
                    .placeholder = "ЧЧ:ММ", .show_if = "mode=daily"},
          FieldSpec{.key = "from", .title = "С", .type = "text", .default_json = json_string("22:00"),
                    .placeholder = "ЧЧ:ММ", .show_if = "mode=period"},
          FieldSpec{.key = "to", .title = "До", .type = "text", .default_json = json_string("06:00"),
                    .placeholder = "ЧЧ:ММ", .hint = "Период через полночь задаётся так же: с 22:00 до 06:00",
                    .show_if = "mode=period"},
          FieldSpec{.key = "emitOnStart", .title = "Сообщать состояние при запуске", .type = "bool",
                    .default_json = "false",
                    .hint = "Сразу после старта службы блок отдаст True или False по текущему времени",
                    .show_if = "mode=period"},
          FieldSpec{.key = "days", .title = "Дни недели", .type = "days", .hint = "Пусто — каждый день",
                    .show_if = "mode=daily,period"},
          FieldSpec{.key = "interval", .title = "Промежуток", .type = "duration", .default_json = "60000",
                    .show_if = "mode=interval"},
      }};
}

// Thread rule: start()/stop() run on the engine's thread, the timer callback on a timer thread.
// mu_ guards live_ and timer_; waits are computed outside it and only installed under it, and the
// lock is never held while kicking or logging.
class Schedule final : public engine::Block, public engine::Timed {
 public:
  Schedule(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        mode_(engine::str(bag, "mode", "daily")),
        at_(engine::str(bag, "at", "07:00")),
        from_(engine::str(bag, "from", "22:00")),
        to_(engine::str(bag, "to", "06:00")),
        emit_on_start_(engine::boolean(bag, "emitOnStart", false)),
        interval_(read_duration(bag, "interval", 60000)),
        days_(Weekdays::from_props(bag, "days")) {}

  void start(Runtime& runtime) override {
    {
      std::lock_guard lock(mu_);
      // Has to be set before plan() runs, because plan() arms nothing while live_ is false. The
      // lock is released first since plan() takes the same mutex, which is not recursive.
      live_ = true;
    }
    if (mode_ == "period" && emit_on_start_) {
      // For a period from 22:00 to 06:00 on every day, a start at 23:00 finds the end at 06:00
      // next and sends True; a start at 12:00 finds the beginning at 22:00 next and sends False.
      // If either time cannot be parsed, no state is sent.
      if (const auto edge = period_edge(runtime.now())) {
        // The next edge being an end means the present moment lies inside the period.
        runtime.kick(id_, engine::new_msg(engine::bool_payload(edge->end)));
      }
    }
    plan(runtime);
  }

  // Stopping the handle alone is not enough, as a callback may already be running. Clearing live_
  // under the lock makes that callback return at its check, or makes its plan() leave without
  // installing a new timer.
  void stop() override {
    std::lock_guard lock(mu_);
    live_ = false;
    if (timer_) timer_.stop();
    timer_ = {};
  }

  Outputs process(Runtime&, int, Msg& msg) override { return pass_through(msg); }

  bool waits(bool) const override { return false; }

 private:
  // One computed wait, copied into the timer callback so that on_timer() knows what to send and
  // which moment it was aiming at. Interval waits carry no target, since they count from the
  // present and not towards a calendar moment.
  struct Plan {
    std::chrono::milliseconds wait;
    std::optional<std::string> payload;  // fixed payload; otherwise the time of the run
    std::optional<SystemTime> target;    // the calendar moment the wait aims at
  };

  std::optional<PeriodEdge> period_edge(SystemTime now) const {
    const auto from = parse_clock(from_);
    const auto to = parse_clock(to_);
    if (!from || !to) return std::nullopt;
    return next_period_event(now, *from, *to, days_);
  }

  Plan next_plan(Runtime& runtime, SystemTime now) const {
    // Rounds up so that the timer does not aim short of the moment: 1500.4 ms left becomes 1501
    // ms, where truncation would wake it early.
    const auto until = [&](SystemTime at) { return std::chrono::ceil<std::chrono::milliseconds>(at - now); };
    if (mode_ == "period") {
      if (const auto edge = period_edge(now)) {
        // The sense is opposite to the one in start(). Here the message describes the state after
        // the edge, so a beginning sends True and an end False; start() describes the state before
        // that same edge.
        return {until(edge->at), std::string(engine::bool_payload(!edge->end)), edge->at};
      }
      runtime.log(engine::LogLevel::Error, id_, "не разобрать время периода — проверьте поля «с» и «до»");
      return {1h, std::nullopt, std::nullopt};
    }
    if (mode_ == "interval") {
      // An interval under one second, zero and negative included, is replaced by a full minute and
      // not raised to one second: 500 ms becomes 60 s, while 1000 ms is kept.
      return {interval_ < 1s ? std::chrono::milliseconds(60s) : interval_, std::nullopt, std::nullopt};
    }
    // Any mode other than period and interval is handled as daily.
    if (const auto at = parse_clock(at_)) {
      if (const auto run = next_daily_run(now, *at, days_)) return {until(*run), std::nullopt, *run};
    }
    return {1h, std::nullopt, std::nullopt};
  }

  // `not_before` is the moment the fired timer aimed at: the wall clock may read a hair earlier
  // than the timer's own clock, and planning from that reading would run the same edge twice.
  void plan(Runtime& runtime, std::optional<SystemTime> not_before = std::nullopt) {
    SystemTime now = runtime.now();
    // If the timer aimed at 07:00:00.000 and the clock reads 06:59:59.998, planning from the
    // reading would find 07:00 again, 2 ms away. Moving now up to the target makes the search go
    // on to the following run.
    if (not_before && *not_before > now) now = *not_before;
    Plan next = next_plan(runtime, now);
    // A wait of zero or less would let the callback and plan() chase each other without a pause,
    // so at least a second is put between them.
    if (next.wait <= std::chrono::milliseconds::zero()) next.wait = 1s;
    std::lock_guard lock(mu_);
    // Checked only now because stop() may have run while the plan was being computed without the
    // lock.
    if (!live_) return;
    if (timer_) timer_.stop();
    // The plan is captured by value, but the block and the runtime are not, so both have to
    // outlive the callback.
    timer_ = runtime.after_func(next.wait, [this, &runtime, next] { on_timer(runtime, next); });
  }

  void on_timer(Runtime& runtime, const Plan& fired) {
    {
      std::lock_guard lock(mu_);
      if (!live_) return;
    }
    SystemTime now = runtime.now();
    // Keeps the time text from showing the minute before the scheduled one when the clock reads
    // slightly early. A clock already past the target is used as it reads.
    if (fired.target && *fired.target > now) now = *fired.target;
    runtime.kick(id_, engine::new_msg(fired.payload ? *fired.payload : clock_text(now)));
    // Passes the target on as the lower bound for the next search. In interval mode it is empty,
    // so the next wait is counted from after the kick, and the time spent here adds to the spacing
    // between runs.
    plan(runtime, fired.target);
  }

  const std::string id_;
  const std::string mode_;
  const std::string at_;
  const std::string from_;
  const std::string to_;
  const bool emit_on_start_;
  const std::chrono::milliseconds interval_;
  const Weekdays days_;

  std::mutex mu_;
  bool live_ = false;
  engine::TimerHandle timer_;
};

engine::BlockTypeInfo startup_spec() {
  return BlockTypeInfo{.type = "startup",
              .title = "При запуске",
              .category = "trigger",
              .icon = "▶",
              .accent = "#38bdf8",
              .hint = "Срабатывает один раз после запуска службы — например, чтобы привести свет в исходное состояние",
              .inputs = 0,
              .outputs = {{"Пуск", ""}},
              .fields = {FieldSpec{.key = "delay", .title = "Задержка", .type = "duration", .default_json = "5000"}}};
}

// Thread rule: mu_ guards timer_ between start()/stop() on the engine's thread.
class Startup final : public engine::Block, public engine::Timed {
 public:
  Startup(const std::string& id, const engine::PropBag& bag) : id_(id), delay_(read_duration(bag, "delay", 5000)) {}

  // The callback captures a copy of the id and the runtime, not the block, so it touches no member
  // and needs neither the mutex nor a live flag. Nothing arms the timer again after it fires,
  // which leaves one message for each start().
  void start(Runtime& runtime) override {
    std::lock_guard lock(mu_);
    timer_ = runtime.after_func(delay_, [&runtime, id = id_] { runtime.kick(id, engine::new_msg("startup")); });
  }

  // Called before the delay has run out, this cancels the pending message. The emptied handle
  // leaves the block ready for another start().
  void stop() override {
    std::lock_guard lock(mu_);
    if (timer_) timer_.stop();
    timer_ = {};
  }

  Outputs process(Runtime&, int, Msg& msg) override { return pass_through(msg); }

  bool waits(bool) const override { return false; }

 private:
  const std::string id_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  engine::TimerHandle timer_;
};

engine::BlockTypeInfo manual_spec() {
  return BlockTypeInfo{.type = "manual",
              .title = "Ручной пуск",
              .category = "trigger",
              .icon = "☝",
              .accent = "#a78bfa",
              .hint = "Кнопка в редакторе — удобно проверять сценарий, не бегая к выключателю",
              .inputs = 0,
              .outputs = {{"Пуск", ""}},
              .fields = {FieldSpec{.key = "payload", .title = "Значение", .type = "text",
                                   .default_json = json_string("True")}}};
}

// Fires only when started from the editor; the payload setting is the editor's to send.
class Manual final : public engine::Block {
 public:
  explicit Manual(const engine::PropBag&) {}
  Outputs process(Runtime&, int, Msg& msg) override { return pass_through(msg); }
  bool waits(bool) const override { return false; }
};

}  // namespace

// The blocks with timers take their id along with the property bag because they need it to kick;
// the other two take the bag alone. factory_of is used for both constructor shapes.
void register_trigger_blocks(engine::BlockTypes& registry) {
  registry.register_type(device_event_spec(), factory_of<DeviceEventTrigger>());
  registry.register_type(schedule_spec(), factory_of<Schedule>());
  registry.register_type(startup_spec(), factory_of<Startup>());
  registry.register_type(manual_spec(), factory_of<Manual>());
}

}  // namespace dororiruvi::blocks
