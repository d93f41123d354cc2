#include "text/time_format.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>


namespace pelko::text {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  ::localtime_s(&out, &t);
#else
  ::localtime_r(&t, &out);
#endif
  return out;
}

std::string FormatRFC3339Local(std::time_t t) {
  const std::tm local = LocalTime(t);
  // The offset is how far the local wall clock reads ahead of UTC at `t`; reading the broken-down
  // fields back as if they were UTC gives it without any platform-specific tm member.
  const std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  const auto wall = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(local.tm_hour) +
                    std::chrono::minutes(local.tm_min) + std::chrono::seconds(local.tm_sec);
  const long long offset = std::chrono::duration_cast<std::chrono::seconds>(wall).count() - static_cast<long long>(t);

  std::string zone = "Z";
  if (offset != 0) {
    const long long minutes = std::llabs(offset) / 60;
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, zone);
}

}  // namespace pelko::text
