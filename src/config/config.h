#pragma once
// The service settings: one YAML file (config.yaml), loaded at start into a live record that
// the entry, the hub and the settings endpoints share, and written back whole whenever the
// broker, location or Telegram settings change.
//
// Thread rule: Settings is safe for concurrent use. mu_ (readers-writer) guards config_;
// snapshot() and the building of the file image take it shared, the updates exclusive, and no
// method calls out while holding it. save_mu_ orders whole saves (image built and written as
// one step), so the file always ends up holding the newest state.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace dororiruvi::config {

inline constexpr char kDefaultListen[] = ":8099";
inline constexpr char kDefaultDataDir[] = "data";
inline constexpr char kDefaultBroker[] = "tcp://127.0.0.1:1883";
inline constexpr char kDefaultClientId[] = "zorv-scripts";
inline constexpr char kDefaultPrefix[] = "demo";
inline constexpr int kDefaultLogLimit = 500;
inline constexpr int kDefaultDedupeMs = 120;
// Runs of each scenario kept in the run history, and the most a setting may ask for.
inline constexpr int kDefaultRunsKeep = 20;
inline constexpr int kMaxRunsKeep = 200;
inline constexpr char kDefaultForecast[] = "https://api.open-meteo.com";
inline constexpr char kDefaultGeocoding[] = "https://geocoding-api.open-meteo.com";
inline constexpr char kDefaultTelegram[] = "https://api.telegram.org";

struct Mqtt {
  std::string broker = kDefaultBroker;
  std::string client_id = kDefaultClientId;
  std::string username;
  std::string password;  // never leaves the service: not in JSON answers, not in log lines
  std::string prefix = kDefaultPrefix;
  // The CAs (a PEM file) that a TLS broker's certificate must be signed by; empty means the
  // system's store. Set in the file by hand: the settings form does not carry it, so update()
  // keeps it, and it is written back only when set.
  std::string ca_file;

  bool operator==(const Mqtt&) const = default;
};

struct Location {
  std::string city;
  double lat = 0;  // degrees north
  double lon = 0;  // degrees east

  bool operator==(const Location&) const = default;
};

struct Telegram {
  std::string token;  // never leaves the service
  std::vector<std::string> chats;

  bool operator==(const Telegram&) const = default;
};

// Base addresses of the outside services (scheme and host, no trailing slash), so that tests
// can point them at fake servers.
struct Endpoints {
  std::string forecast = kDefaultForecast;
  std::string geocoding = kDefaultGeocoding;
  std::string telegram = kDefaultTelegram;

  bool operator==(const Endpoints&) const = default;
};

// Who may use the web interface and the API. With no password hash the login is off and
// everyone who reaches the port may use them, as before; tokens count only when it is on.
// Only hashes are kept: the password as crypto_pwhash_str wrote it (Argon2id, salted), each
// token as the hex of its hash. Set from the command line, never from a request; a file
// without this section reads and writes as before.
struct ApiToken {
  std::string name;
  std::string hash;

  bool operator==(const ApiToken&) const = default;
};

struct Auth {
  std::string password_hash;
  std::vector<ApiToken> tokens;

  bool operator==(const Auth&) const = default;
};

// The web server's own settings, set in the file by hand.
struct Web {
  // Names besides this machine's own under which the web server answers (a DNS name given to
  // it on the router, say); lower case, without port.
  std::vector<std::string> allowed_hosts;

  bool operator==(const Web&) const = default;
};

struct Config {
  std::string listen = kDefaultListen;
  std::string data_dir = kDefaultDataDir;  // relative to the settings file unless it begins with "/"
  Mqtt mqtt;
  Location location;
  Telegram telegram;
  int log_limit = kDefaultLogLimit;
  int dedupe_ms = kDefaultDedupeMs;
  int runs_keep = kDefaultRunsKeep;
  Endpoints endpoints;
  Auth auth;
  Web web;

  bool operator==(const Config&) const = default;
};

Config default_config();

// Corrects out-of-range values instead of refusing them: empty listen and data directory,
// log limit below 1, negative de-duplication window, empty client id, a prefix with blanks or
// slashes around it, a broker address without a scheme ("10.0.0.5:1883" → "tcp://10.0.0.5:1883";
// an empty broker stays empty), empty endpoints and their trailing slashes, allowed host names
// with blanks, capitals, a trailing dot, empty or repeated.
void normalise(Config& config);

// Whether two broker addresses name one broker: the same scheme (tcp:// and mqtt:// alike, as
// are ssl://, tls:// and mqtts://; none means tcp://), the same host (case-blind, brackets of an
// IPv6 address dropped) and the same port, the scheme's own port (1883, 8883, 80 for ws://, 443
// for wss://) standing in for a missing one. A WebSocket path does not count: it is the same
// server. Texts this cannot read match only when equal after trimming.
bool same_broker(std::string_view a, std::string_view b);

// What update() did with the stored broker password.
enum class StoredPassword : std::uint8_t {
  Kept,      // the form left it empty and the broker is the same one (or nothing was stored)
  Replaced,  // the form carried a new one
  Dropped,   // the form left it empty but names another broker: the old password is not sent there
};

class Settings {
 public:
  // Reads the file at path. A missing file is created with the defaults (its directory too)
  // and an error of that save is returned as it is; an empty file gives the defaults and is
  // left alone; keys missing from the file keep their defaults. Errors: "чтение PATH: ...",
  // "разбор PATH: ..." (also for a key of the wrong type).
  static Result<std::shared_ptr<Settings>> load(const std::string& path);

  // A live record that is not read from disk; save() still writes to path.
  static std::shared_ptr<Settings> from_config(std::string path, Config config);

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::string& path() const { return path_; }

  Config snapshot() const;

  // Replaces the broker settings whole, except that an empty password keeps the stored one
  // while the broker stays the same (same_broker); for another broker it is dropped, so that a
  // changed address never receives the old login. Then normalises and saves. On a failed save
  // the record keeps the new values (and the error is returned).
  Result<StoredPassword> update(Mqtt mqtt);
  // Replaces the location whole and saves.
  Result<void> update_location(Location location);
  // An empty token keeps the stored one; the chat list is replaced whole (empty clears it).
  Result<void> update_telegram(std::string token, std::vector<std::string> chats);

  // Replaces the login section whole and saves.
  Result<void> update_auth(Auth auth);

  // The command line's listen address; reaches the file with the next save.
  void set_listen(std::string listen);

  // Writes every key in a fixed order (the web section only when it lists names), owner-only
  // (0600), atomically, creating the directory.
  Result<void> save() const;

 private:
  Settings(std::string path, Config config);

  const std::string path_;
  mutable std::shared_mutex mu_;
  Config config_;  // guarded by mu_
  mutable std::mutex save_mu_;
};

// The broker settings as the browser sees them: broker, clientId, username, prefix, caFile
// (only when set; a path is no secret); never the password.
Json to_json(const Mqtt& mqtt);
Json to_json(const Location& location);

// Request bodies: missing members read as empty / 0, a member of the wrong type is an error.
// The broker form may carry password.
Result<Mqtt> mqtt_from_json(const Json& body);
Result<Location> location_from_json(const Json& body);

}  // namespace dororiruvi::config
