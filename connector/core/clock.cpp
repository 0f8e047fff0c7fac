/*
 * Reads the system clock and turns an expiry text into seconds since the epoch that can be
 * compared with it. The parser moves a single position from left to right, checks the ranges of
 * date and time, and only then converts the date to days and subtracts the written offset to reach
 * UTC. Text it cannot accept ends in a PlainFailure.
 */
#include "clock.h"

#include "errors.h"

#include <chrono>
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
  // The position moves only after all digits were read; on failure it stays, though `out` may have
  // changed.
  pos += count;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year becomes 1969, era 4, year of era
  // 369, day of year 306 and day of era 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : DAYS[m - 1];
}

}  // namespace

WallTime wall_now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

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
        // Any number of digits is taken, each weighing a tenth of the one before: ".25" adds 0.2
        // and 0.05.
        fraction += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == begin) throw PlainFailure("expiry does not parse");
    }
  }
  // The month is tested before days_in_month runs, because it indexes a table of twelve. Second 60
  // is refused, so a leap second does not parse.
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
    // The colon is optional and so are the minutes: +02, +0200 and +02:00 all give 7200 seconds.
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
  // Subtracting the offset gives UTC: 12:00+02:00 becomes 10:00.
  const long long seconds = days * 86400 + static_cast<long long>(hour) * 3600 +
                            static_cast<long long>(minute) * 60 + second - offset;
  const auto whole = static_cast<double>(seconds);
  return ExpiryTime(std::chrono::duration<double>(whole + fraction));
}

bool expired(ExpiryTime expiry, WallTime now) {
  const auto seconds = std::chrono::time_point_cast<ExpiryTime::duration>(now);
  // Negated on purpose: comparisons with NaN are false, so `expiry <= seconds` would treat a NaN
  // expiry as still valid.
  return !(expiry > seconds);
}

}  // namespace vx
