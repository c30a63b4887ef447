/*
 * Asks a forecast service for three days of sunrise and sunset times and picks the next one after
 * a given instant. next_event sends the request, has daily_times check the JSON and extract one
 * list, then scans that list. A reply of the wrong shape is an error, while an absent list counts
 * as empty and ends in NotFound.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "sun/sun.h"

namespace dororiruvi::sun {

namespace {

constexpr char kUserAgent[] = "dororiruvi/1.0";
constexpr std::int64_t kYear3000 = 32503680000;

// The daily times of the reply; anything else in it is ignored.
Result<std::vector<std::int64_t>> daily_times(const Json& reply, std::string_view member) {
  std::vector<std::int64_t> out;
  if (!reply.is_object()) return fail("ожидался объект JSON", ErrorKind::Invalid);
  const auto daily = reply.find("daily");
  if (daily == reply.end() || daily->is_null()) return out;
  if (!daily->is_object()) return fail("поле \"daily\": ожидался объект", ErrorKind::Invalid);
  const auto list = daily->find(member);
  if (list == daily->end() || list->is_null()) return out;
  if (!list->is_array()) return fail(textf("поле %q: ожидался массив", member), ErrorKind::Invalid);
  for (const Json& v : *list) {
    // One bad element, even a null, rejects the whole list.
    if (!v.is_number_integer()) return fail(textf("поле %q: ожидались целые числа", member), ErrorKind::Invalid);
    // An unsigned value too big for 64 signed bits wraps: 18446744073709551615 becomes -1, which
    // next_event skips as negative.
    out.push_back(v.get<std::int64_t>());
  }
  return out;
}

}  // namespace

Online::Online(std::string base, std::chrono::milliseconds timeout) : base_(std::move(base)), client_(timeout) {}

Result<SystemTime> Online::next_event(const fetch::Context& ctx, double lat, double lon, std::string_view event,
                                      SystemTime after) const {
  char query[192];
  std::snprintf(query, sizeof query,
                "/v1/forecast?latitude=%.4f&longitude=%.4f&daily=sunrise,sunset&timeformat=unixtime&timezone=UTC"
                "&forecast_days=3",
                lat, lon);
  fetch::Request request;
  request.url = base_ + query;
  request.headers.emplace_back("User-Agent", kUserAgent);
  const auto reply = DR_TRY(client_.get_json(
      ctx, request, {"сервис восхода недоступен", "сервис восхода ответил", "ответ сервиса не разобран"}));
  auto times = daily_times(reply, event == "sunset" ? "sunset" : "sunrise");
  if (!times) return fail(wrap("ответ сервиса не разобран", times.error()));
  for (const std::int64_t secs : *times) {
    // Beyond the year 3000 the instant would not fit the clock's nanoseconds; no sun event is there.
    if (secs < 0 || secs > kYear3000) continue;
    const SystemTime at{std::chrono::seconds(secs)};
    // Takes the first match in reply order without sorting, so it relies on ascending days. With
    // after at 1000, the times 900, 1000, 1100 give 1100.
    if (at > after) return at;
  }
  return fail("сервис не вернул ближайшее событие", ErrorKind::NotFound);
}

}  // namespace dororiruvi::sun
