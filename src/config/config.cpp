/*
 * Reads the YAML settings file into a Config, brings its values into range, and writes it back.
 * Settings::load() runs read_file(), parse() and normalise(); each update changes the copy in
 * memory under mu_ and then calls save(), which encodes the whole Config and replaces the file.
 * mu_ guards config_, while save_mu_ puts the writers in order and is taken before mu_. A new
 * setting needs a line in both decode() and encode(), or it is lost at the next save. The JSON
 * functions at the end convert the broker and location settings for callers.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace dororiruvi::config {
namespace {

// ---- decoding -------------------------------------------------------------------------------
// The file is decoded over a record that already holds the defaults: a key that is absent or
// written without a value keeps its default, a value of the wrong shape is an error naming the
// line and the key.

int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

// A scalar is shown quoted, as written in the file; of a map or a list only the kind is named.
Error type_error(const YAML::Node& node, std::string_view key, std::string_view want) {
  std::string got;
  switch (node.Type()) {
    case YAML::NodeType::Map: got = "отображение"; break;
    case YAML::NodeType::Sequence: got = "список"; break;
    default: got = quote(node.Scalar()); break;
  }
  return Error(textf("строка %d: %s: ожидалось %s, получено %s", line_of(node), key, want, got),
               ErrorKind::Invalid);
}

// A quoted scalar is text even when it looks like a number.
bool is_plain_scalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() != "!"; }

Result<void> read_field(const YAML::Node& map, const char* key, std::string& out) {
  const YAML::Node node = map[key];
  // IsDefined() has to come first: asking a missing node for its type throws in yaml-cpp. The same
  // order is kept in every reader below.
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsScalar()) return fail(type_error(node, key, "текст"));
  out = node.Scalar();  // numbers and truth values are taken as written, like any text
  return {};
}

Result<void> read_field(const YAML::Node& map, const char* key, int& out) {
  const YAML::Node node = map[key];
  if (!node.IsDefined() || node.IsNull()) return {};
  long long value = 0;
  // Decoding into long long first lets a value such as 3000000000 be refused by the range check
  // instead of being cut to int. A quoted "5" is refused too, since it is text.
  if (!is_plain_scalar(node) || !YAML::convert<long long>::decode(node, value) || value < INT_MIN ||
      value > INT_MAX) {
    return fail(type_error(node, key, "целое число"));
  }
  out = static_cast<int>(value);
  return {};
}

Result<void> read_field(const YAML::Node& map, const char* key, double& out) {
  const YAML::Node node = map[key];
  if (!node.IsDefined() || node.IsNull()) return {};
  double value = 0;
  if (!is_plain_scalar(node) || !YAML::convert<double>::decode(node, value)) {
    return fail(type_error(node, key, "число"));
  }
  out = value;
  return {};
}

Result<void> read_field(const YAML::Node& map, const char* key, std::vector<std::string>& out) {
  const YAML::Node node = map[key];
  if (!node.IsDefined()) return {};
  // Unlike the scalar readers, a list key without a value empties the list instead of leaving what
  // it held.
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsSequence()) return fail(type_error(node, key, "список"));
  // Collected aside, so out keeps its old content when an item is of the wrong shape.
  std::vector<std::string> items;
  for (const auto& item : node) {
    // An item without a value counts as an empty text and keeps its place in the list.
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return fail(type_error(item, key, "текст"));
    }
  }
  out = std::move(items);
  return {};
}

// The fields of a section in order, as pairs of key and target; the first that fails gives its
// error.
Result<void> read_fields(const YAML::Node&) { return {}; }
// Takes one key and target per step and calls itself with the rest until only the map is left.
// Overloads of read_field() pick the reader by the target's type, so changing a field's type in
// Config changes what the file may hold.
template <class T, class... Rest>
Result<void> read_fields(const YAML::Node& map, const char* key, T& out, Rest&&... rest) {
  DR_TRY_VOID(read_field(map, key, out));
  return read_fields(map, std::forward<Rest>(rest)...);
}

// The section under key; nothing when it is absent or written without a value.
Result<std::optional<YAML::Node>> section(const YAML::Node& map, const char* key) {
  const YAML::Node node = map[key];
  if (!node.IsDefined() || node.IsNull()) return std::nullopt;
  if (!node.IsMap()) return fail(type_error(node, key, "отображение"));
  return node;
}

// auth: {passwordHash: TEXT, tokens: [{name: TEXT, hash: TEXT}, ...]}
Result<void> decode_auth(const YAML::Node& root, Auth& auth) {
  const auto a = DR_TRY(section(root, "auth"));
  if (!a) return {};
  DR_TRY_VOID(read_field(*a, "passwordHash", auth.password_hash));
  const YAML::Node tokens = (*a)["tokens"];
  if (!tokens.IsDefined() || tokens.IsNull()) return {};
  if (!tokens.IsSequence()) return fail(type_error(tokens, "tokens", "список"));
  // Tokens are appended, which relies on the list being empty in the default configuration. A
  // token without a name or a hash is accepted here with that field empty.
  for (const auto& item : tokens) {
    if (!item.IsMap()) return fail(type_error(item, "tokens", "отображение"));
    ApiToken token;
    DR_TRY_VOID(read_fields(item, "name", token.name, "hash", token.hash));
    auth.tokens.push_back(std::move(token));
  }
  return {};
}

// Keys not named here are ignored without an error, and the next save() does not write them back.
// An error can leave c half filled; parse() then discards it.
Result<void> decode(const YAML::Node& root, Config& c) {
  if (!root.IsDefined() || root.IsNull()) return {};  // an empty file: all defaults
  if (!root.IsMap()) return fail(type_error(root, "настройки", "отображение"));
  DR_TRY_VOID(read_fields(root, "listen", c.listen, "dataDir", c.data_dir, "logLimit", c.log_limit, "dedupeMs",
                          c.dedupe_ms, "runsKeep", c.runs_keep));
  if (const auto m = DR_TRY(section(root, "mqtt")); m) {
    DR_TRY_VOID(read_fields(*m, "broker", c.mqtt.broker, "clientId", c.mqtt.client_id, "username", c.mqtt.username,
                            "password", c.mqtt.password, "prefix", c.mqtt.prefix, "caFile", c.mqtt.ca_file));
  }
  if (const auto l = DR_TRY(section(root, "location")); l) {
    DR_TRY_VOID(read_fields(*l, "city", c.location.city, "lat", c.location.lat, "lon", c.location.lon));
  }
  if (const auto t = DR_TRY(section(root, "telegram")); t) {
    DR_TRY_VOID(read_fields(*t, "token", c.telegram.token, "chats", c.telegram.chats));
  }
  if (const auto e = DR_TRY(section(root, "endpoints")); e) {
    DR_TRY_VOID(read_fields(*e, "forecast", c.endpoints.forecast, "geocoding", c.endpoints.geocoding, "telegram",
                            c.endpoints.telegram));
  }
  if (const auto w = DR_TRY(section(root, "web")); w) DR_TRY_VOID(read_field(*w, "allowedHosts", c.web.allowed_hosts));
  DR_TRY_VOID(decode_auth(root, c.auth));
  return {};
}

Result<Config> parse(std::string_view text) {
  Config config = default_config();
  // yaml-cpp reports broken syntax by throwing; it is turned into an Invalid error here, so
  // callers deal with one kind of failure. Its marks count from 0, hence the + 1 for both line and
  // column.
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    DR_TRY_VOID(decode(root, config));
  } catch (const YAML::Exception& e) {
    return fail(textf("строка %d, символ %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg),
                ErrorKind::Invalid);
  }
  return config;
}

// ---- encoding -------------------------------------------------------------------------------

// A text value, always in double quotes. Written plain, a chat id 300, a login yes or 007, a
// password ~ or null would read back in other YAML tools (and partly in ours) as a number, a
// truth value or nothing; quoted, every reader takes it as the text it is.
struct Text {
  // Only a reference: a Text is meant to live within the one output expression it is built in.
  const std::string& value;
};

// DoubleQuoted holds for the next value only, so every text needs its own Text wrapper.
YAML::Emitter& operator<<(YAML::Emitter& out, const Text& text) { return out << YAML::DoubleQuoted << text.value; }

// Written only when the login has something in it, so files of setups without it stay as
// they were.
void encode_auth(YAML::Emitter& out, const Auth& auth) {
  if (auth.password_hash.empty() && auth.tokens.empty()) return;
  out << YAML::Key << "auth" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "passwordHash" << YAML::Value << Text{auth.password_hash};
  out << YAML::Key << "tokens" << YAML::Value;
  // An empty list is written in flow form, as []. The setting applies to this one sequence.
  if (auth.tokens.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& token : auth.tokens) {
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value << Text{token.name};
    out << YAML::Key << "hash" << YAML::Value << Text{token.hash};
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
}

// Writes every field that decode() reads, the optional ones only when they hold something. The
// text it returns contains the passwords and tokens as they are.
Result<std::string> encode(const Config& c) {
  YAML::Emitter out;
  out.SetIndent(2);
  // Coordinates are written in their shortest exact form, so a restart reads back the same value.
  const auto number = [&](double v) { out << YAML::Value << format_num(v); };
  out << YAML::BeginMap;
  out << YAML::Key << "listen" << YAML::Value << Text{c.listen};
  out << YAML::Key << "dataDir" << YAML::Value << Text{c.data_dir};
  out << YAML::Key << "logLimit" << YAML::Value << c.log_limit;
  out << YAML::Key << "dedupeMs" << YAML::Value << c.dedupe_ms;
  out << YAML::Key << "runsKeep" << YAML::Value << c.runs_keep;
  out << YAML::Key << "mqtt" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "broker" << YAML::Value << Text{c.mqtt.broker};
  out << YAML::Key << "clientId" << YAML::Value << Text{c.mqtt.client_id};
  out << YAML::Key << "username" << YAML::Value << Text{c.mqtt.username};
  out << YAML::Key << "password" << YAML::Value << Text{c.mqtt.password};
  out << YAML::Key << "prefix" << YAML::Value << Text{c.mqtt.prefix};
  if (!c.mqtt.ca_file.empty()) out << YAML::Key << "caFile" << YAML::Value << Text{c.mqtt.ca_file};
  out << YAML::EndMap;
  out << YAML::Key << "location" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "city" << YAML::Value << Text{c.location.city};
  out << YAML::Key << "lat";
  number(c.location.lat);
  out << YAML::Key << "lon";
  number(c.location.lon);
  out << YAML::EndMap;
  out << YAML::Key << "telegram" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "token" << YAML::Value << Text{c.telegram.token};
  out << YAML::Key << "chats" << YAML::Value;
  if (c.telegram.chats.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& chat : c.telegram.chats) out << Text{chat};
  out << YAML::EndSeq;
  out << YAML::EndMap;
  out << YAML::Key << "endpoints" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "forecast" << YAML::Value << Text{c.endpoints.forecast};
  out << YAML::Key << "geocoding" << YAML::Value << Text{c.endpoints.geocoding};
  out << YAML::Key << "telegram" << YAML::Value << Text{c.endpoints.telegram};
  out << YAML::EndMap;
  // Written only when set, so files that never had it stay as they were.
  if (!c.web.allowed_hosts.empty()) {
    out << YAML::Key << "web" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "allowedHosts" << YAML::Value << YAML::BeginSeq;
    for (const auto& name : c.web.allowed_hosts) out << Text{name};
    out << YAML::EndSeq;
    out << YAML::EndMap;
  }
  encode_auth(out, c.auth);
  out << YAML::EndMap;
  // The emitter does not throw on misuse such as an unbalanced map; it only remembers the error,
  // so it is checked once, before the text is taken.
  if (!out.good()) return fail(textf("запись настроек: %s", out.GetLastError()));
  std::string image(out.c_str(), out.size());
  // The emitter leaves the last line open.
  image.push_back('\n');
  return image;
}

std::string trim_chars(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

void normalise_endpoint(std::string& address, const char* fallback) {
  // s points into address. The right-hand side below builds a new string before address is
  // overwritten, so the view is still good when it is read.
  std::string_view s = trim_space(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  address = s.empty() ? std::string(fallback) : std::string(s);
}

// Host headers are compared without case and without a trailing dot; a blank entry would
// match nothing, and a repeated one nothing more.
void normalise_host_names(std::vector<std::string>& names) {
  // The first of several equal names keeps its place. " Home.Local. " and "home.local" both end up
  // as "home.local"; an entry of a lone dot becomes empty and is dropped.
  std::vector<std::string> out;
  for (const auto& entry : names) {
    std::string_view s = trim_space(entry);
    if (s.ends_with('.')) s.remove_suffix(1);
    std::string name = to_lower_ascii(s);
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  names = std::move(out);
}

// A broker address reduced to what tells brokers apart: "scheme://host:port", with scheme
// aliases and default ports resolved. Nothing when the text is not an address we can read.
std::optional<std::string> broker_identity(std::string_view text) {
  std::string_view rest = trim_space(text);
  std::string scheme = "tcp";
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = to_lower_ascii(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  // The scheme sets the default port, and a port found in the address replaces it below.
  std::string_view port;
  if (scheme == "tcp" || scheme == "mqtt") {
    scheme = "tcp";
    port = "1883";
  } else if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") {
    scheme = "ssl";
    port = "8883";
  } else if (scheme == "ws") {
    port = "80";
  } else if (scheme == "wss") {
    port = "443";
  } else {
    return std::nullopt;
  }
  // For WebSocket addresses the path is cut off, so two that differ only in their path count as
  // the same broker.
  if (scheme == "ws" || scheme == "wss") rest = rest.substr(0, rest.find('/'));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // An IPv6 address loses its brackets. Its own colons are why the port is looked for only after
    // the closing one.
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the last colon starts the port, so a bare IPv6 address has its last group
    // taken for one.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // "host:" ends here: the colon replaced the default port with an empty one. The port is only
  // checked for digits, not for its range.
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return scheme + "://" + to_lower_ascii(host) + ":" + std::string(port);
}

}  // namespace

Config default_config() { return Config{}; }

bool same_broker(std::string_view a, std::string_view b) {
  const auto x = broker_identity(a);
  const auto y = broker_identity(b);
  if (x && y) return *x == *y;
  // If neither can be read, only the same text counts as the same broker; two empty addresses are
  // equal. If just one can be read they differ.
  return !x && !y && trim_space(a) == trim_space(b);
}

// Runs after a load and again after each broker update, so it must leave values it has already
// brought into shape unchanged.
void normalise(Config& c) {
  if (c.listen.empty()) c.listen = kDefaultListen;
  if (c.data_dir.empty()) c.data_dir = kDefaultDataDir;
  if (c.log_limit < 1) c.log_limit = kDefaultLogLimit;
  if (c.dedupe_ms < 0) c.dedupe_ms = 0;
  // A count below 1 falls back to the default, while one that is too large is cut to the maximum.
  if (c.runs_keep < 1) c.runs_keep = kDefaultRunsKeep;
  if (c.runs_keep > kMaxRunsKeep) c.runs_keep = kMaxRunsKeep;
  if (c.mqtt.client_id.empty()) c.mqtt.client_id = kDefaultClientId;
  // Spaces go before slashes, so " /home/ " becomes "home"; slashes inside the prefix stay. A
  // prefix of slashes alone becomes empty and takes the default.
  c.mqtt.prefix = trim_chars(trim_space(c.mqtt.prefix), '/');
  if (c.mqtt.prefix.empty()) c.mqtt.prefix = kDefaultPrefix;
  const std::string_view broker = trim_space(c.mqtt.broker);
  // An empty broker stays empty, with no default filled in. An address without a scheme gets tcp,
  // the same scheme broker_identity() assumes, so comparisons give the same answer before and
  // after.
  if (!broker.empty() && broker.find("://") == std::string_view::npos) {
    c.mqtt.broker = "tcp://" + std::string(broker);
  }
  normalise_endpoint(c.endpoints.forecast, kDefaultForecast);
  normalise_endpoint(c.endpoints.geocoding, kDefaultGeocoding);
  normalise_endpoint(c.endpoints.telegram, kDefaultTelegram);
  normalise_host_names(c.web.allowed_hosts);
}

Settings::Settings(std::string path, Config config) : path_(std::move(path)), config_(std::move(config)) {}

// Takes the configuration as it is, neither normalised nor written to disk.
std::shared_ptr<Settings> Settings::from_config(std::string path, Config config) {
  return std::shared_ptr<Settings>(new Settings(std::move(path), std::move(config)));
}

Result<std::shared_ptr<Settings>> Settings::load(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    // Only a missing file leads to the defaults. Any other read error is passed on, since saving
    // the defaults then could replace settings that exist but could not be read.
    if (!text.error().is_not_found()) return fail(wrap(textf("чтение %s", path), text.error()));
    auto settings = from_config(path, default_config());
    // The file is created at once, so a first start that cannot write it fails here.
    DR_TRY_VOID(settings->save());
    return settings;
  }
  auto config = parse(*text);
  if (!config) return fail(wrap(textf("разбор %s", path), config.error()));
  // The corrected values stay in memory; the file keeps its wording until the next save().
  normalise(*config);
  return from_config(path, std::move(*config));
}

Config Settings::snapshot() const {
  // The caller gets a whole copy, so it sees one consistent state and reads it without holding the
  // lock.
  std::shared_lock lock(mu_);
  return config_;
}

Result<StoredPassword> Settings::update(Mqtt mqtt) {
  StoredPassword outcome = StoredPassword::Replaced;
  {
    std::unique_lock lock(mu_);
    if (mqtt.password.empty()) {
      // An empty password in the request means "not entered". The stored one is kept only for the
      // same broker; for another it is dropped, so that it is not sent to a server it was not
      // meant for. The comparison and the change share one lock, so no other update can come
      // between them. With nothing stored the outcome is Kept.
      if (config_.mqtt.password.empty() || same_broker(mqtt.broker, config_.mqtt.broker)) {
        mqtt.password = config_.mqtt.password;
        outcome = StoredPassword::Kept;
      } else {
        outcome = StoredPassword::Dropped;
      }
    }
    // mqtt_from_json() does not read caFile, so without this line an update from there would erase
    // the path set in the file.
    mqtt.ca_file = config_.mqtt.ca_file;
    config_.mqtt = std::move(mqtt);
    normalise(config_);
  }
  // mu_ has to be free by now, since save() locks it again and would block on its own caller. If
  // the write fails, the error is returned but the new settings already hold in memory.
  DR_TRY_VOID(save());
  return outcome;
}

Result<void> Settings::update_location(Location location) {
  {
    std::unique_lock lock(mu_);
    // Stored as given; normalise() has no rule for the location.
    config_.location = std::move(location);
  }
  return save();
}

Result<void> Settings::update_telegram(std::string token, std::vector<std::string> chats) {
  {
    std::unique_lock lock(mu_);
    // An empty token means "unchanged", but the chats are always replaced: an empty list removes
    // them all.
    if (!token.empty()) config_.telegram.token = std::move(token);
    config_.telegram.chats = std::move(chats);
  }
  return save();
}

Result<void> Settings::update_auth(Auth auth) {
  {
    std::unique_lock lock(mu_);
    // Replaces the password hash and the whole token list; to add one token the caller passes the
    // old ones along with it.
    config_.auth = std::move(auth);
  }
  return save();
}

void Settings::set_listen(std::string listen) {
  // Changes only the copy in memory. The next save() for any other setting writes this address to
  // the file as well.
  std::unique_lock lock(mu_);
  config_.listen = std::move(listen);
}

Result<void> Settings::save() const {
  // Held across building and writing: a save that starts later also writes later, so two
  // updates racing each other leave the file with the state of the second.
  std::lock_guard order(save_mu_);
  std::string image;
  {
    std::shared_lock lock(mu_);
    // mu_ is held only while the text is built, so readers do not wait for the disk. If encoding
    // fails, the function returns before the file is touched.
    image = DR_TRY(encode(config_));
  }
  // A path without a directory part needs no directory made.
  if (const std::string dir = dir_of(path_); dir != ".") DR_TRY_VOID(make_dirs(dir, 0755));
  // The file holds the broker password and the Telegram token in plain text, so only its owner may
  // read it.
  return write_file_atomic(path_, image, 0600);
}

// The password is left out on purpose of the output; a client that sends the object back without
// one is covered by the empty-password rule in Settings::update().
Json to_json(const Mqtt& mqtt) {
  Json out{{"broker", mqtt.broker}, {"clientId", mqtt.client_id}, {"username", mqtt.username}, {"prefix", mqtt.prefix}};
  if (!mqtt.ca_file.empty()) out["caFile"] = mqtt.ca_file;
  return out;
}

Json to_json(const Location& location) {
  return Json{{"city", location.city}, {"lat", json_number(location.lat)}, {"lon", json_number(location.lon)}};
}

Result<Mqtt> mqtt_from_json(const Json& body) {
  DR_TRY_VOID(expect_object(body));
  // Starts from a fresh Mqtt, not from the stored one: the result replaces the broker settings as
  // a whole, apart from the password and caFile that Settings::update() may carry over.
  Mqtt m;
  DR_TRY_VOID(read_members(body, "broker", m.broker, "clientId", m.client_id, "username", m.username, "password",
                           m.password, "prefix", m.prefix));
  return m;
}

Result<Location> location_from_json(const Json& body) {
  DR_TRY_VOID(expect_object(body));
  // Also a fresh record, which Settings::update_location() then stores whole.
  Location l;
  DR_TRY_VOID(read_members(body, "city", l.city, "lat", l.lat, "lon", l.lon));
  return l;
}

}  // namespace dororiruvi::config
