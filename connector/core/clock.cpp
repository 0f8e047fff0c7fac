#include "clock.h"

#include "errors.h"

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
  pos += count;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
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
        fraction += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == begin) throw PlainFailure("expiry does not parse");
    }
  }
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
  const long long seconds = days * 86400 + static_cast<long long>(hour) * 3600 +
                            static_cast<long long>(minute) * 60 + second - offset;
  const auto whole = static_cast<double>(seconds);
  return ExpiryTime(std::chrono::duration<double>(whole + fraction));
}

bool expired(ExpiryTime expiry, WallTime now) {
  const auto seconds = std::chrono::time_point_cast<ExpiryTime::duration>(now);
  return !(expiry > seconds);
}

std::optional<WallTime> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": always 29 characters.
  static constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> MONTHS = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool day_name = false;
  for (std::string_view name : DAYS) day_name = day_name || text.substr(0, 3) == name;
  int month = 0;
  for (std::size_t i = 0; i < MONTHS.size(); ++i) {
    if (text.substr(8, 3) == MONTHS[i]) month = static_cast<int>(i) + 1;
  }
  std::size_t pos = 5;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  auto at = [&](std::size_t where, std::size_t count, int& out) {
    pos = where;
    return digits(text, pos, count, out);
  };
  if (!day_name || month == 0 || !at(5, 2, day) || text[7] != ' ' || text[11] != ' ' ||
      !at(12, 4, year) || text[16] != ' ' || !at(17, 2, hour) || text[19] != ':' ||
      !at(20, 2, minute) || text[22] != ':' || !at(23, 2, second)) {
    return std::nullopt;
  }
  // 60: a leap second, which the clock here cannot show either.
  if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const long long days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const long long seconds = days * 86400 + static_cast<long long>(hour) * 3600 +
                            static_cast<long long>(minute) * 60 + second;
  return WallTime(std::chrono::milliseconds(seconds * 1000));
}

std::optional<std::string> clock_skew_line(std::chrono::milliseconds skew) {
  const auto size = std::chrono::abs(skew);
  if (size <= CLOCK_SKEW_LIMIT) return std::nullopt;
  const long long minutes = std::chrono::round<std::chrono::minutes>(size).count();
  std::string amount;
  auto count = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  constexpr long long HOUR = 60;
  constexpr long long DAY = 24 * HOUR;
  if (minutes < 2 * HOUR) {
    amount = count(minutes, "minute");
  } else if (minutes < 2 * DAY) {
    amount = count((minutes + HOUR / 2) / HOUR, "hour");
  } else {
    amount = count((minutes + DAY / 2) / DAY, "day");
  }
  return "This computer's clock is " + amount + (skew > skew.zero() ? " ahead of" : " behind") +
         " Vorlantix, so print requests may look expired. Set the time automatically in the "
         "date and time settings.";
}

}  // namespace vx
