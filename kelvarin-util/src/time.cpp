/*
 * Implements the time types: Duration as unsigned seconds plus nanoseconds with saturating
 * arithmetic, MonotonicInstant read from the monotonic clock, LocalDate backed by a day count from
 * 1970-01-01, and LocalDateTime as wall-clock fields plus a UTC offset. Each LocalDateTime made
 * here comes from from_unix, which converts Unix seconds through the C library's process time zone
 * and falls back to UTC fields when that fails. Arithmetic and comparison on LocalDateTime go back
 * through unix_seconds. A small cursor reads dates and RFC 3339 timestamps, and TimeWindow tests
 * daily windows on chosen weekdays.
 */
#include "kelvarin_util/time.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace kelvarin_util::time {
namespace {

// Nanoseconds per second; every nanosecond field is kept below this value.
constexpr std::uint32_t kNs = Duration::kNanosPerSec;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and a leap
  // day falls at the end of its year.
  y -= m <= 2;
  // Floor division by 400, so negative years land in the era below; each 400-year era has 146097
  // days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: (153 * month_index + 2) / 5 gives the days before each month,
  // e.g. March is 0 and April is (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts so that 1970-01-01 gives 0: it yields y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

LocalDate civil_from_days(std::int64_t z) {
  z += 719468;
  // Inverse of days_from_civil. For z = 0 it gives era 4, doe 135080, yoe 369 and doy 306, then mp
  // 10, day 1 and month 1, and the year 1969 + 1 = 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days already counted inside the era before dividing by 365, so the last day
  // of a leap year stays in that year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  LocalDate out;
  out.year = static_cast<std::int32_t>(y + (m <= 2));
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(d);
  return out;
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Precondition: m is 1 to 12, since it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero; this rounds toward negative infinity instead, e.g.
  // floor_div(-1, 86400) is -1 rather than 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The seconds' fraction: nothing, or 3, 6 or 9 digits, the fewest exact.
std::string fraction(std::uint32_t nanos) {
  char buf[16];
  if (nanos == 0) return "";
  // For example, 500'000'000 ns gives ".500", 1'500'000 ns gives ".001500" and 1 ns gives
  // ".000000001".
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  return buf;
}

std::string date_and_time(const LocalDateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u", t.hour, t.minute, t.second);
  return t.date.to_string() + buf + fraction(t.nanos);
}

std::string numeric_offset(std::int32_t offset, bool with_seconds) {
  const char sign = offset < 0 ? '-' : '+';
  // Widened before negating, so the most negative int32 offset does not overflow.
  const std::int64_t abs = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  char buf[32];
  // Hours and minutes, e.g. -19800 gives "-05:30"; seconds are added only when asked for and
  // nonzero.
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(abs / 3600),
                static_cast<long long>(abs / 60 % 60));
  std::string out(buf);
  if (with_seconds && abs % 60 != 0) {
    std::snprintf(buf, sizeof buf, ":%02lld", static_cast<long long>(abs % 60));
    out += buf;
  }
  return out;
}

LocalDateTime from_tm(const struct tm& tm, std::uint32_t nanos) {
  LocalDateTime t;
  t.date.year = tm.tm_year + 1900;
  t.date.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  t.date.day = static_cast<std::uint8_t>(tm.tm_mday);
  t.hour = static_cast<std::uint8_t>(tm.tm_hour);
  t.minute = static_cast<std::uint8_t>(tm.tm_min);
  // A leap second from the zone rules folds onto :59.
  t.second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  t.nanos = nanos;
  // tm_gmtoff is the zone's offset east of UTC, in seconds, at that moment.
  t.offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return t;
}

// Messages of the date reader.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// A cursor over the text being read.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  // Precondition: not at_end().
  char peek() const { return s[pos]; }

  // Exactly `n` digits.
  std::expected<std::int64_t, std::string_view> digits(std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Running out of input reports kTooShort, while a non-digit reports kInvalid.
      if (at_end()) return std::unexpected(kTooShort);
      const char c = s[pos];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      v = v * 10 + (c - '0');
      ++pos;
    }
    return v;
  }

  // `min`..`max` digits.
  std::expected<std::int64_t, std::string_view> digits_between(std::size_t min, std::size_t max) {
    std::int64_t v = 0;
    std::size_t n = 0;
    // Greedy: takes as many digits as are present, up to max.
    while (n < max && !at_end() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n < min) return std::unexpected(at_end() ? kTooShort : kInvalid);
    return v;
  }

  std::expected<void, std::string_view> expect(char c) {
    if (at_end()) return std::unexpected(kTooShort);
    if (s[pos] != c) return std::unexpected(kInvalid);
    ++pos;
    return {};
  }
};

struct ParsedDate {
  std::int64_t y;
  std::int64_t m;
  std::int64_t d;
};

std::expected<ParsedDate, std::string_view> read_date(Reader& r) {
  // Year is exactly four digits; month and day take one or two, so "2024-3-7" is accepted.
  auto y = r.digits(4);
  if (!y) return std::unexpected(y.error());
  if (auto e = r.expect('-'); !e) return std::unexpected(e.error());
  auto m = r.digits_between(1, 2);
  if (!m) return std::unexpected(m.error());
  if (auto e = r.expect('-'); !e) return std::unexpected(e.error());
  auto d = r.digits_between(1, 2);
  if (!d) return std::unexpected(d.error());
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::unexpected(kOutOfRange);
  // Checks the day against the actual month, e.g. 2023-02-29 fails and 2024-02-29 passes.
  if (*d > static_cast<std::int64_t>(days_in_month(*y, static_cast<unsigned>(*m)))) {
    return std::unexpected(kOutOfRange);
  }
  return ParsedDate{*y, *m, *d};
}

}  // namespace

// ---- Duration ----

Duration Duration::from_secs_f64(double secs) {
  // Written as !(secs > 0) so that NaN, negative values and zero all give zero.
  if (!(secs > 0)) return zero();
  // The constant rounds to 2^64 as a double, so every value that cannot fit in a u64 saturates.
  if (secs >= 18446744073709551615.0) return max();
  const double whole = std::floor(secs);
  // Rounding the fraction can reach a full second, e.g. 0.9999999999 gives 1'000'000'000 ns, which
  // the carry below turns into 1 s and 0 ns.
  auto n = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
  auto s = static_cast<std::uint64_t>(whole);
  if (n >= kNs) {
    n -= kNs;
    s += 1;
  }
  return {s, static_cast<std::uint32_t>(n)};
}

std::uint64_t Duration::as_millis() const {
  // Guards secs * 1000 + 999 against overflow and saturates instead.
  if (secs > (UINT64_MAX - 999) / 1000) return UINT64_MAX;
  return secs * 1000 + nanos / 1'000'000;
}

Duration Duration::saturating_add(Duration other) const {
  std::uint64_t s = 0;
  if (__builtin_add_overflow(secs, other.secs, &s)) return max();
  // Both nanosecond fields are below 1e9, so their sum fits in 32 bits.
  std::uint32_t n = nanos + other.nanos;
  if (n >= kNs) {
    n -= kNs;
    if (__builtin_add_overflow(s, 1, &s)) return max();
  }
  return {s, n};
}

Duration Duration::saturating_sub(Duration other) const {
  // Zero whenever other is at least as long, so the unsigned subtraction below never wraps.
  if (*this <= other) return zero();
  std::uint64_t s = secs - other.secs;
  std::uint32_t n = nanos;
  if (n < other.nanos) {
    n += kNs;
    s -= 1;
  }
  return {s, n - other.nanos};
}

Duration Duration::saturating_mul(std::uint64_t factor) const {
  // Works in total nanoseconds in a 128-bit integer, then splits the result back into seconds and
  // nanoseconds.
  unsigned __int128 total = (static_cast<unsigned __int128>(secs) * kNs + nanos) * factor;
  const unsigned __int128 s = total / kNs;
  if (s > UINT64_MAX) return max();
  return {static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(total % kNs)};
}

std::string Duration::debug_string() const {
  std::uint64_t whole = 0;
  std::uint32_t frac = 0;
  int digits = 0;
  const char* unit = "";
  // Uses the largest unit that has a whole part. For example, 1'500'000 ns gives whole 1 and frac
  // 500000, printed as "500000", trimmed to "5", giving "1.5ms".
  if (secs > 0) {
    whole = secs, frac = nanos, digits = 9, unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000, frac = nanos % 1'000'000, digits = 6, unit = "ms";
  } else if (nanos >= 1000) {
    whole = nanos / 1000, frac = nanos % 1000, digits = 3, unit = "\xC2\xB5s";
  } else {
    whole = nanos, unit = "ns";
  }
  std::string out = std::to_string(whole);
  if (frac != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*u", digits, frac);
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}

// ---- MonotonicInstant ----

MonotonicInstant MonotonicInstant::now() {
  struct timespec ts {};
  // The monotonic clock does not jump when the wall clock is set.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Duration MonotonicInstant::duration_since(MonotonicInstant earlier) const {
  // Zero when earlier is not before this instant.
  if (*this <= earlier) return Duration::zero();
  // secs - earlier.secs fits in u64 because *this > earlier.
  std::uint64_t s = static_cast<std::uint64_t>(secs) - static_cast<std::uint64_t>(earlier.secs);
  std::uint32_t n = nanos;
  if (n < earlier.nanos) {
    n += kNs;
    s -= 1;
  }
  return {s, n - earlier.nanos};
}

Duration MonotonicInstant::saturating_duration_until(MonotonicInstant present) const {
  // Time from present until this instant, or zero once it has passed.
  return duration_since(present);
}

MonotonicInstant MonotonicInstant::add(Duration d) const {
  constexpr MonotonicInstant kMax{INT64_MAX, kNs - 1};
  // Seconds beyond the int64 range cannot be added, so the result saturates at the latest instant.
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return kMax;
  std::int64_t s = 0;
  if (__builtin_add_overflow(secs, static_cast<std::int64_t>(d.secs), &s)) return kMax;
  std::uint32_t n = nanos + d.nanos;
  if (n >= kNs) {
    n -= kNs;
    if (__builtin_add_overflow(s, 1, &s)) return kMax;
  }
  return {s, n};
}

// ---- LocalDate ----

std::optional<LocalDate> LocalDate::from_ymd(std::int32_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return LocalDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

std::expected<LocalDate, std::string> LocalDate::parse(std::string_view text) {
  Reader r{text};
  auto d = read_date(r);
  if (!d) return std::unexpected(std::string(d.error()));
  // The whole text must be the date; anything after it is an error.
  if (!r.at_end()) return std::unexpected(std::string(kTooLong));
  return LocalDate{static_cast<std::int32_t>(d->y), static_cast<std::uint8_t>(d->m),
                   static_cast<std::uint8_t>(d->d)};
}

std::int64_t LocalDate::days_since_epoch() const {
  return days_from_civil(year, month, day);
}

Weekday LocalDate::weekday() const {
  // 1970-01-01 was a Thursday (3 with Monday = 0).
  std::int64_t wd = (days_since_epoch() + 3) % 7;
  // C++ % keeps the sign of a negative day count: 1969-12-31 gives (-1 + 3) % 7 = 2, which stays
  // 2, a Wednesday.
  if (wd < 0) wd += 7;
  return static_cast<Weekday>(wd);
}

LocalDate LocalDate::add_days(std::int64_t days) const {
  return civil_from_days(days_since_epoch() + days);
}

std::string LocalDate::to_string() const {
  char buf[32];
  // The year takes at least four digits and keeps its sign when negative.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, month, day);
  return buf;
}

// ---- LocalDateTime ----

namespace {

constexpr std::int64_t kZoneFileRecheckNanos = 1'000'000'000;
// Marks that the zone file has not been read yet, so the first call always reaches tzset.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> zone_file_read_at{kNever};

// Conversions follow the process's zone. tzset() is cheap while TZ is set
// (the C library only compares it with the value it last read), but with TZ
// unset it stats /etc/localtime on every call, and timestamps are converted
// many times a tick: then the zone file is looked at again at most once a
// second, by whichever thread comes first.
void refresh_zone() {
  if (std::getenv("TZ") != nullptr) {
    ::tzset();
    return;
  }
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  std::int64_t last = zone_file_read_at.load(std::memory_order_relaxed);
  if (last != kNever && now - last < kZoneFileRecheckNanos) return;
  // Only the thread whose compare-exchange replaces the stale time calls tzset; the others skip it
  // until the next second.
  if (zone_file_read_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) ::tzset();
}

}  // namespace

LocalDateTime LocalDateTime::from_unix(std::int64_t secs, std::uint32_t nanos) {
  refresh_zone();
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // localtime_r gives null when the seconds cannot be converted, e.g. a year beyond what struct tm
  // holds.
  if (localtime_r(&t, &tm) == nullptr) {
    // Outside what the C library can convert: express it at UTC.
    LocalDateTime out;
    // Floor division keeps rest in 0 to 86399, so -1 becomes day -1 at 23:59:59, that is
    // 1969-12-31.
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t rest = secs - days * 86400;
    out.date = civil_from_days(days);
    out.hour = static_cast<std::uint8_t>(rest / 3600);
    out.minute = static_cast<std::uint8_t>(rest / 60 % 60);
    out.second = static_cast<std::uint8_t>(rest % 60);
    out.nanos = nanos;
    return out;
  }
  return from_tm(tm, nanos);
}

LocalDateTime LocalDateTime::local_at(LocalDate date, unsigned hour, unsigned minute,
                                      unsigned second) {
  refresh_zone();
  struct tm tm {};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A negative tm_isdst lets mktime work out whether daylight saving applies.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // -1 is both mktime's error value and a real time one second before the epoch, so a result
  // normalized onto 1969-12-31 is taken as real.
  if (t == static_cast<time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
    // Not representable by the C library: take the fields as UTC.
    return from_unix(date.days_since_epoch() * 86400 + hour * 3600 + minute * 60 + second, 0);
  }
  // Going back through from_unix fills in the zone offset and the fields as mktime normalized
  // them.
  return from_unix(static_cast<std::int64_t>(t), 0);
}

std::expected<LocalDateTime, std::string> LocalDateTime::parse_rfc3339(std::string_view text) {
  Reader r{text};
  auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
  auto date = read_date(r);
  if (!date) return fail(date.error());
  if (r.at_end()) return fail(kTooShort);
  const char sep = r.peek();
  // The date and time may be joined by 'T', 't' or a space.
  if (sep != 'T' && sep != 't' && sep != ' ') return fail(kInvalid);
  ++r.pos;
  auto h = r.digits(2);
  if (!h) return fail(h.error());
  if (auto e = r.expect(':'); !e) return fail(e.error());
  auto mi = r.digits(2);
  if (!mi) return fail(mi.error());
  if (auto e = r.expect(':'); !e) return fail(e.error());
  auto s = r.digits(2);
  if (!s) return fail(s.error());
  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    ++r.pos;
    std::size_t n = 0;
    // Each fraction digit is weighted by a falling scale, e.g. ".25" gives 2 * 1e8 + 5 * 1e7 =
    // 250'000'000 ns; after nine digits the scale is 0.
    std::uint32_t scale = 100'000'000;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;  // digits past 9 are dropped
      scale /= 10;
      ++r.pos;
      ++n;
    }
    // A dot must be followed by at least one digit.
    if (n == 0) return fail(r.at_end() ? kTooShort : kInvalid);
  }
  if (r.at_end()) return fail(kTooShort);
  std::int64_t offset = 0;
  const char z = r.peek();
  if (z == 'Z' || z == 'z') {
    ++r.pos;
  } else if (z == '+' || z == '-') {
    ++r.pos;
    auto oh = r.digits(2);
    if (!oh) return fail(oh.error());
    // The colon in the offset is optional, so "+0530" and "+05:30" read the same.
    if (!r.at_end() && r.peek() == ':') ++r.pos;
    auto om = r.digits(2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail(kOutOfRange);
    offset = (*oh * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return fail(kInvalid);
  }
  if (!r.at_end()) return fail(kTooLong);
  // Field ranges are checked only after the whole text has been read, so syntax errors are
  // reported first.
  if (*h > 23 || *mi > 59 || *s > 60) return fail(kOutOfRange);
  // A leap second is recognized and then rejected.
  if (*s == 60) return fail(kImpossible);
  const std::int64_t days =
      days_from_civil(date->y, static_cast<unsigned>(date->m), static_cast<unsigned>(date->d));
  // Subtracting the offset gives UTC seconds; the result is shown in the process zone, so the
  // offset written in the text is not kept.
  const std::int64_t unix = days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
  return from_unix(unix, nanos);
}

std::int64_t LocalDateTime::unix_seconds() const {
  // Inverts the wall-clock fields and the offset back to seconds since the epoch.
  return date.days_since_epoch() * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

LocalDateTime LocalDateTime::add(Duration d) const {
  // Durations longer than this are clamped before adding.
  const std::int64_t max_secs = INT64_MAX / 4;  // keep the sum far from overflow
  const std::int64_t add_secs =
      d.secs > static_cast<std::uint64_t>(max_secs) ? max_secs : static_cast<std::int64_t>(d.secs);
  std::int64_t s = unix_seconds() + add_secs;
  std::uint32_t n = nanos + d.nanos;
  if (n >= kNs) {
    n -= kNs;
    s += 1;
  }
  return from_unix(s, n);
}

LocalDateTime LocalDateTime::sub(Duration d) const {
  const std::int64_t max_secs = INT64_MAX / 4;
  const std::int64_t sub_secs =
      d.secs > static_cast<std::uint64_t>(max_secs) ? max_secs : static_cast<std::int64_t>(d.secs);
  std::int64_t s = unix_seconds() - sub_secs;
  // Borrows a second when the nanoseconds would go negative.
  std::int64_t n = static_cast<std::int64_t>(nanos) - d.nanos;
  if (n < 0) {
    n += kNs;
    s -= 1;
  }
  return from_unix(s, static_cast<std::uint32_t>(n));
}

LocalDateTime LocalDateTime::add_seconds(std::int64_t secs) const {
  return from_unix(unix_seconds() + secs, nanos);
}

Duration LocalDateTime::duration_since(const LocalDateTime& earlier) const {
  // Relies on operator<=>, so s is positive below and the cast to unsigned cannot wrap.
  if (*this <= earlier) return Duration::zero();
  std::int64_t s = unix_seconds() - earlier.unix_seconds();
  std::int64_t n = static_cast<std::int64_t>(nanos) - earlier.nanos;
  if (n < 0) {
    n += kNs;
    s -= 1;
  }
  return {static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(n)};
}

std::string LocalDateTime::to_rfc3339() const {
  // A zero offset is written as "Z"; any seconds part of the offset is dropped.
  return date_and_time(*this) + (offset_seconds == 0 ? "Z" : numeric_offset(offset_seconds, false));
}

std::string LocalDateTime::to_rfc3339_numeric_offset() const {
  return date_and_time(*this) + numeric_offset(offset_seconds, false);
}

std::string LocalDateTime::debug_string() const {
  return date_and_time(*this) + numeric_offset(offset_seconds, true);
}

std::string LocalDateTime::format(const char* pattern) const {
  struct tm tm {};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // weekday() counts Monday as 0, while tm_wday counts Sunday as 0, so Monday becomes 1 and Sunday
  // becomes 0.
  tm.tm_wday = (static_cast<int>(weekday()) + 1) % 7;
  // Zero-based day of the year, counted from January 1 of the same year.
  tm.tm_yday =
      static_cast<int>(date.days_since_epoch() - LocalDate{date.year, 1, 1}.days_since_epoch());
  char buf[256];
  // strftime returns 0 when the result does not fit in the buffer, and the result is then an empty
  // string.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::strong_ordering LocalDateTime::operator<=>(const LocalDateTime& other) const {
  // Compares instants rather than fields, so one moment written with two different offsets
  // compares equal.
  if (auto c = unix_seconds() <=> other.unix_seconds(); c != 0) return c;
  return nanos <=> other.nanos;
}

bool LocalDateTime::operator==(const LocalDateTime& other) const {
  return (*this <=> other) == 0;
}

LocalDateTime now() {
  struct timespec ts {};
  // The wall clock, converted to the process's local zone.
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalDateTime::from_unix(static_cast<std::int64_t>(ts.tv_sec),
                                  static_cast<std::uint32_t>(ts.tv_nsec));
}

// ---- TimeWindow ----

namespace {

std::int64_t minute_of_day_secs(const LocalDateTime& t) {
  // Seconds into the day, truncated to the minute.
  return t.hour * 3600 + t.minute * 60;
}

}  // namespace

bool TimeWindow::contains(const LocalDateTime& t) const {
  const unsigned weekday = static_cast<unsigned>(t.weekday());
  // Bit n of days enables weekday n, with Monday as bit 0. Only the day of t is tested, including
  // in the part of the window after midnight.
  if ((days & (1u << weekday)) == 0) return false;
  const std::int64_t m = minute_of_day_secs(t);
  const std::int64_t s = start_hour * 3600 + start_minute * 60;
  const std::int64_t e = end_hour * 3600 + end_minute * 60;
  // End before start means the window wraps past midnight, e.g. 22:00 to 06:00. Equal start and
  // end give an empty window.
  if (e < s) return m >= s || m < e;
  return s <= m && m < e;
}

std::optional<Duration> TimeWindow::remaining_duration(const LocalDateTime& t) const {
  if (!contains(t)) return std::nullopt;
  const std::int64_t m = minute_of_day_secs(t);
  const std::int64_t s = start_hour * 3600 + start_minute * 60;
  const std::int64_t e = end_hour * 3600 + end_minute * 60;
  std::int64_t left = 0;
  // For a window from 22:00 to 06:00: at 02:00, m is 7200 and left = 21600 - 7200 = 14400. At
  // 23:30, the else branch gives 21600 - 84600 + 86400 = 23400, that is 6 h 30 min.
  if (e >= s || m < s) {
    left = e > m ? e - m : 0;
  } else {
    left = e - m + 86400;
  }
  return Duration::from_secs(static_cast<std::uint64_t>(left));
}

}  // namespace kelvarin_util::time
