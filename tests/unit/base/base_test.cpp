/*
 * Checks the base helpers for text formatting, JSON, files and logging. Most tests walk a table of
 * inputs and expected results and print the input or the expected text on failure, so a new case
 * is usually one more row. Fallible helpers return a value or an Error, and the tests look at the
 * error's text and kind as well as at success. The file tests work in a fresh temporary folder
 * each, while the log tests change environment variables of the whole process and so must not run
 * beside threads that read them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace dororiruvi {
namespace {

// Valid UTF-8 such as Cyrillic passes through unchanged, while control bytes and bytes that are
// not valid UTF-8 come out as \x and two hex digits. U+2028 is valid but still escaped, since it
// acts as a line break.
TEST(Text, Quote) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {"Привет", "\"Привет\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// format_num never uses an exponent for these values: 1e21 is written as a 1 and 21 zeros, where
// format_general gives 1e+21.
TEST(Text, FormatNum) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {1.5, "1.5"},          {100, "100"},       {0.000001, "0.000001"}, {0.1, "0.1"},
      {-0.25, "-0.25"},      {3, "3"},           {1e21, "1000000000000000000000"},
      {123456789.125, "123456789.125"},          {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_num(c.in), c.want) << c.want;
  EXPECT_EQ(format_num(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(format_num(std::nan("")), "NaN");
}

// Among powers of ten, 1e20 and 0.0001 are the last written plainly and 1e21 and 0.00001 the first
// with an exponent, which has at least two digits.
TEST(Text, FormatGeneralSwitchesToExponentAtTheEdges) {
  EXPECT_EQ(format_general(21.5), "21.5");
  EXPECT_EQ(format_general(1e20), "100000000000000000000");
  EXPECT_EQ(format_general(1e21), "1e+21");
  EXPECT_EQ(format_general(0.0001), "0.0001");
  EXPECT_EQ(format_general(0.00001), "1e-05");
}

// %q quotes its argument, %w inserts an Error's text and %% gives one percent sign.
TEST(Text, Textf) {
  EXPECT_EQ(textf("блок %q: %w", "n1", Error("неизвестный тип блока \"x\"")),
            "блок \"n1\": неизвестный тип блока \"x\"");
  EXPECT_EQ(textf("сценарии: %s (загружено %d)", std::string("/d"), 3), "сценарии: /d (загружено 3)");
  EXPECT_EQ(textf("%v и %v, 100%%", 2.5, true), "2.5 и true, 100%");
  // A missing argument leaves a visible marker in the text instead of failing the call.
  EXPECT_EQ(textf("%s %s", "one"), "one %!s(MISSING)");
}

TEST(Text, TrimAndSplit) {
  EXPECT_EQ(trim_space("  a b \t\n"), "a b");
  // C2 A0 is the no-break space in UTF-8, so trimming has to recognise a two-byte character and
  // remove both bytes.
  EXPECT_EQ(trim_space("\xC2\xA0x\xC2\xA0"), "x");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

// Context is put in front of the text while the kind survives, so a caller can still tell a
// missing file from other failures after wrapping.
TEST(Error, WrapKeepsKind) {
  const Error e = wrap("чтение x", Error("нет файла", ErrorKind::NotFound));
  EXPECT_EQ(e.text(), "чтение x: нет файла");
  EXPECT_TRUE(e.is_not_found());
}

TEST(Json, EscapesMarkupAndWritesWholeNumbersPlainly) {
  Json j = Json::object();
  j["b"] = "<a href='x'>&</a>";
  j["a"] = json_number(100.0);
  j["c"] = json_number(2.5);
  EXPECT_EQ(json_reply(j), "{\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"a\":100,\"c\":2.5}\n");
  // A byte that is not UTF-8 is replaced by U+FFFD (EF BF BD), not reported as an error.
  EXPECT_EQ(json_text(Json("bad\xff")), "\"bad\xEF\xBF\xBD\"");
}

// The append functions write straight into a string and must give the same bytes as building a
// Json value and writing that, also for malformed text and for numbers JSON cannot express.
TEST(Json, TextWritersGiveTheTreeBytes) {
  // The string with a zero byte is given its length, 8, because the constructor would otherwise
  // stop at the zero. A lone \xd0 is a sequence cut short, and \xed\xa0\x80 encodes a surrogate,
  // which UTF-8 forbids.
  const std::string texts[] = {"", "plain", "Щит «1»", "<a href=\"x\">&amp;</a>", "\\back\\", "\b\f\n\r\t",
                               std::string("nul\0x\x01\x1f\x7f", 8), "bad \xff\xfe", "cut \xd0", "\xed\xa0\x80 surrogate",
                               "\xe2\x80\xa8 line sep", "emoji \xf0\x9f\x92\xa7"};
  for (const std::string& t : texts) {
    // Starting from a non-empty string shows that the writers append; the key writer also adds the
    // colon.
    std::string out = "[";
    json_append_string(out, t);
    out.push_back(',');
    json_append_key(out, t);
    EXPECT_EQ(out, "[" + json_text(Json(t)) + "," + json_text(Json(t)) + ":") << t;
  }
  // The large values sit at the edges of exact integers: 2^53 - 1, 2^53 and 2^64, the last just
  // past the unsigned 64-bit range.
  for (const double v : {0.0, -0.0, 1.0, -7.0, 1.5, 0.1, 1e300, -1e-300, 9007199254740991.0, 9007199254740992.0,
                         1.8446744073709552e19, std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::string out;
    json_append_number(out, v);
    EXPECT_EQ(out, json_text(json_number(v))) << v;
  }
}

TEST(Json, ParseErrorsAreValuesNotExceptions) {
  EXPECT_FALSE(parse_json("{").has_value());
  EXPECT_EQ(parse_json("[1,2]")->size(), 2u);
  // Valid JSON text, but no double holds the number; the reader throws a different exception.
  for (const char* text : {"1e999", "{\"a\":[8888888888888e881]}", "-1e400"}) {
    const auto parsed = parse_json(text);
    // ASSERT leaves the test here, so error() is never asked of a result that holds a value.
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().text(), kJsonNumberTooLarge);
  }
}

// nested(2) gives "[[]]". With braces the result is not valid JSON, which suits a check that only
// counts brackets.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

// The limit is 64 levels, and the rows sit on either side of it. One array around 64 braces makes
// 65 and fails; one object around 63 arrays makes 64 and passes, provided the escaped backslash
// before it does not hide the end of its string. In the last row a count that went negative would
// reach only -100 + 65 = -35 and let the run through.
TEST(Json, NestingIsBounded) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(60000), false},  // deep enough to overflow the stack of a recursive reader or writer
      {"[" + nested(kMaxJsonDepth, '{', '}') + "]", false},  // not JSON either, but too deep first
      {std::string(40, '{') + std::string(40, '}'), true},
      // Brackets inside strings, also after escaped quotes, do not count.
      {"[\"" + std::string(200, '[') + "\\\"[[[\"]", true},
      {"{\"a\":\"\\\\\",\"b\":" + nested(kMaxJsonDepth - 1) + "}", true},
      // Closing brackets never take the count below zero, so they cannot hide an opening run.
      {std::string(100, ']') + nested(kMaxJsonDepth + 1), false},
  };
  for (const auto& c : cases) {
    // Only the depth check runs on every row, as some accepted rows are not valid JSON. The
    // message is cut to 80 characters because one row is 120000 long.
    EXPECT_EQ(check_json_depth(c.text).has_value(), c.ok) << c.text.substr(0, 80);
    if (!c.ok) {
      const auto parsed = parse_json(c.text);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().text().find("больше 64 уровней"), std::string::npos) << parsed.error().text();
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Invalid);
    }
  }
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)).has_value());
}

// The context and a colon come first only when the context is not empty, and the noun selects
// between the two wordings for "object".
TEST(Json, ShapeErrorsKeepEachCallersWording) {
  const struct {
    Json value;
    std::string_view context;
    ObjectNoun noun;
    std::string text;
  } cases[] = {
      {Json::array(), "блок", ObjectNoun::Object, "блок: ожидался объект, получено массив"},
      {Json(5), "", ObjectNoun::Object, "ожидался объект, получено число"},
      {Json("x"), "", ObjectNoun::JsonObject, "ожидался объект JSON, получено строка"},
  };
  for (const auto& c : cases) {
    const auto checked = expect_object(c.value, c.context, c.noun);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().text(), c.text);
    EXPECT_EQ(checked.error().kind(), ErrorKind::Invalid);
  }
  EXPECT_TRUE(expect_object(Json::object(), "блок"));
}

// A number with a fraction part is accepted when it is whole and in range, so -7.0 gives -7. The
// limits differ for doubles: -2^63 is exact and fits, while 2^63 is one past the maximum and must
// fail, although the maximum itself rounds to it as a double. A string is not converted, and a
// missing key gives the default, 5.
TEST(Json, WholeNumbersStayInRange) {
  // Dereferences the result unchecked, so the text passed in must be valid JSON.
  const auto object = [](const char* text) { return *parse_json(text); };
  const struct {
    const char* text;
    bool ok;
    long long value;
  } cases[] = {
      {R"({"n":42})", true, 42},
      {R"({"n":-7.0})", true, -7},
      {R"({"n":9223372036854775807})", true, 9223372036854775807LL},
      {R"({"n":-9223372036854775808})", true, std::numeric_limits<long long>::min()},
      {R"({"n":-9223372036854775808.0})", true, std::numeric_limits<long long>::min()},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":9223372036854775808.0})", false, 0},
      {R"({"n":1e19})", false, 0},
      {R"({"n":-1e300})", false, 0},
      {R"({"n":1.5})", false, 0},
      {R"({"n":"1"})", false, 0},
      {R"({})", true, 5},
  };
  for (const auto& c : cases) {
    const auto got = json_get_int(object(c.text), "n", 5);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.value) << c.text;
    }
  }
  EXPECT_EQ(*json_get_int32(object(R"({"n":2147483647})"), "n"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
  // have a wider type.
  EXPECT_EQ(*json_get_int32(object(R"({"n":-2147483648})"), "n"), -2147483647 - 1);
  // 4294967296 is 2^32 and would turn into 0 if it were simply cut to 32 bits.
  for (const char* text : {R"({"n":4294967296})", R"({"n":2147483648})", R"({"n":-2147483649.0})"}) {
    const auto got = json_get_int32(object(text), "n");
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_NE(got.error().text().find("вне допустимого диапазона"), std::string::npos) << got.error().text();
  }
}

// Joining also resolves "." and ".." in the text. In the last row two ".." cancel b and a, and the
// third stays because a relative path has no root to stop at.
TEST(Files, PathJoining) {
  const struct {
    const char *dir, *name, *want;
  } cases[] = {
      {"/etc/hub", "data", "/etc/hub/data"},
      {"/srv/", "./data/", "/srv/data"},
      {"/srv", "../x", "/x"},
      {"a/b", "../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.want);
  EXPECT_EQ(dir_of("/etc/hub/config.yaml"), "/etc/hub");
  EXPECT_EQ(dir_of("config.yaml"), ".");
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dr-base-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  // Runs after a failed ASSERT in the test body too, so the folder goes away either way.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndKeepsMode) {
  const std::string path = dir_ + "/f.json";
  ASSERT_TRUE(write_file_atomic(path, "one", 0600));
  // The second write meets an existing file, which it must replace without leaving the temporary
  // one behind.
  ASSERT_TRUE(write_file_atomic(path, "two", 0600));
  EXPECT_EQ(*read_file(path), "two");
  EXPECT_FALSE(file_exists(path + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each thread writes 100000 copies of its own letter, 20 times over. Whoever finishes last, the
// file must have the full length and a single letter; two letters would mean that writers shared a
// temporary file.
TEST_F(FilesTest, ConcurrentWritersNeverLeaveAMixedFile) {
  const std::string path = dir_ + "/race.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(100000, static_cast<char>('a' + t));
      // In a thread's lambda a failed ASSERT ends only that lambda; the test goes on to the joins.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(path, body));
    });
  }
  for (auto& t : threads) t.join();
  const std::string got = *read_file(path);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST_F(FilesTest, MissingFileIsNotFoundAndDirsAreMade) {
  const auto r = read_file(dir_ + "/none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_found());
  ASSERT_TRUE(make_dirs(dir_ + "/a/b/c"));
  EXPECT_TRUE(file_exists(dir_ + "/a/b/c"));
  ASSERT_TRUE(write_file_atomic(dir_ + "/a/file", "x"));
  // A regular file stands where a parent folder is needed, so this has to fail.
  EXPECT_FALSE(make_dirs(dir_ + "/a/file/sub"));
}

// The journal takes the priority from "<N>" and stamps the line itself; a terminal or a file
// gets the local time. A line feed inside the text must not start an entry without a priority.
TEST(Log, TextPerStyle) {
  const char* zone = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards zone is only compared
  // with null.
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t at = 1797567229;  // 2026-12-18 04:13:49 UTC
  // The numbers are syslog levels: 6 info, 4 warning, 3 error. A line feed inside the text stays
  // in the timestamped style but becomes a space in the journal style, and an empty text still
  // gives a complete entry.
  const struct {
    LogStyle style;
    Severity severity;
    std::string text;
    std::string want;
  } cases[] = {
      {LogStyle::Timestamped, Severity::Info, "сценарии: /data (загружено 2)",
       "2026/12/18 04:13:49 сценарии: /data (загружено 2)\n"},
      {LogStyle::Timestamped, Severity::Error, "два\nряда", "2026/12/18 04:13:49 два\nряда\n"},
      {LogStyle::Bare, Severity::Info, "dororiruvi 1.0", "dororiruvi 1.0\n"},
      {LogStyle::Journal, Severity::Info, "веб-интерфейс: http://localhost:8099", "<6>веб-интерфейс: http://localhost:8099\n"},
      {LogStyle::Journal, Severity::Warning, "mqtt: сообщение пропущено", "<4>mqtt: сообщение пропущено\n"},
      {LogStyle::Journal, Severity::Error, "настройки: разбор\nстрока 2", "<3>настройки: разбор строка 2\n"},
      {LogStyle::Journal, Severity::Info, "", "<6>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.style, c.severity, c.text, at), c.want) << c.text;
  // Unset and empty are different settings for TZ, so each is restored as it was.
  if (zone) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The severity comes from the message text alone, so rewording a log message can change its level.
// Add a row here when a new phrase has to be recognised.
TEST(Log, SeverityFollowsTheWording) {
  const struct {
    std::string text;
    Severity want;
  } cases[] = {
      {"engine: паника в блоке s/b: boom", Severity::Error},
      {"engine: сбой таймера в сценарии s: x", Severity::Error},
      {"web: ошибка записи ответа: Broken pipe", Severity::Error},
      {"app: не удалось разобрать конфигурацию контроллеров: x", Severity::Error},
      {"mqtt: подписка на a/# не удалась: x", Severity::Error},
      {"mqtt: сообщение в t (20000000 байт) больше допустимых 16 МиБ и пропущено", Severity::Warning},
      {"vars: /d/vars.json повреждён (x), сохранён как /d/vars.json.bad", Severity::Warning},
      {"app: значения устройств поступают", Severity::Info},
      {"останавливаюсь…", Severity::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(severity_of(c.text), c.want) << c.text;
}

// Only the stream systemd connected: a child whose stderr went elsewhere keeps JOURNAL_STREAM.
TEST(Log, JournalOnlyWhenStderrIsTheJournalStream) {
  // JOURNAL_STREAM holds "device:inode" in decimal, so the test can build a matching value from
  // its own stderr without a journal.
  struct stat st{};
  ASSERT_EQ(::fstat(2, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Same device, next inode: a comparison of the device alone would wrongly match.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  for (const auto& [value, want] : {std::pair<std::string, LogStyle>{own, LogStyle::Journal},
                                    {other, LogStyle::Timestamped},
                                    {"garbage", LogStyle::Timestamped}}) {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(detect_log_style(), want) << value;
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(detect_log_style(), LogStyle::Timestamped);
}

}  // namespace
}  // namespace dororiruvi
