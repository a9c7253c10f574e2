#pragma once
// Date conversions for the times of files unpacked from zip packages.
#include <cstdint>
#include <ctime>

#include "common/DateTime.h"

namespace TimeUtl {

// The fields taken as UTC, as seconds since the epoch.
std::int64_t toTimeT(const DateTime& date);
// The fields taken as local time (summer time decided by the system), rewritten as the UTC fields
// of that instant; returns the same record.
DateTime& localToUtc(DateTime& date);

}  // namespace TimeUtl
