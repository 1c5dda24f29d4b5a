#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>

namespace kestrova::support {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// A POSIX TZ rule needs no zone files. The previous TZ comes back at the end.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

struct Stamp {
  std::int64_t unixMillis;
  std::string local;  // as FormatLocalTimeMillis writes it
};

// Each row's instants are formatted in order on one thread, so a stale
// calendar second (a cache kept past its second) shows as a wrong stamp.
struct ZoneCase {
  std::string name;
  std::string tz;
  std::vector<Stamp> stamps;
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.name << " (" << c.tz << ")"; }

class LocalTimeTest : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTimeTest, StampsAcrossTheSecondAndTheZoneChange) {
  ScopedTZ tz(GetParam().tz);
  for (const auto& s : GetParam().stamps) {
    system_clock::time_point t{milliseconds(s.unixMillis)};
    EXPECT_EQ(FormatLocalTimeMillis(t), s.local) << s.unixMillis;
    std::string whole = s.local;
    whole.erase(19, 4);  // ".mmm"
    EXPECT_EQ(FormatLocalTime(t), whole) << s.unixMillis;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    ::testing::Values(
        // 2024-03-31 01:00:00 UTC: 02:00 CET becomes 03:00 CEST.
        ZoneCase{"CentralEuropeSpring",
                 "CET-1CEST,M3.5.0,M10.5.0/3",
                 {{1711846799000, "2024-03-31T01:59:59.000+01:00"},
                  {1711846799999, "2024-03-31T01:59:59.999+01:00"},
                  {1711846800000, "2024-03-31T03:00:00.000+02:00"},
                  {1711846800001, "2024-03-31T03:00:00.001+02:00"},
                  {1711846800010, "2024-03-31T03:00:00.010+02:00"},
                  {1711846800999, "2024-03-31T03:00:00.999+02:00"},
                  {1711846801000, "2024-03-31T03:00:01.000+02:00"}}},
        // 2024-10-27 01:00:00 UTC: 03:00 CEST becomes 02:00 CET; then an
        // earlier instant again, as a clock set back would give.
        ZoneCase{"CentralEuropeAutumn",
                 "CET-1CEST,M3.5.0,M10.5.0/3",
                 {{1729990799500, "2024-10-27T02:59:59.500+02:00"},
                  {1729990800000, "2024-10-27T02:00:00.000+01:00"},
                  {1729990800250, "2024-10-27T02:00:00.250+01:00"},
                  {1729990799999, "2024-10-27T02:59:59.999+02:00"}}},
        // West of Greenwich: 2024-03-10 07:00 UTC and 2024-11-03 06:00 UTC.
        ZoneCase{"USEastern",
                 "EST5EDT,M3.2.0,M11.1.0",
                 {{1710053999999, "2024-03-10T01:59:59.999-05:00"},
                  {1710054000000, "2024-03-10T03:00:00.000-04:00"},
                  {1730613599999, "2024-11-03T01:59:59.999-04:00"},
                  {1730613600000, "2024-11-03T01:00:00.000-05:00"}}},
        ZoneCase{"HalfHourOffset", "IST-5:30", {{1714523400042, "2024-05-01T06:00:00.042+05:30"}}},
        // Before 1970 the second is rounded down, not towards zero.
        ZoneCase{"BeforeTheEpoch",
                 "UTC0",
                 {{-100, "1969-12-31T23:59:59.900+00:00"},
                  {-1000, "1969-12-31T23:59:59.000+00:00"},
                  {-1001, "1969-12-31T23:59:58.999+00:00"},
                  {0, "1970-01-01T00:00:00.000+00:00"}}}),
    [](const auto& info) { return info.param.name; });

TEST(AppendLocalTimeMillisTest, AppendsAfterWhatIsThere) {
  ScopedTZ tz("UTC0");
  std::string out = "[";
  AppendLocalTimeMillis(out, system_clock::time_point{milliseconds(1714523400007)});
  EXPECT_EQ(out, "[2024-05-01T00:30:00.007+00:00");
}

}  // namespace
}  // namespace kestrova::support
