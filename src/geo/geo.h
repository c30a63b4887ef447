#pragma once
// The place resolver: a city name typed by a user becomes coordinates. It looks in the cache of
// names resolved before (geocache.json in the data directory), then in a table of cities built
// into the program, and only then asks the geocoding service; it also suggests names for the
// editor's city field.
//
// Thread rule: every operation may run on several threads at once. mu_ guards cache_ only; the
// network call and the file write are made without it. save_mu_ orders the writes of the cache
// file so that the newest table always ends up on disk.

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fetch/fetch.h"

namespace dororiruvi::geo {

struct Place {
  std::string name;
  std::string country;  // left out of JSON when empty
  double lat = 0;       // degrees north
  double lon = 0;       // degrees east
  std::string source;   // "cache", "builtin" or "online"; left out of JSON when empty

  bool operator==(const Place&) const = default;
};
Json to_json(const Place& place);

// Trimmed of white space, lower-cased, every "ё" written as "е": the form names are keyed by.
std::string normalize(std::string_view text);
// Every byte but ASCII letters, digits and - . _ ~ as %XX (upper-case hexadecimal).
std::string url_escape(std::string_view text);

struct BuiltinCity {
  std::string_view key;  // normalized name, or an alias such as "питер"
  Place place;           // with an empty source
};
// The cities built into the program, in the order the table is written.
const std::vector<BuiltinCity>& builtin_cities();

class Resolver {
 public:
  static constexpr std::size_t kMaxSuggestions = 8;
  // Names kept in the cache at most; later names still resolve but are not remembered.
  static constexpr std::size_t kMaxCached = 1000;

  // base: scheme and host of the geocoding service. Loads data_dir/geocache.json; a missing or
  // damaged file leaves the cache empty (and is overwritten by the next new name).
  Resolver(const std::string& data_dir, std::string base,
           std::chrono::milliseconds timeout = std::chrono::seconds(8));

  // Errors: "не указан город", "город %q не найден", "геокодер недоступен: ...",
  // "геокодер ответил ...", "ответ геокодера не разобран: ...".
  Result<Place> resolve(const fetch::Context& ctx, std::string_view city);
  // Up to 8 places, built-in cities first, never an error. Neither reads nor writes the cache.
  std::vector<Place> search(const fetch::Context& ctx, std::string_view query) const;

  const std::string& path() const { return path_; }

 private:
  Result<std::vector<Place>> online(const fetch::Context& ctx, std::string_view name, int count) const;
  void remember(const std::string& key, const Place& place);

  const std::string path_;
  const std::string base_;
  const fetch::Client client_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Place, std::less<>> cache_;  // guarded by mu_
  std::mutex save_mu_;
};

}  // namespace dororiruvi::geo
