#include "dates.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

namespace kavelo::pim {
namespace {

using namespace std::chrono;

// Reads exactly `width` ASCII digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Reads "yyyy-MM-dd" at the start of the text; checks that the day exists.
std::optional<year_month_day> read_day(std::string_view text) {
  auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
  if (!y || !m || !d || text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  year_month_day day{year{*y}, month{static_cast<unsigned>(*m)}, std::chrono::day{static_cast<unsigned>(*d)}};
  if (!day.ok()) return std::nullopt;
  return day;
}

// Every date is written with a four-digit year and read back by the same rules, so an instant outside the
// years 1 to 9999 (in UTC) is not a date: accepting one would let a run write what no later run can read.
constexpr Instant earliest{sys_days{year{1} / January / 1}};
constexpr Instant latest{sys_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59}};

std::optional<Instant> within_years(Instant instant) {
  if (instant < earliest || instant > latest) return std::nullopt;
  return instant;
}

// The offset from UTC that the current time zone has at an instant.
seconds offset_at(std::int64_t instant) {
  std::time_t t = static_cast<std::time_t>(instant);
  std::tm local{};
  if (!localtime_r(&t, &local)) return seconds{0};
  return seconds{local.tm_gmtoff};
}

}  // namespace

void settle_time_zone() {
  const char* zone = std::getenv("TZ");
  if (zone && *zone == ':') ++zone;
  // An empty TZ is UTC and reads no file.
  if (zone && !*zone) return;
  std::string file = zone ? zone : "/etc/localtime";
  if (!file.starts_with('/')) {
    const char* folder = std::getenv("TZDIR");
    file = std::string(folder && *folder ? folder : "/usr/share/zoneinfo") + "/" + file;
  }
  struct stat info {};
  // A name that leads to nothing is read as a zone rule ("CET-1") or as UTC by the system, without waiting.
  if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) ::setenv("TZ", "UTC0", 1);
}

std::optional<Instant> parseDateTime(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss then Z or ±HH:mm
  auto day = read_day(text);
  if (!day || text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  seconds offset{0};
  std::string_view zone = text.substr(19);
  if (zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    auto oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (zone[0] == '-') offset = -offset;
  }
  return within_years(sys_days{*day} + hours{*h} + minutes{*mi} + seconds{*s} - offset);
}

std::string iso_text(Instant instant) {
  const sys_days days = floor<std::chrono::days>(instant);
  const year_month_day ymd{days};
  const hh_mm_ss<seconds> time{instant - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::optional<Instant> localDay(const std::optional<std::string>& text) {
  if (!text || text->size() != 10) return std::nullopt;
  auto day = read_day(*text);
  if (!day) return std::nullopt;
  return local_instant({.year = static_cast<int>(day->year()),
                        .month = static_cast<int>(static_cast<unsigned>(day->month())),
                        .day = static_cast<int>(static_cast<unsigned>(day->day()))});
}

DateComponents local_components(Instant instant) {
  std::time_t t = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm local{};
  localtime_r(&t, &local);
  return {.year = local.tm_year + 1900, .month = local.tm_mon + 1, .day = local.tm_mday,
          .hour = local.tm_hour, .minute = local.tm_min};
}

std::optional<Instant> local_instant(const DateComponents& fields) {
  if (!fields.year || !fields.month || !fields.day) return std::nullopt;
  // A year, month or day past what the calendar's own small types hold is no date: narrowed into them it would
  // wrap round into one that exists (month 257 read as 1, year 67560 as 2024). The years a date may have are
  // settled below, on the instant.
  if (*fields.year < static_cast<int>(year::min()) || *fields.year > static_cast<int>(year::max()) ||
      *fields.month < 1 || *fields.month > 12 || *fields.day < 1 || *fields.day > 31)
    return std::nullopt;
  const year_month_day ymd{year{*fields.year}, month{static_cast<unsigned>(*fields.month)},
                           day{static_cast<unsigned>(*fields.day)}};
  if (!ymd.ok()) return std::nullopt;
  // The wall time read as if it were UTC; the instant is that minus the offset in force at the instant.
  const std::int64_t wall = (sys_days{ymd} + hours{fields.hour.value_or(0)} + minutes{fields.minute.value_or(0)} +
                             seconds{fields.second.value_or(0)}).time_since_epoch().count();
  // Clock changes lie months apart, so the offsets a day before and after are the two that can apply.
  const seconds before = offset_at(wall - 86400), after = offset_at(wall + 86400);
  std::optional<std::int64_t> found;
  for (seconds offset : std::array{before, after}) {
    const std::int64_t candidate = wall - offset.count();
    if (offset_at(candidate) == offset && (!found || candidate < *found)) found = candidate;
  }
  // No instant shows this wall time: the clock skipped it. Reading it with the earlier offset lands as far
  // past the change as the wall time lies past its start (a skipped midnight gives the moment of change).
  if (!found) found = wall - before.count();
  return within_years(Instant{seconds{*found}});
}

}  // namespace kavelo::pim
