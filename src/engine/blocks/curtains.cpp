// Curtains, cornices and blinds: open, close, stop, toggle by state, a position, or a command
// read from the incoming message, for one or more motors started one after another so that the
// supply does not sag.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "state/state.h"

namespace dororiruvi::blocks {

namespace {

// Turns one incoming message into at most one command for each configured device and hands the
// whole list to send_paced, which gets the pause and the retain flag with it. The process method
// asks command_for about one device at a time; that method chooses by the configured action and
// leaves the message's own value to from_payload. Nothing leaves through the return value of
// process: the output fires from the completion callback, and only if something was sent. The
// block's settings are fixed at construction, so one message leaves nothing behind in the block
// for the next. The keys and defaults listed here are repeated in the constructor, and the two
// must be changed together.
BlockTypeInfo curtains_spec() {
  return BlockTypeInfo{
      .type = "curtains",
      .title = "Шторы",
      .category = "action",
      .icon = "▤",
      .accent = "#2dd4bf",
      .hint = "Открыть, закрыть, остановить или выставить положение. Одним блоком можно управлять сразу несколькими "
              "карнизами",
      .inputs = 1,
      .outputs = {{"Выполнено", ""}},
      .fields = {
          FieldSpec{.key = "devices", .title = "Шторы", .type = "deviceList", .slugs = {"curtains"}},
          FieldSpec{.key = "action",
                    .title = "Команда",
                    .type = "select",
                    .default_json = json_string("close"),
                    .options = {{"open", "открыть"},
                                {"close", "закрыть"},
                                {"stop", "остановить"},
                                {"toggle", "переключить (открыты — закрыть)"},
                                {"position", "выставить положение"},
                                {"payload", "по значению из потока"}}},
          FieldSpec{.key = "position", .title = "Положение", .type = "number", .default_json = "50",
                    .show_if = "action=position", .unit = "%"},
          FieldSpec{.key = "step", .title = "Пауза между приводами", .type = "duration", .default_json = "150",
                    .hint = "Приводы стартуют по очереди, чтобы не проседало питание"},
          FieldSpec{.key = "stateProperty", .title = "Свойство команды", .type = "text",
                    .default_json = json_string("State"),
                    .hint = "Меняйте, только если контроллер ждёт другое имя"},
          FieldSpec{.key = "positionProperty", .title = "Свойство положения", .type = "text",
                    .default_json = json_string("Position")},
          FieldSpec{.key = "openValue", .title = "Значение «открыть»", .type = "text",
                    .default_json = json_string("Open")},
          FieldSpec{.key = "closeValue", .title = "Значение «закрыть»", .type = "text",
                    .default_json = json_string("Close")},
          FieldSpec{.key = "stopValue", .title = "Значение «стоп»", .type = "text", .default_json = json_string("Stop")},
          FieldSpec{.key = "retain", .title = "Retain", .type = "bool", .default_json = "false"},
      }};
}

// Ignores case but not spaces, so callers trim the incoming side first: "OPEN" equals "Open",
// while " open" would not.
bool same_word(std::string_view a, std::string_view b) {
  return engine::to_lower_text(a) == engine::to_lower_text(b);
}

class Curtains final : public engine::Block {
 public:
  // A key absent from the bag gets the same default that the form offers, so a bare block closes
  // its curtains with 150 ms between motors.
  Curtains(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        devices_(split_list(bag, "devices")),
        action_(engine::str(bag, "action", "close")),
        position_(engine::num(bag, "position", 50)),
        step_(read_duration(bag, "step", 150)),
        retain_(engine::boolean(bag, "retain", false)),
        state_property_(engine::str(bag, "stateProperty", "State")),
        position_property_(engine::str(bag, "positionProperty", "Position")),
        open_(engine::str(bag, "openValue", "Open")),
        close_(engine::str(bag, "closeValue", "Close")),
        stop_(engine::str(bag, "stopValue", "Stop")) {}

  // Every path returns an empty result. The callbacks hold their own copies of the id and the
  // message, but they refer to the runtime itself, which must outlive them.
  Outputs process(Runtime& runtime, int, Msg& msg) override {
    if (devices_.empty()) {
      runtime.log(engine::LogLevel::Error, id_, "не выбрано ни одной шторы");
      return {};
    }
    // Worked out here, on the worker, from the states as they are when the message arrives; a
    // device without a command is skipped without a pause of its own.
    std::vector<PacedCommand> commands;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      // Whether a payload is understood depends on the message alone, so under "payload" either
      // all devices get a command or none does. The other actions give a command for every device.
      auto command = command_for(runtime, devices_[i], msg);
      if (!command) continue;
      // The first motor starts at once and the later ones wait: three devices get false, true,
      // true.
      command->pause_before = i > 0;
      commands.push_back(std::move(*command));
    }
    if (commands.empty()) return {};
    send_paced(
        runtime, step_, retain_, std::move(commands),
        [&runtime, id = id_](const PacedCommand& c, const Error& e) {
          runtime.log(engine::LogLevel::Error, id, runtime.env().device_name(c.device_id) + ": " + e.text());
        },
        [&runtime, id = id_, msg = msg](const PacedOutcome& outcome) {
          // With nothing sent there is neither a summary nor an output, so the blocks that follow
          // do not run as if the curtains had moved.
          if (outcome.sent == 0) return;
          // A single device is named in the log; for several, the count and the last value stand
          // for all. After a toggle of a mixed group that value need not be what every device
          // received: one may have got "Open" and the last one "Close".
          if (outcome.sent == 1) {
            runtime.log(engine::LogLevel::Action, id,
                        runtime.env().device_name(outcome.last_device) + " ← " + outcome.last_value);
          } else {
            runtime.log(engine::LogLevel::Action, id,
                        textf("шторы (%d) ← %s", static_cast<long long>(outcome.sent), outcome.last_value));
          }
          runtime.emit(id, 0, engine::with_payload(msg, outcome.last_value));
        });
    return {};
  }

 private:
  // The trailing false is the pause flag, a placeholder that process sets once it knows the
  // device's place in the list.
  PacedCommand state_command(const std::string& device, const std::string& word) const {
    return PacedCommand{device, state_property_, word, false};
  }

  // "open" has no test of its own: it is the final return, so an action that matches none of the
  // names also opens. Only a position goes to the position property; every word goes to the state
  // property.
  std::optional<PacedCommand> command_for(Runtime& runtime, const std::string& device, const Msg& msg) const {
    if (action_ == "stop") return state_command(device, stop_);
    if (action_ == "close") return state_command(device, close_);
    if (action_ == "position") return PacedCommand{device, position_property_, format_num(position_), false};
    if (action_ == "toggle") {
      const auto state = runtime.env().state().get_effective(device, state_property_);
      // Two ways to count as open: the trimmed raw state equals the configured word, or its
      // reading is true. A device with no known state counts as closed and is told to open. Each
      // device is judged by its own state, so a mixed group swaps rather than lining up.
      const bool is_open =
          state && (same_word(trim_space(state->raw), open_) || state->reading.truth == true);
      return state_command(device, is_open ? close_ : open_);
    }
    if (action_ == "payload") return from_payload(runtime, device, msg);
    return state_command(device, open_);
  }

  // The words themselves, then truth values (True/False, on/off), then numbers: 1 opens and 0
  // closes, as a relay-style state would; any other number from 0 to 100 is a position.
  std::optional<PacedCommand> from_payload(Runtime& runtime, const std::string& device, const Msg& msg) const {
    const std::string_view text = trim_space(msg.payload);
    // The configured words come before any reading as truth or number, so a controller set up with
    // "0" as its open word opens on "0" instead of closing. If two words are equal, the earlier in
    // this list wins.
    for (const std::string* word : {&open_, &close_, &stop_}) {
      // The configured spelling is sent, not the one that arrived: "OPEN" goes out as "Open".
      if (same_word(text, *word)) return state_command(device, *word);
    }
    // The names are bound by position, so they depend on the order of the members in the reading.
    const auto& [number, truth] = msg.reading;
    // Truth decides only when there is no number; a reading that carries both is handled as a
    // number below.
    if (truth && !number) return state_command(device, *truth ? open_ : close_);
    if (number) {
      // Exactly 1 is taken as a command, so a position of 1 % cannot be asked for through the
      // payload. By contrast 0.5, 40 and 100 are positions, while -5 and 150 fall through to the
      // warning.
      if (*number == 1) return state_command(device, open_);
      if (*number == 0) return state_command(device, close_);
      if (*number > 0 && *number <= 100) return PacedCommand{device, position_property_, format_num(*number), false};
    }
    runtime.log(engine::LogLevel::Warn, id_,
                "не понял значение «" + std::string(text) + "» — ожидались True/False, " + open_ + "/" + close_ +
                    " или число");
    // No value means no command: process skips the device and it stays as it is.
    return std::nullopt;
  }

  const std::string id_;
  const std::vector<std::string> devices_;
  const std::string action_;
  const double position_;
  const std::chrono::milliseconds step_;
  const bool retain_;
  const std::string state_property_;
  const std::string position_property_;
  const std::string open_;
  const std::string close_;
  const std::string stop_;
};

}  // namespace

void register_curtains_blocks(engine::BlockTypes& registry) {
  registry.register_type(curtains_spec(), factory_of<Curtains>());
}

}  // namespace dororiruvi::blocks
