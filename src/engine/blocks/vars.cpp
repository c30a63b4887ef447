// Variable and flow-event blocks: scenarios share named texts through the variable store and
// start one another with named events. var_event and flow_on listen to the store while their
// scenario runs; a write or an event reaches them on the writer's thread, and all they do there
// is queue a message into their own scenario's inbox, so the writer never waits on a reader.

#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"
#include "vars/vars.h"

namespace dororiruvi::blocks {

using engine::FieldSpec;
using engine::Msg;
using engine::Outputs;
using engine::Runtime;
using engine::BlockTypeInfo;

namespace {

// Six block types, each made of a spec function that describes its editor form and a class that
// does its work, paired at the end in register_vars_blocks. The classes read their properties
// once, in the constructor, and look the store up through the runtime when they need it. Setting,
// reading and testing a variable and sending an event happen in process(), as a message passes
// through. The two triggers work the other way round: start() subscribes, a matching notification
// is turned into a message kicked under the block's own id, and stop() cancels the subscription.
constexpr char kVarAccent[] = "#c084fc";
constexpr char kFlowAccent[] = "#f472b6";

// The pointer is borrowed from the services and may be null, so each caller checks it before use.
vars::VariableStore* store_of(Runtime& runtime) { return runtime.env().services().vars.get(); }

// Surrounding blanks are cut so that " дом " and "дом" name the same variable or event. A missing
// or blank name comes out empty; VarSet and FlowEmit refuse that when a message arrives.
std::string read_name(const engine::PropBag& bag) { return std::string(trim_space(engine::str(bag, "name", ""))); }

// Shared by var_set and flow_emit. Their process() tests only for "const", so any other stored
// value acts as "payload".
std::vector<engine::Option> source_options() {
  return {{"payload", "пришедшее значение"}, {"const", "заданный текст"}};
}

// The cancel operation of a store subscription, taken and cleared under the lock and called
// outside it, so a stop never waits on a write that is delivering at that moment.
class Subscription {
 public:
  // Replaces what was kept before without calling it, so a second start() needs a stop() in
  // between or the first subscription can no longer be cancelled.
  void keep(CancelFn cancel) {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
  }
  // Does nothing when no subscription was kept, as when start() found no store, or when an earlier
  // call already took it.
  void end() {
    CancelFn cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_);
      // A moved-from callable need not be empty; this reset is what keeps a second end() from
      // cancelling again.
      cancel_ = nullptr;
    }
    if (cancel) cancel();
  }

 private:
  std::mutex mu_;
  CancelFn cancel_;  // guarded by mu_
};

// The field keys must match those the VarSet constructor reads, and the defaults are written in
// both places, so change them together. default_json holds JSON text, which is why a string goes
// through json_string while false is written bare.
BlockTypeInfo var_set_spec() {
  return BlockTypeInfo{.type = "var_set",
              .title = "Задать переменную",
              .category = "logic",
              .icon = "𝑥",
              .accent = kVarAccent,
              .hint = "Общая переменная видна всем сценариям — так они обмениваются данными",
              .inputs = 1,
              .outputs = {{"Значение", ""}},
              .fields = {
                  FieldSpec{.key = "name", .title = "Имя переменной", .type = "variable", .placeholder = "режим_дома"},
                  FieldSpec{.key = "source",
                            .title = "Значение",
                            .type = "select",
                            .default_json = json_string("payload"),
                            .options = source_options()},
                  FieldSpec{.key = "value", .title = "Текст", .type = "text", .show_if = "source=const"},
                  FieldSpec{.key = "persist", .title = "Хранить после перезапуска", .type = "bool",
                            .default_json = "false"},
              }};
}

class VarSet final : public engine::Block {
 public:
  VarSet(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        name_(read_name(bag)),
        source_(engine::str(bag, "source", "payload")),
        value_(engine::str(bag, "value", "")),
        persist_(engine::boolean(bag, "persist", false)) {}

  // Picks the text, writes it to the store, logs it and sends it on as the new payload. Both
  // failures return no outputs, so the chain ends here and later blocks never act on a value that
  // was not stored.
  Outputs process(Runtime& runtime, int, Msg& msg) override {
    vars::VariableStore* store = store_of(runtime);
    if (store == nullptr || name_.empty()) {
      runtime.log(engine::LogLevel::Error, id_, "не задано имя переменной");
      return {};
    }
    // The payload is copied, not moved, because msg is still needed to build the outgoing message.
    std::string value = source_ == "const" ? engine::expand(value_, runtime, msg) : msg.payload;
    // False means the store refused the name because there are too many variables.
    if (!store->set_within_cap(name_, value, persist_)) {
      runtime.log(engine::LogLevel::Error, id_,
                  "переменная " + name_ + " не создана: " + vars::too_many_variables_text());
      return {};
    }
    runtime.log(engine::LogLevel::Action, id_, name_ + " = " + value);
    // The move has to stay last: the store and the log line above still read value.
    return emit_on(0, engine::with_payload(msg, std::move(value)));
  }

 private:
  const std::string id_;
  const std::string name_;
  const std::string source_;
  // Kept unexpanded; process() expands it for each message, so the result can differ from one
  // message to the next.
  const std::string value_;
  const bool persist_;
};

BlockTypeInfo var_get_spec() {
  return BlockTypeInfo{.type = "var_get",
              .title = "Прочитать переменную",
              .category = "logic",
              .icon = "𝑦",
              .accent = kVarAccent,
              .hint = "Подставляет значение общей переменной в поток",
              .inputs = 1,
              .outputs = {{"Значение", ""}},
              .fields = {
                  FieldSpec{.key = "name", .title = "Имя переменной", .type = "variable"},
                  FieldSpec{.key = "fallback", .title = "Если не задана", .type = "text", .default_json = "\"\""},
              }};
}

class VarGet final : public engine::Block {
 public:
  explicit VarGet(const engine::PropBag& bag)
      : name_(read_name(bag)), fallback_(engine::str(bag, "fallback", "")) {}

  // The value leaves in two places: as the payload and as a message variable under the same name,
  // so it stays available after a later block replaces the payload. With "режим_дома" holding
  // "ночь", both the payload and vars["режим_дома"] become "ночь". A message variable already
  // using that name is overwritten.
  Outputs process(Runtime& runtime, int, Msg& msg) override {
    vars::VariableStore* store = store_of(runtime);
    // Without a store the chain ends; the fallback stands in only for a variable that is not set.
    if (store == nullptr) return {};
    // A variable set to an empty text counts as set and does not give the fallback. The fallback
    // is used as written, without the template expansion VarSet applies.
    std::string value = store->get(name_).value_or(fallback_);
    // Copied here because the next line still needs value and moves it.
    Msg out = engine::with_payload(msg, value);
    out.vars.insert_or_assign(name_, std::move(value));
    return emit_on(0, std::move(out));
  }

 private:
  const std::string name_;
  const std::string fallback_;
};

// The order of outputs is a contract with process(): 0 is "Да", 1 is "Нет". Wires are stored by
// port number, so swapping them would reroute saved scenarios.
BlockTypeInfo var_condition_spec() {
  return BlockTypeInfo{.type = "var_condition",
              .title = "Проверка переменной",
              .category = "condition",
              .icon = "≡",
              .accent = kVarAccent,
              .hint = "Пропускает сигнал в зависимости от значения общей переменной",
              .inputs = 1,
              .outputs = {{"Да", ""}, {"Нет", ""}},
              .fields = {
                  FieldSpec{.key = "name", .title = "Имя переменной", .type = "variable"},
                  FieldSpec{.key = "op",
                            .title = "Условие",
                            .type = "select",
                            .default_json = json_string("eq"),
                            .options = compare_options()},
                  FieldSpec{.key = "value", .title = "Значение", .type = "text"},
              }};
}

class VarCondition final : public engine::Block {
 public:
  explicit VarCondition(const engine::PropBag& bag)
      : name_(read_name(bag)), op_(engine::str(bag, "op", "eq")), value_(engine::str(bag, "value", "")) {}

  // Tests the stored variable, not the incoming payload, and passes the message on unchanged
  // either way. A missing store or an unset variable goes to output 1 whatever the operator, since
  // compare() is never asked.
  Outputs process(Runtime& runtime, int, Msg& msg) override {
    if (vars::VariableStore* store = store_of(runtime)) {
      if (const auto current = store->get(name_)) {
        // compare() takes a message, so the stored text is wrapped in a fresh one; msg itself
        // stays intact for whichever output is chosen.
        if (engine::compare(op_, engine::new_msg(*current), value_)) return emit_on(0, std::move(msg));
      }
    }
    return emit_on(1, std::move(msg));
  }

 private:
  const std::string name_;
  const std::string op_;
  const std::string value_;
};

// The category is more than a label: compile() marks a block as a starting one when it reads
// "trigger".
BlockTypeInfo var_event_spec() {
  return BlockTypeInfo{.type = "var_event",
              .title = "Изменение переменной",
              .category = "trigger",
              .icon = "∆",
              .accent = kVarAccent,
              .hint = "Запускает сценарий, когда общую переменную изменил другой сценарий",
              .inputs = 0,
              .outputs = {{"Значение", ""}},
              .fields = {
                  FieldSpec{.key = "name", .title = "Имя переменной", .type = "variable"},
                  FieldSpec{.key = "onlyChanged", .title = "Только при смене значения", .type = "bool",
                            .default_json = "true"},
              }};
}

// The store calls the subscriber on the writer's thread, possibly after this scenario stopped
// (a write that took the subscriber list just before the cancel). The callback therefore holds
// the runtime weakly and touches nothing of the block: a kick into a stopped or vanished
// runtime is dropped.
class VarEvent final : public engine::Block, public engine::Timed {
 public:
  VarEvent(const std::string& id, const engine::PropBag& bag)
      : id_(id), name_(read_name(bag)), only_changed_(engine::boolean(bag, "onlyChanged", true)) {}

  void start(Runtime& runtime) override {
    vars::VariableStore* store = store_of(runtime);
    if (store == nullptr) return;
    // A strong pointer would let the store's subscriber list keep the runtime alive. Locking works
    // because compile() creates the runtime under a shared_ptr.
    std::weak_ptr<Runtime> weak = runtime.weak_from_this();
    // id, name and the flag are captured as copies, since the callback may outlive the block.
    subscription_.keep(store->subscribe_vars(
        [weak, id = id_, name = name_, only_changed = only_changed_](const vars::Change& change) {
          // Checked before the lock, so writes to other variables cost the writer little more than
          // a comparison. With onlyChanged off, a write that leaves the value as it was starts the
          // scenario too.
          if (change.name != name || (only_changed && !change.changed)) return;
          const auto rt = weak.lock();
          if (!rt) return;
          Msg msg = engine::new_msg(change.value);
          // Later blocks find the variable's name and its former value under these two keys; the
          // new value is the payload.
          msg.vars.insert_or_assign("variable", change.name);
          msg.vars.insert_or_assign("previous", change.prev);
          rt->kick(id, std::move(msg));
        }));
  }
  void stop() override { subscription_.end(); }

  Outputs process(Runtime&, int, Msg& msg) override { return emit_on(0, std::move(msg)); }

 private:
  const std::string id_;
  const std::string name_;
  const bool only_changed_;
  Subscription subscription_;
};

// The event name is free text, so it must equal the name in flow_on exactly, apart from
// surrounding blanks.
BlockTypeInfo flow_emit_spec() {
  return BlockTypeInfo{.type = "flow_emit",
              .title = "Послать событие",
              .category = "action",
              .icon = "📣",
              .accent = kFlowAccent,
              .hint = "Запускает другие сценарии, подписанные на это имя события",
              .inputs = 1,
              .outputs = {{"Отправлено", ""}},
              .fields = {
                  FieldSpec{.key = "name", .title = "Имя события", .type = "text", .placeholder = "уход_из_дома"},
                  FieldSpec{.key = "source",
                            .title = "Значение",
                            .type = "select",
                            .default_json = json_string("payload"),
                            .options = source_options()},
                  FieldSpec{.key = "value", .title = "Текст", .type = "text", .show_if = "source=const"},
              }};
}

class FlowEmit final : public engine::Block {
 public:
  FlowEmit(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        name_(read_name(bag)),
        source_(engine::str(bag, "source", "payload")),
        value_(engine::str(bag, "value", "")) {}

  // Follows the same steps as VarSet::process, but emit() reports nothing that is checked here:
  // the event is logged and the message goes on whether or not anyone listens.
  Outputs process(Runtime& runtime, int, Msg& msg) override {
    vars::VariableStore* store = store_of(runtime);
    if (store == nullptr || name_.empty()) {
      runtime.log(engine::LogLevel::Error, id_, "не задано имя события");
      return {};
    }
    std::string payload = source_ == "const" ? engine::expand(value_, runtime, msg) : msg.payload;
    // Subscribers are called inside this call, so their messages are queued before this block's
    // own output goes on.
    store->emit(name_, payload);
    runtime.log(engine::LogLevel::Action, id_, "событие «" + name_ + "» → " + payload);
    return emit_on(0, engine::with_payload(msg, std::move(payload)));
  }

 private:
  const std::string id_;
  const std::string name_;
  const std::string source_;
  const std::string value_;
};

BlockTypeInfo flow_on_spec() {
  return BlockTypeInfo{.type = "flow_on",
              .title = "При событии",
              .category = "trigger",
              .icon = "🔔",
              .accent = kFlowAccent,
              .hint = "Срабатывает, когда другой сценарий послал событие с таким именем",
              .inputs = 0,
              .outputs = {{"Событие", ""}},
              .fields = {
                  FieldSpec{.key = "name", .title = "Имя события", .type = "text", .placeholder = "уход_из_дома"},
              }};
}

// Same threading as VarEvent.
class FlowOn final : public engine::Block, public engine::Timed {
 public:
  FlowOn(const std::string& id, const engine::PropBag& bag) : id_(id), name_(read_name(bag)) {}

  // Works like VarEvent::start without the changed-value filter: two events with the same name and
  // payload start the scenario twice. The payload becomes the message's payload and the name goes
  // into vars under "event".
  void start(Runtime& runtime) override {
    vars::VariableStore* store = store_of(runtime);
    if (store == nullptr) return;
    std::weak_ptr<Runtime> weak = runtime.weak_from_this();
    subscription_.keep(store->subscribe_events([weak, id = id_, name = name_](const vars::Event& event) {
      if (event.name != name) return;
      const auto rt = weak.lock();
      if (!rt) return;
      Msg msg = engine::new_msg(event.payload);
      msg.vars.insert_or_assign("event", event.name);
      rt->kick(id, std::move(msg));
    }));
  }
  void stop() override { subscription_.end(); }

  Outputs process(Runtime&, int, Msg& msg) override { return emit_on(0, std::move(msg)); }

 private:
  const std::string id_;
  const std::string name_;
  Subscription subscription_;
};

}  // namespace

// Each spec must be paired with its own class, as nothing else ties the field keys to their
// reader. compile() builds blocks by the type string stored in the scenario, so renaming one in a
// spec cuts off saved scenarios that use it.
void register_vars_blocks(engine::BlockTypes& registry) {
  registry.register_type(var_set_spec(), factory_of<VarSet>());
  registry.register_type(var_get_spec(), factory_of<VarGet>());
  registry.register_type(var_condition_spec(), factory_of<VarCondition>());
  registry.register_type(var_event_spec(), factory_of<VarEvent>());
  registry.register_type(flow_emit_spec(), factory_of<FlowEmit>());
  registry.register_type(flow_on_spec(), factory_of<FlowOn>());
}

}  // namespace dororiruvi::blocks
