/*
 * Converts between wall-clock time and text, and words a clock difference for people. parse_expiry
 * reads a timestamp with an offset, parse_http_date the three forms of an HTTP date; both collect
 * fields through `digits`, check their ranges and count seconds from 1970 with days_from_civil, so
 * the computer's time zone plays no part. They fail differently: parse_expiry throws PlainFailure,
 * parse_http_date returns nullopt. clock_skew_line builds on clock_skew_finding and adds the
 * remedy.
 */
#include "clock.h"

#include "text.h"

#include <ctime>

#include "errors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace vx {
namespace {

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // `pos` moves only when all digits were read. After a failure `out` may hold part of a number,
  // so callers must not use it.
  pos += count;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day at the end: January and February belong to
  // the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, which leaves `yoe` at 399
  // and never below 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The five months from March have 31, 30, 31, 30 and 31 days, 153 together, and the lengths then
  // repeat. April, one month on, gives (153 + 2) / 5 = 31 days before its first.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, 719468 the days from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 the year is 1969, `era` 4, `yoe` 369 and `doy` 306, so `doe` is 135080, and 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// `m` must be 1 to 12, since it indexes the table; both callers rule out other months first.
int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

}  // namespace

std::string format_time(WallTime when, const char* format, TimeZone zone) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const auto seconds = static_cast<std::time_t>(since_epoch.count());
  std::tm parts{};
#ifdef _WIN32
  // Windows takes the result first, POSIX the time first. Each form fills the caller's `parts` and
  // not a shared buffer, so threads do not overwrite each other's result.
  if (zone == TimeZone::local) {
    ::localtime_s(&parts, &seconds);
  } else {
    ::gmtime_s(&parts, &seconds);
  }
#else
  if (zone == TimeZone::local) {
    ::localtime_r(&seconds, &parts);
  } else {
    ::gmtime_r(&seconds, &parts);
  }
#endif
  char text[64];
  // strftime returns 0 when the text does not fit in the 64 bytes, so a format that is too long
  // gives an empty string.
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

WallTime wall_now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// Works through the text with a single position: date, time to the minute, optional seconds with
// an optional fraction, then an offset, which is required. Anything left over fails.
ExpiryTime parse_expiry(const std::string& text) {
  std::string_view s = text;
  std::size_t pos = 0;
  int year, month, day, hour, minute, second = 0;
  double fraction = 0;
  auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) throw PlainFailure("expiry does not parse");
    ++pos;
  };
  if (!digits(s, pos, 4, year)) throw PlainFailure("expiry does not parse");
  expect('-');
  if (!digits(s, pos, 2, month)) throw PlainFailure("expiry does not parse");
  expect('-');
  if (!digits(s, pos, 2, day)) throw PlainFailure("expiry does not parse");
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) {
    throw PlainFailure("expiry has no time");
  }
  ++pos;
  if (!digits(s, pos, 2, hour)) throw PlainFailure("expiry does not parse");
  expect(':');
  if (!digits(s, pos, 2, minute)) throw PlainFailure("expiry does not parse");
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!digits(s, pos, 2, second)) throw PlainFailure("expiry does not parse");
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      std::size_t begin = pos;
      double scale = 0.1;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Each digit weighs a tenth of the one before: ".25" adds 2 * 0.1 + 5 * 0.01.
        fraction += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == begin) throw PlainFailure("expiry does not parse");
    }
  }
  // The month is checked before the day, because days_in_month may only be asked about a real
  // month.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    throw PlainFailure("expiry out of range");
  }
  if (pos >= s.size()) throw PlainFailure("expiry without offset");
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om = 0;
    if (!digits(s, pos, 2, oh)) throw PlainFailure("expiry offset does not parse");
    // The colon and the minutes are both optional: "+02", "+0200" and "+02:00" mean the same.
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (pos < s.size() && !digits(s, pos, 2, om))
      throw PlainFailure("expiry offset does not parse");
    if (oh > 23 || om > 59) throw PlainFailure("expiry offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    throw PlainFailure("expiry without offset");
  }
  if (pos != s.size()) throw PlainFailure("expiry does not parse");
  long long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is how far the written time is ahead of UTC, so it is taken away: 12:00+02:00 is
  // 10:00 UTC.
  const long long seconds = days * 86400 + static_cast<long long>(hour) * 3600 +
                            static_cast<long long>(minute) * 60 + second - offset;
  const auto whole = static_cast<double>(seconds);
  return ExpiryTime(std::chrono::duration<double>(whole + fraction));
}

bool expired(ExpiryTime expiry, WallTime now) {
  const auto seconds = std::chrono::time_point_cast<ExpiryTime::duration>(now);
  // The moment of expiry itself already counts as expired.
  return !(expiry > seconds);
}

namespace {

constexpr std::array<std::string_view, 7> DAY_NAMES = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAY_NAMES = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Letter case counts. The callers check only that the weekday is a known name, not that it fits
// the date.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// 1 to 12 for a month's three letters, else 0.
int month_named(std::string_view text) {
  auto it = std::find(MONTH_NAMES.begin(), MONTH_NAMES.end(), text);
  return it == MONTH_NAMES.end() ? 0 : static_cast<int>(it - MONTH_NAMES.begin()) + 1;
}

long long seconds_of(long long year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         static_cast<long long>(hour) * 3600 + static_cast<long long>(minute) * 60 + second;
}

// The fields of a date in any of the three forms, before they are checked.
struct DateFields {
  long long year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "08:49:37" at `pos`.
bool time_of_day(std::string_view text, std::size_t pos, DateFields& date) {
  // The length test must come first, as text[pos++] checks no bounds; && keeps the order of the
  // reads.
  return pos + 8 <= text.size() && digits(text, pos, 2, date.hour) && text[pos++] == ':' &&
         digits(text, pos, 2, date.minute) && text[pos++] == ':' &&
         digits(text, pos, 2, date.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, DateFields& date) {
  date = {};
  std::size_t pos = 5;
  int year = 0;
  // With exactly 29 characters, every fixed position below lies inside the text; a shorter one is
  // refused before it is indexed.
  if (text.size() != 29 || !one_of(text.substr(0, 3), DAY_NAMES) || text.substr(3, 2) != ", " ||
      text.substr(25) != " GMT" || !digits(text, pos, 2, date.day) || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ') {
    return false;
  }
  // An unknown month gives 0 and is not refused here; parse_http_date turns it down for all three
  // forms.
  date.month = month_named(text.substr(8, 3));
  pos = 12;
  if (!digits(text, pos, 4, year)) return false;
  date.year = year;
  return time_of_day(text, 17, date);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": the year's century is left to the
// caller (`date.year` holds its last two digits).
bool rfc850_date(std::string_view text, DateFields& date) {
  // Clears what an earlier form may have left in `date` before it failed.
  date = {};
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos || !one_of(text.substr(0, comma), LONG_DAY_NAMES)) {
    return false;
  }
  const std::string_view rest = text.substr(comma + 1);
  // " 06-Nov-94 08:49:37 GMT"
  std::size_t pos = 1;
  int year = 0;
  if (rest.size() != 23 || rest[0] != ' ' || !digits(rest, pos, 2, date.day) || rest[3] != '-' ||
      rest[7] != '-' || rest[10] != ' ' || rest.substr(19) != " GMT") {
    return false;
  }
  date.month = month_named(rest.substr(4, 3));
  pos = 8;
  if (!digits(rest, pos, 2, year)) return false;
  date.year = year;
  return time_of_day(rest, 11, date);
}

// "Sun Nov  6 08:49:37 1994": a day below 10 has a space for its first
// digit.
bool asctime_date(std::string_view text, DateFields& date) {
  date = {};
  std::size_t pos = 8;
  int year = 0;
  if (text.size() != 24 || !one_of(text.substr(0, 3), DAY_NAMES) || text[3] != ' ' ||
      text[7] != ' ' || text[10] != ' ' || text[19] != ' ') {
    return false;
  }
  date.month = month_named(text.substr(4, 3));
  if (text[8] == ' ') {
    pos = 9;
    if (!digits(text, pos, 1, date.day)) return false;
  } else if (!digits(text, pos, 2, date.day)) {
    return false;
  }
  pos = 20;
  if (!digits(text, pos, 4, year)) return false;
  date.year = year;
  return time_of_day(text, 11, date);
}

// The year of a two-digit one as a recipient must read it: a date that
// would lie more than 50 years after `now` is of the century before.
long long full_year(const DateFields& date, WallTime now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day today(day);
  const long long this_year = static_cast<int>(today.year());
  // This moment 50 years on. On 29 February the target year has no such day, and days_from_civil
  // counts it as 1 March.
  const long long limit =
      seconds_of(this_year + 50, static_cast<int>(static_cast<unsigned>(today.month())),
                 static_cast<int>(static_cast<unsigned>(today.day())), 0, 0, 0) +
      std::chrono::floor<std::chrono::seconds>(now - day).count();
  auto too_late = [&](long long year) {
    return seconds_of(year, date.month, date.day, date.hour, date.minute, date.second) > limit;
  };
  // Starts in the current century and moves by at most one. In 2026, "94" gives 2094, which is
  // past 2076, so it becomes 1994. In 2080, "10" gives 2010, but 2110 is still within the limit
  // and is taken.
  long long year = this_year - this_year % 100 + date.year;
  if (too_late(year)) {
    year -= 100;
  } else if (!too_late(year + 100)) {
    year += 100;
  }
  return year;
}

}  // namespace

std::optional<WallTime> parse_http_date(std::string_view text, WallTime now) {
  DateFields date;
  // The && tries the second form only if the first failed, so `date` holds the fields of the form
  // that matched. The form with a two-digit year comes last.
  const bool two_digit_year = !imf_fixdate(text, date) && !asctime_date(text, date);
  if (two_digit_year && !rfc850_date(text, date)) return std::nullopt;
  // Must come before days_in_month, which would index its table at -1.
  if (date.month == 0) return std::nullopt;
  if (two_digit_year) date.year = full_year(date, now);
  // 60: a leap second, which the clock here cannot show either.
  if (date.day < 1 || date.day > days_in_month(static_cast<int>(date.year), date.month) ||
      date.hour > 23 || date.minute > 59 || date.second > 60) {
    return std::nullopt;
  }
  // A second of 60 runs over into the next minute: 23:59:60 becomes 00:00:00 of the next day.
  const long long seconds =
      seconds_of(date.year, date.month, date.day, date.hour, date.minute, date.second);
  return WallTime(std::chrono::milliseconds(seconds * 1000));
}

std::optional<std::string> clock_skew_finding(std::chrono::milliseconds skew) {
  const auto size = std::chrono::abs(skew);
  // A difference of exactly the limit is not yet a finding.
  if (size <= CLOCK_SKEW_LIMIT) return std::nullopt;
  const long long minutes = std::chrono::round<std::chrono::minutes>(size).count();
  std::string amount;
  auto count = [](long long n, const char* one, const char* many) {
    return fill(n == 1 ? one : many, {std::to_string(n)});
  };
  constexpr long long HOUR = 60;
  constexpr long long DAY = 24 * HOUR;
  // The unit changes only at two hours and at two days, so 119 minutes are still told in minutes
  // and 47 hours in hours.
  if (minutes < 2 * HOUR) {
    amount = count(minutes, CLOCK_MINUTE, CLOCK_MINUTES);
  } else if (minutes < 2 * DAY) {
    // Half a unit is added so that the division rounds to the nearest: 150 minutes give (150 + 30)
    // / 60 = 3 hours. Days work alike: 3600 minutes give (3600 + 720) / 1440 = 3.
    amount = count((minutes + HOUR / 2) / HOUR, CLOCK_HOUR, CLOCK_HOURS);
  } else {
    amount = count((minutes + DAY / 2) / DAY, CLOCK_DAY, CLOCK_DAYS);
  }
  // `size` has lost the sign, so the direction comes from `skew`: above zero reads as ahead.
  return fill(skew > skew.zero() ? CLOCK_AHEAD : CLOCK_BEHIND, {amount});
}

std::optional<std::string> clock_skew_line(std::chrono::milliseconds skew) {
  std::optional<std::string> finding = clock_skew_finding(skew);
  if (finding) *finding += std::string(" ") + CLOCK_REMEDY;
  return finding;
}

}  // namespace vx
