/*
 * Answers the API requests that save the location and Telegram settings, look up places, preview
 * sun times and try out a bot. Requests enter through the routes added at the end, which all call
 * one shared SettingsApi object on the work pool. A handler checks its input first, then calls the
 * App or an outside service and turns the result into JSON; a save reads the settings back from
 * the App for its reply. Calls to the geocoder and Telegram carry a time limit and the request's
 * cancel token.
 */
#include "web/settings_handlers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/text.h"
#include "config/config.h"
#include "engine/env.h"
#include "fetch/fetch.h"
#include "geo/geo.h"
#include "notify/telegram.h"
#include "sun/sun.h"
#include "web/handlers.h"

namespace dororiruvi::web {
namespace {

using namespace std::chrono_literals;

constexpr auto kPlaceLimit = 10s;
constexpr auto kChatsLimit = 15s;
// The bot check and the send in telegram_test share one context made from this limit, so it is not
// granted twice.
constexpr auto kTestLimit = 20s;

constexpr std::string_view kNoGeo = "геокодер недоступен";
constexpr std::string_view kNoTelegram = "Telegram недоступен";
constexpr std::string_view kNoLocation = "не задано местоположение";
constexpr std::string_view kPolar = "в этот день солнце не восходит или не заходит";
constexpr std::string_view kDefaultTestText = "ZORV Script на связи ⚡";
constexpr std::string_view kNoChats = "чаты не указаны — сообщение не отправлялось";

// The first value of a query parameter, decoded as a form value ("+" is a blank); empty when absent.
std::string query_value(std::string_view query, std::string_view name) {
  // Each pass cuts one pair off the front, so the loop ends even on stray "&" signs. For
  // "a=1&q=x+y" and the name "q", the first pass skips "a" and the second returns "x y".
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    // Plus signs must become blanks before percent-decoding: "a%2Bb+c" then gives "a+b c", while
    // the reverse order would lose the encoded plus.
    std::replace(key.begin(), key.end(), '+', ' ');
    if (percent_decode(key) != name) continue;
    // A bare "q" without "=" counts as found and empty, so a later "q=x" is not looked at.
    if (eq == std::string_view::npos) return {};
    std::string value(pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decode(value);
  }
  return {};
}

// A decimal number as typed in a query; anything unreadable (or not finite) counts as 0.
double query_number(std::string_view text) {
  // std::from_chars accepts no leading plus sign, so "+55.7" would otherwise read as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "55.7x" gives 0 and not 55.7. The finite check is needed
  // because from_chars also parses "inf" and "nan".
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

// Local time of the process's time zone as "HH:MM", with seconds dropped and not rounded: 05:59:59
// gives "05:59".
std::string clock_text(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[8];
  // The remainders keep each number to two digits and a possible sign, so the text and its
  // terminator fit in the 8 bytes whatever tm holds.
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

// A list of texts under the key; null or absent is an empty list.
Result<std::vector<std::string>> string_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return fail(textf("поле %q: ожидался массив, получено %s", key, json_type_name(*it)), ErrorKind::Invalid);
  }
  // One item of another type fails the whole list; the texts gathered so far are not returned.
  for (const Json& item : *it) {
    if (!item.is_string()) {
      return fail(textf("поле %q: ожидались строки, получено %s", key, json_type_name(item)), ErrorKind::Invalid);
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Several work threads may be inside one object at once. It holds nothing but the App reference,
// so it needs no lock of its own; a mutable member would change that.
class SettingsApi {
 public:
  explicit SettingsApi(app::App& app) : app_(app) {}

  Response save_location(const Request& req) {
    auto body = decode_object(req.body);
    if (!body) return error_response(400, body.error().text());
    auto location = config::location_from_json(*body);
    if (!location) return error_response(400, location.error().text());
    // Coordinates 0/0 together with a city mean "look the city up". The found name replaces the
    // typed one, and a failed lookup returns before anything is saved.
    if (location->lat == 0 && location->lon == 0 && !location->city.empty()) {
      auto place = resolve(location->city, req.cancel);
      if (!place) return error_response(400, place.error().text());
      location->city = place->name;
      location->lat = place->lat;
      location->lon = place->lon;
    }
    if (auto saved = app_.update_location(*location); !saved) {
      return error_response(500, saved.error().text());
    }
    Json reply = Json::object();
    reply["location"] = config::to_json(app_.settings_snapshot().location);
    reply["ok"] = true;
    return json_response(200, reply);
  }

  Response geo_search(const Request& req) {
    Json list = Json::array();
    const std::string q = query_value(req.query, "q");
    const auto& geo = services().geo;
    // An empty query or a missing geocoder is answered with an empty list and status 200, not with
    // an error.
    if (q.empty() || !geo) return json_response(200, list);
    for (const auto& place : geo->search(fetch::Context::within(kPlaceLimit, req.cancel), q)) list.push_back(geo::to_json(place));
    return json_response(200, list);
  }

  Response sun_preview(const Request& req) {
    double lat = query_number(query_value(req.query, "lat"));
    double lon = query_number(query_value(req.query, "lon"));
    // The position comes from the coordinates, else the city, else the saved location. Only both
    // being 0 counts as not given: "lat=0&lon=30" is used as it stands.
    if (lat == 0 && lon == 0) {
      const std::string city = query_value(req.query, "city");
      if (!city.empty()) {
        auto place = resolve(city, req.cancel);
        if (!place) return error_response(400, place.error().text());
        lat = place->lat;
        lon = place->lon;
      } else {
        const auto saved = app_.settings_snapshot().location;
        lat = saved.lat;
        lon = saved.lon;
      }
    }
    if (lat == 0 && lon == 0) return error_response(400, kNoLocation);
    const sun::DayTimes today = sun::calc(std::chrono::system_clock::now(), lat, lon, sun::kOfficial);
    Json reply = Json::object();
    reply["lat"] = json_number(lat);
    reply["lon"] = json_number(lon);
    // Without a sunrise and sunset on this day the reply carries a note in place of the three
    // times, still with status 200.
    if (!today.crosses) {
      reply["note"] = kPolar;
    } else {
      reply["noon"] = clock_text(today.noon);
      reply["sunrise"] = clock_text(today.sunrise);
      reply["sunset"] = clock_text(today.sunset);
    }
    return json_response(200, reply);
  }

  Response save_telegram(const Request& req) {
    auto body = decode_object(req.body);
    if (!body) return error_response(400, body.error().text());
    auto token = json_get_string(*body, "token");
    if (!token) return error_response(400, token.error().text());
    auto chats = string_list(*body, "chats");
    if (!chats) return error_response(400, chats.error().text());
    // Both fields have been read by now, so a malformed chats list leaves the saved token alone
    // too.
    if (auto saved = app_.update_telegram(std::move(*token), std::move(*chats)); !saved) {
      return error_response(500, saved.error().text());
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["telegram"] = telegram_view(app_.settings_snapshot().telegram);
    return json_response(200, reply);
  }

  Response telegram_chats(const Request& req) {
    const auto& telegram = services().telegram;
    if (!telegram) return error_response(502, kNoTelegram);
    std::string token = query_value(req.query, "token");
    // A token in the query wins over the saved one, so a bot's chats can be listed before its
    // token is saved.
    if (token.empty()) token = app_.settings_snapshot().telegram.token;
    auto chats = telegram->chats(fetch::Context::within(kChatsLimit, req.cancel), token);
    if (!chats) return error_response(502, chats.error().text());
    Json list = Json::array();
    for (const auto& chat : *chats) list.push_back(notify::to_json(chat));
    return json_response(200, list);
  }

  Response telegram_test(const Request& req) {
    const auto& telegram = services().telegram;
    if (!telegram) return error_response(502, kNoTelegram);
    // A missing or malformed body is no error: whatever could be read is used.
    std::string token;
    std::vector<std::string> chats;
    std::string text;
    if (auto body = decode_body(req.body); body && body->is_object()) {
      if (auto v = json_get_string(*body, "token")) token = std::move(*v);
      if (auto v = string_list(*body, "chats")) chats = std::move(*v);
      if (auto v = json_get_string(*body, "text")) text = std::move(*v);
    }
    const config::Telegram saved = app_.settings_snapshot().telegram;
    // Each field falls back separately: a body with just a token tests that token against the
    // saved chats with the default text.
    if (token.empty()) token = saved.token;
    if (chats.empty()) chats = saved.chats;
    if (text.empty()) text = kDefaultTestText;
    const fetch::Context ctx = fetch::Context::within(kTestLimit, req.cancel);
    // The token is checked before any message goes out, so a refused one is reported as such and
    // nothing is sent.
    auto bot = telegram->me(ctx, token);
    if (!bot) return error_response(502, "токен не принят: " + bot.error().text());
    Json reply = Json::object();
    reply["bot"] = *bot;
    // With no chats in the body or the settings, an accepted token alone makes the test succeed,
    // and the note says that no message was sent.
    if (chats.empty()) {
      reply["note"] = kNoChats;
      reply["ok"] = true;
      return json_response(200, reply);
    }
    if (auto sent = telegram->send(ctx, token, chats, text, false, "none"); !sent) {
      return error_response(502, sent.error().text());
    }
    reply["ok"] = true;
    reply["sent"] = chats.size();
    return json_response(200, reply);
  }

 private:
  const engine::Services& services() { return app_.services(); }

  // Ends early when the client goes away (cancel), so no outside call outlives its asker.
  Result<geo::Place> resolve(std::string_view city, std::stop_token cancel) {
    const auto& geo = services().geo;
    // Both callers answer this error with 400, unlike geo_search, which treats a missing geocoder
    // as no results.
    if (!geo) return fail(std::string(kNoGeo));
    return geo->resolve(fetch::Context::within(kPlaceLimit, std::move(cancel)), city);
  }

  // Not owned: the App must outlive every handler that shares this object.
  app::App& app_;
};

}  // namespace

// The settings as shown to clients: the token itself is left out and only its presence is told. An
// empty chat list becomes null, not [].
Json telegram_view(const config::Telegram& telegram) {
  Json view = Json::object();
  if (telegram.chats.empty()) {
    view["chats"] = nullptr;
  } else {
    view["chats"] = telegram.chats;
  }
  view["hasToken"] = !telegram.token.empty();
  return view;
}

void add_settings_routes(Router& router, app::App& app) {
  auto api = std::make_shared<SettingsApi>(app);
  // Each handler captures the shared pointer by value, so the SettingsApi lives as long as any
  // route that uses it.
  const auto bind = [api](Response (SettingsApi::*method)(const Request&)) {
    return [api, method](const Request& req) { return ((*api).*method)(req); };
  };
  // Blocking matters for more than the waiting: a request's cancel token is never triggered for
  // handlers on the io threads, so an Inline route here would lose its early end.
  router.add("POST", "/api/settings/location", bind(&SettingsApi::save_location), Runs::Blocking);
  router.add("GET", "/api/geo/search", bind(&SettingsApi::geo_search), Runs::Blocking);
  router.add("GET", "/api/sun/preview", bind(&SettingsApi::sun_preview), Runs::Blocking);
  router.add("POST", "/api/settings/telegram", bind(&SettingsApi::save_telegram), Runs::Blocking);
  router.add("GET", "/api/telegram/chats", bind(&SettingsApi::telegram_chats), Runs::Blocking);
  router.add("POST", "/api/telegram/test", bind(&SettingsApi::telegram_test), Runs::Blocking);
}

}  // namespace dororiruvi::web
