// Durations, the monotonic clock, local dates and date-times, and the daily
// availability window.
//
// Everything here is a plain value. Local time comes from the C library's
// time-zone rules (TZ, /etc/localtime) through localtime_r/mktime, so it
// follows the zone the process is in: a change of TZ counts from the next
// conversion, a change of /etc/localtime (TZ unset) within about a second
// (the file is looked at again at most once a second). Safe on any thread.
// Only now() and MonotonicInstant::now() read a clock.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin_util::time {

// A span of time: whole seconds plus nanoseconds (always below 1e9).
// Arithmetic saturates: at zero when subtracting, at max() when adding.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration zero() { return {}; }
  static constexpr Duration max() { return {UINT64_MAX, kNanosPerSec - 1}; }
  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  // Negative and NaN give zero; values beyond the range give max().
  static Duration from_secs_f64(double secs);

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  // Whole milliseconds, saturating at UINT64_MAX.
  std::uint64_t as_millis() const;

  Duration saturating_add(Duration other) const;
  Duration saturating_sub(Duration other) const;
  // Saturating multiplication by a whole factor.
  Duration saturating_mul(std::uint64_t factor) const;
  Duration operator+(Duration other) const { return saturating_add(other); }
  Duration operator-(Duration other) const { return saturating_sub(other); }

  // "3600s", "1.5s", "250ms", "12µs", "0ns": the unit that keeps the whole
  // part non-zero, fraction digits without trailing zeros.
  std::string debug_string() const;

  auto operator<=>(const Duration&) const = default;
};

// A reading of CLOCK_MONOTONIC (does not advance while suspended). Ordered by
// seconds, then nanoseconds.
struct MonotonicInstant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static MonotonicInstant now();

  // Time from `earlier` to this instant; zero when `earlier` lies after it.
  Duration duration_since(MonotonicInstant earlier) const;
  // Time from `present` up to this instant; zero when it has passed.
  Duration saturating_duration_until(MonotonicInstant present) const;
  // This instant plus `d`; saturates at the largest representable instant.
  MonotonicInstant add(Duration d) const;
  MonotonicInstant operator+(Duration d) const { return add(d); }

  auto operator<=>(const MonotonicInstant&) const = default;
};

enum class Weekday : std::uint8_t {
  Monday = 0,
  Tuesday,
  Wednesday,
  Thursday,
  Friday,
  Saturday,
  Sunday
};

// A calendar date without zone. Written "YYYY-MM-DD".
struct LocalDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1-12
  std::uint8_t day = 1;    // 1-31

  // nullopt when the date does not exist.
  static std::optional<LocalDate> from_ymd(std::int32_t year, unsigned month, unsigned day);
  // Reads "YYYY-MM-DD" (one-digit month and day are accepted too). Errors are
  // the date reader's messages: "premature end of input", "input contains
  // invalid characters", "input is out of range", "trailing input".
  static std::expected<LocalDate, std::string> parse(std::string_view text);

  std::int64_t days_since_epoch() const;
  Weekday weekday() const;
  LocalDate add_days(std::int64_t days) const;
  std::string to_string() const;  // "2025-06-01"

  auto operator<=>(const LocalDate&) const = default;
};

// A local date and time of day with nanoseconds and the UTC offset in effect.
// Comparison is by the instant: the same moment under two offsets is equal.
struct LocalDateTime {
  LocalDate date;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;  // east of UTC positive

  // The instant `secs`.`nanos` after the Unix epoch, in the local zone.
  static LocalDateTime from_unix(std::int64_t secs, std::uint32_t nanos = 0);
  // The local wall-clock time date/hour:minute:second in the local zone. In a
  // DST gap the C library moves the time forward; in an overlap it picks one.
  static LocalDateTime local_at(LocalDate date, unsigned hour, unsigned minute,
                                unsigned second = 0);
  // Reads RFC 3339 ("2025-06-01T18:30:05.25+02:00", "…Z") with any offset
  // and converts to the local zone. Errors are the date reader's messages
  // (see LocalDate::parse; also "no possible date and time matching input").
  static std::expected<LocalDateTime, std::string> parse_rfc3339(std::string_view text);

  std::int64_t unix_seconds() const;
  Weekday weekday() const { return date.weekday(); }
  // The moment `d` later / earlier, with the offset in effect then.
  LocalDateTime add(Duration d) const;
  LocalDateTime sub(Duration d) const;
  LocalDateTime add_seconds(std::int64_t secs) const;
  // Time from `earlier` to this moment; zero when `earlier` lies after it.
  Duration duration_since(const LocalDateTime& earlier) const;

  // RFC 3339 as every JSON form writes it: fraction of 0, 3, 6 or 9 digits
  // (the fewest that is exact), offset "Z" at zero, else "+HH:MM"/"-HH:MM".
  std::string to_rfc3339() const;
  // The same, but the offset always as "+HH:MM" ("+00:00" at UTC); the
  // database columns use this.
  std::string to_rfc3339_numeric_offset() const;
  // Debug form: like the numeric-offset form, with ":SS" added when the
  // offset has seconds.
  std::string debug_string() const;
  // strftime() of the local fields, e.g. "%Y%m%d_%H%M%S". %z/%Z are not
  // supported.
  std::string format(const char* pattern) const;

  std::strong_ordering operator<=>(const LocalDateTime& other) const;
  bool operator==(const LocalDateTime& other) const;
};

// The current local date-time with its UTC offset.
LocalDateTime now();

// One availability window of a day. Start inclusive, end exclusive; an end
// before the start spans midnight; start == end contains nothing. `days` bit
// 0 is Monday … bit 6 Sunday; bit 7 is never tested.
struct TimeWindow {
  std::uint8_t start_hour = 0;
  std::uint8_t start_minute = 0;
  std::uint8_t end_hour = 0;
  std::uint8_t end_minute = 0;
  std::uint8_t days = 0x7F;

  // Tests the moment's own local weekday and its time of day in whole
  // minutes (seconds dropped). The part of a window after midnight therefore
  // belongs to the next day's bit.
  bool contains(const LocalDateTime& t) const;
  // Whole seconds from the start of the current minute to the window's end;
  // nullopt when the window does not contain `t`.
  std::optional<Duration> remaining_duration(const LocalDateTime& t) const;

  auto operator<=>(const TimeWindow&) const = default;
};

}  // namespace kelvarin_util::time
