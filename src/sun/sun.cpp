#include "sun/sun.h"

#include <cmath>
#include <ctime>
#include <numbers>

namespace dororiruvi::sun {

namespace {

constexpr double kUnixEpochJulian = 2440587.5;
constexpr double kJ2000 = 2451545.0;
constexpr double kAxialTilt = 0.40910517666747087;  // 23.44° in radians
constexpr double kPerihelionDrift = 0.0000470935;     // degrees a day

double deg2rad(double x) { return x * std::numbers::pi / 180.0; }
double rad2deg(double x) { return x * 180.0 / std::numbers::pi; }

struct Ecliptic {
  double anomaly;    // mean anomaly, radians
  double longitude;  // ecliptic longitude, radians
};

// The sun on the ecliptic `days` after J2000: mean anomaly, equation of the centre, longitude.
Ecliptic ecliptic(double days) {
  const double m = std::fmod(357.5291 + 0.98560028 * days, 360.0);
  const double mr = deg2rad(m);
  const double centre = 1.9148 * std::sin(mr) + 0.02 * std::sin(2 * mr) + 0.0003 * std::sin(3 * mr);
  // The perihelion's longitude is 102.9372° at J2000 and moves on by 1.72° a century. Left fixed,
  // the longitude falls behind by almost half a degree within three decades, and every spring
  // sunset comes a minute and a half early.
  const double lambda = std::fmod(m + centre + 180.0 + 102.9372 + kPerihelionDrift * days, 360.0);
  return Ecliptic{mr, deg2rad(lambda)};
}

double sin_declination(double days) { return std::sin(ecliptic(days).longitude) * std::sin(kAxialTilt); }

double hour_angle_cos(double sin_decl, double lat, double altitude) {
  const double cos_decl = std::cos(std::asin(sin_decl));
  return (std::sin(deg2rad(altitude)) - std::sin(deg2rad(lat)) * sin_decl) / (std::cos(deg2rad(lat)) * cos_decl);
}

// The hour angle as a fraction of a day; acos taken as π/2 − asin.
double day_fraction(double cos_w) { return rad2deg(std::numbers::pi / 2 - std::asin(cos_w)) / 360.0; }

bool crosses(double cos_w) { return cos_w >= -1.0 && cos_w <= 1.0; }  // false for NaN (a pole) too

// 12:00:00 local time of the date `day` falls on, moved by add_days calendar days.
SystemTime local_noon(SystemTime day, int add_days) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(day)));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += add_days;
  tm.tm_hour = 12;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

Error no_crossing() { return Error(kNoCrossing, ErrorKind::NotFound); }

double julian_day(SystemTime t) {
  const double secs = std::chrono::duration<double>(t.time_since_epoch()).count();
  return secs / 86400.0 + kUnixEpochJulian;
}

SystemTime from_julian(double j) {
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970; absurd
  // longitudes typed by hand must not overflow it.
  constexpr double kLimit = 9e9;
  double secs = std::round((j - kUnixEpochJulian) * 86400.0);
  if (!(secs > -kLimit)) secs = -kLimit;
  if (secs > kLimit) secs = kLimit;
  return SystemTime(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

DayTimes calc_at_noon(SystemTime noon, double lat, double lon, double altitude) {
  const double n = std::round(julian_day(noon) - kJ2000 + 0.0008);
  const double mean_time = n - lon / 360.0;
  const Ecliptic e = ecliptic(mean_time);
  const double transit = kJ2000 + mean_time + 0.0053 * std::sin(e.anomaly) - 0.0069 * std::sin(2 * e.longitude);

  DayTimes out;
  out.noon = from_julian(transit);
  const double cos_w = hour_angle_cos(std::sin(e.longitude) * std::sin(kAxialTilt), lat, altitude);
  if (!crosses(cos_w)) return out;
  const double w = day_fraction(cos_w);
  // The declination moves by up to 0.4° a day; taken at noon for both events it puts sunrise
  // and sunset a minute or more off around the equinoxes. Each event takes the declination of
  // its own moment instead (two rounds settle it to the second). Should the sun at that moment
  // no longer reach the altitude (the edge of a polar night), the noon estimate stands.
  const auto settle = [&](double sign) {
    double at = transit + sign * w;
    for (int round = 0; round < 2; ++round) {
      const double c = hour_angle_cos(sin_declination(at - kJ2000), lat, altitude);
      if (!crosses(c)) break;
      at = transit + sign * day_fraction(c);
    }
    return from_julian(at);
  };
  out.sunrise = settle(-1);
  out.sunset = settle(1);
  out.crosses = true;
  return out;
}

DayTimes calc(SystemTime day, double lat, double lon, double altitude) {
  return calc_at_noon(local_noon(day, 0), lat, lon, altitude);
}

Result<SystemTime> next(SystemTime after, double lat, double lon, double altitude, std::string_view event, int days) {
  const int limit = days > 0 ? days : 200;
  const bool sunset = event == "sunset";
  for (int i = 0; i <= limit; ++i) {
    const DayTimes t = calc_at_noon(local_noon(after, i), lat, lon, altitude);
    if (!t.crosses) continue;
    const SystemTime at = sunset ? t.sunset : t.sunrise;
    if (at > after) return at;
  }
  return std::unexpected(no_crossing());
}

}  // namespace dororiruvi::sun
