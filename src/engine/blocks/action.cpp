// Action blocks: a device command, a raw MQTT publication, a journal line. Each passes the message
// on, so a chain can go on after the action.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/blocks/blocks.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "state/state.h"

namespace dororiruvi::blocks {

namespace {

engine::BlockTypeInfo device_action_spec() {
  return BlockTypeInfo{
      .type = "device_action",
      .title = "Действие",
      .category = "action",
      .icon = "🎯",
      .accent = "#38bdf8",
      .hint = "Отправляет команду устройству — включает реле, задаёт яркость, открывает шторы",
      .inputs = 1,
      .outputs = {{"Выполнено", ""}},
      .fields = {
          FieldSpec{.key = "deviceId", .title = "Устройство", .type = "device", .writable = true},
          property_field(),
          FieldSpec{.key = "action",
                    .title = "Что сделать",
                    .type = "select",
                    .default_json = json_string("set"),
                    .options = {{"set", "задать значение"},
                                {"payload", "передать пришедшее значение"},
                                {"toggle", "переключить"},
                                {"pulse", "импульс"}}},
          FieldSpec{.key = "value", .title = "Значение", .type = "value", .default_json = json_string("True"),
                    .depends_on = "deviceId", .show_if = "action=set,pulse"},
          FieldSpec{.key = "pulse", .title = "Длительность импульса", .type = "duration", .default_json = "1000",
                    .show_if = "action=pulse"},
          FieldSpec{.key = "retain", .title = "Retain", .type = "bool", .default_json = "false",
                    .hint = "Сохранить команду в брокере, чтобы контроллер получил её при включении"},
      }};
}

class DeviceAction final : public engine::Block {
 public:
  explicit DeviceAction(const engine::PropBag& bag)
      : device_id_(engine::str(bag, "deviceId", "")),
        property_(engine::str(bag, "property", "State")),
        action_(engine::str(bag, "action", "set")),
        value_(engine::str(bag, "value", "True")),
        pulse_(read_duration(bag, "pulse", 1000)),
        retain_(engine::boolean(bag, "retain", false)) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    if (device_id_.empty() || property_.empty()) {
      runtime.log(engine::LogLevel::Error, "", "в блоке действия не выбрано устройство");
      return {};
    }
    std::string text;
    if (action_ == "toggle") {
      bool current = toggle_memory_;
      // While commands of this block are on their way, the last of them is the device's state
      // as the next message must see it: the broker has not confirmed it yet.
      if (in_flight_ == 0) {
        if (const auto v = runtime.env().state().get_effective(device_id_, property_); v && v->reading.truth) {
          current = *v->reading.truth;
        }
      }
      toggle_memory_ = !current;
      text = engine::bool_payload(!current);
    } else if (action_ == "payload") {
      text = msg.payload;
    } else {
      text = value_;
    }

    engine::Env& env = runtime.env();
    // With nothing wired after this block the scenario need not wait for the broker: the next
    // messages go on while the command is on its way, and the journal line follows the answer.
    if (const engine::Deferred later = runtime.defer()) {
      ++in_flight_;
      env.publish_async(device_id_, property_, text, retain_,
                        [later, this, &runtime, text](Result<void> sent) mutable {
                          later.finish([this, &runtime, text = std::move(text), sent = std::move(sent)] {
                            --in_flight_;
                            (void)report(runtime, sent, text);
                          });
                        });
      return {};
    }
    const Result<void> sent = env.publish(device_id_, property_, text, retain_);
    if (!report(runtime, sent, text)) return {};
    return emit_on(0, engine::with_payload(msg, std::move(text)));
  }

  // Unwired, it hands its command to the broker and goes on (see process()); wired, it waits
  // for the answer, because what follows must see the command accepted.
  bool waits(bool wired) const override { return wired; }

 private:
  // The journal line of a command and the end of its pulse; false when the command failed. A
  // deferred command has nobody to pass a message to, so the message is made by the caller.
  bool report(Runtime& runtime, const Result<void>& sent, const std::string& text) {
    if (!sent) {
      runtime.log(engine::LogLevel::Error, "", "не удалось отправить команду: " + sent.error().text());
      return false;
    }
    static constexpr std::string_view kDot = " · ";
    static constexpr std::string_view kArrow = " ← ";
    std::string line = runtime.env().device_name(device_id_);
    line.reserve(line.size() + kDot.size() + property_.size() + kArrow.size() + text.size());
    line.append(kDot).append(property_).append(kArrow).append(text);
    runtime.log(engine::LogLevel::Action, "", std::move(line));
    if (action_ == "pulse" && pulse_.count() > 0) schedule_pulse_end(runtime, text);
    return true;
  }

  // The end of the pulse runs on a timer thread: it uses only the settings copied into it and the
  // environment, never the block's memory.
  void schedule_pulse_end(Runtime& runtime, const std::string& sent) {
    const bool was_on = state::read_text(sent).truth == true;
    runtime.after_func(pulse_, [&runtime, device_id = device_id_, property = property_, retain = retain_,
                                text = std::string(engine::bool_payload(!was_on))] {
      engine::Env& env = runtime.env();
      if (auto sent_end = env.publish(device_id, property, text, retain); !sent_end) {
        runtime.log(engine::LogLevel::Error, "", "не удалось завершить импульс: " + sent_end.error().text());
        return;
      }
      runtime.log(engine::LogLevel::Action, "",
                  env.device_name(device_id) + " · " + property + " ← " + text + " (конец импульса)");
    });
  }

  std::string device_id_;
  std::string property_;
  std::string action_;
  std::string value_;
  std::chrono::milliseconds pulse_;
  bool retain_;
  bool toggle_memory_ = false;  // worker thread only
  int in_flight_ = 0;           // deferred commands not yet answered; worker thread only
};

engine::BlockTypeInfo mqtt_publish_spec() {
  return BlockTypeInfo{
      .type = "mqtt_publish",
      .title = "Публикация MQTT",
      .category = "action",
      .icon = "📡",
      .accent = "#94a3b8",
      .hint = "Отправляет сообщение в произвольный топик — для устройств вне конфигурации контроллеров",
      .inputs = 1,
      .outputs = {{"Выполнено", ""}},
      .fields = {
          FieldSpec{.key = "topic", .title = "Топик", .type = "text", .placeholder = "demo/v1/client/devices/…"},
          FieldSpec{.key = "source",
                    .title = "Что отправить",
                    .type = "select",
                    .default_json = json_string("const"),
                    .options = {{"const", "заданный текст"}, {"payload", "пришедшее значение"}}},
          FieldSpec{.key = "payload", .title = "Текст", .type = "text", .default_json = json_string("True"),
                    .show_if = "source=const"},
          FieldSpec{.key = "retain", .title = "Retain", .type = "bool", .default_json = "false"},
      }};
}

class MqttPublish final : public engine::Block {
 public:
  explicit MqttPublish(const engine::PropBag& bag)
      : topic_(engine::str(bag, "topic", "")),
        source_(engine::str(bag, "source", "const")),
        payload_(engine::str(bag, "payload", "True")),
        retain_(engine::boolean(bag, "retain", false)) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    const std::string& text = source_ == "payload" ? msg.payload : payload_;
    if (auto sent = runtime.env().publish_raw(topic_, text, retain_); !sent) {
      runtime.log(engine::LogLevel::Error, "", "не удалось опубликовать в " + topic_ + ": " + sent.error().text());
      return {};
    }
    runtime.log(engine::LogLevel::Action, "", topic_ + " ← " + text);
    return emit_on(0, std::move(msg));
  }

 private:
  std::string topic_;
  std::string source_;
  std::string payload_;
  bool retain_;
};

engine::BlockTypeInfo debug_spec() {
  return BlockTypeInfo{.type = "debug",
              .title = "В журнал",
              .category = "action",
              .icon = "🐞",
              .accent = "#4ade80",
              .hint = "Пишет значение в журнал — помогает понять, что происходит внутри сценария",
              .inputs = 1,
              .outputs = {{"Далее", ""}},
              .fields = {FieldSpec{.key = "text", .title = "Подпись", .type = "text", .placeholder = "необязательно"}}};
}

class Debug final : public engine::Block {
 public:
  explicit Debug(const engine::PropBag& bag) : caption_(engine::str(bag, "text", "")) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    runtime.log(engine::LogLevel::Info, "", caption_.empty() ? msg.payload : caption_ + ": " + msg.payload);
    return emit_on(0, std::move(msg));
  }

  bool waits(bool) const override { return false; }

 private:
  std::string caption_;
};

}  // namespace

void register_action_blocks(engine::BlockTypes& registry) {
  registry.register_type(device_action_spec(), factory_of<DeviceAction>());
  registry.register_type(mqtt_publish_spec(), factory_of<MqttPublish>());
  registry.register_type(debug_spec(), factory_of<Debug>());
}

}  // namespace dororiruvi::blocks
