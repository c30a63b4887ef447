#pragma once
// Helpers shared by the block families: clock texts, weekday sets, durations, the local calendar
// arithmetic of the time-of-day blocks, and the small pieces every family's specs repeat.
// Internal to the block library; the tests read it to check the calendar rules directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "engine/block.h"
#include "engine/block_types.h"
#include "engine/env.h"

namespace dororiruvi::blocks {

// The engine's names every block file speaks in.
using engine::BlockTypeInfo;
using engine::FieldSpec;
using engine::LogLevel;
using engine::Msg;
using engine::Outputs;
using engine::Runtime;

// One registration function per block file, called by register_all_blocks in file order.
void register_action_blocks(engine::BlockTypes& registry);
void register_condition_blocks(engine::BlockTypes& registry);
void register_curtains_blocks(engine::BlockTypes& registry);
void register_group_blocks(engine::BlockTypes& registry);
void register_http_blocks(engine::BlockTypes& registry);
void register_logic_blocks(engine::BlockTypes& registry);
void register_master_blocks(engine::BlockTypes& registry);
void register_net_blocks(engine::BlockTypes& registry);
void register_sun_blocks(engine::BlockTypes& registry);
void register_telegram_blocks(engine::BlockTypes& registry);
void register_trigger_blocks(engine::BlockTypes& registry);
void register_vars_blocks(engine::BlockTypes& registry);

struct ClockTime {
  int hour = 0;
  int minute = 0;
};

// "H:MM" or "HH:MM" (hours 0-23, minutes always two digits); failing that the same with ":SS",
// whose seconds are dropped. Nothing else: no blanks, no suffixes.
std::optional<ClockTime> parse_clock(std::string_view text);

// Weekdays 0 (Sunday) to 6 (Saturday). Empty means "every day" to its users. A number outside
// 0..6 after the modulo (a negative one) still makes the set non-empty but matches no day.
class Weekdays {
 public:
  // Every JSON number of the array under the key adds its integer part modulo 7; other elements
  // are skipped.
  static Weekdays from_props(const engine::PropBag& bag, std::string_view key);
  void add(double number);
  bool empty() const { return !nonempty_; }
  bool contains(int weekday) const { return weekday >= 0 && weekday < 7 && (mask_ >> weekday & 1u) != 0; }
  // True for an empty set too.
  bool allows(int weekday) const { return empty() || contains(weekday); }

 private:
  std::uint8_t mask_ = 0;
  bool nonempty_ = false;
};

// A duration setting in milliseconds, integer part taken. Non-finite or absurdly large values are
// held to about a century so that the conversion stays defined.
std::chrono::milliseconds read_duration(const engine::PropBag& bag, std::string_view key, double fallback_ms);
// The integer part of a number setting, held to the int range.
int read_int(const engine::PropBag& bag, std::string_view key, double fallback);

// Local calendar arithmetic (the system's zone).
std::tm local_tm(SystemTime t);
int weekday_of(SystemTime t);
// Day `day` (its year, month and day of the month) moved by `add_days`, at hour:minute:00.
SystemTime local_at(const std::tm& day, int add_days, int hour, int minute);
// HH:MM of the local time.
std::string clock_text(SystemTime t);

// The first of today, today+1, ..., today+7 at `at` that is strictly after now and falls on an
// allowed weekday.
std::optional<SystemTime> next_daily_run(SystemTime now, ClockTime at, const Weekdays& days);

struct PeriodEdge {
  SystemTime at;
  bool end = false;  // true: the period ends at `at`, so now lies inside it
};
// The earliest start or end of the daily period from..to (over midnight when `to` is not after
// `from`; equal times make 24 hours) strictly after now. Days are those on which a period starts;
// on equal times the earlier day wins, and a start wins over an end of the same day.
std::optional<PeriodEdge> next_period_event(SystemTime now, ClockTime from, ClockTime to, const Weekdays& days);

// The value at a dotted path ("data.items.0.name") of a JSON answer, as text; the whole answer
// for an empty path. Errors name the piece where the path fails.
Result<std::string> extract_json(std::string_view body, std::string_view path);

// Pieces of the block-type descriptions.
std::string json_string(std::string_view text);  // the JSON text of a string default

// The "Свойство" field that goes with a "deviceId" field: default State, options from that device.
engine::FieldSpec property_field(std::string show_if = {});
std::vector<engine::Option> compare_options();

// The "source" select of the blocks that pass on either the incoming payload ("payload") or a
// text of their own ("const"); the default choice comes first.
enum class SourceDefault { Payload, Text };
std::vector<engine::Option> source_options(SourceDefault first);

// What such a block passes on: the payload, or the text under text_key with the message's
// placeholders filled in.
class SourcedText {
 public:
  SourcedText(const engine::PropBag& bag, std::string_view text_key, SourceDefault source_default,
              std::string_view text_default = "");
  std::string of(const engine::Runtime& runtime, const engine::Msg& msg) const;

 private:
  bool from_text_;
  std::string text_;
};

// The cancel operation of a subscription a block made at start(). end() takes and clears it
// under the lock and calls it outside, so a stop never waits on a delivery running at that
// moment. Safe from any thread.
class CancelSlot {
 public:
  void keep(std::function<void()> cancel);
  void end();

 private:
  std::mutex mu_;
  std::function<void()> cancel_;  // guarded by mu_
};

// Outputs with the message on one port and nothing on the others.
engine::Outputs emit_on(int port, engine::Msg msg);

// A list setting: a JSON array gives its string elements, a JSON string its pieces between ",",
// ";", line feeds and blanks; every piece trimmed, empty ones dropped. Anything else gives an
// empty list.
std::vector<std::string> split_list(const engine::PropBag& bag, std::string_view key);

// One device command of a paced sequence.
struct PacedCommand {
  std::string device_id;
  std::string property;
  std::string value;
  bool pause_before = false;  // wait the pause before sending this one
};

struct PacedOutcome {
  int sent = 0;
  std::string last_device;  // of the last command that succeeded
  std::string last_value;
};

// Sends the commands one after another off the scenario's worker, waiting `pause` before each
// one marked for it. The waits are timers of the runtime, so no thread sits idle while a long
// group is paced, and a stop of the runtime ends the sequence at once: nothing further is sent,
// and neither on_failure nor done runs again. on_failure runs for each command the environment
// refused; done runs once after the last command. Both run on a blocking thread of the runtime.
void send_paced(engine::Runtime& runtime, std::chrono::milliseconds pause, bool retain,
                std::vector<PacedCommand> commands,
                std::function<void(const PacedCommand&, const Error&)> on_failure,
                std::function<void(const PacedOutcome&)> done);

// A factory that reads the node's props once and hands them, with the node id, to `make`.
using BlockMaker = std::unique_ptr<engine::Block> (*)(const std::string& id, const engine::PropBag& bag);
engine::Factory factory_from(BlockMaker make);

// The factory of a block class: B(node id, props) when the block keeps its id, else B(props).
// No factory of the library fails; unusable settings read as defaults.
template <class B>
engine::Factory factory_of() {
  return factory_from([](const std::string& id, const engine::PropBag& bag) -> std::unique_ptr<engine::Block> {
    if constexpr (std::is_constructible_v<B, const std::string&, const engine::PropBag&>) {
      return std::make_unique<B>(id, bag);
    } else {
      (void)id;
      return std::make_unique<B>(bag);
    }
  });
}

}  // namespace dororiruvi::blocks
