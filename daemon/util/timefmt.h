#pragma once
// RFC 3339 time texts, as the runtime-status files and the connectivity
// history write them.
#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qel::util {

// RFC 3339 in local time with the zone offset ("Z" at UTC), fraction of up
// to nine digits without trailing zeros; the zero time point (the epoch of
// a default-constructed time) is "0001-01-01T00:00:00Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// The inverse; a year before 1700 reads as the zero time point.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace qel::util
