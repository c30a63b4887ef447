#pragma once
// Wall-clock helpers: Unix milliseconds for JSON and file names, RFC 3339 for value times.

#include <chrono>
#include <cstdint>
#include <string>

namespace dororiruvi {

using SystemTime = std::chrono::system_clock::time_point;

std::int64_t unix_millis(SystemTime t);
std::int64_t unix_millis_now();

// Local time with fractional seconds and the zone offset: 2026-12-15T10:20:30.123456789+03:00
// (trailing zeros of the fraction dropped, "Z" for UTC).
std::string rfc3339_local(SystemTime t);

}  // namespace dororiruvi
