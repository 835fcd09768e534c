/*
 * Checks the time types. Duration is saturating seconds plus nanoseconds, and MonotonicInstant is
 * a point in time built from the same two parts. LocalDate is a calendar date, LocalDateTime is a
 * local time carrying its own UTC offset, and TimeWindow is a daily window with a weekday mask.
 * Tests that depend on the process time zone use ZoneTest, which sets TZ and restores it
 * afterwards. The helpers at and on build a LocalDateTime straight from fields and a given offset,
 * with no zone lookup.
 */
#include "kelvarin_util/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace kelvarin_util::time {
namespace {

// Runs a test in a given time zone and restores the previous one.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer getenv returns may be overwritten by a
    // later setenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  // Restores the saved TZ, or unsets it if there was none, then calls tzset so later conversions
  // use the restored zone.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void zone(const char* tz) {
    // tzset makes the C library reread TZ at once, rather than at some later point.
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was unset at the start, so TearDown unsets it instead of setting it to an empty
  // string.
  std::optional<std::string> saved_;
};

// The date is dereferenced unchecked, so the caller must pass a valid date. The offset is taken as
// given in seconds, for example 7200 for +02:00.
LocalDateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                 std::uint32_t nanos, std::int32_t offset) {
  LocalDateTime t;
  t.date = *LocalDate::from_ymd(y, mo, d);
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

TEST(Duration, SaturatingArithmetic) {
  const Duration a{5, 900'000'000};
  const Duration b{1, 200'000'000};
  EXPECT_EQ(a + b, (Duration{7, 100'000'000}));
  EXPECT_EQ(a - b, (Duration{4, 700'000'000}));
  EXPECT_EQ(b - a, Duration::zero());
  EXPECT_EQ(Duration::max() + Duration::from_nanos(1), Duration::max());
  // 0.5 s + 0.6 s carries one second into UINT64_MAX seconds, which would overflow, so the sum
  // saturates at max.
  EXPECT_EQ((Duration{UINT64_MAX, 500'000'000} + Duration{0, 600'000'000}), Duration::max());
  EXPECT_EQ(Duration::from_secs(3).saturating_mul(4), Duration::from_secs(12));
  // 3 × 0.6 s = 1.8 s, so the nanosecond product must carry into the seconds.
  EXPECT_EQ((Duration{0, 600'000'000}).saturating_mul(3), (Duration{1, 800'000'000}));
  // (UINT64_MAX / 2 + 1) × 2 is 2^64, one past the range, so the product saturates.
  EXPECT_EQ(Duration::from_secs(UINT64_MAX / 2 + 1).saturating_mul(2), Duration::max());
  EXPECT_LT((Duration{1, 999'999'999}), Duration::from_secs(2));
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_secs_f64(-3.0), Duration::zero());
  EXPECT_EQ(Duration::from_secs_f64(1.25), (Duration{1, 250'000'000}));
  // max in milliseconds does not fit in 64 bits, so the result clamps to UINT64_MAX.
  EXPECT_EQ(Duration::max().as_millis(), UINT64_MAX);
}

// debug_string picks its unit by size: seconds from 1 s upwards, then milliseconds, microseconds
// and nanoseconds. Trailing fraction zeros are dropped (1500 ms gives 1.5s), but all nine digits
// stay when needed (1.000000001s).
TEST(Duration, DebugForm) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {Duration::from_secs(3600), "3600s"},   {Duration::from_millis(1500), "1.5s"},
      {Duration{1, 1}, "1.000000001s"},       {Duration::from_millis(250), "250ms"},
      {Duration::from_micros(1500), "1.5ms"}, {Duration::from_micros(12), "12\xC2\xB5s"},
      {Duration::from_nanos(999), "999ns"},   {Duration::zero(), "0ns"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.debug_string(), c.text);
}

// duration_since never goes negative. For example, 102.1 − 100.9 gives 1.2 s, and the reverse
// order gives zero.
TEST(MonotonicInstant, SaturatesInsteadOfGoingNegative) {
  const MonotonicInstant early{100, 900'000'000};
  const MonotonicInstant late{102, 100'000'000};
  EXPECT_EQ(late.duration_since(early), (Duration{1, 200'000'000}));
  EXPECT_EQ(early.duration_since(late), Duration::zero());
  EXPECT_EQ(late.saturating_duration_until(early), (Duration{1, 200'000'000}));
  EXPECT_EQ(early.saturating_duration_until(late), Duration::zero());
  EXPECT_EQ(early + (Duration{1, 200'000'000}), late);
  // Adding past INT64_MAX seconds saturates at the largest instant the type can hold: INT64_MAX
  // seconds and 999'999'999 nanoseconds.
  EXPECT_EQ((MonotonicInstant{INT64_MAX - 1, 0}).add(Duration::from_secs(5)),
            (MonotonicInstant{INT64_MAX, 999'999'999}));
  // now is monotonic, so a later reading is never earlier.
  const MonotonicInstant a = MonotonicInstant::now();
  EXPECT_LE(a, MonotonicInstant::now());
}

// from_ymd returns empty for a date that does not exist, such as 29 February 2025. add_days
// crosses month and year ends and leap days, 1969-12-29 checks a date before 1970, and to_string
// pads the year to four digits.
TEST(LocalDate, CalendarAndWeekday) {
  EXPECT_EQ(LocalDate::from_ymd(2025, 6, 1)->weekday(), Weekday::Sunday);
  EXPECT_EQ(LocalDate::from_ymd(2025, 6, 2)->weekday(), Weekday::Monday);
  EXPECT_EQ(LocalDate::from_ymd(1970, 1, 1)->weekday(), Weekday::Thursday);
  EXPECT_EQ(LocalDate::from_ymd(1969, 12, 29)->weekday(), Weekday::Monday);
  EXPECT_FALSE(LocalDate::from_ymd(2025, 2, 29).has_value());
  EXPECT_TRUE(LocalDate::from_ymd(2024, 2, 29).has_value());
  EXPECT_EQ(LocalDate::from_ymd(2024, 2, 28)->add_days(1).to_string(), "2024-02-29");
  EXPECT_EQ(LocalDate::from_ymd(2024, 12, 31)->add_days(1).to_string(), "2025-01-01");
  EXPECT_EQ(LocalDate::from_ymd(2025, 3, 1)->add_days(-1).to_string(), "2025-02-28");
  EXPECT_EQ(LocalDate::from_ymd(7, 1, 2)->to_string(), "0007-01-02");
}

// parse accepts one-digit months and days. Any extra character, even a space, is trailing input,
// and both day 0 and 29 February in a non-leap year count as out of range.
TEST(LocalDate, Parse) {
  struct Case {
    const char* text;
    const char* result;  // the date written back, or the error
  };
  const Case cases[] = {
      {"2025-06-01", "2025-06-01"},
      {"2025-6-1", "2025-06-01"},
      {"2024-02-29", "2024-02-29"},
      {"", "premature end of input"},
      {"2025-06", "premature end of input"},
      {"2025/06/01", "input contains invalid characters"},
      {"20x5-06-01", "input contains invalid characters"},
      {"2025-13-01", "input is out of range"},
      {"2025-02-29", "input is out of range"},
      {"2025-06-00", "input is out of range"},
      {"2025-06-01T", "trailing input"},
      {"2025-06-01 ", "trailing input"},
  };
  for (const Case& c : cases) {
    auto d = LocalDate::parse(c.text);
    // Folding the success text and the error text into one string lets a single column hold either
    // expected result.
    EXPECT_EQ(d ? d->to_string() : d.error(), c.result) << c.text;
  }
}

// to_rfc3339 writes Z for a zero offset, while the numeric form writes +00:00. The fraction uses
// the shortest of 3, 6 or 9 digits that holds it exactly (1000 ns gives .000001) and is left out
// when zero. The 1890 case has an offset of 3208 s = 53 min 28 s: the RFC forms drop the 28 s, and
// only debug_string keeps them.
TEST(LocalDateTime, Rfc3339Forms) {
  struct Case {
    LocalDateTime t;
    const char* json;
    const char* numeric;
    const char* debug;
  };
  const Case cases[] = {
      {at(2025, 6, 1, 18, 30, 5, 250'000'000, 7200), "2025-06-01T18:30:05.250+02:00",
       "2025-06-01T18:30:05.250+02:00", "2025-06-01T18:30:05.250+02:00"},
      {at(2025, 6, 1, 16, 30, 5, 250'000'000, 0), "2025-06-01T16:30:05.250Z",
       "2025-06-01T16:30:05.250+00:00", "2025-06-01T16:30:05.250+00:00"},
      {at(2025, 6, 1, 18, 30, 5, 0, 7200), "2025-06-01T18:30:05+02:00", "2025-06-01T18:30:05+02:00",
       "2025-06-01T18:30:05+02:00"},
      {at(2025, 6, 1, 18, 30, 5, 482'917'313, 7200), "2025-06-01T18:30:05.482917313+02:00",
       "2025-06-01T18:30:05.482917313+02:00", "2025-06-01T18:30:05.482917313+02:00"},
      {at(2025, 6, 1, 0, 0, 0, 1000, 0), "2025-06-01T00:00:00.000001Z",
       "2025-06-01T00:00:00.000001+00:00", "2025-06-01T00:00:00.000001+00:00"},
      {at(2025, 6, 1, 0, 0, 0, 1, 0), "2025-06-01T00:00:00.000000001Z",
       "2025-06-01T00:00:00.000000001+00:00", "2025-06-01T00:00:00.000000001+00:00"},
      {at(2025, 6, 1, 0, 0, 0, 120'000'000, -18000), "2025-06-01T00:00:00.120-05:00",
       "2025-06-01T00:00:00.120-05:00", "2025-06-01T00:00:00.120-05:00"},
      {at(2025, 6, 1, 9, 0, 0, 0, 19800), "2025-06-01T09:00:00+05:30", "2025-06-01T09:00:00+05:30",
       "2025-06-01T09:00:00+05:30"},
      {at(1890, 1, 1, 9, 0, 0, 0, 3208), "1890-01-01T09:00:00+00:53", "1890-01-01T09:00:00+00:53",
       "1890-01-01T09:00:00+00:53:28"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.to_rfc3339(), c.json);
    EXPECT_EQ(c.t.to_rfc3339_numeric_offset(), c.numeric);
    EXPECT_EQ(c.t.debug_string(), c.debug);
  }
}

// parse_rfc3339 converts to the zone in TZ: Berlin is at +02:00 in June and +01:00 in January. It
// also accepts lowercase t and z, a space separator and an offset without a colon. A short
// fraction is padded (.25 becomes .250), and digits beyond nine are dropped.
TEST_F(ZoneTest, ParseConvertsToLocalZone) {
  zone("Europe/Berlin");
  struct Case {
    const char* text;
    const char* local;
  };
  const Case cases[] = {
      {"2025-06-01T16:30:05.250Z", "2025-06-01T18:30:05.250+02:00"},
      {"2025-06-01T18:30:05.25+02:00", "2025-06-01T18:30:05.250+02:00"},
      {"2025-01-15T12:00:00-05:00", "2025-01-15T18:00:00+01:00"},
      {"2025-06-01t16:30:05z", "2025-06-01T18:30:05+02:00"},
      {"2025-06-01 16:30:05+0000", "2025-06-01T18:30:05+02:00"},
      {"2025-06-01T16:30:05.1234567891Z", "2025-06-01T18:30:05.123456789+02:00"},
  };
  for (const Case& c : cases) {
    auto t = LocalDateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(t->to_rfc3339(), c.local) << c.text;
  }
}

// Missing parts, including a dot with no digits, are a premature end. A wrong separator or a
// letter in the offset counts as invalid characters. Hour 24, minute 60, 30 February and a 24-hour
// offset are out of range, while second 60 passes the range check but matches no real time.
TEST(LocalDateTime, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2025-06-01", "premature end of input"},
      {"2025-06-01T18:30", "premature end of input"},
      {"2025-06-01T18:30:05", "premature end of input"},
      {"2025-06-01T18:30:05.", "premature end of input"},
      {"2025-06-01X18:30:05Z", "input contains invalid characters"},
      {"2025-06-01T18:30:05+0a:00", "input contains invalid characters"},
      {"2025-06-01T24:00:00Z", "input is out of range"},
      {"2025-06-01T18:60:00Z", "input is out of range"},
      {"2025-02-30T18:00:00Z", "input is out of range"},
      {"2025-06-01T18:00:00+24:00", "input is out of range"},
      {"2025-06-01T18:00:00Zjunk", "trailing input"},
      {"2025-06-01T18:00:60Z", "no possible date and time matching input"},
  };
  for (const Case& c : cases) {
    auto t = LocalDateTime::parse_rfc3339(c.text);
    // ASSERT stops the test at an unexpected success, so error() is never read from a value.
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

// In each zone, a written timestamp must parse back to the same text and offset. The three moments
// are the current time, a time with a 0.12 s fraction and one with a single nanosecond.
TEST_F(ZoneTest, WrittenTimestampsReadBack) {
  for (const char* tz : {"UTC", "Europe/Berlin", "America/New_York"}) {
    zone(tz);
    for (const LocalDateTime& t : {now(), LocalDateTime::from_unix(1'700'000'000, 120'000'000),
                                   LocalDateTime::from_unix(1'741'500'000, 1)}) {
      auto back = LocalDateTime::parse_rfc3339(t.to_rfc3339());
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->to_rfc3339(), t.to_rfc3339()) << tz;
      EXPECT_EQ(back->offset_seconds, t.offset_seconds) << tz;
      auto numeric = LocalDateTime::parse_rfc3339(t.to_rfc3339_numeric_offset());
      ASSERT_TRUE(numeric.has_value());
      // Equality compares instants, so this checks that the numeric-offset form names the same
      // moment.
      EXPECT_EQ(*numeric, t);
    }
  }
}

// New York is at −5 h in winter and −4 h in summer, and now can fall in either.
TEST_F(ZoneTest, NowCarriesTheZoneOffset) {
  zone("UTC");
  EXPECT_EQ(now().offset_seconds, 0);
  EXPECT_TRUE(now().to_rfc3339().ends_with("Z"));
  zone("America/New_York");
  const std::int32_t offset = now().offset_seconds;
  EXPECT_TRUE(offset == -5 * 3600 || offset == -4 * 3600) << offset;
}

// Checks that each conversion rereads TZ without the caller calling tzset. The system zone can be
// anything, so a fixed zone that differs from it is picked. In POSIX TZ syntax, <+05>-5 means five
// hours ahead of UTC.
TEST_F(ZoneTest, ConversionsFollowAChangeOfZoneWithoutAnExplicitTzset) {
  constexpr std::int64_t kInstant = 1'750'000'000;  // 2025-06-15, summer in the north
  auto offset_now = [] { return LocalDateTime::from_unix(kInstant).offset_seconds; };
  // The zone of the system (TZ unset), and a fixed zone that differs from it.
  unsetenv("TZ");
  tzset();
  const std::int32_t system_offset = offset_now();
  // If the system itself is at +5 h, the +5 zone would not differ from it, so +7 is used instead.
  const bool system_is_plus_five = system_offset == 5 * 3600;
  const char* other = system_is_plus_five ? "<+07>-7" : "<+05>-5";
  const std::int32_t other_offset = (system_is_plus_five ? 7 : 5) * 3600;

  // A new TZ counts from the next conversion.
  setenv("TZ", other, 1);
  // Only setenv was called here, so the new zone must show from the very next conversion.
  EXPECT_EQ(offset_now(), other_offset);
  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(offset_now(), 0);
  setenv("TZ", other, 1);
  EXPECT_EQ(offset_now(), other_offset);

  // Back to the system zone: seen within about a second (given five here).
  unsetenv("TZ");
  // A return to the system zone may be seen only after a short delay, so this polls every 20 ms
  // for up to five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (offset_now() != system_offset && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(offset_now(), system_offset);
}

// In Berlin, 01:30 +01:00 plus one elapsed hour is 03:30 +02:00, and subtracting that hour again
// returns to the start. A wall time inside the skipped hour, 02:30, is moved forward to 03:30
// +02:00.
TEST_F(ZoneTest, AddingTimeAcrossDaylightSavingChanges) {
  zone("Europe/Berlin");
  // 2025-03-30 02:00 CET the clocks jump to 03:00 CEST.
  const LocalDateTime before = LocalDateTime::local_at(*LocalDate::from_ymd(2025, 3, 30), 1, 30);
  EXPECT_EQ(before.to_rfc3339(), "2025-03-30T01:30:00+01:00");
  EXPECT_EQ(before.add(Duration::from_secs(3600)).to_rfc3339(), "2025-03-30T03:30:00+02:00");
  EXPECT_EQ(before.add_seconds(3600).sub(Duration::from_secs(3600)).to_rfc3339(),
            before.to_rfc3339());
  // A wall-clock time inside the gap moves forward.
  EXPECT_EQ(LocalDateTime::local_at(*LocalDate::from_ymd(2025, 3, 30), 2, 30).to_rfc3339(),
            "2025-03-30T03:30:00+02:00");

  // When New York falls back, 01:30 happens twice. One hour after 00:30 gives 01:30 −04:00 and two
  // hours give 01:30 −05:00; only the offset tells them apart, and duration_since still counts
  // 7200 s.
  zone("America/New_York");
  // 2025-11-02 02:00 EDT the clocks go back to 01:00 EST.
  const LocalDateTime evening = LocalDateTime::parse_rfc3339("2025-11-02T00:30:00-04:00").value();
  EXPECT_EQ(evening.add(Duration::from_secs(3600)).to_rfc3339(), "2025-11-02T01:30:00-04:00");
  EXPECT_EQ(evening.add(Duration::from_secs(7200)).to_rfc3339(), "2025-11-02T01:30:00-05:00");
  EXPECT_EQ(evening.add(Duration::from_secs(7200)).duration_since(evening),
            Duration::from_secs(7200));
  // A start later than the end gives zero rather than a negative duration.
  EXPECT_EQ(evening.duration_since(evening.add(Duration::from_secs(1))), Duration::zero());
}

// Comparisons use the instant, not the fields: 18:30 +02:00 equals 16:30Z. weekday reads the local
// fields, though, so the same instant can fall on Sunday in one offset and Monday in another.
TEST(LocalDateTime, ComparesInstantsAcrossOffsets) {
  const LocalDateTime berlin = at(2025, 6, 1, 18, 30, 0, 0, 7200);
  const LocalDateTime utc = at(2025, 6, 1, 16, 30, 0, 0, 0);
  EXPECT_EQ(berlin, utc);
  EXPECT_LT(utc, at(2025, 6, 1, 16, 30, 0, 1, 0));
  // Same instant, two offsets, two weekdays.
  const LocalDateTime sunday_late = at(2025, 6, 1, 23, 30, 0, 0, 0);
  const LocalDateTime monday_early = at(2025, 6, 2, 1, 30, 0, 0, 7200);
  EXPECT_EQ(sunday_late, monday_early);
  EXPECT_EQ(sunday_late.weekday(), Weekday::Sunday);
  EXPECT_EQ(monday_early.weekday(), Weekday::Monday);
}

TEST(LocalDateTime, Format) {
  EXPECT_EQ(at(2025, 6, 1, 8, 5, 9, 0, 7200).format("%Y%m%d_%H%M%S"), "20250601_080509");
  // %j is the day of the year: 31 + 28 + 31 + 30 + 31 + 1 = 152 for 1 June 2025.
  EXPECT_EQ(at(2025, 6, 1, 8, 5, 9, 0, 7200).format("%a %j"), "Sun 152");
}

// Monday 2025-06-02 .. Sunday 2025-06-08.
LocalDateTime on(unsigned day, unsigned h, unsigned m, unsigned s = 0) {
  // Uses offset 0, so the local fields equal UTC. Seconds default to zero.
  return at(2025, 6, day, h, m, s, 0, 0);
}

// A TimeWindow is start hour, start minute, end hour, end minute and a day mask. Bit 0 is Monday
// and bit 6 is Sunday, and bit 7 is ignored. Ends are exclusive, start equal to end means empty,
// and 00:00 as the end means midnight. Remaining time counts whole minutes, so 09:59:59 leaves 60
// s.
TEST(TimeWindow, ContainsAndRemaining) {
  const TimeWindow nine_to_ten{9, 0, 10, 0, 0x7F};
  const TimeWindow to_midnight{20, 0, 0, 0, 0x7F};
  // End before start makes an overnight window. The evening part needs the start day's bit, and
  // the morning part after midnight needs the bit of the day it falls on. For example, Monday
  // 23:30 leaves 6.5 h = 23400 s until 06:00.
  const TimeWindow overnight_monday{22, 0, 6, 0, 0b0000001};
  const TimeWindow overnight_mon_tue{22, 0, 6, 0, 0b0000011};
  const TimeWindow empty{9, 0, 9, 0, 0x7F};
  const TimeWindow last_minute{23, 59, 0, 0, 0x7F};
  const TimeWindow weekend{9, 0, 17, 0, 0b1100000};
  const TimeWindow bit7_only{0, 0, 23, 59, 0x80};
  struct Case {
    const char* name;
    TimeWindow w;
    LocalDateTime t;
    std::optional<std::uint64_t> remaining;  // nullopt: outside
  };
  const Case cases[] = {
      {"start inclusive", nine_to_ten, on(2, 9, 0), 3600},
      {"last second", nine_to_ten, on(2, 9, 59, 59), 60},
      {"seconds dropped", nine_to_ten, on(2, 9, 30, 45), 1800},
      {"before start", nine_to_ten, on(2, 8, 59, 59), std::nullopt},
      {"end exclusive", nine_to_ten, on(2, 10, 0), std::nullopt},
      {"up to midnight", to_midnight, on(2, 23, 0), 3600},
      {"midnight outside", to_midnight, on(3, 0, 0), std::nullopt},
      {"evening part on its day", overnight_monday, on(2, 23, 30), 23400},
      {"morning part needs next day bit", overnight_monday, on(3, 1, 0), std::nullopt},
      {"morning part with next day bit", overnight_mon_tue, on(3, 1, 0), 18000},
      {"morning part of the set day", overnight_monday, on(2, 5, 59), 60},
      {"start equals end", empty, on(2, 9, 0), std::nullopt},
      {"start equals end later", empty, on(2, 15, 0), std::nullopt},
      {"last minute", last_minute, on(2, 23, 59, 59), 60},
      {"last minute before", last_minute, on(2, 23, 58, 59), std::nullopt},
      {"weekend Saturday", weekend, on(7, 12, 0), 18000},
      {"weekend Sunday", weekend, on(8, 16, 59), 60},
      {"weekend not Friday", weekend, on(6, 12, 0), std::nullopt},
      {"bit 7 never tested", bit7_only, on(8, 12, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    // contains must agree with whether remaining_duration returns a value.
    EXPECT_EQ(c.w.contains(c.t), c.remaining.has_value()) << c.name;
    const auto left = c.w.remaining_duration(c.t);
    ASSERT_EQ(left.has_value(), c.remaining.has_value()) << c.name;
    if (left) {
      EXPECT_EQ(*left, Duration::from_secs(*c.remaining)) << c.name;
    }
  }
}

TEST(TimeWindow, UsesTheOffsetCarriedByTheMoment) {
  const TimeWindow monday_evening{20, 0, 23, 0, 0b0000001};
  // Sunday 22:00 UTC is Monday 00:00 at +02:00 (outside), and Monday 21:00
  // at +02:00 is Monday 19:00 UTC (outside in UTC, inside locally).
  EXPECT_TRUE(monday_evening.contains(at(2025, 6, 2, 21, 0, 0, 0, 7200)));
  // The window is judged in the moment's own offset: Monday 21:00 +02:00 is inside, while 19:00
  // UTC on the same Monday is outside.
  EXPECT_FALSE(monday_evening.contains(at(2025, 6, 2, 19, 0, 0, 0, 0)));
}

}  // namespace
}  // namespace kelvarin_util::time
