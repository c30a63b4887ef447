#pragma once
// Sun times: a calculator that needs no network (sunrise, sunset and solar noon of a day at a
// place, for any sun altitude), and a client that asks the forecast service for the next
// sunrise or sunset. Calendar dates are taken in the system's local time zone.
//
// Thread rule: the free functions are pure; an Online holds only constants, so one is shared by
// every scenario and the web server.

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "fetch/fetch.h"

namespace dororiruvi::sun {

// Sun altitudes of the events, degrees: the visible edge of the sun and the three twilights.
inline constexpr double kOfficial = -0.833;
inline constexpr double kCivil = -6;
inline constexpr double kNautical = -12;
inline constexpr double kAstronomic = -18;

// The one error of the calculator: polar day or night, or a twilight depth never reached.
inline constexpr char kNoCrossing[] = "в этот день солнце не пересекает заданную высоту";
Error no_crossing();

struct DayTimes {
  SystemTime sunrise{};  // the zero instant when the sun does not cross the altitude
  SystemTime sunset{};
  SystemTime noon{};  // always set
  bool crosses = false;
};

// The sun times of the local calendar date of `day`. lat and lon are degrees, north and east
// positive; altitude is negative below the horizon. All instants are whole seconds.
DayTimes calc(SystemTime day, double lat, double lon, double altitude);
// The same for the date whose local noon is the given instant (the date in any zone).
DayTimes calc_at_noon(SystemTime local_noon, double lat, double lon, double altitude);

// The first sunrise (or sunset, when event is "sunset") strictly after `after`, searching that
// day and the `days` following (200 when days < 1). kNoCrossing when none is in range.
Result<SystemTime> next(SystemTime after, double lat, double lon, double altitude, std::string_view event, int days);

// Julian day numbers as the calculator uses them (exposed for the tests).
double julian_day(SystemTime t);
SystemTime from_julian(double j);

class Online {
 public:
  // base: scheme and host of the forecast service, no trailing slash.
  explicit Online(std::string base, std::chrono::milliseconds timeout = std::chrono::seconds(8));

  // The first sunrise (sunset when event is "sunset") the forecast service reports strictly
  // after `after`. Errors: "сервис восхода недоступен: ...", "сервис восхода ответил 503
  // Service Unavailable", "ответ сервиса не разобран: ...", "сервис не вернул ближайшее событие".
  Result<SystemTime> next_event(const fetch::Context& ctx, double lat, double lon, std::string_view event,
                                SystemTime after) const;

 private:
  std::string base_;
  fetch::Client client_;
};

}  // namespace dororiruvi::sun
