// The sun event block on the test clock: the plan it logs, the event it sends, the offsets, the
// place sources and their errors, the online first try with its fallback, clock jumps, and
// silence after stop. The clock moves only when a test moves it, so every wait is exact.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// The block at a wall-clock moment, with its first plan made and its timer set.
struct Sun {
  Sun(const std::string& props, SystemTime at, std::string name = "") : scene("sun_event", props, 1, std::move(name)) {
    scene.clock().set_wall(at);
  }
  void start() {
    scene.start();
    ASSERT_TRUE(scene.wait_timers(1));
  }
  // Moves the clock on by d and waits until the block has set its next timer (it has always one).
  void advance(std::chrono::nanoseconds d) {
    scene.clock().advance(d);
    ASSERT_TRUE(wait_armed());
  }
  // Moves the clock in steps of at most a minute, the block's watch period, so every wake runs
  // at the moment it was set for.
  void walk(std::chrono::nanoseconds d) {
    while (d > std::chrono::nanoseconds::zero()) {
      const auto step = std::min<std::chrono::nanoseconds>(d, 1min);
      advance(step);
      d -= step;
    }
  }
  bool wait_armed() { return scene.wait_timers(1); }
  std::vector<testing::Hit> hits() {
    scene.fence();
    return scene.env().take_hits();
  }

  Scene scene;
  Journal journal{scene};
};

class SunEventTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fixed_zone(); }

  static SystemTime sunrise_on(SystemTime day) { return sun::calc(day, kLat, kLon, sun::kOfficial).sunrise; }
  static SystemTime sunset_on(SystemTime day) { return sun::calc(day, kLat, kLon, sun::kOfficial).sunset; }
};


TEST_F(SunEventTest, SendsTheEventOnceAndPlansTheNext) {
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  Sun sun(props(), rise - 1500ms, "Солнце");
  sun.start();
  EXPECT_EQ(sun.journal.line("восход"), "восход — " + stamp(rise) + " (локально, через 2s)");
  sun.advance(1499ms);
  EXPECT_TRUE(sun.hits().empty()) << "early";
  sun.advance(1ms);
  auto hits = sun.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "True");
  EXPECT_EQ(hits[0].msg.vars.at("event"), "sunrise");
  EXPECT_EQ(hits[0].msg.vars.at("sun"), "восход");
  EXPECT_EQ(hits[0].msg.origin, "Солнце");
  EXPECT_TRUE(sun.journal.line("закат").starts_with("закат — " + stamp(set) + " (локально, через 12h"));

  // The watch of the next hours sends nothing; then the sunset, once.
  const auto to_set = std::chrono::ceil<std::chrono::milliseconds>(set - rise);
  sun.walk(to_set - 1ms);
  EXPECT_TRUE(sun.hits().empty());
  sun.walk(1ms);
  hits = sun.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "False");
  EXPECT_EQ(hits[0].msg.vars.at("event"), "sunset");
  EXPECT_EQ(hits[0].msg.vars.at("sun"), "закат");
  EXPECT_FALSE(sun.journal.line("восход", 2).empty());  // tomorrow's
  for (const auto& e : sun.journal.all()) {
    EXPECT_EQ(e.node_id, "b");
    EXPECT_EQ(e.level, LogLevel::Info);
  }
}

TEST_F(SunEventTest, OffsetsShiftBothEvents) {
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  {
    // Sunrise minus 20 minutes has just passed: the earlier of tomorrow's sunrise and today's
    // sunset, both 20 minutes early, is planned.
    Sun sun(props(R"(,"offset":-20)"), rise - 10min);
    sun.start();
    EXPECT_TRUE(sun.journal.line("закат").starts_with("закат — " + stamp(set - 20min) + " (локально, через "));
  }
  {
    // Ten minutes after sunset with +30: half past, today.
    Sun sun(props(R"(,"offset":30.9)"), set + 10min);
    sun.start();
    EXPECT_EQ(sun.journal.line("закат"), "закат — " + stamp(set + 30min) + " (локально, через 20m0s)");
    sun.walk(20min);
    EXPECT_EQ(sun.hits().size(), 1u);
  }
  {
    // An event closer than a second is armed for one second.
    Sun sun(props(), rise - 300ms);
    sun.start();
    EXPECT_EQ(sun.journal.line("восход"), "восход — " + stamp(rise) + " (локально, через 1s)");
    sun.advance(999ms);
    EXPECT_TRUE(sun.hits().empty());
    sun.advance(1ms);
    EXPECT_EQ(sun.hits().size(), 1u);
  }
}

TEST_F(SunEventTest, TwilightsAndPolarNightUseTheOwnCalculation) {
  FakeHttpServer forecast([](const FakeRequest&) { return FakeResponse{500, "{}"}; });
  {
    Sun sun(R"({"source":"coords","lat":55.7558,"lon":37.6173,"angle":"civil"})", local(2026, 3, 20, 0, 0));
    sun.scene.env().services_record.sun = std::make_shared<sun::Online>(forecast.base());
    sun.start();
    const auto dawn = sun::calc(local(2026, 3, 20, 12, 0), kLat, kLon, sun::kCivil).sunrise;
    EXPECT_TRUE(sun.journal.line("восход").starts_with("восход — " + stamp(dawn) + " (локально"));
    EXPECT_EQ(forecast.request_count(), 0u);
  }
  {
    // Murmansk in the polar night: the first sunrise after it, in January.
    Sun sun(R"({"source":"coords","lat":68.9585,"lon":33.0827,"mode":"offline"})", local(2026, 12, 21, 12, 0));
    sun.start();
    const auto first = sun::next(local(2026, 12, 21, 12, 0), 68.9585, 33.0827, sun::kOfficial, "sunrise", 200);
    ASSERT_TRUE(first);
    EXPECT_TRUE(sun.journal.line("восход").starts_with("восход — " + stamp(*first) + " (локально")) << stamp(*first);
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
  {
    Sun sun(R"({"source":"coords","lat":55.7558,"lon":37.6173})", rise - 2h);
    sun.scene.env().services_record.sun = std::make_shared<sun::Online>(forecast.base());
    sun.start();
    EXPECT_EQ(sun.journal.line("восход"), "восход — " + stamp(online_rise) + " (онлайн, через 2h1m0s)");
    // The forecast has no sunset: that one fell back, with a warning.
    EXPECT_EQ(sun.journal.line("онлайн-расчёт"),
              "онлайн-расчёт не удался, считаю сам: сервис не вернул ближайшее событие");
    ASSERT_EQ(forecast.request_count(), 2u);
    EXPECT_NE(forecast.requests()[0].query.find("latitude=55.7558&longitude=37.6173"), std::string::npos);
  }
  forecast.set_handler([](const FakeRequest&) { return FakeResponse{503, "{}"}; });
  {
    Sun sun(R"({"source":"coords","lat":55.7558,"lon":37.6173,"mode":"whatever"})", rise - 2h);
    sun.scene.env().services_record.sun = std::make_shared<sun::Online>(forecast.base());
    sun.start();
    EXPECT_EQ(sun.journal.line("восход"), "восход — " + stamp(rise) + " (локально, через 2h0m0s)");
    EXPECT_EQ(sun.journal.line("онлайн-расчёт"),
              "онлайн-расчёт не удался, считаю сам: сервис восхода ответил 503 Service Unavailable");
    const auto warn = sun.journal.line("онлайн-расчёт");
    for (const auto& e : sun.journal.all()) {
      if (e.text == warn) {
        EXPECT_EQ(e.level, LogLevel::Warn);
      }
    }
  }
}

TEST_F(SunEventTest, PlaceSourcesAndTheirErrors) {
  std::string data = ::testing::TempDir() + "sun-XXXXXX";
  ASSERT_NE(::mkdtemp(data.data()), nullptr);
  const SystemTime sochi = sun::calc(local(2026, 3, 20, 12, 0), 43.6028, 39.7342, sun::kOfficial).sunrise;
  struct Case {
    const char* props;
    bool geo;
    std::function<engine::Place()> location;
    std::string first_line;
  } cases[] = {
      {R"({"source":"coords","lat":0,"lon":0})", true, nullptr, "не удалось рассчитать событие: не заданы координаты"},
      {R"({"source":"coords"})", true, nullptr, "не удалось рассчитать событие: не заданы координаты"},
      {R"({"source":"city","city":"Москва"})", false, nullptr, "не удалось рассчитать событие: геокодер недоступен"},
      {R"({"source":"city","city":" "})", true, nullptr, "не удалось рассчитать событие: не указан город"},
      {R"({"source":"city","city":"Атлантида"})", true, nullptr,
       "не удалось рассчитать событие: геокодер недоступен: "},
      {R"({})", true, nullptr, "не удалось рассчитать событие: местоположение не настроено"},
      {R"({"source":"gps"})", true, [] { return engine::Place{"", 0, 0}; },
       "не удалось рассчитать событие: в настройках службы не задано местоположение"},
      {R"({"source":"city","city":"москва"})", true, nullptr, "Москва: 55.7558, 37.6173 (builtin)"},
      {R"({})", true, [] { return engine::Place{"Сочи", 43.6028, 39.7342}; }, "восход — " + stamp(sochi)},
  };
  for (const auto& c : cases) {
    Sun sun(c.props, local(2026, 3, 20, 0, 0));
    if (c.geo) sun.scene.env().services_record.geo = std::make_shared<geo::Resolver>(data, test::closed_base());
    sun.scene.env().services_record.location = c.location;
    sun.start();
    ASSERT_TRUE(sun.journal.wait([](const auto& logs) { return !logs.empty(); })) << c.props;
    const auto& first = sun.journal.all()[0];
    EXPECT_TRUE(first.text.starts_with(c.first_line)) << c.props << " → " << first.text;
    if (c.first_line.starts_with("не удалось")) {
      EXPECT_EQ(first.level, LogLevel::Error);
    }
  }
  std::filesystem::remove_all(data);
}

TEST_F(SunEventTest, FailedPlansAreRetriedAndStoppedBlocksStaySilent) {
  {
    // A failed plan is made again fifteen minutes later, not before.
    Sun sun(R"({"source":"coords"})", local(2026, 3, 20, 0, 0));
    sun.start();
    EXPECT_FALSE(sun.journal.line("не удалось").empty());
    sun.walk(15min - 1ms);
    sun.journal.wait([](const auto&) { return true; });
    EXPECT_EQ(sun.journal.all().size(), 1u);
    sun.walk(1ms);
    EXPECT_FALSE(sun.journal.line("не удалось", 2).empty());
  }
  const SystemTime rise = sunrise_on(local(2026, 3, 20, 12, 0));
  Sun sun(props(), rise - 1200ms);
  sun.start();
  ASSERT_FALSE(sun.journal.line("восход").empty());
  sun.scene.stop();
  EXPECT_EQ(sun.scene.clock().pending(), 0u);
  sun.scene.clock().advance(2s);
  EXPECT_TRUE(sun.scene.env().take_hits().empty());
}

TEST_F(SunEventTest, ClockJumpsReplanAndNeverRepeatAnEvent) {
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  Sun sun(props(), local(2026, 3, 20, 12, 0));
  sun.start();
  EXPECT_FALSE(sun.journal.line("закат").empty());
  // The clock is set forward to just before the sunset: the next wake notices and plans again.
  sun.scene.clock().set_wall(set - 90s);
  sun.advance(1min);
  EXPECT_EQ(sun.journal.line("закат", 2), "закат — " + stamp(set) + " (локально, через 30s)");
  sun.advance(30s);
  auto hits = sun.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "False");
  EXPECT_FALSE(sun.journal.line("восход").empty());  // tomorrow's
  // Set back by two hours after the event: the sunset already sent is not sent again.
  sun.scene.clock().set_wall(set - 2h);
  sun.advance(1min);
  EXPECT_FALSE(sun.journal.line("восход", 2).empty());
  sun.walk(3h);
  EXPECT_TRUE(sun.hits().empty());
  sun.journal.wait([](const auto&) { return true; });
  int sunsets = 0;
  for (const auto& e : sun.journal.all()) sunsets += e.text.starts_with("закат") ? 1 : 0;
  EXPECT_EQ(sunsets, 2);
}

// The clock set forward over the planned event: up to an hour late the event still goes out,
// with a warning that says so; later than that it is left out, with a warning too. Either way
// the plan goes on to the next event.
TEST_F(SunEventTest, AClockSetForwardOverTheEventSendsItWhenLessThanAnHourLate) {
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  const SystemTime rise = sunrise_on(local(2026, 3, 21, 12, 0));
  const struct {
    std::chrono::minutes step_past;  // where the step puts the clock, after the sunset
    std::size_t hits;
    std::string line;
  } cases[] = {
      {20min, 1, "часы переведены вперёд: закат " + stamp(set) + " отправлен с опозданием 21m0s"},
      {58min, 1, "часы переведены вперёд: закат " + stamp(set) + " отправлен с опозданием 59m0s"},
      {60min, 0, "часы переведены вперёд: закат " + stamp(set) + " пропущен, опоздание 1h1m0s"},
      {5h, 0, "часы переведены вперёд: закат " + stamp(set) + " пропущен, опоздание 5h1m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Sun sun(props(), local(2026, 3, 20, 12, 0));
    sun.start();
    EXPECT_FALSE(sun.journal.line("закат").empty());
    sun.scene.clock().set_wall(set + c.step_past);
    sun.advance(1min);
    const auto hits = sun.hits();
    ASSERT_EQ(hits.size(), c.hits);
    if (c.hits > 0) {
      EXPECT_EQ(hits[0].msg.payload, "False");
      EXPECT_EQ(hits[0].msg.vars.at("event"), "sunset");
    }
    EXPECT_EQ(sun.journal.line("часы"), c.line);
    EXPECT_TRUE(sun.journal.line("восход").starts_with("восход — " + stamp(rise))) << sun.journal.line("восход");
    for (const auto& e : sun.journal.all()) {
      if (e.text == c.line) {
        EXPECT_EQ(e.level, LogLevel::Warn);
      }
    }
  }
}

// The clock set back by days right after a sunset: that sunset's replay is the one event left
// out (the same event is not sent twice within twelve hours on the steady clock), and the
// sunrise after it is planned at once, not days later when the wall clock is back where it was.
TEST_F(SunEventTest, AClockSetBackByDaysCostsAtMostOneEvent) {
  const SystemTime set = sunset_on(local(2026, 3, 20, 12, 0));
  Sun sun(props(), set - 90s);
  sun.start();
  sun.walk(2min);
  auto hits = sun.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "False");
  EXPECT_TRUE(sun.journal.line("восход").starts_with("восход — " + stamp(sunrise_on(local(2026, 3, 21, 12, 0)))));

  // Three days back, half an hour before that day's sunset.
  sun.scene.clock().set_wall(sunset_on(local(2026, 3, 17, 12, 0)) - 30min);
  sun.advance(1min);
  const SystemTime rise = sunrise_on(local(2026, 3, 18, 12, 0));
  EXPECT_TRUE(sun.journal.line("восход", 2).starts_with("восход — " + stamp(rise) + " (локально, через "))
      << sun.journal.line("восход", 2);
  // Twelve hours on, the sunrise comes and the day runs as usual.
  const auto to_rise = std::chrono::ceil<std::chrono::milliseconds>(rise - sun.scene.clock().now());
  sun.walk(to_rise);
  hits = sun.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].msg.payload, "True");
  EXPECT_TRUE(sun.journal.line("закат", 2).starts_with("закат — " + stamp(sunset_on(local(2026, 3, 18, 12, 0)))))
      << sun.journal.line("закат", 2);
}

}  // namespace
}  // namespace dororiruvi::blocks
