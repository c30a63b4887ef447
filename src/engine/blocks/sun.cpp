// The sun event trigger: sunrise sends True, sunset False, optionally shifted by minutes or at
// one of the twilights. It plans from the wall clock, asks the forecast service first for the
// ordinary sunrise and sunset and falls back to its own calculation, and keeps working with no
// network at all.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/blocks/blocks.h"
#include "engine/blocks/common.h"
#include "engine/env.h"
#include "engine/runtime.h"
#include "fetch/fetch.h"
#include "geo/geo.h"
#include "sun/sun.h"

namespace dororiruvi::blocks {

using namespace std::chrono_literals;

namespace {

// How often a waiting event compares the wall clock with its plan, so that a clock set forward
// or back is noticed.
constexpr std::chrono::milliseconds kWatchPeriod = 1min;

constexpr auto kRetry = 15min;
constexpr auto kLookupLimit = 10s;
// A wall clock that moved this far from what the waiting timer expected was set, not drifted.
constexpr auto kClockJump = 1min;
// The event sent last is not sent again within this much time, however the plan was reached.
constexpr auto kSameKindGap = 12h;
// An event that a clock set forward jumped over is still sent when it is no later than this.
constexpr auto kLateLimit = 1h;
// Offsets beyond a year make no sense for a daily event and would overflow the clock.
constexpr int kMaxOffsetMinutes = 366 * 24 * 60;

double altitude_of(std::string_view angle) {
  if (angle == "civil") return sun::kCivil;
  if (angle == "nautical") return sun::kNautical;
  if (angle == "astronomic") return sun::kAstronomic;
  return sun::kOfficial;
}

// 14.03 18:25 in local time.
std::string event_time_text(SystemTime t) {
  const std::tm tm = local_tm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d %02d:%02d", tm.tm_mday % 100, (tm.tm_mon + 1) % 100, tm.tm_hour % 100,
                tm.tm_min % 100);
  return buf;
}

// 5h12m0s, 25m13s, 40s: rounded to minutes beyond an hour, else to seconds (halves up).
std::string wait_text(std::chrono::milliseconds wait) {
  const auto unit = wait > 1h ? std::chrono::milliseconds(1min) : std::chrono::milliseconds(1s);
  const std::int64_t units = (wait.count() + unit.count() / 2) / unit.count();
  const std::int64_t secs = units * (unit.count() / 1000);
  const std::int64_t h = secs / 3600;
  const std::int64_t m = secs / 60 % 60;
  const std::int64_t s = secs % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

std::string coords_text(double lat, double lon) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f, %.4f", lat, lon);
  return buf;
}

engine::BlockTypeInfo sun_event_spec() {
  return BlockTypeInfo{
      .type = "sun_event",
      .title = "Восход / закат",
      .category = "trigger",
      .icon = "☀",
      .accent = "#ffb443",
      .hint = "Срабатывает дважды в сутки: на восходе отдаёт True, на закате — False. Время считается на месте, при "
              "наличии сети уточняется онлайн",
      .inputs = 0,
      .outputs = {{"True — восход, False — закат", ""}},
      .fields = {
          FieldSpec{.key = "source",
                    .title = "Местоположение",
                    .type = "select",
                    .default_json = json_string("default"),
                    .options = {{"default", "из настроек службы"}, {"city", "город"}, {"coords", "координаты"}}},
          FieldSpec{.key = "city", .title = "Город", .type = "city", .placeholder = "Москва", .show_if = "source=city"},
          FieldSpec{.key = "lat", .title = "Широта", .type = "number", .default_json = "55.7558",
                    .show_if = "source=coords"},
          FieldSpec{.key = "lon", .title = "Долгота", .type = "number", .default_json = "37.6173",
                    .show_if = "source=coords"},
          FieldSpec{.key = "offset",
                    .title = "Сдвиг",
                    .type = "number",
                    .default_json = "0",
                    .hint = "Применяется к обоим событиям: −20 даст срабатывание за двадцать минут до восхода и за "
                            "двадцать минут до заката",
                    .unit = "минут (минус — раньше события)"},
          FieldSpec{.key = "angle",
                    .title = "Момент",
                    .type = "select",
                    .default_json = json_string("official"),
                    .options = {{"official", "видимый край солнца (обычный восход/закат)"},
                                {"civil", "гражданские сумерки (−6°)"},
                                {"nautical", "навигационные сумерки (−12°)"},
                                {"astronomic", "астрономические сумерки (−18°)"}}},
          FieldSpec{.key = "mode",
                    .title = "Источник времени",
                    .type = "select",
                    .default_json = json_string("auto"),
                    .options = {{"auto", "онлайн с проверкой, иначе свой расчёт"}, {"offline", "только свой расчёт"}},
                    .hint = "Свой расчёт точен примерно до минуты и не требует интернета"},
      }};
}

struct Coords {
  double lat = 0;
  double lon = 0;
};

struct Planned {
  SystemTime at;
  std::string kind;  // "sunrise" or "sunset"
  std::string source;
};

// The event sent last: the moment it was planned for, and when it was sent on the steady clock.
struct Sent {
  std::string kind;
  SystemTime at;
  SteadyTime steady;
};

// Thread rule: start()/stop() run on the engine's thread; planning runs as a background task of
// the runtime (it may wait for the resolver and the forecast service), the timer callback on a
// blocking thread. mu_ guards every member below it; no network call, log or kick is made while
// holding it. generation_ tells a plan or a timer of an earlier start from the current one.
class SunEvent final : public engine::Block, public engine::Timed {
 public:
  SunEvent(const std::string& id, const engine::PropBag& bag)
      : id_(id),
        source_(engine::str(bag, "source", "default")),
        city_(engine::str(bag, "city", "")),
        lat_(engine::num(bag, "lat", 0)),
        lon_(engine::num(bag, "lon", 0)),
        altitude_(altitude_of(engine::str(bag, "angle", "official"))),
        offset_(std::chrono::minutes(std::clamp(read_int(bag, "offset", 0), -kMaxOffsetMinutes, kMaxOffsetMinutes))),
        offline_(engine::str(bag, "mode", "auto") == "offline") {}

  void start(Runtime& runtime) override {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      live_ = true;
      generation = ++generation_;
    }
    plan_later(runtime, generation);
  }

  void stop() override {
    std::lock_guard lock(mu_);
    live_ = false;
    ++generation_;
    if (timer_) timer_.stop();
    timer_ = {};
  }

  Outputs process(Runtime&, int, Msg& msg) override { return emit_on(0, std::move(msg)); }

 private:
  struct Wait {
    SystemTime target;       // the wall-clock moment aimed at
    std::string kind;        // empty: a retry after a failed plan, nothing to send
    bool due = false;        // this wait reaches the target
    SystemTime expected{};   // what the wall clock should read when the timer fires
  };

  bool current(std::uint64_t generation) const { return live_ && generation == generation_; }

  void plan_later(Runtime& runtime, std::uint64_t generation) {
    runtime.go([this, &runtime, generation](std::stop_token stop) { plan(runtime, stop, generation); });
  }

  Result<Coords> coords(Runtime& runtime, const std::stop_token& stop) {
    {
      std::lock_guard lock(mu_);
      if (resolved_) return cached_;
    }
    const engine::Services& services = runtime.env().services();
    Coords found;
    if (source_ == "city") {
      if (!services.geo) return fail("геокодер недоступен");
      auto place = services.geo->resolve(fetch::Context::within(kLookupLimit, stop), city_);
      if (!place) return fail(place.error());
      runtime.log(LogLevel::Info, id_,
                  place->name + ": " + coords_text(place->lat, place->lon) + " (" + place->source + ")");
      found = {place->lat, place->lon};
    } else if (source_ == "coords") {
      if (lat_ == 0 && lon_ == 0) return fail("не заданы координаты");
      found = {lat_, lon_};
    } else {
      if (!services.location) return fail("местоположение не настроено");
      const engine::Place here = services.location();
      if (here.lat == 0 && here.lon == 0) return fail("в настройках службы не задано местоположение");
      found = {here.lat, here.lon};
    }
    std::lock_guard lock(mu_);
    cached_ = found;
    resolved_ = true;
    return found;
  }

  Result<Planned> next_for(Runtime& runtime, const std::stop_token& stop, const std::string& kind, SystemTime now,
                           Coords at) {
    const SystemTime from = now - offset_;
    const engine::Services& services = runtime.env().services();
    if (!offline_ && altitude_ == sun::kOfficial && services.sun) {
      auto online = services.sun->next_event(fetch::Context::within(kLookupLimit, stop), at.lat, at.lon, kind, from);
      if (online) return Planned{*online + offset_, kind, "онлайн"};
      if (stop.stop_requested()) return fail(online.error());
      runtime.log(LogLevel::Warn, id_, "онлайн-расчёт не удался, считаю сам: " + online.error().text());
    }
    auto local = sun::next(from, at.lat, at.lon, altitude_, kind, 200);
    if (!local) return fail(local.error());
    return Planned{*local + offset_, kind, "локально"};
  }

  Result<Planned> next(Runtime& runtime, const std::stop_token& stop, SystemTime now) {
    const Coords at = DR_TRY(coords(runtime, stop));
    std::optional<Sent> last;
    {
      std::lock_guard lock(mu_);
      last = last_sent_;
    }
    // The event sent last is not planned again when the forecast service places it a few
    // seconds later than the calculation did, nor when the clock is set back over it. The rule
    // reaches only as far as the steady clock allows (kSameKindGap after the sending), so a
    // clock set back by days costs that one event and does not silence the block until the
    // wall clock is back where it was.
    const SteadyTime steady_now = runtime.steady_now();
    const auto not_before = [&](std::string_view kind) {
      if (!last || last->kind != kind) return now;
      const SystemTime by_wall = last->at + kSameKindGap;
      const SystemTime by_steady =
          now + std::chrono::duration_cast<SystemTime::duration>(last->steady + kSameKindGap - steady_now);
      return std::max(now, std::min(by_wall, by_steady));
    };
    auto rise = next_for(runtime, stop, "sunrise", not_before("sunrise"), at);
    auto set = next_for(runtime, stop, "sunset", not_before("sunset"), at);
    if (!rise && !set) return fail(rise.error());
    if (!rise) return set;
    if (!set) return rise;
    return rise->at < set->at ? rise : set;
  }

  void plan(Runtime& runtime, const std::stop_token& stop, std::uint64_t generation) {
    {
      std::lock_guard lock(mu_);
      if (!current(generation)) return;
    }
    auto next_event = next(runtime, stop, runtime.now());
    if (stop.stop_requested()) return;
    Wait wait;
    if (!next_event) {
      runtime.log(LogLevel::Error, id_, "не удалось рассчитать событие: " + next_event.error().text());
      wait.target = runtime.now() + kRetry;
    } else {
      const SystemTime now = runtime.now();
      const auto delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(next_event->at - now),
                                  std::chrono::milliseconds(1s));
      runtime.log(LogLevel::Info, id_,
                  std::string(next_event->kind == "sunset" ? "закат" : "восход") + " — " +
                      event_time_text(next_event->at) + " (" + next_event->source + ", через " + wait_text(delay) +
                      ")");
      wait.target = now + delay;
      wait.kind = next_event->kind;
    }
    std::lock_guard lock(mu_);
    arm_locked(runtime, generation, std::move(wait));
  }

  // Waits for the target, but never longer than the watch period at a time, so that a clock
  // set forward or back is noticed and the plan made again.
  void arm_locked(Runtime& runtime, std::uint64_t generation, Wait wait) {
    if (!current(generation)) return;
    if (timer_) timer_.stop();
    const SystemTime now = runtime.now();
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(wait.target - now),
                               std::chrono::milliseconds::zero());
    const auto period = kWatchPeriod;
    wait.due = left <= period;
    const auto step = wait.due ? left : period;
    wait.expected = now + step;
    timer_ = runtime.after_func(step, [this, &runtime, generation, wait] { on_wake(runtime, generation, wait); });
  }

  void on_wake(Runtime& runtime, std::uint64_t generation, const Wait& wait) {
    std::optional<Msg> event;
    std::string jumped;  // the journal line about an event the clock was set forward over
    {
      std::lock_guard lock(mu_);
      if (!current(generation)) return;
      const SystemTime now = runtime.now();
      const auto drift = now > wait.expected ? now - wait.expected : wait.expected - now;
      if (drift <= kClockJump && !wait.due) {
        arm_locked(runtime, generation, wait);
        return;
      }
      bool send = drift <= kClockJump && !wait.kind.empty();
      if (!send && !wait.kind.empty() && now >= wait.target) {
        // The clock was set forward past the event: a little late it still means what it says
        // (lights on at dusk); hours late it would only confuse.
        const auto late = std::chrono::floor<std::chrono::milliseconds>(now - wait.target);
        send = late < kLateLimit;
        jumped = std::string("часы переведены вперёд: ") + (wait.kind == "sunset" ? "закат" : "восход") + " " +
                  event_time_text(wait.target) +
                  (send ? " отправлен с опозданием " : " пропущен, опоздание ") + wait_text(late);
      }
      if (send) {
        const bool sunrise = wait.kind == "sunrise";
        event = engine::new_msg(engine::bool_payload(sunrise));
        event->vars["event"] = wait.kind;
        event->vars["sun"] = wait.kind == "sunset" ? "закат" : "восход";
        last_sent_ = Sent{wait.kind, wait.target, runtime.steady_now()};
      }
      // Otherwise the clock jumped: the plan it was made on no longer holds.
    }
    if (!jumped.empty()) runtime.log(LogLevel::Warn, id_, std::move(jumped));
    if (event) runtime.kick(id_, std::move(*event));
    plan_later(runtime, generation);
  }

  const std::string id_;
  const std::string source_;
  const std::string city_;
  const double lat_;
  const double lon_;
  const double altitude_;
  const std::chrono::minutes offset_;
  const bool offline_;

  std::mutex mu_;
  bool live_ = false;
  std::uint64_t generation_ = 0;
  engine::TimerHandle timer_;
  bool resolved_ = false;
  Coords cached_;
  std::optional<Sent> last_sent_;
};

}  // namespace

void register_sun_blocks(engine::BlockTypes& registry) {
  registry.register_type(sun_event_spec(), factory_of<SunEvent>());
}

}  // namespace dororiruvi::blocks
