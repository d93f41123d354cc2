#include "text/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace pelko::text {
namespace {

// Sets the zone the C library reads local time in; nullptr returns to the system's own.
void SetZone(const char* tz) {
#ifdef _WIN32
  ::_putenv_s("TZ", tz != nullptr ? tz : "");  // an empty value removes the variable
  ::_tzset();
#else
  if (tz != nullptr) ::setenv("TZ", tz, 1); else ::unsetenv("TZ");
  ::tzset();
#endif
}

TEST(TimeFormatTest, RFC3339WithZoneOffset) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::tuple<const char*, std::time_t, const char*> cases[] = {
      {"UTC0", 1704164645, "2024-01-02T03:04:05Z"},
      {"IST-5:30", 1704164645, "2024-01-02T08:34:05+05:30"},
      {"EST5", 1704164645, "2024-01-01T22:04:05-05:00"},  // the local date may differ from the UTC date
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1719792000, "2024-07-01T02:00:00+02:00"},  // summer time counts
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1704164645, "2024-01-02T04:04:05+01:00"},
  };
  for (const auto& [tz, t, want] : cases) {
    SetZone(tz);
    EXPECT_EQ(FormatRFC3339Local(t), want) << tz;
  }
  SetZone(previous ? previous->c_str() : nullptr);
}

}  // namespace
}  // namespace pelko::text
