// The sun event block on a clock the test sets: the plan it logs, the event it sends, the
// offsets, the place sources and their errors, the online first try with its fallback, clock
// jumps, and silence after stop. The clock is put just before an event, so no test waits for
// more than a second or two of real time.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/blocks/common.h"
#include "geo/geo.h"
#include "sun/sun.h"
#include "support/fake_http.h"
#include "unit/blocks/local_time.h"
#include "unit/blocks/scene.h"

namespace dororiruvi::blocks {
namespace {

using namespace std::chrono_literals;
using engine::LogEntry;
using engine::LogLevel;
using testing::local;
using testing::Scene;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

constexpr double kLat = 55.7558;
constexpr double kLon = 37.6173;
constexpr char kMoscow[] = R"({"source":"coords","lat":55.7558,"lon":37.6173,"mode":"offline")";

std::string props(const std::string& extra = "") { return std::string(kMoscow) + extra + "}"; }

std::string stamp(SystemTime t) {
  const std::tm tm = local_tm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
  return buf;
}

// A wall clock that runs on from wherever the test sets it, as the system's does.
class RunningClock final : public Clock {
 public:
  explicit RunningClock(SystemTime t) {
    set(t);
    set_clock(this);
  }
  ~RunningClock() override { set_clock(nullptr); }
  SystemTime now() const override {
    std::lock_guard lock(mu_);
    return base_ + std::chrono::duration_cast<SystemTime::duration>(std::chrono::steady_clock::now() - since_);
  }
  void set(SystemTime t) {
    std::lock_guard lock(mu_);
    base_ = t;
    since_ = std::chrono::steady_clock::now();
  }

 private:
  mutable std::mutex mu_;
  SystemTime base_;
  std::chrono::steady_clock::time_point since_;
};

// The journal of the block as it grows; waits (generously) until `pred` holds over it.
class Journal {
 public:
  explicit Journal(Scene& scene) : scene_(scene) {}

  bool wait(const std::function<bool(const std::vector<LogEntry>&)>& pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& e : scene_.env().take_logs()) all_.push_back(std::move(e));
      if (pred(all_)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits for the n-th entry that starts with the prefix and returns its text.
  std::string line(const std::string& prefix, std::size_t n = 1) {
    std::string found;
    wait([&](const std::vector<LogEntry>& logs) {
      std::size_t seen = 0;
      for (const auto& e : logs) {
        if (e.text.starts_with(prefix) && ++seen == n) {
          found = e.text;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  const std::vector<LogEntry>& all() const { return all_; }

 private:
  Scene& scene_;
  std::vector<LogEntry> all_;
};

class SunEventTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fixed_zone(); }
  void TearDown() override { set_sun_watch_period(std::chrono::minutes(1)); }

  static SystemTime sunrise_on(SystemTime day) { return sun::calc(day, kLat, kLon, sun::kOfficial).sunrise; }
  static SystemTime sunset_on(SystemTime day) { return sun::calc(day, kLat, kLon, sun::kOfficial).sunset; }
};

TEST_F(SunEventTest, SendsTheEventOnceAndPlansTheNext) {
  set_sun_watch_period(100ms);
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  RunningClock clock(rise - 1500ms);
  Scene scene("sun_event", props(), 1, "Солнце");
  scene.use_real_timers();
  Journal journal(scene);
  scene.start();
  EXPECT_TRUE(journal.line("восход").starts_with("восход — " + stamp(rise) + " (локально, через "));
  ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().hit_count_locked() >= 1; }));
  EXPECT_TRUE(journal.line("закат").starts_with("закат — " + stamp(set) + " (локально, через 12h"));
  std::this_thread::sleep_for(500ms);
  const auto hits = scene.env().take_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "True");
  EXPECT_EQ(hits[0].msg.vars.at("event"), "sunrise");
  EXPECT_EQ(hits[0].msg.vars.at("sun"), "восход");
  EXPECT_EQ(hits[0].msg.origin, "Солнце");
  for (const auto& e : journal.all()) {
    EXPECT_EQ(e.node_id, "b");
    EXPECT_EQ(e.level, LogLevel::Info);
  }

  // Just before the sunset the clock jumps there; the other message follows.
  clock.set(set - 1200ms);
  ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().hit_count_locked() >= 1; }));
  const auto evening = scene.env().take_hits();
  ASSERT_EQ(evening.size(), 1u);
  EXPECT_EQ(evening[0].msg.payload, "False");
  EXPECT_EQ(evening[0].msg.vars.at("event"), "sunset");
  EXPECT_EQ(evening[0].msg.vars.at("sun"), "закат");
}

TEST_F(SunEventTest, OffsetsShiftBothEvents) {
  // Sunrise minus 20 minutes has just passed: the earlier of tomorrow's sunrise and today's
  // sunset, both 20 minutes early, is planned.
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  {
    RunningClock clock(rise - 10min);
    Scene scene("sun_event", props(R"(,"offset":-20)"), 1);
    scene.use_real_timers();
    Journal journal(scene);
    scene.start();
    EXPECT_TRUE(journal.line("закат").starts_with("закат — " + stamp(set - 20min) + " (локально, через "));
  }
  // Ten minutes after sunset with +30: half past, today.
  {
    RunningClock clock(set + 10min);
    Scene scene("sun_event", props(R"(,"offset":30.9)"), 1);
    scene.use_real_timers();
    Journal journal(scene);
    scene.start();
    EXPECT_EQ(journal.line("закат"), "закат — " + stamp(set + 30min) + " (локально, через 20m0s)");
  }
  // An event closer than a second is armed for one second.
  {
    RunningClock clock(rise - 300ms);
    Scene scene("sun_event", props(), 1);
    scene.use_real_timers();
    Journal journal(scene);
    const auto started = std::chrono::steady_clock::now();
    scene.start();
    EXPECT_EQ(journal.line("восход"), "восход — " + stamp(rise) + " (локально, через 1s)");
    ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().hit_count_locked() >= 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  }
}

TEST_F(SunEventTest, TwilightsAndPolarNightUseTheOwnCalculation) {
  FakeHttpServer forecast([](const FakeRequest&) { return FakeResponse{500, "{}"}; });
  {
    RunningClock clock(local(2026, 3, 20, 0, 0));
    Scene scene("sun_event", R"({"source":"coords","lat":55.7558,"lon":37.6173,"angle":"civil"})", 1);
    scene.use_real_timers();
    scene.env().services_record.sun = std::make_shared<sun::Online>(forecast.base());
    Journal journal(scene);
    scene.start();
    const auto dawn = sun::calc(local(2026, 3, 20, 12, 0), kLat, kLon, sun::kCivil).sunrise;
    EXPECT_TRUE(journal.line("восход").starts_with("восход — " + stamp(dawn) + " (локально"));
    EXPECT_EQ(forecast.request_count(), 0u);
  }
  {
    // Murmansk in the polar night: the first sunrise after it, in January.
    RunningClock clock(local(2026, 12, 21, 12, 0));
    Scene scene("sun_event", R"({"source":"coords","lat":68.9585,"lon":33.0827,"mode":"offline"})", 1);
    scene.use_real_timers();
    Journal journal(scene);
    scene.start();
    const auto first = sun::next(local(2026, 12, 21, 12, 0), 68.9585, 33.0827, sun::kOfficial, "sunrise", 200);
    ASSERT_TRUE(first);
    EXPECT_TRUE(journal.line("восход").starts_with("восход — " + stamp(*first) + " (локально")) << stamp(*first);
    EXPECT_EQ(local_tm(*first).tm_mon, 0);
  }
}

TEST_F(SunEventTest, OnlineFirstThenOwnCalculation) {
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  const auto secs = [](SystemTime t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  const SystemTime online_rise = rise + 40s;
  FakeHttpServer forecast([&](const FakeRequest&) {
    return FakeResponse{200, R"({"daily":{"sunrise":[)" + secs(online_rise) + R"(],"sunset":[]}})"};
  });
  RunningClock clock(rise - 2h);
  {
    Scene scene("sun_event", R"({"source":"coords","lat":55.7558,"lon":37.6173})", 1);
    scene.use_real_timers();
    scene.env().services_record.sun = std::make_shared<sun::Online>(forecast.base());
    Journal journal(scene);
    scene.start();
    EXPECT_EQ(journal.line("восход"), "восход — " + stamp(online_rise) + " (онлайн, через 2h1m0s)");
    // The forecast has no sunset: that one fell back, with a warning.
    EXPECT_EQ(journal.line("онлайн-расчёт"), "онлайн-расчёт не удался, считаю сам: сервис не вернул ближайшее событие");
    ASSERT_EQ(forecast.request_count(), 2u);
    EXPECT_NE(forecast.requests()[0].query.find("latitude=55.7558&longitude=37.6173"), std::string::npos);
  }
  forecast.set_handler([](const FakeRequest&) { return FakeResponse{503, "{}"}; });
  {
    Scene scene("sun_event", R"({"source":"coords","lat":55.7558,"lon":37.6173,"mode":"whatever"})", 1);
    scene.use_real_timers();
    scene.env().services_record.sun = std::make_shared<sun::Online>(forecast.base());
    Journal journal(scene);
    scene.start();
    EXPECT_EQ(journal.line("восход"), "восход — " + stamp(rise) + " (локально, через 2h0m0s)");
    EXPECT_EQ(journal.line("онлайн-расчёт"),
              "онлайн-расчёт не удался, считаю сам: сервис восхода ответил 503 Service Unavailable");
    const auto warn = journal.line("онлайн-расчёт");
    for (const auto& e : journal.all()) {
      if (e.text == warn) {
        EXPECT_EQ(e.level, LogLevel::Warn);
      }
    }
  }
}

TEST_F(SunEventTest, PlaceSourcesAndTheirErrors) {
  RunningClock clock(local(2026, 3, 20, 0, 0));
  std::string data = ::testing::TempDir() + "sun-XXXXXX";
  ASSERT_NE(::mkdtemp(data.data()), nullptr);
  const SystemTime sochi = sun::calc(local(2026, 3, 20, 12, 0), 43.6028, 39.7342, sun::kOfficial).sunrise;
  struct Case {
    const char* props;
    bool geo;
    std::function<engine::Location()> location;
    std::string first_line;
  } cases[] = {
      {R"({"source":"coords","lat":0,"lon":0})", true, nullptr, "не удалось рассчитать событие: не заданы координаты"},
      {R"({"source":"coords"})", true, nullptr, "не удалось рассчитать событие: не заданы координаты"},
      {R"({"source":"city","city":"Москва"})", false, nullptr, "не удалось рассчитать событие: геокодер недоступен"},
      {R"({"source":"city","city":" "})", true, nullptr, "не удалось рассчитать событие: не указан город"},
      {R"({"source":"city","city":"Атлантида"})", true, nullptr,
       "не удалось рассчитать событие: геокодер недоступен: "},
      {R"({})", true, nullptr, "не удалось рассчитать событие: местоположение не настроено"},
      {R"({"source":"gps"})", true, [] { return engine::Location{"", 0, 0}; },
       "не удалось рассчитать событие: в настройках службы не задано местоположение"},
      {R"({"source":"city","city":"москва"})", true, nullptr, "Москва: 55.7558, 37.6173 (builtin)"},
      {R"({})", true, [] { return engine::Location{"Сочи", 43.6028, 39.7342}; }, "восход — " + stamp(sochi)},
  };
  for (const auto& c : cases) {
    Scene scene("sun_event", c.props, 1);
    scene.use_real_timers();
    if (c.geo) scene.env().services_record.geo = std::make_shared<geo::Resolver>(data, test::closed_base());
    scene.env().services_record.location = c.location;
    Journal journal(scene);
    scene.start();
    ASSERT_TRUE(journal.wait([](const auto& logs) { return !logs.empty(); })) << c.props;
    EXPECT_TRUE(journal.all()[0].text.starts_with(c.first_line)) << c.props << " → " << journal.all()[0].text;
    if (c.first_line.starts_with("не удалось")) {
      EXPECT_EQ(journal.all()[0].level, LogLevel::Error);
    }
  }
  std::filesystem::remove_all(data);
}

TEST_F(SunEventTest, FailedPlansAreRetriedAndStoppedBlocksStaySilent) {
  // A wake that reaches a failed plan's retry moment plans again.
  set_sun_watch_period(150ms);
  RunningClock clock(local(2026, 3, 20, 0, 0));
  {
    Scene scene("sun_event", R"({"source":"coords"})", 1);
    scene.use_real_timers();
    Journal journal(scene);
    scene.start();
    EXPECT_FALSE(journal.line("не удалось").empty());
    clock.set(local(2026, 3, 20, 0, 0) + 15min + 200ms);  // a jump beyond a minute: planned afresh at once
    EXPECT_FALSE(journal.line("не удалось", 2).empty());
  }
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  clock.set(rise - 1200ms);
  Scene scene("sun_event", props(), 1);
  scene.use_real_timers();
  Journal journal(scene);
  scene.start();
  ASSERT_FALSE(journal.line("восход").empty());
  scene.stop();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(scene.env().take_hits().empty());
}

TEST_F(SunEventTest, ClockJumpsReplanAndNeverRepeatAnEvent) {
  set_sun_watch_period(100ms);
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  RunningClock clock(local(2026, 3, 20, 12, 0));
  Scene scene("sun_event", props(), 1);
  scene.use_real_timers();
  Journal journal(scene);
  scene.start();
  EXPECT_FALSE(journal.line("закат").empty());
  // The clock is set forward to just before the sunset: the block notices and plans again.
  clock.set(set - 1500ms);
  EXPECT_TRUE(journal.line("закат", 2).starts_with("закат — " + stamp(set) + " (локально, через "));
  ASSERT_TRUE(scene.env().wait_for([&] { return scene.env().hit_count_locked() >= 1; }));
  EXPECT_FALSE(journal.line("восход").empty());  // tomorrow's
  // Set back by two hours after the event: the sunset already sent is not sent again.
  clock.set(set - 2h);
  EXPECT_FALSE(journal.line("восход", 2).empty());
  std::this_thread::sleep_for(1500ms);
  const auto hits = scene.env().take_hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "False");
}

}  // namespace
}  // namespace dororiruvi::blocks
