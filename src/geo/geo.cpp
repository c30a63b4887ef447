#include "geo/geo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace dororiruvi::geo {

namespace {

constexpr char kUserAgent[] = "dororiruvi/1.0";
constexpr std::size_t kMaxCacheFile = 4 << 20;

// One code point from a UTF-8 text; a broken byte is taken as it is (0xFFFD-like, width 1).
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid = true;
  int len = 0;
  char32_t cp = 0;
  if (b < 0x80) {
    ++i;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    valid = false;
    ++i;
    return b;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    valid = false;
    ++i;
    return b;
  }
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      valid = false;
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Lower case for the scripts place names come in: Latin, Greek, Cyrillic, Armenian.
char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if ((c == 0x179 || c == 0x17B || c == 0x17D)) return c + 1;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) && c % 2 == 0) {
    return c + 1;
  }
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && c % 2 == 1) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  return c;
}

bool is_space(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Place of the cache file or the geocoding reply; a wrong kind of member fails the whole read.
Result<Place> place_from_cache(const Json& j) {
  if (!j.is_object()) return fail("ожидался объект", ErrorKind::Invalid);
  Place p;
  DR_TRY_VOID(read_members(j, "name", p.name, "country", p.country, "lat", p.lat, "lon", p.lon, "source", p.source));
  return p;
}

Result<std::vector<Place>> places_from_reply(const Json& reply) {
  std::vector<Place> out;
  if (!reply.is_object()) return fail("ожидался объект JSON", ErrorKind::Invalid);
  const auto results = reply.find("results");
  if (results == reply.end() || results->is_null()) return out;
  if (!results->is_array()) return fail("поле \"results\": ожидался массив", ErrorKind::Invalid);
  for (const Json& r : *results) {
    if (!r.is_object()) return fail("поле \"results\": ожидались объекты", ErrorKind::Invalid);
    Place p{.source = "online"};
    DR_TRY_VOID(read_members(r, "name", p.name, "country", p.country, "latitude", p.lat, "longitude", p.lon));
    out.push_back(std::move(p));
  }
  return out;
}

std::map<std::string, Place, std::less<>> load_cache(const std::string& path) {
  std::map<std::string, Place, std::less<>> cache;
  auto text = read_file(path);
  if (!text || text->size() > kMaxCacheFile) return cache;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return cache;
  for (const auto& [key, value] : json->items()) {
    auto place = place_from_cache(value);
    if (!place) return {};
    cache.insert_or_assign(key, std::move(*place));
    if (cache.size() >= Resolver::kMaxCached) break;
  }
  return cache;
}

}  // namespace

Json to_json(const Place& place) {
  Json j{{"name", place.name}};
  if (!place.country.empty()) j["country"] = place.country;
  j["lat"] = json_number(place.lat);
  j["lon"] = json_number(place.lon);
  if (!place.source.empty()) j["source"] = place.source;
  return j;
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Trim by code points, then lower-case the rest.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  while (i < text.size()) {
    const std::size_t at = i;
    bool valid = true;
    const char32_t cp = decode(text, i, valid);
    if (valid && is_space(cp)) continue;
    if (!seen) begin = at;
    seen = true;
    end = i;
  }
  if (!seen) return {};
  const std::string_view core = text.substr(begin, end - begin);
  for (i = 0; i < core.size();) {
    const std::size_t at = i;
    bool valid = true;
    const char32_t cp = decode(core, i, valid);
    if (!valid) {
      out.append(core.substr(at, i - at));
      continue;
    }
    char32_t lower = to_lower(cp);
    if (lower == 0x451) lower = 0x435;  // ё → е
    append_utf8(out, lower);
  }
  return out;
}

std::string url_escape(std::string_view text) { return percent_encode(text, is_unreserved_byte); }

Resolver::Resolver(const std::string& data_dir, std::string base, std::chrono::milliseconds timeout)
    : path_(join_path(data_dir, "geocache.json")), base_(std::move(base)), client_(timeout), cache_(load_cache(path_)) {}

Result<Place> Resolver::resolve(const fetch::Context& ctx, std::string_view city) {
  const std::string key = normalize(city);
  if (key.empty()) return fail("не указан город", ErrorKind::Invalid);
  {
    std::shared_lock lock(mu_);
    if (const auto it = cache_.find(key); it != cache_.end()) {
      Place p = it->second;
      p.source = "cache";
      return p;
    }
  }
  for (const BuiltinCity& row : builtin_cities()) {
    if (row.key != key) continue;
    Place p = row.place;
    p.source = "builtin";
    remember(key, p);
    return p;
  }
  auto found = DR_TRY(online(ctx, city, 1));
  if (found.empty()) return fail(textf("город %q не найден", city), ErrorKind::NotFound);
  remember(key, found.front());
  return found.front();
}

std::vector<Place> Resolver::search(const fetch::Context& ctx, std::string_view query) const {
  const std::string q = normalize(query);
  std::vector<Place> out;
  std::set<std::string, std::less<>> taken;
  if (!q.empty()) {
    for (const BuiltinCity& row : builtin_cities()) {
      if (out.size() >= kMaxSuggestions) break;
      if (!row.key.starts_with(q)) continue;
      Place p = row.place;
      p.source = "builtin";
      out.push_back(std::move(p));
      taken.emplace(row.key);
    }
  }
  if (out.size() < kMaxSuggestions) {
    if (auto found = online(ctx, query, static_cast<int>(kMaxSuggestions - out.size()))) {
      for (Place& p : *found) {
        if (out.size() >= kMaxSuggestions) break;
        if (taken.contains(normalize(p.name))) continue;
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

Result<std::vector<Place>> Resolver::online(const fetch::Context& ctx, std::string_view name, int count) const {
  fetch::Request request;
  request.url = base_ + "/v1/search?name=" + url_escape(name) + "&count=" + std::to_string(std::max(count, 1)) +
                "&language=ru&format=json";
  request.headers.emplace_back("User-Agent", kUserAgent);
  const auto reply = DR_TRY(client_.get_json(
      ctx, request, {"геокодер недоступен", "геокодер ответил", "ответ геокодера не разобран"}));
  auto places = places_from_reply(reply);
  if (!places) return fail(wrap("ответ геокодера не разобран", places.error()));
  return places;
}

void Resolver::remember(const std::string& key, const Place& place) {
  std::lock_guard save(save_mu_);
  Json file = Json::object();
  {
    std::unique_lock lock(mu_);
    if (!cache_.contains(key) && cache_.size() >= kMaxCached) return;
    cache_.insert_or_assign(key, place);
    for (const auto& [k, p] : cache_) file[k] = to_json(p);
  }
  // A failed write only costs a lookup after the next restart.
  (void)write_file_atomic(path_, json_text(file, JsonStyle::Indented) + "\n", 0644);
}

}  // namespace dororiruvi::geo
