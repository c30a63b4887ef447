// The master switch: a hand-picked list of device properties, each with its own value, sent one
// after another with a pause, off the scenario's worker.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"

namespace dororiruvi::blocks {

namespace {

// The single output has no error branch: a command that fails shows up in the log, not in the
// flow.
BlockTypeInfo master_switch_spec() {
  return BlockTypeInfo{
      .type = "master_switch",
      .title = "Мастер-выключатель",
      .category = "action",
      .icon = "⎋",
      .accent = "#ff5470",
      .hint = "Список устройств, отмеченных галочками, и своё действие для каждого: реле выключить, ШИМ погасить, "
              "шторы закрыть",
      .inputs = 1,
      .outputs = {{"Выполнено", ""}},
      .fields = {
          FieldSpec{.key = "targets", .title = "Устройства и действия", .type = "targets"},
          FieldSpec{.key = "usePayload", .title = "Брать значение из потока", .type = "bool", .default_json = "false",
                    .hint = "Тогда всем отмеченным свойствам уйдёт значение, пришедшее по связи, а записанные в "
                            "списке значения не используются"},
          FieldSpec{.key = "step", .title = "Пауза между командами", .type = "duration", .default_json = "150"},
          FieldSpec{.key = "retain", .title = "Retain", .type = "bool", .default_json = "false"},
      }};
}

// Turns the saved list into commands once, at construction. Entries that aren't objects, or that
// lack a non-empty string for deviceId or property, are skipped silently, so one broken row
// doesn't disable the rest.
std::vector<PacedCommand> read_targets(const engine::PropBag& bag) {
  std::vector<PacedCommand> out;
  for (const Json& item : engine::list(bag, "targets")) {
    if (!item.is_object()) continue;
    const auto device = item.find("deviceId");
    const auto property = item.find("property");
    if (device == item.end() || !device->is_string() || device->get_ref<const std::string&>().empty()) continue;
    if (property == item.end() || !property->is_string() || property->get_ref<const std::string&>().empty()) continue;
    const auto value = item.find("value");
    // A missing value becomes an empty string, and other JSON values are turned into text. The
    // last member is false for the first accepted entry and true for later ones. It looks at out
    // and not at the position in the list, so with a broken row followed by A and B, A gets false
    // and B true.
    out.push_back(PacedCommand{device->get<std::string>(), property->get<std::string>(),
                               value == item.end() ? std::string() : engine::value_to_string(*value),
                               !out.empty()});
  }
  return out;
}

class MasterSwitch final : public engine::Block {
 public:
  MasterSwitch(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        step_(read_duration(bag, "step", 150)),
        retain_(engine::boolean(bag, "retain", false)),
        use_payload_(engine::boolean(bag, "usePayload", false)),
        targets_(read_targets(bag)) {}

  Outputs process(Runtime& runtime, int, Msg& msg) override {
    // This also covers a list whose rows were all rejected by read_targets.
    if (targets_.empty()) {
      runtime.log(engine::LogLevel::Warn, id_, "не отмечено ни одного устройства");
      return {};
    }
    // Work on a copy: targets_ stays as configured for the next message, and send_paced takes
    // ownership of the list it is given.
    std::vector<PacedCommand> commands = targets_;
    if (use_payload_) {
      for (auto& c : commands) c.value = msg.payload;
    }
    // The sending goes on after process() has returned, so the callbacks hold their own copies of
    // the id and the message and don't use the block's members.
    send_paced(
        runtime, step_, retain_, std::move(commands),
        [&runtime, id = id_](const PacedCommand& c, const Error& e) {
          runtime.log(engine::LogLevel::Error, id, runtime.env().device_name(c.device_id) + ": " + e.text());
        },
        [&runtime, id = id_, msg = msg](const PacedOutcome& outcome) {
          runtime.log(engine::LogLevel::Action, id,
                      textf("мастер-выключатель: команд отправлено — %d", static_cast<long long>(outcome.sent)));
          // The incoming message goes on unchanged from here, once the outcome is known. That is
          // why process() itself returns no output.
          runtime.emit(id, 0, msg);
        });
    return {};
  }

 private:
  const std::string id_;
  const std::chrono::milliseconds step_;
  const bool retain_;
  const bool use_payload_;
  const std::vector<PacedCommand> targets_;
};

}  // namespace

void register_master_blocks(engine::BlockTypes& registry) {
  registry.register_type(master_switch_spec(), factory_of<MasterSwitch>());
}

}  // namespace dororiruvi::blocks
