/*
 * Turns block settings into bounded values, does the local-calendar arithmetic of the time-of-day
 * blocks, and sends paced device commands. Readers of settings skip or clamp what they can't use,
 * so a constructor gets a usable value and needs no error path. Calendar functions build each
 * candidate moment from a local date and then compare real instants, which keeps clock times right
 * across a change of offset. A paced sequence lives in one shared PacedRun that advance() carries
 * from a pool task to a timer and back until the commands run out or the runtime stops.
 */
#include "engine/blocks/common.h"

#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/blocks/blocks.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "engine/template.h"

namespace dororiruvi::blocks {

namespace {

// Reads exactly `width` digits, or one or two when width is 0.
std::optional<int> take_number(std::string_view& text, int width) {
  int n = 0;
  std::size_t used = 0;
  const std::size_t limit = width == 0 ? 2 : static_cast<std::size_t>(width);
  while (used < limit && used < text.size() && text[used] >= '0' && text[used] <= '9') {
    n = n * 10 + (text[used] - '0');
    ++used;
  }
  // The view is shortened only on success. With width 2, "5" is refused, which is why "7:5" is no
  // clock time.
  if (used == 0 || (width != 0 && used != static_cast<std::size_t>(width))) return std::nullopt;
  text.remove_prefix(used);
  return n;
}

bool take_colon(std::string_view& text) {
  if (text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// Each step eats the front of the view, so whatever is left at the end decides: "7:30" leaves
// nothing and gives 7 and 30, "7:30:15" goes through the seconds branch, "7:30 " fails on the
// missing colon.
std::optional<ClockTime> parse_clock(std::string_view text) {
  const auto hour = take_number(text, 0);
  if (!hour || *hour > 23 || !take_colon(text)) return std::nullopt;
  const auto minute = take_number(text, 2);
  if (!minute || *minute > 59) return std::nullopt;
  if (!text.empty()) {
    if (!take_colon(text)) return std::nullopt;
    const auto second = take_number(text, 2);
    if (!second || *second > 59 || !text.empty()) return std::nullopt;
  }
  return ClockTime{*hour, *minute};
}

Weekdays Weekdays::from_props(const engine::PropBag& bag, std::string_view key) {
  Weekdays set;
  for (const Json& item : engine::list(bag, key)) {
    if (item.is_number()) set.add(item.get<double>());
  }
  return set;
}

void Weekdays::add(double number) {
  // Set before the finiteness check: a setting holding only unusable numbers then matches no day
  // instead of turning into "every day".
  nonempty_ = true;
  if (!std::isfinite(number)) return;
  // Truncating modulo, as integer division does: -1 stays -1 and so matches no day.
  const double day = std::fmod(std::trunc(number), 7.0);
  // 8.9 is truncated to 8, the modulo gives 1, and bit 1 (Monday) is set; 7 wraps to bit 0,
  // Sunday.
  if (day >= 0) mask_ |= static_cast<std::uint8_t>(1u << static_cast<int>(day));
}

std::chrono::milliseconds read_duration(const engine::PropBag& bag, std::string_view key, double fallback_ms) {
  // About 3.16e12 ms, which fits a 64-bit count even when converted to nanoseconds.
  constexpr double kCentury = 100.0 * 366 * 24 * 3600 * 1000;
  double ms = std::trunc(engine::num(bag, key, fallback_ms));
  // NaN has to be replaced before the clamps, since it compares false with both bounds and would
  // reach the cast. Infinities are caught by the clamps. Negative durations pass through, so
  // callers test count() > 0 where it matters.
  if (std::isnan(ms)) ms = fallback_ms;
  if (ms > kCentury) ms = kCentury;
  if (ms < -kCentury) ms = -kCentury;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

int read_int(const engine::PropBag& bag, std::string_view key, double fallback) {
  double n = std::trunc(engine::num(bag, key, fallback));
  if (std::isnan(n)) n = fallback;
  // The bounds are tested while the value is still a double, because casting one outside the int
  // range is undefined. 2.9 gives 2 and -2.9 gives -2.
  if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(n);
}

// Floors to whole seconds, so moments before the epoch also round down. localtime_r fills the
// caller's own struct, which lets several threads convert at once.
std::tm local_tm(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int weekday_of(SystemTime t) { return local_tm(t).tm_wday; }

SystemTime local_at(const std::tm& day, int add_days, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = day.tm_year;
  tm.tm_mon = day.tm_mon;
  // May run past the month or below 1; mktime normalises it, so 31 January plus 1 becomes 1
  // February.
  tm.tm_mday = day.tm_mday + add_days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // Lets mktime work out whether summer time applies on that date. 07:00 tomorrow thus stays 07:00
  // on the clock even when the day has 23 or 25 hours.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string clock_text(SystemTime t) {
  const std::tm tm = local_tm(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

std::optional<SystemTime> next_daily_run(SystemTime now, ClockTime at, const Weekdays& days) {
  const std::tm today = local_tm(now);
  // Day 7 is needed when today's weekday is the only one allowed and the time has passed: on
  // Monday at 10:00 with 09:00 set, the next run is Monday a week later. A set that matches no day
  // ends in nullopt.
  for (int d = 0; d <= 7; ++d) {
    const SystemTime candidate = local_at(today, d, at.hour, at.minute);
    if (candidate > now && days.allows(weekday_of(candidate))) return candidate;
  }
  return std::nullopt;
}

std::optional<PeriodEdge> next_period_event(SystemTime now, ClockTime from, ClockTime to, const Weekdays& days) {
  const std::tm today = local_tm(now);
  std::optional<PeriodEdge> best;
  // The strict comparison keeps the edge found first on equal times, so the order of the calls
  // below settles ties.
  const auto consider = [&](SystemTime at, bool end) {
    if (at > now && (!best || at < best->at)) best = PeriodEdge{at, end};
  };
  // Starts from yesterday to find a period still running over midnight: at 02:00 with 22:00 to
  // 06:00, the nearest edge is today's 06:00, the end of yesterday's period.
  for (int d = -1; d <= 8; ++d) {
    const SystemTime start = local_at(today, d, from.hour, from.minute);
    if (!days.allows(weekday_of(start))) continue;
    SystemTime end = local_at(today, d, to.hour, to.minute);
    if (end <= start) end = local_at(today, d + 1, to.hour, to.minute);
    consider(start, false);
    consider(end, true);
  }
  return best;
}

std::string json_string(std::string_view text) { return Json(std::string(text)).dump(); }

std::vector<engine::Option> compare_options() {
  return {{"eq", "равно"},     {"ne", "не равно"},          {"gt", "больше"},  {"gte", "больше или равно"},
          {"lt", "меньше"},    {"lte", "меньше или равно"}, {"contains", "содержит"}};
}

engine::FieldSpec property_field(std::string show_if) {
  return engine::FieldSpec{.key = "property",
                           .title = "Свойство",
                           .type = "property",
                           .default_json = json_string("State"),
                           .depends_on = "deviceId",
                           .show_if = std::move(show_if)};
}

engine::Factory factory_from(BlockMaker make) {
  return [make](const model::Node& node) -> Result<std::unique_ptr<engine::Block>> {
    return make(node.id, engine::read_props(node));
  };
}

// Replaces a stored cancel without calling it, so end() must come first if the earlier
// subscription is to be cancelled.
void CancelSlot::keep(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
}

// The swap empties the slot, so a second end() does nothing and each kept operation runs at most
// once.
void CancelSlot::end() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel.swap(cancel_);
  }
  if (cancel) cancel();
}

std::vector<engine::Option> source_options(SourceDefault first) {
  if (first == SourceDefault::Text) return {{"const", "заданный текст"}, {"payload", "пришедшее значение"}};
  return {{"payload", "пришедшее значение"}, {"const", "заданный текст"}};
}

// The fallback choice must agree with the option source_options() lists first. A stored value
// other than "const" selects the payload.
SourcedText::SourcedText(const engine::PropBag& bag, std::string_view text_key, SourceDefault source_default,
                         std::string_view text_default)
    : from_text_(engine::str(bag, "source", source_default == SourceDefault::Text ? "const" : "payload") == "const"),
      text_(engine::str(bag, text_key, text_default)) {}

std::string SourcedText::of(const engine::Runtime& runtime, const engine::Msg& msg) const {
  return from_text_ ? engine::expand(text_, runtime, msg) : msg.payload;
}

std::vector<std::string> split_list(const engine::PropBag& bag, std::string_view key) {
  std::vector<std::string> out;
  if (!bag.is_object()) return out;
  const auto it = bag.find(std::string(key));
  if (it == bag.end()) return out;
  if (it->is_array()) {
    for (const Json& item : *it) {
      // Array elements are trimmed but not split: "a,b" stays one entry here, while as a plain
      // string setting it gives two.
      if (!item.is_string()) continue;
      const std::string_view text = trim_space(item.get_ref<const std::string&>());
      if (!text.empty()) out.emplace_back(text);
    }
  } else if (it->is_string()) {
    const std::string_view text = it->get_ref<const std::string&>();
    std::size_t start = 0;
    // Runs one step past the last character so that the final piece is flushed too; "a, b;c" gives
    // a, b and c.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != '\n' && text[i] != ' ') continue;
      const std::string_view piece = trim_space(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

namespace {

// One paced sequence. Its steps run one after another (each handed to the next through the
// runtime's pool or timer), never at the same time, so the fields need no lock.
struct PacedRun {
  engine::Runtime& runtime;  // every step runs inside a task or timer that keeps it alive
  std::chrono::milliseconds pause;
  bool retain;
  std::vector<PacedCommand> commands;
  std::function<void(const PacedCommand&, const Error&)> on_failure;
  std::function<void(const PacedOutcome&)> done;
  std::size_t next = 0;
  bool waited = false;  // the pause before commands[next] is over
  PacedOutcome outcome;
};

// Sends commands until one needs a pause, then returns and lets a timer resume at the same index.
// If only the second of three is marked, the first call sends one command and the resumed call
// sends the other two. The lambdas hold the shared pointer, which keeps the run alive between
// steps.
void advance(const std::shared_ptr<PacedRun>& run, const std::stop_token& token) {
  while (run->next < run->commands.size()) {
    if (token.stop_requested()) return;
    const PacedCommand& command = run->commands[run->next];
    if (command.pause_before && run->pause.count() > 0 && !run->waited) {
      run->waited = true;
      // A timer, not a sleeping thread; a stopped runtime never runs it.
      run->runtime.after_func(run->pause, [run] {
        run->runtime.go([run](std::stop_token next_token) { advance(run, next_token); });
      });
      return;
    }
    // Cleared so that the next marked command waits its own pause.
    run->waited = false;
    // Moved on before the send, so a refused command is reported once and not repeated.
    ++run->next;
    auto sent = run->runtime.env().publish(command.device_id, command.property, command.value, run->retain);
    // The send may have taken long enough for a stop to arrive; its result is then dropped and no
    // callback runs.
    if (token.stop_requested()) return;
    if (!sent) {
      run->on_failure(command, sent.error());
      continue;
    }
    ++run->outcome.sent;
    run->outcome.last_device = command.device_id;
    run->outcome.last_value = command.value;
  }
  // Catches a stop that arrived during the last on_failure. An empty command list comes straight
  // here and reports zero sent.
  if (token.stop_requested()) return;
  run->done(run->outcome);
}

}  // namespace

void send_paced(engine::Runtime& runtime, std::chrono::milliseconds pause, bool retain,
                std::vector<PacedCommand> commands, std::function<void(const PacedCommand&, const Error&)> on_failure,
                std::function<void(const PacedOutcome&)> done) {
  auto run = std::make_shared<PacedRun>(PacedRun{.runtime = runtime,
                                                 .pause = pause,
                                                 .retain = retain,
                                                 .commands = std::move(commands),
                                                 .on_failure = std::move(on_failure),
                                                 .done = std::move(done)});
  runtime.go([run](std::stop_token token) { advance(run, token); });
}

engine::Outputs emit_on(int port, engine::Msg msg) {
  // Sized only up to the port used: port 1 gives two slots with the first left empty. The port
  // must not be negative.
  engine::Outputs out(static_cast<std::size_t>(port) + 1);
  out[static_cast<std::size_t>(port)] = std::move(msg);
  return out;
}

}  // namespace dororiruvi::blocks
