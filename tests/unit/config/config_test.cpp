/*
 * Checks how the service's settings travel between a YAML file, memory and JSON. Most tests work
 * on a file in a temporary directory: they write a text or let loading create one, load it, and
 * compare the snapshot with the defaults plus the expected changes. Tests of saving and updating
 * then load the same path again, which proves that disk and memory agree. The rest cover the
 * correction of values, the comparison of broker addresses, error texts, and updates from several
 * threads at once.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/files.h"

namespace dororiruvi::config {
namespace {

// Owns a new directory for one test and removes it with everything inside when the test ends. It
// is declared before the settings that use it, so it outlives them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dr-config-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Only joins the path. The name may contain directories that do not exist yet, which the test
  // for a missing file relies on.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Keeps the permission bits and drops the file type. If stat fails, the test is marked as failed
// and the zeroed struct gives mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A failed read marks the test as failed and yields an empty text, so the caller carries on with
// its other checks.
std::string read(const std::string& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

// ASSERT needs a function returning void, and it leaves only this helper: after a failed write the
// calling test goes on.
void write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(write_file_atomic(path, text, 0600).has_value());
}

// Every key of the file, each on a line of its own, in the order people find them in.
void expect_every_key_in_order(const std::string& text) {
  std::size_t at = 0;
  for (const char* key : {"\nlisten:", "\ndataDir:", "\nlogLimit:", "\ndedupeMs:", "\nmqtt:", "\n  broker:",
                          "\n  clientId:", "\n  username:", "\n  password:", "\n  prefix:", "\nlocation:",
                          "\n  city:", "\n  lat:", "\n  lon:", "\ntelegram:", "\n  token:", "\n  chats:",
                          "\nendpoints:", "\n  forecast:", "\n  geocoding:", "\n  telegram:"}) {
    // The newline put in front lets "\nlisten:" match on the very first line. Each search starts
    // just past the previous match, so a key in the wrong place is not found. The indentation
    // tells the telegram section from the telegram key under endpoints.
    const std::size_t next = ("\n" + text).find(key, at);
    ASSERT_NE(next, std::string::npos) << key << " missing or out of order in\n" << text;
    at = next + 1;
  }
}

// Gives null after marking the test as failed, so a test that goes on using the settings should
// assert the pointer first.
std::shared_ptr<Settings> must_load(const std::string& path) {
  auto settings = Settings::load(path);
  // error() may be read only when there is no value, hence the condition.
  EXPECT_TRUE(settings.has_value()) << (settings ? "" : settings.error().text());
  return settings ? *settings : nullptr;
}

TEST(Normalise, CorrectsOutOfRangeValues) {
  const struct {
    const char* name;
    std::function<void(Config&)> edit;
    std::function<void(Config&)> want;
  } cases[] = {
      {"empty listen and data directory", [](Config& c) { c.listen = c.data_dir = ""; },
       [](Config& c) { c.listen = ":8099", c.data_dir = "data"; }},
      {"log limit zero", [](Config& c) { c.log_limit = 0; }, [](Config& c) { c.log_limit = 500; }},
      {"log limit negative", [](Config& c) { c.log_limit = -3; }, [](Config& c) { c.log_limit = 500; }},
      {"log limit one is kept", [](Config& c) { c.log_limit = 1; }, [](Config& c) { c.log_limit = 1; }},
      {"dedupe negative", [](Config& c) { c.dedupe_ms = -5; }, [](Config& c) { c.dedupe_ms = 0; }},
      {"dedupe zero is kept", [](Config& c) { c.dedupe_ms = 0; }, [](Config& c) { c.dedupe_ms = 0; }},
      {"empty client id", [](Config& c) { c.mqtt.client_id = ""; },
       [](Config& c) { c.mqtt.client_id = "zorv-scripts"; }},
      {"prefix with slashes", [](Config& c) { c.mqtt.prefix = "/home/"; }, [](Config& c) { c.mqtt.prefix = "home"; }},
      {"prefix blanks then slashes", [](Config& c) { c.mqtt.prefix = "  //a/b//  "; },
       [](Config& c) { c.mqtt.prefix = "a/b"; }},
      {"prefix of slashes only", [](Config& c) { c.mqtt.prefix = "///"; }, [](Config& c) { c.mqtt.prefix = "demo"; }},
      {"prefix of blanks only", [](Config& c) { c.mqtt.prefix = "  \t"; }, [](Config& c) { c.mqtt.prefix = "demo"; }},
      {"slashes inside blanks stay", [](Config& c) { c.mqtt.prefix = "/ x /"; }, [](Config& c) { c.mqtt.prefix = " x "; }},
      {"broker without scheme", [](Config& c) { c.mqtt.broker = " 192.168.1.5:1883 "; },
       [](Config& c) { c.mqtt.broker = "tcp://192.168.1.5:1883"; }},
      {"broker with scheme untouched", [](Config& c) { c.mqtt.broker = " ssl://h:8883"; },
       [](Config& c) { c.mqtt.broker = " ssl://h:8883"; }},
      {"empty broker stays empty", [](Config& c) { c.mqtt.broker = ""; }, [](Config& c) { c.mqtt.broker = ""; }},
      {"blank broker stays as it is", [](Config& c) { c.mqtt.broker = "  "; }, [](Config& c) { c.mqtt.broker = "  "; }},
      {"endpoint trailing slash", [](Config& c) { c.endpoints.telegram = "http://127.0.0.1:9/"; },
       [](Config& c) { c.endpoints.telegram = "http://127.0.0.1:9"; }},
      {"empty endpoint", [](Config& c) { c.endpoints.forecast = ""; },
       [](Config& c) { c.endpoints.forecast = "https://api.open-meteo.com"; }},
      {"allowed host names", [](Config& c) { c.web.allowed_hosts = {" Hub.Home.Arpa. ", "", "hub.home.arpa", "x.lan"}; },
       [](Config& c) { c.web.allowed_hosts = {"hub.home.arpa", "x.lan"}; }},
  };
  for (const auto& c : cases) {
    Config got = default_config();
    c.edit(got);
    normalise(got);
    // The expectation starts from its own set of defaults, so the comparison also fails if a
    // correction touches a field the case does not mention.
    Config want = default_config();
    c.want(want);
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(Load, MissingFileIsCreatedWithEveryKey) {
  TempDir dir;
  // Neither etc nor hub exists, so loading has to create both directories before it can write the
  // file.
  const std::string path = dir.file("etc/hub/config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->snapshot(), default_config());
  // The file can hold the broker password and the bot token, so only its owner may read it; the
  // directory stays open to others.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.file("etc/hub")), 0755u);
  expect_every_key_in_order(read(path));
  EXPECT_EQ(must_load(path)->snapshot(), default_config());  // what was written reads back
}

TEST(Load, EmptyFileGivesDefaultsAndIsNotRewritten) {
  TempDir dir;
  // A file with nothing but a comment counts as empty too. Unlike a missing file it already
  // exists, so the defaults stay in memory and its text is left alone.
  for (const std::string text : {"", "# nothing yet\n"}) {
    const std::string path = dir.file("config.yaml");
    write(path, text);
    auto settings = must_load(path);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->snapshot(), default_config());
    EXPECT_EQ(read(path), text);
  }
}

TEST(Load, PartialFilesKeepDefaultsForMissingKeys) {
  // A key without a value keeps its default, while an explicit "" is a value: the broker stays
  // empty. Plain scalars in text fields are taken as written, so 007 stays "007" and true becomes
  // "true". Values from the file go through the same corrections as above, such as the added
  // scheme and the trimmed prefix.
  const struct {
    const char* name;
    const char* text;
    std::function<void(Config&)> want;
  } cases[] = {
      {"broker only, without scheme", "mqtt:\n  broker: 192.168.1.5:1883\n",
       [](Config& c) { c.mqtt.broker = "tcp://192.168.1.5:1883"; }},
      {"prefix with slashes", "mqtt:\n  prefix: /home/\n", [](Config& c) { c.mqtt.prefix = "home"; }},
      {"prefix of slashes", "mqtt:\n  prefix: \"//\"\n", [](Config& c) { c.mqtt.prefix = "demo"; }},
      {"out-of-range numbers", "logLimit: 0\ndedupeMs: -5\n", [](Config& c) { c.log_limit = 500, c.dedupe_ms = 0; }},
      {"keys without values keep defaults", "listen:\nmqtt:\n  clientId:\nlocation:\n", [](Config&) {}},
      {"explicitly empty broker stays empty", "mqtt:\n  broker: \"\"\n", [](Config& c) { c.mqtt.broker = ""; }},
      {"numbers and truth values where text belongs",
       "mqtt:\n  clientId: 007\n  password: true\ntelegram:\n  chats: [-1001234, 42]\n",
       [](Config& c) {
         c.mqtt.client_id = "007", c.mqtt.password = "true";
         c.telegram.chats = {"-1001234", "42"};
       }},
      {"whole location", "location:\n  city: Москва\n  lat: 55.75\n  lon: 37\n",
       [](Config& c) { c.location = {"Москва", 55.75, 37}; }},
      {"unknown keys are ignored", "colour: red\nmqtt:\n  qos: 2\n", [](Config&) {}},
      {"endpoints", "endpoints:\n  telegram: http://127.0.0.1:8080/\n",
       [](Config& c) { c.endpoints.telegram = "http://127.0.0.1:8080"; }},
      {"allowed host names", "web:\n  allowedHosts:\n    - Hub.Lan\n    - dom.example.\n",
       [](Config& c) { c.web.allowed_hosts = {"hub.lan", "dom.example"}; }},
      {"web without names", "web:\n  allowedHosts:\n", [](Config&) {}},
  };
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  for (const auto& c : cases) {
    // All cases share one path, so each write replaces the text of the case before.
    write(path, c.text);
    auto settings = Settings::load(path);
    // The streamed part runs only if the assertion fails, so error() is not called on settings
    // that loaded.
    ASSERT_TRUE(settings.has_value()) << c.name << ": " << settings.error().text();
    Config want = default_config();
    c.want(want);
    EXPECT_EQ((*settings)->snapshot(), want) << c.name;
    EXPECT_EQ(read(path), c.text) << c.name;  // loading never rewrites an existing file
  }
}

TEST(Load, BadFilesAreDecodingErrors) {
  // Types are strict: "500" in quotes, 1.5 and the too large 99999999999 are all refused as whole
  // numbers, and a lone chat id is not wrapped into a list. Lines count from 1, so lat on the
  // second line gives "строка 2". The last text has an unclosed bracket; for it only the word
  // before the line number is checked, as the rest comes from a syntax error.
  const struct {
    const char* text;
    const char* detail;  // part of the cause, after "разбор PATH: "
  } cases[] = {
      {"logLimit: abc\n", "строка 1: logLimit: ожидалось целое число, получено \"abc\""},
      {"logLimit: \"500\"\n", "logLimit: ожидалось целое число"},
      {"dedupeMs: 1.5\n", "dedupeMs: ожидалось целое число"},
      {"logLimit: 99999999999\n", "logLimit: ожидалось целое число"},
      {"location:\n  lat: north\n", "строка 2: lat: ожидалось число"},
      {"mqtt: tcp://host\n", "mqtt: ожидалось отображение"},
      {"telegram:\n  chats: 12345\n", "chats: ожидалось список"},
      {"mqtt:\n  broker: [a, b]\n", "broker: ожидалось текст"},
      {"web:\n  allowedHosts: hub.lan\n", "allowedHosts: ожидалось список"},
      {"- listen\n", "ожидалось отображение"},
      {"mqtt: [1, 2\nlisten: x\n", "строка "},
  };
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  for (const auto& c : cases) {
    write(path, c.text);
    auto settings = Settings::load(path);
    ASSERT_FALSE(settings.has_value()) << c.text;
    const std::string& text = settings.error().text();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind("разбор " + path + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    // A file that cannot be decoded stays as it was, so its owner can correct it instead of
    // finding defaults in its place.
    EXPECT_EQ(read(path), c.text);
  }
}

TEST(Load, UnreadableFileIsAReadError) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  // Something exists at the path, so loading must not treat the file as missing and create it; the
  // failure is reported as a read error, not a decoding one.
  ASSERT_TRUE(make_dirs(path).has_value());  // a directory where the file belongs
  auto settings = Settings::load(path);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().text().rfind("чтение " + path + ": ", 0), 0u) << settings.error().text();
}

TEST(Save, WritesEveryKeyInOrderAndReadsBackExactly) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  Config c = default_config();
  c.listen = "0.0.0.0:9000";
  c.data_dir = "/var/lib/hub";
  c.log_limit = 42;
  c.dedupe_ms = 0;
  // The fields are broker, client id, user name, password and prefix. "id: 1" would read as a
  // mapping if written plain, and "null" and "~" as no value.
  c.mqtt = {"tcp://10.0.0.5:1883", "id: 1", "null", "~", "a/b"};
  // The latitude has fifteen significant digits; printed with the usual six it would come back as
  // 59.9386 and the comparison would fail.
  c.location = {"Санкт-Петербург", 59.9386300000001, -30.314};
  // An empty chat must survive the trip through the file: lists are saved as they stand and blank
  // entries are not removed.
  c.telegram = {"123:ABC#x", {"-1001234", "", "yes", "@channel"}};
  c.endpoints = {"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3"};
  // Every value here is already in its corrected form, for example a prefix without outer slashes.
  // Loading corrects what it reads, so any other form would come back changed.
  auto settings = Settings::from_config(path, c);
  ASSERT_TRUE(settings->save().has_value());
  EXPECT_EQ(mode_of(path), 0600u);

  std::string text = read(path);
  expect_every_key_in_order(text);
  EXPECT_EQ(must_load(path)->snapshot(), c) << text;
  EXPECT_EQ(text.find("web:"), std::string::npos) << "an unset section is left out";

  // "yes" serves as a host name because it is text that an older YAML reader would take as a truth
  // value.
  c.web.allowed_hosts = {"hub.lan", "yes"};
  ASSERT_TRUE(Settings::from_config(path, c)->save().has_value());
  text = read(path);
  EXPECT_NE(text.find("\nweb:\n  allowedHosts:\n"), std::string::npos) << text;
  EXPECT_EQ(must_load(path)->snapshot(), c) << text;
}

// Texts that a YAML 1.1 or 1.2 reader would take, written plain, as a number, a truth value, a
// null, a mapping, a comment or nothing: each is written in quotes, so every reader (yaml-cpp
// here, which keeps the quoting as the tag "!") reads the very text back, and so do we.
TEST(Save, EveryTextIsQuotedSoAnyYamlReaderTakesItAsText) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  for (const std::string value :
       {"300", "yes", "no", "on", "007", "1e3", "~", "null", "true", "0x1F", ".inf", "-", "a: b", "#x", ""}) {
    // Adds the value to every failure message in this round of the loop, since the checks below
    // look alike for all values.
    SCOPED_TRACE("value «" + value + "»");
    Config c = default_config();
    c.mqtt.username = value;
    c.mqtt.password = value;
    c.location.city = value;
    // The second chat puts digits and a sign in front, so mixed texts such as "-1001e3" are
    // covered too.
    c.telegram = {value, {value, "-100" + value}};
    ASSERT_TRUE(Settings::from_config(path, c)->save().has_value());
    const std::string text = read(path);
    // A plain search is enough because none of the values contains a quote or a backslash that
    // would be escaped in the file.
    EXPECT_NE(text.find("\n  username: \"" + value + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    - \"" + value + "\"\n"), std::string::npos) << text;

    const YAML::Node root = YAML::Load(text);
    for (const YAML::Node& node : {root["mqtt"]["username"], root["mqtt"]["password"], root["location"]["city"],
                                   root["telegram"]["token"], root["telegram"]["chats"][0]}) {
      ASSERT_TRUE(node.IsScalar());
      // yaml-cpp gives a plain scalar the tag "?" instead, so this fails as soon as one value is
      // written without quotes.
      EXPECT_EQ(node.Tag(), "!");
      EXPECT_EQ(node.Scalar(), value);
    }
    EXPECT_EQ(must_load(path)->snapshot(), c) << text;
  }
}

TEST(Save, FailureKeepsTheNewValuesInMemory) {
  TempDir dir;
  // A regular file stands where the path needs a directory, so the save cannot succeed, whichever
  // user runs the test.
  write(dir.file("plain"), "not a directory");
  auto settings = Settings::from_config(dir.file("plain/config.yaml"), default_config());
  const Location place{"Тверь", 56.86, 35.9};
  auto saved = settings->update_location(place);
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().text().empty());
  // The update reports the failed save but does not roll back: memory is ahead of the disk until a
  // later save succeeds.
  EXPECT_EQ(settings->snapshot().location, place);
}

TEST(Update, PasswordIsKeptWhenEmptyAndReplacedOtherwise) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->update({"10.0.0.1:1883", "me", "user", "s3cret", "/home/"}).has_value());

  // An empty password keeps the stored one for the same broker, however its address is
  // written; everything else is replaced, the user name too.
  EXPECT_EQ(settings->update({"TCP://10.0.0.1", "", "", "", "home"}), StoredPassword::Kept);
  // The address already has a scheme, so it is stored as typed, capitals included. The empty
  // client id falls back to its default, the empty user name is stored as empty, and the password
  // survives because the address still means the same broker: port 1883 is implied.
  Mqtt want{"TCP://10.0.0.1", "zorv-scripts", "", "s3cret", "home"};
  EXPECT_EQ(settings->snapshot().mqtt, want);
  EXPECT_EQ(must_load(path)->snapshot().mqtt, want);

  // A password that is given always replaces the stored one, even though the broker changes in the
  // same call.
  EXPECT_EQ(settings->update({"tcp://10.0.0.2:1883", "x", "u", "n3w", "home"}), StoredPassword::Replaced);
  EXPECT_EQ(settings->snapshot().mqtt.password, "n3w");
  EXPECT_EQ(must_load(path)->snapshot().mqtt.password, "n3w");

  // Another broker never receives the old password: an empty one drops it, in the file too.
  EXPECT_EQ(settings->update({"10.0.0.3:1883", "x", "u", "", "home"}), StoredPassword::Dropped);
  EXPECT_EQ(settings->snapshot().mqtt.password, "");
  EXPECT_EQ(must_load(path)->snapshot().mqtt.password, "");
  // Searches the whole file, so the dropped password may not linger under another key either.
  EXPECT_EQ(read(path).find("n3w"), std::string::npos);
  // Nothing stored, nothing dropped.
  EXPECT_EQ(settings->update({"10.0.0.4:1883", "x", "u", "", "home"}), StoredPassword::Kept);

  const std::string json = json_text(to_json(settings->snapshot().mqtt));
  // The JSON has no password field at all, neither the value nor a sign of whether one is stored.
  EXPECT_EQ(json, R"({"broker":"tcp://10.0.0.4:1883","clientId":"x","username":"u","prefix":"home"})");
}

TEST(Update, SameBrokerComparesSchemeHostAndPort) {
  // Scheme and host ignore case, outer blanks are skipped and a missing port takes the scheme's
  // default: 1883 for tcp and mqtt, 8883 for ssl, tls and mqtts, 80 for ws, 443 for wss. Ports
  // compare as numbers, so 08883 equals 8883, and a path after the host does not count. tcp and
  // ssl differ even with the same host and port. Addresses that cannot be read are the same only
  // if their texts match.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } const cases[] = {
      {"tcp://127.0.0.1:1883", "127.0.0.1:1883", true},
      {"tcp://127.0.0.1:1883", "127.0.0.1", true},
      {"mqtt://Broker.LAN:1883", " tcp://broker.lan ", true},
      {"ssl://nas.local", "mqtts://NAS.local:8883", true},
      {"tls://nas.local:8883/", "ssl://nas.local:08883", true},
      {"ws://h/mqtt", "WS://h:80/other", true},
      {"wss://h", "wss://h:443", true},
      {"[::1]:1883", "tcp://[::1]", true},
      {"not an address://x", "not an address://x", true},
      {"", "", true},
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.1:1884", false},
      {"tcp://127.0.0.1:1883", "tcp://127.0.0.2:1883", false},
      {"tcp://nas.local:8883", "ssl://nas.local:8883", false},
      {"ws://h", "wss://h", false},
      {"tcp://127.0.0.1", "", false},
      {"tcp://evil.example:1883", "tcp://127.0.0.1:1883", false},
      {"tcp://[::1]:1883", "tcp://[::2]:1883", false},
      {"foo://x", "tcp://x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_broker(c.a, c.b), c.same) << c.a << " | " << c.b;
    // The order of the arguments must not matter, so each pair is checked both ways.
    EXPECT_EQ(same_broker(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

TEST(Update, CaFileIsAFileOnlySettingWrittenWhenSet) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  // A file made from defaults leaves the key out, which is why the list of required keys does not
  // contain it.
  EXPECT_EQ(read(path).find("caFile"), std::string::npos);

  // Written by hand into the file, since the broker form has no field for it; the settings are
  // then loaded afresh to pick it up.
  write(path, "mqtt:\n  broker: ssl://nas.local\n  caFile: /etc/home-ca.pem\n");
  settings = must_load(path);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->snapshot().mqtt.ca_file, "/etc/home-ca.pem");
  // The form never carries it, so saving the broker form keeps it, in memory and in the file.
  ASSERT_TRUE(settings->update({"ssl://nas.local:8883", "me", "", "", "home"}).has_value());
  EXPECT_EQ(settings->snapshot().mqtt.ca_file, "/etc/home-ca.pem");
  EXPECT_EQ(must_load(path)->snapshot().mqtt.ca_file, "/etc/home-ca.pem");
  // The JSON includes caFile because it is set here; with an empty one the key is left out, as the
  // password test shows.
  EXPECT_EQ(json_text(to_json(settings->snapshot().mqtt)),
            R"({"broker":"ssl://nas.local:8883","clientId":"me","username":"","prefix":"home","caFile":"/etc/home-ca.pem"})");
}

TEST(Update, TelegramKeepsTokenWhenEmptyAndReplacesChats) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->update_telegram("111:AAA", {"1", "2", "3"}).has_value());
  // The new list takes the place of the old one: three chats become two, with nothing merged.
  ASSERT_TRUE(settings->update_telegram("", {"-100", "200"}).has_value());
  const Telegram want{"111:AAA", {"-100", "200"}};
  EXPECT_EQ(settings->snapshot().telegram, want);
  EXPECT_EQ(must_load(path)->snapshot().telegram, want);

  // The two fields treat empty differently: an empty token keeps the stored one, while an empty
  // list removes every chat.
  ASSERT_TRUE(settings->update_telegram("", {}).has_value());
  EXPECT_EQ(must_load(path)->snapshot().telegram, (Telegram{"111:AAA", {}}));
}

TEST(Update, LoginSectionIsWrittenOnlyWhenSetAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  EXPECT_EQ(read(path).find("auth"), std::string::npos);

  // The token name "ha: script" contains a colon and a blank, so it reads back correctly only if
  // it is quoted in the file.
  const Auth auth{"$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", {{"ha: script", "ab12"}, {"backup", "cd34"}}};
  ASSERT_TRUE(settings->update_auth(auth).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = read(path);
  EXPECT_NE(text.find("\nendpoints:"), std::string::npos);
  // The login section is written after endpoints, below the keys that are in every file.
  EXPECT_GT(text.find("\nauth:"), text.find("\nendpoints:")) << text;
  EXPECT_EQ(must_load(path)->snapshot().auth, auth);

  // Clearing both leaves a file like one that never had the section.
  ASSERT_TRUE(settings->update_auth({}).has_value());
  // The search covers the whole file, so not even an empty auth key may remain.
  EXPECT_EQ(read(path).find("auth"), std::string::npos);
  EXPECT_EQ(must_load(path)->snapshot().auth, Auth{});

  // Both levels are checked: auth has to be a mapping, tokens a list, and each entry of that list
  // a mapping again, so the bare text abc is refused.
  const struct {
    const char* text;
    const char* detail;
  } bad[] = {
      {"auth: on\n", "auth: ожидалось отображение"},
      {"auth:\n  tokens: abc\n", "tokens: ожидалось список"},
      {"auth:\n  tokens: [abc]\n", "tokens: ожидалось отображение"},
  };
  for (const auto& c : bad) {
    write(path, c.text);
    auto loaded = Settings::load(path);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_NE(loaded.error().text().find(c.detail), std::string::npos) << loaded.error().text();
  }
}

TEST(Update, LocationSurvivesARestart) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  // The settings object lives only for this statement, so the next load can learn the place from
  // the file alone.
  ASSERT_TRUE(must_load(path)->update_location({"Москва", 55.7558, 37.6173}).has_value());
  auto restarted = must_load(path);
  EXPECT_EQ(restarted->snapshot().location, (Location{"Москва", 55.7558, 37.6173}));
  // Numbers are printed in their short form: 55.7558 stays as typed, with no trailing digits.
  EXPECT_EQ(json_text(to_json(restarted->snapshot().location)), R"({"city":"Москва","lat":55.7558,"lon":37.6173})");
}

TEST(Update, ListenOverrideReachesTheFileWithTheNextSave) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  // Changes memory only. A load at this point still finds the default :8099 in the file.
  settings->set_listen(":9000");
  EXPECT_EQ(settings->snapshot().listen, ":9000");
  EXPECT_EQ(must_load(path)->snapshot().listen, ":8099");
  // Saving one section writes the whole configuration, so the changed listen address goes into the
  // file along with the location.
  ASSERT_TRUE(settings->update_location({"", 1, 2}).has_value());
  EXPECT_EQ(must_load(path)->snapshot().listen, ":9000");
}

TEST(Save, ConcurrentUpdatesLeaveTheNewestWholeFile) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  auto settings = must_load(path);
  ASSERT_TRUE(settings);
  // Several updates released at the same moment, again and again: whichever state is the
  // newest in memory must be the one on disk, and the file must always be whole.
  constexpr int kThreads = 6;
  // The race is repeated because a single round could happen to run in a harmless order.
  constexpr int kTrials = 15;
  for (int trial = 0; trial < kTrials; ++trial) {
    // A starting gate: each thread counts itself in and spins until all six are there, so the
    // updates really overlap. It is new in every trial because the count has to begin at zero.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Every thread writes values of its own: in trial 3, thread 4 uses the tag "3-4", latitude
        // 4.03 and longitude -3.5. A mismatch thus shows whose update was lost.
        const std::string tag = std::to_string(trial) + "-" + std::to_string(t);
        // Even threads change the location and odd ones the Telegram section, so a save made from
        // an outdated copy would lose the other section's change.
        if (t % 2 == 0) {
          EXPECT_TRUE(settings->update_location({"город " + tag, t + trial / 100.0, -trial - 0.5}).has_value());
        } else {
          EXPECT_TRUE(settings->update_telegram("tok" + tag, {tag, tag + "x"}).has_value());
        }
      });
    }
    // All updates have to be finished before file and memory are compared; otherwise a later one
    // could change either side in between.
    for (auto& t : threads) t.join();
    ASSERT_EQ(must_load(path)->snapshot(), settings->snapshot()) << "trial " << trial;
  }
  // After ninety updates no temporary file may be left beside the real one.
  EXPECT_FALSE(file_exists(path + ".tmp"));
}

TEST(Json, RequestBodies) {
  auto mqtt = mqtt_from_json(Json::parse(R"({"broker":"h:1","password":"p","extra":1})"));
  ASSERT_TRUE(mqtt.has_value());
  // Missing keys become empty texts, not defaults, and unknown ones are ignored. Nothing is
  // corrected at this stage: "h:1" still has no scheme, which an update adds later.
  EXPECT_EQ(*mqtt, (Mqtt{"h:1", "", "", "p", ""}));

  auto place = location_from_json(Json::parse(R"({"city":"Тула","lat":54.2,"lon":37})"));
  ASSERT_TRUE(place.has_value());
  // A whole number such as 37 is accepted for a coordinate, but text is not converted, as the last
  // check with "55" shows.
  EXPECT_EQ(*place, (Location{"Тула", 54.2, 37}));

  // A field of the wrong type and a body that is not an object are both refused with an error
  // value; nothing is thrown at the caller.
  for (const char* bad : {R"({"broker":5})", R"([])", R"("x")"}) {
    EXPECT_FALSE(mqtt_from_json(Json::parse(bad)).has_value()) << bad;
  }
  EXPECT_FALSE(location_from_json(Json::parse(R"({"lat":"55"})")).has_value());
}

}  // namespace
}  // namespace dororiruvi::config
