// Sun times: the calculator against published reference figures and its rules (polar days,
// twilights, the search of Next), and the online client against a fake forecast service.

#include "sun/sun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/fake_http.h"

namespace dororiruvi::sun {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

// Sets the process zone (POSIX form, no tzdata needed) for the duration of a scope.
class Zone {
 public:
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

struct Date {
  int year, month, day;
};

SystemTime utc(Date d, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

SystemTime utc_clock(Date d, const std::string& hms) {
  return utc(d, std::stoi(hms.substr(0, 2)), std::stoi(hms.substr(3, 2)), std::stoi(hms.substr(6, 2)));
}

// Local noon of a date in the current zone.
SystemTime local_noon(Date d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::int64_t seconds_between(SystemTime a, SystemTime b) {
  return std::chrono::duration_cast<std::chrono::seconds>(a - b).count();
}

// Sunrise and sunset (UTC) at the visible edge of the sun (zenith 90.833°) from the equations of
// the NOAA Global Monitoring Laboratory's Solar Calculator (after Meeus, "Astronomical
// Algorithms"), evaluated for these places and dates, with the event time refined once as that
// calculator does. Empty: the sun neither rises nor sets that day (polar day or night).
struct Reference {
  const char* place;
  double lat, lon;
  const char* zone;
  Date date;
  std::string sunrise, sunset;
};
const Reference kReference[] = {
    {"Москва", 55.7558, 37.6173, "MSK-3", {2026, 3, 20}, "03:32:13", "15:42:56"},
    {"Москва", 55.7558, 37.6173, "MSK-3", {2026, 6, 21}, "00:44:31", "18:18:08"},
    {"Москва", 55.7558, 37.6173, "MSK-3", {2026, 9, 23}, "03:16:25", "15:26:19"},
    {"Москва", 55.7558, 37.6173, "MSK-3", {2026, 12, 21}, "05:57:27", "12:57:39"},
    {"Сочи", 43.6028, 39.7342, "MSK-3", {2026, 3, 20}, "03:24:42", "15:33:06"},
    {"Сочи", 43.6028, 39.7342, "MSK-3", {2026, 6, 21}, "01:39:42", "17:06:00"},
    {"Сочи", 43.6028, 39.7342, "MSK-3", {2026, 12, 21}, "04:51:03", "13:47:06"},
    {"Мурманск", 68.9585, 33.0827, "MSK-3", {2026, 1, 15}, "08:51:21", "11:03:24"},
    {"Мурманск", 68.9585, 33.0827, "MSK-3", {2026, 3, 20}, "03:47:46", "16:04:34"},
    {"Мурманск", 68.9585, 33.0827, "MSK-3", {2026, 6, 21}, "", ""},
    {"Мурманск", 68.9585, 33.0827, "MSK-3", {2026, 9, 23}, "03:31:27", "15:46:38"},
    {"Мурманск", 68.9585, 33.0827, "MSK-3", {2026, 12, 21}, "", ""},
    {"Кейптаун", -33.9249, 18.4241, "SAST-2", {2026, 3, 20}, "04:49:22", "16:57:35"},
    {"Кейптаун", -33.9249, 18.4241, "SAST-2", {2026, 6, 21}, "05:51:19", "15:44:54"},
    {"Кейптаун", -33.9249, 18.4241, "SAST-2", {2026, 12, 21}, "03:31:48", "17:56:54"},
};

TEST(Calc, WithinAMinuteOfTheReferenceTable) {
  for (const auto& r : kReference) {
    Zone zone(r.zone);
    const std::string name = std::string(r.place) + " " + std::to_string(r.date.month) + "/" + std::to_string(r.date.day);
    // Any instant of the local date will do; late evening checks that the date, not the hour, counts.
    std::tm tm{};
    tm.tm_year = r.date.year - 1900;
    tm.tm_mon = r.date.month - 1;
    tm.tm_mday = r.date.day;
    tm.tm_hour = 23;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    const DayTimes t = calc(std::chrono::system_clock::from_time_t(std::mktime(&tm)), r.lat, r.lon, kOfficial);
    if (r.sunrise.empty()) {
      EXPECT_FALSE(t.crosses) << name;
      EXPECT_EQ(t.sunrise, SystemTime{}) << name;
      EXPECT_EQ(t.sunset, SystemTime{}) << name;
      // Noon is still there, within the local date.
      EXPECT_LT(std::abs(seconds_between(t.noon, local_noon(r.date))), 3600) << name;
      continue;
    }
    ASSERT_TRUE(t.crosses) << name;
    EXPECT_LE(std::abs(seconds_between(t.sunrise, utc_clock(r.date, r.sunrise))), 60) << name << " sunrise";
    EXPECT_LE(std::abs(seconds_between(t.sunset, utc_clock(r.date, r.sunset))), 60) << name << " sunset";
    EXPECT_LT(t.sunrise, t.noon) << name;
    EXPECT_LT(t.noon, t.sunset) << name;
  }
}

TEST(Calc, InstantsAreWholeSecondsInOrderEveryDay) {
  Zone zone("MSK-3");
  for (const double lat : {0.0, 55.7558, -33.9249}) {
    for (int day = 0; day < 365; day += 7) {
      const DayTimes t = calc(utc({2026, 1, 1}, 12) + std::chrono::days(day), lat, 37.6173, kOfficial);
      ASSERT_TRUE(t.crosses) << lat << " " << day;
      EXPECT_LT(t.sunrise, t.noon);
      EXPECT_LT(t.noon, t.sunset);
      for (const SystemTime at : {t.sunrise, t.sunset, t.noon}) {
        EXPECT_EQ(at.time_since_epoch() % std::chrono::seconds(1), SystemTime::duration::zero());
      }
    }
  }
}

TEST(Calc, TwilightsWidenTheDayUntilTheyAreNeverReached) {
  Zone zone("MSK-3");
  const SystemTime spring = utc({2026, 3, 20}, 9);
  SystemTime prev_rise = calc(spring, 55.7558, 37.6173, kOfficial).sunrise;
  SystemTime prev_set = calc(spring, 55.7558, 37.6173, kOfficial).sunset;
  for (const double altitude : {kCivil, kNautical, kAstronomic}) {
    const DayTimes t = calc(spring, 55.7558, 37.6173, altitude);
    ASSERT_TRUE(t.crosses) << altitude;
    EXPECT_LT(t.sunrise, prev_rise) << altitude;
    EXPECT_GT(t.sunset, prev_set) << altitude;
    prev_rise = t.sunrise;
    prev_set = t.sunset;
  }
  // Midsummer in Moscow: the sun sets, but night never gets astronomically dark.
  const SystemTime summer = utc({2026, 6, 21}, 9);
  EXPECT_TRUE(calc(summer, 55.7558, 37.6173, kOfficial).crosses);
  EXPECT_FALSE(calc(summer, 55.7558, 37.6173, kAstronomic).crosses);
  EXPECT_FALSE(calc(summer, 90, 0, kOfficial).crosses);  // the pole itself
}

TEST(Next, FindsTheFirstEventStrictlyLater) {
  Zone zone("MSK-3");
  const double lat = 55.7558, lon = 37.6173;
  const DayTimes today = calc(utc({2026, 3, 20}, 9), lat, lon, kOfficial);
  const DayTimes tomorrow = calc(utc({2026, 3, 21}, 9), lat, lon, kOfficial);
  struct Case {
    SystemTime after;
    const char* event;
    SystemTime want;
  } cases[] = {
      {utc({2026, 3, 20}, 0), "sunrise", today.sunrise},
      {utc({2026, 3, 20}, 0), "sunset", today.sunset},
      {utc({2026, 3, 20}, 0), "", today.sunrise},       // anything but "sunset" is sunrise
      {utc({2026, 3, 20}, 0), "закат", today.sunrise},
      {today.sunrise, "sunrise", tomorrow.sunrise},     // exactly at the event: the next one
      {today.sunset - 1s, "sunset", today.sunset},
      {today.sunset, "sunset", tomorrow.sunset},
  };
  for (const auto& c : cases) {
    const auto got = next(c.after, lat, lon, kOfficial, c.event, 0);
    ASSERT_TRUE(got) << c.event;
    EXPECT_EQ(*got, c.want) << c.event;
  }
}

TEST(Next, PolarNightEndsWithTheFirstSunriseOrFailsOutsideTheRange) {
  Zone zone("MSK-3");
  const double lat = 68.9585, lon = 33.0827;
  const SystemTime midwinter = utc({2026, 12, 21}, 9);
  const auto rise = next(midwinter, lat, lon, kOfficial, "sunrise", 0);
  ASSERT_TRUE(rise);
  // The sun comes back to Murmansk in the middle of January.
  EXPECT_GT(*rise, utc({2027, 1, 8}));
  EXPECT_LT(*rise, utc({2027, 1, 20}));
  // The day before that has no sunrise, and the search never returns an instant of it.
  EXPECT_FALSE(calc(*rise - 24h, lat, lon, kOfficial).crosses);
  const auto set = next(midwinter, lat, lon, kOfficial, "sunset", 0);
  ASSERT_TRUE(set);
  EXPECT_GT(*set, *rise);

  const auto short_search = next(midwinter, lat, lon, kOfficial, "sunrise", 5);
  ASSERT_FALSE(short_search);
  EXPECT_EQ(short_search.error().text(), kNoCrossing);
  // Near the pole the night lasts over five months: a hundred days of search find nothing, the
  // default 201 days reach the spring.
  EXPECT_FALSE(next(utc({2026, 10, 5}), 89.5, 0, kOfficial, "sunrise", 100));
  const auto spring = next(utc({2026, 10, 5}), 89.5, 0, kOfficial, "sunrise", 0);
  ASSERT_TRUE(spring);
  EXPECT_GT(*spring, utc({2027, 3, 1}));
}

TEST(Julian, ConversionsKeepTheirFixedMeaning) {
  EXPECT_DOUBLE_EQ(julian_day(SystemTime{}), 2440587.5);
  EXPECT_DOUBLE_EQ(julian_day(utc({2000, 1, 1}, 12)), 2451545.0);
  EXPECT_EQ(from_julian(2451545.0), utc({2000, 1, 1}, 12));
  // Halves of a second round away from zero.
  EXPECT_EQ(from_julian(2440587.5 + 1.5 / 86400), SystemTime{2s});
}

// ---- online -----------------------------------------------------------------------------

std::string daily(const std::vector<std::int64_t>& rises, const std::vector<std::int64_t>& sets) {
  const auto list = [](const std::vector<std::int64_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  return R"({"latitude":55.75,"daily_units":{"sunrise":"unixtime"},"daily":{"time":[1,2,3],"sunrise":)" +
         list(rises) + R"(,"sunset":)" + list(sets) + "}}";
}

std::int64_t unix_of(SystemTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

TEST(Online, ReadsTheNextEventFromTheForecast) {
  const SystemTime day = utc({2026, 3, 20});
  const std::vector<std::int64_t> rises = {unix_of(day + 3h), unix_of(day + 27h), unix_of(day + 51h)};
  const std::vector<std::int64_t> sets = {unix_of(day + 15h), unix_of(day + 39h), unix_of(day + 63h)};
  FakeHttpServer forecast([&](const FakeRequest&) { return FakeResponse{200, daily(rises, sets)}; });
  const Online online(forecast.base());
  const auto ctx = fetch::Context::within(10s);

  auto got = online.next_event(ctx, 55.7558, 37.6173, "sunrise", day + 3h);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, day + 27h);  // strictly later
  got = online.next_event(ctx, 55.7558, 37.6173, "sunset", day + 4h);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, day + 15h);
  got = online.next_event(ctx, 55.7558, 37.6173, "", day);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, day + 3h);

  const auto requests = forecast.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/v1/forecast?latitude=55.7558&longitude=37.6173&daily=sunrise,sunset&timeformat=unixtime&timezone=UTC"
            "&forecast_days=3");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "dororiruvi/1.0");

  // Every day of the answer already past.
  got = online.next_event(ctx, 55.7558, 37.6173, "sunset", day + 70h);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "сервис не вернул ближайшее событие");
}

TEST(Online, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string prefix;
  } cases[] = {
      {"404", {404, "{}"}, "сервис восхода ответил 404 Not Found"},
      {"503", {503, "busy"}, "сервис восхода ответил 503 Service Unavailable"},
      {"not JSON", {200, "<html>oops</html>"}, "ответ сервиса не разобран: "},
      {"wrong shape", {200, R"({"daily":{"sunrise":"soon"}})"}, "ответ сервиса не разобран: "},
      {"too deep", {200, std::string(100, '[') + std::string(100, ']')}, "ответ сервиса не разобран: "},
      {"no daily", {200, R"({"error":false})"}, "сервис не вернул ближайшее событие"},
  };
  for (const auto& c : cases) {
    FakeHttpServer forecast([&](const FakeRequest&) { return c.answer; });
    const auto got = Online(forecast.base()).next_event(fetch::Context::within(10s), 1, 2, "sunrise", SystemTime{});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << c.name << ": " << got.error().text();
  }
  const auto refused = Online(test::closed_base()).next_event(fetch::Context::within(10s), 1, 2, "sunrise", SystemTime{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("сервис восхода недоступен: ")) << refused.error().text();
}

TEST(Online, DeadlinesTimeOutsAndCancellationEndTheRequest) {
  FakeHttpServer slow([](const FakeRequest&) { return FakeResponse{200, "{}", "", 5s}; });
  const auto started = std::chrono::steady_clock::now();
  // The caller's deadline.
  auto got = Online(slow.base()).next_event(fetch::Context::within(300ms), 1, 2, "sunrise", SystemTime{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), std::string("сервис восхода недоступен: ") + fetch::kDeadline);
  // The client's own time-out.
  got = Online(slow.base(), 300ms).next_event(fetch::Context::within(10s), 1, 2, "sunrise", SystemTime{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), std::string("сервис восхода недоступен: ") + fetch::kTimeout);
  // A stop request from another thread, as when the scenario stops.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  got = Online(slow.base()).next_event(fetch::Context::within(10s, stop.get_token()), 1, 2, "sunrise", SystemTime{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), std::string("сервис восхода недоступен: ") + fetch::kCancelled);
  // None of the three waited for the slow answer (generous bound: 5 s each otherwise).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
}

}  // namespace
}  // namespace dororiruvi::sun
