// Clock texts, weekday sets and the calendar rules of the schedule and time-window blocks,
// checked directly at chosen instants.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "unit/blocks/local_time.h"
#include "engine/blocks/common.h"

namespace dororiruvi::blocks {
namespace {

using testing::local;

// Checks the calendar helpers as plain function calls: a text, a JSON list or an instant goes in,
// and the result is compared with a table of expected values, with no block or runtime started.
// Tests that build instants with local() use the Calendar fixture, which fixes the time zone
// before the body runs. The date tables pass their weekday lists through days_of, so reading the
// list is exercised together with the date arithmetic.
class Calendar : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_fixed_zone(); }
};

// Wraps the list in an object, so "[1]" becomes {"days":[1]}, because from_props takes the
// settings and the key to read.
Weekdays days_of(const char* json_array) {
  const Json bag = Json::parse(std::string(R"({"days":)") + json_array + "}");
  return Weekdays::from_props(bag, "days");
}

TEST(ParseClock, AcceptsOnlyTwentyFourHourClockTexts) {
  const struct {
    const char* text;
    // Empty means the text must be rejected. Seconds are checked but then dropped, so 07:00:59
    // gives 420 just as 07:00:00 would.
    std::optional<int> minute_of_day;
  } cases[] = {
      {"7:05", 7 * 60 + 5}, {"07:05", 7 * 60 + 5}, {"0:00", 0},          {"23:59", 23 * 60 + 59},
      {"07:00:59", 7 * 60}, {"7:30:00", 7 * 60 + 30},
      {"24:00", {}},        {"7:5", {}},           {"07:60", {}},        {" 07:00", {}},
      {"07:00 ", {}},       {"07:00:5", {}},       {"07:00:60", {}},     {"07:00:00:00", {}},
      {"", {}},             {"07", {}},            {"107:00", {}},       {"7:00am", {}},
      {"-1:00", {}},        {"07:00:00.5", {}},    {"25:00", {}},        {"07.00", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_clock(c.text);
    // Stops the test on a mismatch, because *c.minute_of_day below may be read only when both
    // sides hold a value.
    ASSERT_EQ(parsed.has_value(), c.minute_of_day.has_value()) << quote(c.text);
    if (parsed) {
      EXPECT_EQ(parsed->hour * 60 + parsed->minute, *c.minute_of_day) << quote(c.text);
    }
  }
}

TEST(WeekdaySet, NumbersModuloSevenOthersSkipped) {
  EXPECT_TRUE(days_of("[]").empty());
  EXPECT_TRUE(days_of(R"(["1", true, null, {}])").empty());  // only JSON numbers count
  // An empty set sets no limit, shown here with Wednesday.
  EXPECT_TRUE(days_of("[]").allows(3));

  const Weekdays weekend = days_of("[6, 0]");
  EXPECT_FALSE(weekend.empty());
  for (int d = 0; d < 7; ++d) EXPECT_EQ(weekend.allows(d), d == 0 || d == 6) << d;

  EXPECT_TRUE(days_of("[7]").contains(0));     // 7 is Sunday too
  // Rounding would give 14, which is Sunday; cutting gives 13, and 13 modulo 7 is 6.
  EXPECT_TRUE(days_of("[13.9]").contains(6));  // integer part first
  EXPECT_TRUE(days_of("[1.5]").contains(1));

  // A negative number makes the set non-empty, yet it admits no day.
  const Weekdays none = days_of("[-1]");
  // Were this set empty, allows would admit the day, and a list holding only a wrong number would
  // run daily.
  EXPECT_FALSE(none.empty());
  for (int d = 0; d < 7; ++d) EXPECT_FALSE(none.allows(d)) << d;
}

// 14 December 2026 is a Monday, which the weekday cases count from. The run lies strictly after
// now: at exactly 07:00 the answer is 07:00 the next day, and at 08:00 with only Mondays allowed
// it is a week ahead, on the 21st.
TEST_F(Calendar, NextDailyRun) {
  const ClockTime seven{7, 0};
  const struct {
    const char* name;
    SystemTime now;
    const char* days;
    std::optional<SystemTime> run;
  } cases[] = {
      {"just after today's run", local(2026, 12, 14, 7, 0, 0, 500), "[]", local(2026, 12, 15, 7, 0)},
      {"exactly at the run", local(2026, 12, 14, 7, 0), "[]", local(2026, 12, 15, 7, 0)},
      {"before today's run", local(2026, 12, 14, 6, 59, 59), "[]", local(2026, 12, 14, 7, 0)},
      {"Monday only, planned Monday 08:00", local(2026, 12, 14, 8, 0), "[1]", local(2026, 12, 21, 7, 0)},
      {"Monday only, planned Monday 06:00", local(2026, 12, 14, 6, 0), "[1]", local(2026, 12, 14, 7, 0)},
      {"Sunday given as 7", local(2026, 12, 14, 8, 0), "[7]", local(2026, 12, 20, 7, 0)},
      {"across the month end", local(2026, 12, 31, 23, 0), "[]", local(2027, 1, 1, 7, 0)},
      {"no admissible day", local(2026, 12, 14, 6, 0), "[-1]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing the optionals covers the case without a run as well.
    EXPECT_EQ(next_daily_run(c.now, seven, days_of(c.days)), c.run) << c.name;
  }
}

TEST_F(Calendar, NextPeriodEdge) {
  const struct {
    const char* name;
    ClockTime from, to;
    SystemTime now;
    const char* days;
    std::optional<SystemTime> at;
    // True when the event found closes the period, false when it opens it; not compared when `at`
    // is empty.
    bool end;
  } cases[] = {
      {"inside an overnight period", {22, 0}, {6, 0}, local(2026, 12, 14, 23, 30), "[]", local(2026, 12, 15, 6, 0), true},
      {"inside it after midnight", {22, 0}, {6, 0}, local(2026, 12, 15, 5, 59), "[]", local(2026, 12, 15, 6, 0), true},
      {"outside it at noon", {22, 0}, {6, 0}, local(2026, 12, 14, 12, 0), "[]", local(2026, 12, 14, 22, 0), false},
      {"exactly at the end", {22, 0}, {6, 0}, local(2026, 12, 15, 6, 0), "[]", local(2026, 12, 15, 22, 0), false},
      {"exactly at the start", {22, 0}, {6, 0}, local(2026, 12, 14, 22, 0), "[]", local(2026, 12, 15, 6, 0), true},
      {"daytime period", {10, 0}, {12, 0}, local(2026, 12, 14, 11, 0), "[]", local(2026, 12, 14, 12, 0), true},
      // Equal times: a 24-hour period whose end meets the next start; the end is found first.
      {"24 hours at noon", {8, 0}, {8, 0}, local(2026, 12, 14, 12, 0), "[]", local(2026, 12, 15, 8, 0), true},
      {"24 hours before the edge", {8, 0}, {8, 0}, local(2026, 12, 14, 7, 0), "[]", local(2026, 12, 14, 8, 0), true},
      // The weekday is that of the start: Friday night ends on Saturday though Saturday is not allowed.
      {"Friday night into Saturday", {22, 0}, {6, 0}, local(2026, 12, 18, 23, 0), "[5]", local(2026, 12, 19, 6, 0), true},
      {"Saturday waits for Friday", {22, 0}, {6, 0}, local(2026, 12, 19, 7, 0), "[5]", local(2026, 12, 25, 22, 0), false},
      {"no admissible day", {22, 0}, {6, 0}, local(2026, 12, 14, 12, 0), "[-1]", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto edge = next_period_event(c.now, c.from, c.to, days_of(c.days));
    ASSERT_EQ(edge.has_value(), c.at.has_value()) << c.name;
    // Both are empty here, so there is no event to compare.
    if (!edge) continue;
    EXPECT_EQ(edge->at, *c.at) << c.name;
    EXPECT_EQ(edge->end, c.end) << c.name;
  }
}

TEST_F(Calendar, ClockTextIsHoursAndMinutes) {
  // Cut, not rounded: one millisecond before 07:06 still reads 07:05.
  EXPECT_EQ(clock_text(local(2026, 12, 14, 7, 5, 59, 999)), "07:05");
  EXPECT_EQ(clock_text(local(2026, 12, 14, 23, 0)), "23:00");
}

// The list settings of the group, curtains and Telegram blocks read alike: pieces trimmed of every
// kind of blank (a tab or a carriage return from a pasted list too), empty ones dropped.
TEST(SplitList, ArraysAndSeparatedTextsGiveTrimmedNonEmptyPieces) {
  const struct {
    const char* props;
    // A number in the array is skipped. Inside an array a piece keeps its inner blank, as in "c
    // d", while in a single text the blank separates, so "d  e" gives two pieces.
    std::vector<std::string> want;
  } cases[] = {
      {R"({"l":["a", " b ", "", "\t", 5, "c d"]})", {"a", "b", "c d"}},
      {R"({"l":"a, b;c\nd  e"})", {"a", "b", "c", "d", "e"}},
      {R"({"l":"\ta\r,\tb\r\n"})", {"a", "b"}},
      {R"({"l":",; \n"})", {}},
      {R"({"l":5})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_list(Json::parse(c.props), "l"), c.want) << c.props;
  }
}

}  // namespace
}  // namespace dororiruvi::blocks
