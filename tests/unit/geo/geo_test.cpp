// The place resolver: names in their normal form, the order cache → built-in table → geocoding
// service, the cache file, suggestions, and every error text.

#include "geo/geo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace dororiruvi::geo {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

// Gives a test a private directory for the resolver's cache file and deletes it with its contents
// at the end of the scope. Declare it before the resolvers that use it: locals are destroyed in
// reverse order, so the directory then outlives them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique suffix over the six X's in place, so the template must be a
    // mutable string, and path_ is taken after the call. A failure is recorded with ADD_FAILURE
    // because the ASSERT macros return and cannot be used in a constructor.
    std::string pattern = ::testing::TempDir() + "geo-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // With an error_code remove_all reports trouble instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A missing file reads as an empty string, which then shows up as a parse error or a failed find
// in the calling test.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is on disk before a resolver opens the file.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Each call starts a new ten-second limit, so a slow lookup does not eat into the time of the next
// one.
fetch::Context ctx() { return fetch::Context::within(10s); }

// A geocoding service that knows a few places and answers every name with them, as many as asked.
FakeResponse geocoder(const FakeRequest& r) {
  // The escaped bytes spell "Нет" in UTF-8. The answer has no "results" member at all, which the
  // resolver has to read as "not found" rather than as a damaged answer.
  if (r.query.find("name=%D0%9D%D0%B5%D1%82") != std::string::npos) return FakeResponse{200, R"({"generationtime_ms":0.5})"};
  // The rows come back whatever was asked, so tests can predict them: a single lookup yields
  // Самара, the first row. The last row has no country, and a suggestion list must still accept
  // it.
  return FakeResponse{200, R"({"results":[
      {"id":1,"name":"Самара","latitude":53.2,"longitude":50.15,"country":"Россия","admin1":"Самарская область"},
      {"id":2,"name":"Саранск","latitude":54.18,"longitude":45.17,"country":"Россия"},
      {"id":3,"name":"Сан-Паулу","latitude":-23.55,"longitude":-46.63,"country":"Бразилия"},
      {"id":4,"name":"Сараево","latitude":43.85,"longitude":18.36}]})"};
}

TEST(Names, NormalFormAndEscapes) {
  // Outer whitespace goes, including U+00A0 and U+3000; letters are lowered in Cyrillic, Greek and
  // Armenian too; ё becomes е, so both spellings of Кишинёв share one key. Inner spaces and
  // hyphens stay.
  const struct {
    const char* in;
    const char* want;
  } names[] = {
      {"  МОСКВА \t", "москва"},        {"Кишинёв", "кишинев"},        {"ЁЛКИ", "елки"},
      {"Нью-Йорк", "нью-йорк"},          {"\u00a0Berlin\u3000", "berlin"}, {"ΑΘΗΝΑ", "αθηνα"},
      {"Ереван Երևան", "ереван երևան"}, {"", ""},                       {" \n ", ""},
  };
  for (const auto& n : names) EXPECT_EQ(normalize(n.in), n.want) << n.in;

  // Escaping works on UTF-8 bytes, not letters: "Н" is D0 9D and becomes %D0%9D. A space becomes
  // %20, not a plus sign.
  EXPECT_EQ(url_escape("Нижний Новгород"),
            "%D0%9D%D0%B8%D0%B6%D0%BD%D0%B8%D0%B9%20%D0%9D%D0%BE%D0%B2%D0%B3%D0%BE%D1%80%D0%BE%D0%B4");
  EXPECT_EQ(url_escape("a-b.c_d~e"), "a-b.c_d~e");
  // Characters that separate parts of a query must be escaped, or a typed name could add
  // parameters of its own. A literal plus is escaped because query parsers may read it as a space.
  EXPECT_EQ(url_escape("a&b=c/d?e+f"), "a%26b%3Dc%2Fd%3Fe%2Bf");
}

TEST(Names, BuiltinTableHasItsEightyOneRows) {
  const auto& table = builtin_cities();
  // ASSERT, because front() and back() below need a table that is not empty.
  ASSERT_EQ(table.size(), 81u);
  std::set<std::string_view> keys;
  for (const auto& row : table) {
    keys.insert(row.key);
    // The table leaves the source blank; the resolver fills in "builtin" when it hands a row out.
    EXPECT_TRUE(row.place.source.empty());
    // "питер" is an alias for Санкт-Петербург, so it is the one key that is not the normal form of
    // its place's name.
    if (row.key != "питер") {
      EXPECT_EQ(normalize(row.place.name), row.key);
    }
  }
  // A repeated key would collapse in the set and leave it smaller than the table.
  EXPECT_EQ(keys.size(), 81u);
  EXPECT_EQ(table.front().key, "москва");
  EXPECT_EQ(table.front().place, (Place{"Москва", "Россия", 55.7558, 37.6173, ""}));
  EXPECT_EQ(table.back().place, (Place{"Нью-Йорк", "США", 40.7128, -74.006, ""}));
}

TEST(Resolve, CacheThenBuiltinThenService) {
  TempDir dir;
  FakeHttpServer service(geocoder);
  {
    // The inner scope destroys this resolver before the file is read, so the second resolver below
    // can know only what reached the disk.
    Resolver resolver(dir.path(), service.base());
    auto p = resolver.resolve(ctx(), "  МОСКВА ");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (Place{"Москва", "Россия", 55.7558, 37.6173, "builtin"}));
    p = resolver.resolve(ctx(), "Питер");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Санкт-Петербург");
    EXPECT_EQ(p->source, "builtin");
    // The first answer was stored under the normal form "москва", so asking again in another case
    // finds it in the cache.
    p = resolver.resolve(ctx(), "москва");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, "cache");
    // The key is found through the folded ё, while the name returned keeps its proper spelling.
    p = resolver.resolve(ctx(), "кишинёв");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Кишинёв");
    EXPECT_EQ(service.request_count(), 0u);

    // Outside the table: the service's first answer, remembered under the typed name's key.
    p = resolver.resolve(ctx(), "Самара-Город");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Place{"Самара", "Россия", 53.2, 50.15, "online"}));
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].target,
              "/v1/search?name=%D0%A1%D0%B0%D0%BC%D0%B0%D1%80%D0%B0-%D0%93%D0%BE%D1%80%D0%BE%D0%B4&count=1&language=ru"
              "&format=json");
    EXPECT_EQ(service.requests()[0].headers.at("user-agent"), "dororiruvi/1.0");
  }
  // The file: keys in ascending order, two-space indentation, the source each place had.
  const Json file = Json::parse(read(dir.file("geocache.json")));
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  // Rows are kept under what was typed, hence "питер" and not "санкт-петербург". The parser keeps
  // the file's member order, as the unsorted name, country, lat, lon below shows, so this checks
  // the order in the text itself.
  EXPECT_EQ(keys, (std::vector<std::string>{"кишинев", "москва", "питер", "самара-город"}));
  EXPECT_EQ(file["питер"].dump(), R"({"name":"Санкт-Петербург","country":"Россия","lat":59.9311,"lon":30.3609,"source":"builtin"})");
  EXPECT_EQ(file["самара-город"]["source"], "online");
  // Parsing drops the layout, so the indentation is looked for in the raw text.
  EXPECT_NE(read(dir.file("geocache.json")).find("\n  \"кишинев\": {\n    \"name\""), std::string::npos);

  // After a restart the same names come from the cache, without the service.
  FakeHttpServer gone([](const FakeRequest&) { return FakeResponse{500, "{}"}; });
  Resolver again(dir.path(), gone.base());
  auto p = again.resolve(ctx(), "питер");
  ASSERT_TRUE(p);
  // The file says "builtin" for this row, yet a place read back from it reports "cache".
  EXPECT_EQ(*p, (Place{"Санкт-Петербург", "Россия", 59.9311, 30.3609, "cache"}));
  p = again.resolve(ctx(), "самара-город");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, "cache");
  EXPECT_EQ(gone.request_count(), 0u);
}

TEST(Resolve, ErrorTexts) {
  TempDir dir;
  FakeHttpServer service(geocoder);
  Resolver resolver(dir.path(), service.base());
  // Both names are empty in normal form and must be refused before the service is asked.
  for (const char* blank : {"", "   "}) {
    const auto p = resolver.resolve(ctx(), blank);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "не указан город");
  }
  EXPECT_EQ(service.request_count(), 0u);
  auto p = resolver.resolve(ctx(), "Нет");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "город \"Нет\" не найден");
  EXPECT_FALSE(std::filesystem::exists(dir.file("geocache.json")));  // failures are not remembered

  const struct {
    FakeResponse answer;
    std::string prefix;
  } failures[] = {
      {{503, "{}"}, "геокодер ответил 503 Service Unavailable"},
      {{200, "not json"}, "ответ геокодера не разобран: "},
      {{200, R"({"results":[{"name":5}]})"}, "ответ геокодера не разобран: "},
  };
  // The same resolver asks for the same name in each round. Had a failure been remembered, the
  // next round would not reach the service and its own text would not appear. The last row is
  // valid JSON with a name of the wrong type.
  for (const auto& f : failures) {
    service.set_handler([&](const FakeRequest&) { return f.answer; });
    p = resolver.resolve(ctx(), "Где-то");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with(f.prefix)) << p.error().text();
  }
  // Without network the table still answers; other names say why they cannot.
  Resolver offline(dir.path(), test::closed_base());
  // Сочи was not asked for before in this directory, so the answer has to come from the table and
  // not from the cache file.
  EXPECT_TRUE(offline.resolve(ctx(), "Сочи"));
  p = offline.resolve(ctx(), "Где-то");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("геокодер недоступен: ")) << p.error().text();
}

TEST(Resolve, DamagedCacheFileIsIgnoredAndReplaced) {
  TempDir dir;
  FakeHttpServer service(geocoder);
  // Each fragment becomes the value of "x" after a good row. "{" leaves the object unclosed, a
  // syntax error; the others are valid JSON whose "x" is not a place.
  for (const char* damaged : {"{", "[]", R"({"name":1})", "\"x\""}) {
    write(dir.file("geocache.json"), std::string(R"({"тест":{"name":"Тест","lat":1,"lon":2},"x":)") + damaged + "}");
    Resolver resolver(dir.path(), service.base());
    // The one good row of a damaged file is not trusted either.
    auto p = resolver.resolve(ctx(), "Тест");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->source, "online") << damaged;
  }
  // Only the last round's file is left to check. The row "x" is gone, and "тест" now holds Самара,
  // the service's first answer to any name.
  const Json file = Json::parse(read(dir.file("geocache.json")));
  EXPECT_EQ(file.size(), 1u);
  EXPECT_EQ(file["тест"]["name"], "Самара");
}

TEST(Search, BuiltinFirstThenServiceWithoutRepeats) {
  TempDir dir;
  FakeHttpServer service(geocoder);
  Resolver resolver(dir.path(), service.base());
  const auto found = resolver.search(ctx(), "Са");
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.name + "/" + p.source);
  // Built-in rows in table order; the service's Самара repeats one of them and is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"Санкт-Петербург/builtin", "Самара/builtin", "Саратов/builtin",
                                             "Самарканд/builtin", "Саранск/online", "Сан-Паулу/online",
                                             "Сараево/online"}));
  ASSERT_EQ(service.request_count(), 1u);
  // Four built-in rows matched, so the service is asked for the 8 - 4 = 4 still wanted. One of its
  // four repeats a built-in row, which leaves seven in the list.
  EXPECT_EQ(service.requests()[0].query, "name=%D0%A1%D0%B0&count=4&language=ru&format=json");
  // Suggestions are not remembered; only resolve writes the cache file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("geocache.json")));

  // A name with a blank goes out percent-encoded.
  (void)resolver.search(ctx(), "New York");
  // No row of the table matches this name, so the whole allowance of eight is requested.
  EXPECT_EQ(service.requests()[1].query, "name=New%20York&count=8&language=ru&format=json");
  // Never more than eight, and a failing service only shortens the list.
  EXPECT_EQ(resolver.search(ctx(), "x").size(), 4u);
  Resolver offline(dir.path(), test::closed_base());
  EXPECT_EQ(offline.search(ctx(), "са").size(), 4u);
  // With no match and no service the result is an empty list, not an error.
  EXPECT_TRUE(offline.search(ctx(), "zz").empty());
}

TEST(Search, NeverMoreThanEight) {
  TempDir dir;
  // "б" matches Барнаул, Белгород, Брест, Баку, Бишкек, Бангкок, Белград, Берлин: eight of the table.
  FakeHttpServer service(geocoder);
  Resolver resolver(dir.path(), service.base());
  const auto found = resolver.search(ctx(), "б");
  EXPECT_EQ(found.size(), 8u);
  // The table alone fills the list, so there is nothing left to ask the service for.
  EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace dororiruvi::geo
