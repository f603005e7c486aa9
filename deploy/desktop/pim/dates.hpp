// Dates of the command line and of the output: the internet date-time form (read with its offset, written
// in UTC), calendar days in the local time zone, and calendar fields of an instant.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "deploy/desktop/pim/store.hpp"

namespace kavelo::pim {

// The system reads the zone file that TZ names (or /etc/localtime without TZ) the first time local time is asked
// for, with an open and a read that wait: a FIFO there would hold the run for good, a device would be read without
// end. Called once before any local time, it makes a TZ that names anything but a regular file read as UTC, as
// the system reads a zone file it cannot open.
void settle_time_zone();

// "2024-05-01T10:00:00Z" or "2024-05-01T10:00:00+02:00" exactly (no fractional seconds, no lower-case
// letters, the offset with its colon); the offset is applied. Anything else gives no instant, and so does
// a text whose instant, once the offset is applied, falls outside the years 1 to 9999 in UTC.
std::optional<Instant> parseDateTime(std::string_view text);

// An instant written in UTC, "2024-05-01T08:00:00Z". Every instant the functions here give has a
// four-digit year.
std::string iso_text(Instant instant);

// A day written "yyyy-MM-dd" gives the first instant of that day in the current time zone: its local
// midnight, or the moment of the clock change when the change skips midnight. No text, or one not in that
// form, gives no instant; so does a day whose local midnight falls outside the years 1 to 9999 in UTC.
std::optional<Instant> localDay(const std::optional<std::string>& text);

// Year, month, day, hour and minute of the instant in the current time zone (seconds dropped).
DateComponents local_components(Instant instant);

// The instant that calendar fields name in the current time zone. Year, month and day are required;
// missing hour, minute or second count as 0. A wall time that occurs twice takes the earlier instant; one
// that a clock change skips is moved forward by the length of the skip. An instant outside the years 1 to
// 9999 in UTC is none.
std::optional<Instant> local_instant(const DateComponents& fields);

}  // namespace kavelo::pim
