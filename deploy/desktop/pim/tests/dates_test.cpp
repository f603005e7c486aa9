/*
 * Tests the date functions: strict parsing of internet timestamps printed back in UTC, local
 * midnights and local fields under a time zone set for the test's scope by `ScopedTimeZone`, and
 * the rule that only instants in the years 1 to 9999 count as dates. Each test sets a zone, builds
 * an instant from text or from `DateComponents`, and compares its `iso_text`, or expects nothing.
 * Local results depend on the zone in force, so every local test opens its own `ScopedTimeZone`
 * first.
 */
#include "deploy/desktop/pim/dates.hpp"

#include <gtest/gtest.h>

#include "time_zone.hpp"

namespace kavelo::pim {
namespace {

using namespace std::chrono;
using testing::ScopedTimeZone;

// Parses and prints in one step, so a rejected text shows up as nothing in the same comparison as
// an accepted one.
std::optional<std::string> printed(std::string_view text) {
  auto instant = parseDateTime(text);
  if (!instant) return std::nullopt;
  return iso_text(*instant);
}

// The offset is subtracted to reach UTC. For example, 23:30 at -05:30 plus 5:30 gives 05:00 on the
// next day, which is also the next year.
TEST(ParseDateTime, ReadsTheInternetFormWithItsOffsetAndPrintsUtc) {
  const struct {
    const char* text;
    const char* utc;
  } accepted[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00Z"},
      {"2024-12-31T23:30:00-05:30", "2025-01-01T05:00:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : accepted) EXPECT_EQ(printed(c.text), c.utc) << c.text;
}

TEST(ParseDateTime, RejectsEverythingElse) {
  // This rejects fractional seconds, a lowercase T or Z, an offset without its colon or minutes,
  // any space, unpadded fields, dates that do not exist, hour 24, second 60, and a time without
  // seconds.
  for (const char* text : {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01T10:00:00.000Z",
                           "2024-05-01T10:00:00.250Z", "2024-05-01t10:00:00Z", "2024-05-01T10:00:00z",
                           "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00+02", "2024-05-01 10:00:00Z",
                           " 2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z ", "2024-5-01T10:00:00Z",
                           "2023-02-29T10:00:00Z", "2024-13-01T10:00:00Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T10:60:00Z", "2024-05-01T10:00:60Z", "2024-05-01T10:00Z"})
    EXPECT_EQ(parseDateTime(text), std::nullopt) << text;
}

// An instant outside the years 1 to 9999 in UTC would be written with a year that is not four digits, which
// the store's own reader refuses; such an instant is no date at all.
TEST(ParseDateTime, OnlyInstantsWithinTheYearsOneTo9999AreDates) {
  // The bound applies to the UTC instant, not to the text. A year 0 text at -00:01 lands at
  // 0001-01-01T00:00:59Z and is kept, while 9999-12-31T23:59:59 at -01:00 lands in year 10000 and
  // is refused.
  const struct {
    const char* text;
    std::optional<std::string> utc;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00Z"},
      {"9999-12-31T22:59:59-01:00", "9999-12-31T23:59:59Z"},
      {"0000-12-31T23:59:59-00:01", "0001-01-01T00:00:59Z"},
      {"0000-01-01T00:00:00+01:00", std::nullopt},
      {"0001-01-01T00:00:00+00:01", std::nullopt},
      {"0000-06-01T12:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59-01:00", std::nullopt},
      {"9999-12-31T23:00:00-23:59", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.text), c.utc) << c.text;
}

TEST(LocalDay, GivesTheLocalMidnightOfTheDay) {
  {
    ScopedTimeZone zone("Europe/Amsterdam");
    // Amsterdam is UTC+2 in May and UTC+1 in January, so local midnight falls 2 or 1 hours earlier
    // in UTC.
    EXPECT_EQ(iso_text(*localDay("2024-05-01")), "2024-04-30T22:00:00Z");
    EXPECT_EQ(iso_text(*localDay("2024-01-15")), "2024-01-14T23:00:00Z");
  }
  {
    // The same day two hours further west: two hours later.
    ScopedTimeZone zone("Atlantic/Azores");
    EXPECT_EQ(iso_text(*localDay("2024-05-01")), "2024-05-01T00:00:00Z");
  }
}

TEST(LocalDay, AMidnightThatTheClockSkipsGivesTheMomentOfTheChange) {
  // Santiago moved its clocks from 00:00 to 01:00 on 2024-09-08.
  ScopedTimeZone zone("America/Santiago");
  // 01:00 local, the first moment that exists that day, is 04:00Z at UTC-3. The next day's
  // midnight exists and falls at 03:00Z.
  EXPECT_EQ(iso_text(*localDay("2024-09-08")), "2024-09-08T04:00:00Z");
  EXPECT_EQ(local_components(*localDay("2024-09-08")).hour, 1);
  EXPECT_EQ(iso_text(*localDay("2024-09-09")), "2024-09-09T03:00:00Z");
}

TEST(LocalDay, TextsNotInTheDayFormGiveNothing) {
  ScopedTimeZone zone("UTC");
  for (const char* text : {"", "2024-5-01", "2024-05-1", "24-05-01", "2024-05-01T00:00:00Z", "2024/05/01",
                           " 2024-05-01", "2024-05-01 ", "2024-02-30", "20240-05-01"})
    EXPECT_EQ(localDay(std::string(text)), std::nullopt) << text;
  // An absent text gives nothing rather than a default day.
  EXPECT_EQ(localDay(std::nullopt), std::nullopt);
}

TEST(LocalDay, ADayWhoseMidnightFallsOutsideTheYearsOneTo9999GivesNothing) {
  // Fixed zones one hour east and one hour west of UTC (the sign of these names is reversed).
  const struct {
    const char* zone;
    const char* day;
    std::optional<std::string> utc;
  } cases[] = {
      {"Etc/GMT-1", "0001-01-01", std::nullopt},
      {"Etc/GMT-1", "0001-01-02", "0001-01-01T23:00:00Z"},
      {"Etc/GMT-1", "9999-12-31", "9999-12-30T23:00:00Z"},
      {"Etc/GMT+1", "0001-01-01", "0001-01-01T01:00:00Z"},
      {"Etc/GMT+1", "9999-12-31", "9999-12-31T01:00:00Z"},
      {"UTC", "0000-01-01", std::nullopt},
      {"UTC", "0001-01-01", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    const auto instant = localDay(std::string(c.day));
    EXPECT_EQ(instant ? std::optional(iso_text(*instant)) : std::nullopt, c.utc) << c.zone << " " << c.day;
  }
}

// The fields may name year 0 or 10000 as long as the resulting instant falls inside the range. For
// example, 0000-12-31 23:30 at UTC-1 is 0001-01-01T00:30Z. In the other direction, 9999-12-31
// 23:30 at UTC-1 becomes 10000-01-01T00:30Z and is refused.
TEST(LocalInstant, FieldsNamingAnInstantOutsideTheYearsOneTo9999GiveNothing) {
  const struct {
    const char* zone;
    DateComponents fields;
    std::optional<std::string> utc;
  } cases[] = {
      {"Etc/GMT+1", {.year = 9999, .month = 12, .day = 31, .hour = 23, .minute = 30}, std::nullopt},
      {"Etc/GMT+1", {.year = 9999, .month = 12, .day = 31, .hour = 22, .minute = 59}, "9999-12-31T23:59:00Z"},
      {"Etc/GMT+1", {.year = 0, .month = 12, .day = 31, .hour = 23, .minute = 30}, "0001-01-01T00:30:00Z"},
      {"Etc/GMT-1", {.year = 10000, .month = 1, .day = 1, .hour = 0, .minute = 30}, "9999-12-31T23:30:00Z"},
      {"Etc/GMT-1", {.year = 0, .month = 1, .day = 1}, std::nullopt},
      {"Etc/GMT-1", {.year = 1, .month = 1, .day = 1}, std::nullopt},
      {"UTC", {.year = -40, .month = 3, .day = 1}, std::nullopt},
      {"UTC", {.year = 12000, .month = 3, .day = 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    const auto instant = local_instant(c.fields);
    EXPECT_EQ(instant ? std::optional(iso_text(*instant)) : std::nullopt, c.utc)
        << c.zone << " " << *c.fields.year << "-" << *c.fields.month << "-" << *c.fields.day;
  }
}

// Fields past what a year, month or day can be are no date, not one they wrap round to.
TEST(LocalInstant, FieldsOutsideTheirRangeGiveNothing) {
  ScopedTimeZone zone("UTC");
  // Each case equals a valid field modulo 65536 or 256: -63512 + 65536 = 2024, 257 = 256 + 1, 258
  // = 256 + 2, and -255 + 256 = 1. Wrapping would therefore give a real date, so these must be
  // refused.
  const DateComponents cases[] = {
      {.year = 67560, .month = 5, .day = 2, .hour = 9},  // 67560 - 65536 = 2024
      {.year = -63512, .month = 5, .day = 2},
      {.year = 2024, .month = 257, .day = 258},
      {.year = 2024, .month = 5, .day = 258},
      {.year = 2024, .month = -255, .day = 2},
      {.year = 2024, .month = 13, .day = 1},
      {.year = 2024, .month = 0, .day = 1},
      {.year = 2024, .month = 5, .day = 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_instant(c), std::nullopt) << *c.year << "-" << *c.month << "-" << *c.day;
  // The same fields within range give a date, which shows that the cases above fail only because
  // of their range.
  EXPECT_EQ(iso_text(*local_instant({.year = 2024, .month = 5, .day = 2, .hour = 9})), "2024-05-02T09:00:00Z");
}

TEST(LocalInstant, FieldsInTheCurrentZone) {
  ScopedTimeZone zone("Europe/Amsterdam");
  // Seconds are dropped from the fields, and they read back as the same minute.
  const auto fields = local_components(*parseDateTime("2025-03-10T14:45:30Z"));
  // Amsterdam is UTC+1 on 10 March, so 14:45:30Z reads as 15:45 local, and the 30 seconds are
  // lost.
  EXPECT_EQ(fields, (DateComponents{.year = 2025, .month = 3, .day = 10, .hour = 15, .minute = 45}));
  EXPECT_EQ(iso_text(*local_instant(fields)), "2025-03-10T14:45:00Z");
  // Missing time fields count as 0; a missing day gives nothing.
  EXPECT_EQ(iso_text(*local_instant({.year = 2025, .month = 3, .day = 10})), "2025-03-09T23:00:00Z");
  EXPECT_EQ(local_instant({.year = 2025, .month = 3}), std::nullopt);
  // February 30 is refused rather than rolled over to March 2.
  EXPECT_EQ(local_instant({.year = 2025, .month = 2, .day = 30}), std::nullopt);
  // 02:30 on 2025-03-30 does not exist (02:00 became 03:00): it moves on by the hour skipped.
  EXPECT_EQ(iso_text(*local_instant({.year = 2025, .month = 3, .day = 30, .hour = 2, .minute = 30})),
            "2025-03-30T01:30:00Z");
  // 02:30 on 2025-10-26 happens twice: the first one counts.
  EXPECT_EQ(iso_text(*local_instant({.year = 2025, .month = 10, .day = 26, .hour = 2, .minute = 30})),
            "2025-10-26T00:30:00Z");
}

}  // namespace
}  // namespace kavelo::pim
