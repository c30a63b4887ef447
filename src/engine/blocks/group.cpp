// Blocks that work beyond one configured device: a command to every device of chosen kinds,
// paced so that the controllers are not flooded; a guard that holds messages back while the
// broker replays what it kept during the first seconds of the service; a trigger on any MQTT
// topic filter.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"

namespace dororiruvi::blocks {

namespace {

// Three separate blocks share nothing here but their registration. The group action rebuilds its
// list of devices at every message, puts one expanded value into all the commands and passes them
// to send_paced, whose completion callback reports and fires the output. The boot guard sends each
// message to one of two outputs by the time since the service started. The MQTT trigger subscribes
// in start, turns each delivery into a message kicked into the runtime under the block's id, and
// ends the subscription in stop; its process only passes a message on.
BlockTypeInfo group_action_spec() {
  return BlockTypeInfo{
      .type = "group_action",
      .title = "Групповое действие",
      .category = "action",
      .icon = "⏼",
      .accent = "#ff5470",
      .hint = "Одна команда всем устройствам выбранных типов — мастер-выключатель. Новые устройства попадают под неё "
              "автоматически",
      .inputs = 1,
      .outputs = {{"Выполнено", ""}},
      .fields = {
          FieldSpec{.key = "slugs", .title = "Типы устройств", .type = "deviceTypes",
                    .default_json = R"(["switch","relay","pwm","dimmer"])"},
          FieldSpec{.key = "value", .title = "Значение", .type = "text", .default_json = json_string("False")},
          FieldSpec{.key = "property", .title = "Свойство", .type = "text", .default_json = json_string("State")},
          FieldSpec{.key = "propPwm", .title = "Свойство для ШИМ и диммеров", .type = "text",
                    .default_json = json_string("Enabled"), .hint = "Пусто — использовать общее свойство"},
          FieldSpec{.key = "extra", .title = "Добавить устройства", .type = "text",
                    .placeholder = "relay_174570, relay_766871",
                    .hint = "Через запятую, если нужны конкретные устройства сверх выбранных типов"},
          FieldSpec{.key = "exclude", .title = "Исключить устройства", .type = "text", .placeholder = "relay_560723"},
          FieldSpec{.key = "step", .title = "Пауза между командами", .type = "duration", .default_json = "150"},
          FieldSpec{.key = "retain", .title = "Retain", .type = "bool", .default_json = "false"},
      }};
}

// The kind of a device named only by its id: the part before the last "_", as the controller
// names its devices (relay_12 is a relay); the whole id when there is no such part.
std::string slug_from_id(std::string_view id) {
  // The last underscore counts, so "a_b_3" gives "a_b". With the only underscore in front, as in
  // "_12", cutting would leave nothing, so the whole id is kept.
  const auto cut = id.rfind('_');
  if (cut == std::string_view::npos || cut == 0) return std::string(id);
  return std::string(id.substr(0, cut));
}

// The kinds that take the separate property in property_for. The match is exact, and a kind not
// listed here gets the common property.
bool dims(std::string_view slug) {
  return slug == "pwm" || slug == "pwmrgbw" || slug == "dimmer" || slug == "daligroup";
}

class GroupAction final : public engine::Block {
 public:
  // An absent propPwm reads as empty, and then the dimming kinds use the common property too. It
  // is trimmed so that a value of spaces alone also counts as empty.
  GroupAction(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        property_(engine::str(bag, "property", "State")),
        value_(engine::str(bag, "value", "False")),
        step_(read_duration(bag, "step", 150)),
        retain_(engine::boolean(bag, "retain", false)),
        extra_(split_list(bag, "extra")),
        exclude_(split_list(bag, "exclude")),
        slugs_(split_list(bag, "slugs")),
        prop_pwm_(trim_space(engine::str(bag, "propPwm", ""))) {
    // An empty choice means the default kinds, not "no kinds": leaving the list empty does not
    // limit the command to the devices added by hand.
    if (slugs_.empty()) slugs_ = {"switch", "relay", "pwm", "dimmer"};
  }

  // The targets come first, so the value is not expanded when there is nobody to send it to. As
  // the commands go out through send_paced, the return value is empty on every path.
  Outputs process(Runtime& runtime, int, Msg& msg) override {
    std::vector<PacedCommand> commands = targets(runtime);
    if (commands.empty()) {
      runtime.log(engine::LogLevel::Warn, id_, "нечего выключать: под условия не попало ни одно устройство");
      return {};
    }
    // Expanded once for the whole group, so all the devices and the output message carry the same
    // text.
    const std::string value = engine::expand(value_, runtime, msg);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      commands[i].value = value;
      // Four devices get false, true, true, true: the pause stands between commands, not before
      // the first.
      commands[i].pause_before = i > 0;
    }
    send_paced(
        runtime, step_, retain_, std::move(commands),
        [&runtime, id = id_](const PacedCommand& c, const Error& e) {
          runtime.log(engine::LogLevel::Error, id, "не отправлено " + c.device_id + ": " + e.text());
        },
        [&runtime, id = id_, value, msg = msg](const PacedOutcome& outcome) {
          // The count is of commands sent, which may be lower than the number of devices chosen;
          // the failures are logged one by one in the callback above.
          runtime.log(engine::LogLevel::Action, id,
                      textf("групповая команда %s: устройств — %d", value, static_cast<long long>(outcome.sent)));
          runtime.emit(id, 0, engine::with_payload(msg, value));
        });
    return {};
  }

 private:
  // Worked out at every message, so devices that joined the configuration count at once.
  std::vector<PacedCommand> targets(Runtime& runtime) const {
    std::vector<PacedCommand> out;
    std::unordered_set<std::string> taken;
    // The single gate for both sources. It drops empty ids, devices already taken and excluded
    // ones, so an exclusion wins even over a device added by hand. The list keeps the order in
    // which devices were accepted.
    const auto take = [&](const std::string& device, std::string_view slug) {
      if (device.empty() || taken.contains(device)) return;
      if (std::find(exclude_.begin(), exclude_.end(), device) != exclude_.end()) return;
      taken.insert(device);
      // The value stays empty and the pause flag false until process fills them in, once the list
      // is complete.
      out.push_back(PacedCommand{device, property_for(slug), "", false});
    };
    const auto& services = runtime.env().services();
    // The device list may not be provided; then only the devices added by hand are reached.
    if (services.devices) {
      for (const auto& ref : services.devices()) {
        if (std::find(slugs_.begin(), slugs_.end(), ref.slug) != slugs_.end()) take(ref.id, ref.slug);
      }
    }
    // Added devices come last, so one already chosen by kind keeps the property picked from its
    // listed kind. For the others the kind is read from the id: "pwm_4" gives "pwm" and so takes
    // the dimming property, if one is set.
    for (const auto& device : extra_) take(device, slug_from_id(device));
    return out;
  }

  std::string property_for(std::string_view slug) const {
    return !prop_pwm_.empty() && dims(slug) ? prop_pwm_ : property_;
  }

  const std::string id_;
  const std::string property_;
  const std::string value_;
  const std::chrono::milliseconds step_;
  const bool retain_;
  const std::vector<std::string> extra_;
  const std::vector<std::string> exclude_;
  // Not const, unlike the other settings, because the constructor body may replace an empty list.
  std::vector<std::string> slugs_;
  const std::string prop_pwm_;
};

BlockTypeInfo boot_guard_spec() {
  return BlockTypeInfo{.type = "boot_guard",
              .title = "Пауза после запуска",
              .category = "condition",
              .icon = "⏱",
              .accent = "#fbbf24",
              .hint = "Не пропускает сигналы первые секунды после старта службы — защита от накопленных брокером "
                      "сообщений",
              .inputs = 1,
              .outputs = {{"Пропустить", ""}, {"Рано", ""}},
              .fields = {FieldSpec{.key = "guard", .title = "Молчать после запуска", .type = "duration",
                                   .default_json = "3000"}}};
}

// Keeps only the length of the guard period and compares times anew at each message, so no timer
// has to be started or stopped.
class BootGuard final : public engine::Block {
 public:
  explicit BootGuard(const engine::PropBag& bag) : guard_(read_duration(bag, "guard", 3000)) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    // The steady clock: setting the system time back or forth neither opens the guard again nor
    // ends it early.
    const SteadyTime now = runtime.steady_now();
    // The service's start, not the scenario's: saving a scenario opens no new guard period.
    SteadyTime since = runtime.env().services().started_at;
    // An unset start time counts as "just now": the elapsed time is zero, so with a guard above
    // zero each message takes the "too early" output for as long as the start time stays unset.
    if (since == SteadyTime{}) since = now;
    // With a guard of 3000 ms, a message at 2999 ms goes to output 1 and one at 3000 ms to output
    // 0. An early message is not stored or repeated later; whatever is wired to output 1 gets it
    // at once.
    return emit_on(now - since < guard_ ? 1 : 0, std::move(msg));
  }

 private:
  const std::chrono::milliseconds guard_;
};

BlockTypeInfo mqtt_subscribe_spec() {
  return BlockTypeInfo{.type = "mqtt_subscribe",
              .title = "Подписка MQTT",
              .category = "trigger",
              .icon = "📥",
              .accent = "#94a3b8",
              .hint = "Слушает произвольный топик, в том числе с шаблонами + и #",
              .inputs = 0,
              .outputs = {{"Сообщение", ""}},
              .fields = {
                  FieldSpec{.key = "filter", .title = "Топик", .type = "text", .placeholder = "demo/mb/relay1/+"},
                  FieldSpec{.key = "allowRetained", .title = "Реагировать на сохранённые значения", .type = "bool",
                            .default_json = "false"},
              }};
}

// The handler runs on the MQTT connection's thread, possibly once more after stop() (a message
// already being delivered), so it holds the runtime weakly and touches nothing of the block.
class MqttSubscribe final : public engine::Block, public engine::Timed {
 public:
  MqttSubscribe(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        filter_(trim_space(engine::str(bag, "filter", ""))),
        allow_retained_(engine::boolean(bag, "allowRetained", false)) {}

  // Without a subscription service or a filter the block stays idle and logs nothing. A refused
  // subscription is logged, and the block then stays silent until it is started again.
  void start(Runtime& runtime) override {
    const auto& subscribe = runtime.env().services().mqtt_subscribe;
    if (!subscribe || filter_.empty()) return;
    std::weak_ptr<Runtime> weak = runtime.weak_from_this();
    auto cancel = subscribe(filter_, [weak, id = id_, allow_retained = allow_retained_](
                                         std::string_view topic, std::string_view payload, bool retained) {
      // A broker marks the stored values it replays to a new subscriber as retained. Dropping them
      // here keeps a start of the scenario from firing on old values unless the setting allows it.
      if (retained && !allow_retained) return;
      const auto rt = weak.lock();
      if (!rt) return;
      // The topic and payload arrive as views, so both are copied into the message before it is
      // handed on.
      Msg msg = engine::new_msg(std::string(payload));
      // With a wildcard filter the topic is the only sign of what matched: "demo/mb/relay1/+" can
      // deliver "demo/mb/relay1/State".
      msg.vars.insert_or_assign("topic", std::string(topic));
      rt->kick(id, std::move(msg));
    });
    if (!cancel) {
      runtime.log(engine::LogLevel::Error, id_, cancel.error().text());
      return;
    }
    // Kept so that stop can end the subscription; a failed one never reaches this line.
    cancel_.keep(std::move(*cancel));
  }

  // Also runs when start returned early, so the slot may be empty here.
  void stop() override { cancel_.end(); }

  Outputs process(Runtime&, int, Msg& msg) override { return emit_on(0, std::move(msg)); }

 private:
  const std::string id_;
  const std::string filter_;
  const bool allow_retained_;
  CancelSlot cancel_;
};

}  // namespace

void register_group_blocks(engine::BlockTypes& registry) {
  registry.register_type(group_action_spec(), factory_of<GroupAction>());
  registry.register_type(boot_guard_spec(), factory_of<BootGuard>());
  registry.register_type(mqtt_subscribe_spec(), factory_of<MqttSubscribe>());
}

}  // namespace dororiruvi::blocks
