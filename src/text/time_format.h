#pragma once

#include <ctime>
#include <string>

namespace pelko::text {

// The broken-down local time of `t`.
std::tm LocalTime(std::time_t t);

// `t` as local date and time in RFC 3339 form, whole seconds, with the zone offset ("Z" when
// the offset is zero): "2024-01-02T03:04:05+01:00".
std::string FormatRFC3339Local(std::time_t t);

}  // namespace pelko::text
