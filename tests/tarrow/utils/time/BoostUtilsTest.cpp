#include "BoostUtils.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::time_from_string;

TEST(BoostUtils, SecondsToMillis) {
  struct Case {
    const char* name;
    double seconds;
    int64_t millis;
  };
  const Case kCases[] = {
      {"truncates", 1.2345, 1234},
      {"negative truncates towards zero", -0.0005, 0},
      {"negative", -1.5, -1500},
      {"beyond 32 bits", 3.0e6, 3000000000LL},
      {"NaN is zero", std::nan(""), 0},
      {"infinity is clamped", std::numeric_limits<double>::infinity(), 9200000000000000LL},
      {"minus infinity is clamped", -std::numeric_limits<double>::infinity(), -9200000000000000LL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoostUtils::seconds_to_millis(c.seconds).total_milliseconds(), c.millis);
  }
}

TEST(BoostUtils, MicrosecString) {
  struct Case {
    const char* name;
    boost::posix_time::ptime time;
    const char* text;
  };
  const Case kCases[] = {
      {"half a second", time_from_string("2026-12-15 10:20:07.500"), "07.50"},
      {"whole second", time_from_string("2026-12-15 10:20:07"), "07"},
      {"microseconds cut to two decimals", time_from_string("2026-12-15 10:20:59.999999"), "59.99"},
      {"unset", boost::posix_time::ptime(boost::posix_time::not_a_date_time), "not-a-date-time"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoostUtils::getMicrosecString(c.time), c.text);
  }
  const std::string now = BoostUtils::getNowString();
  EXPECT_TRUE(now.size() == 2 || now.size() == 5) << now;
}

TEST(BoostUtils, LocalNowIsTheLocalTimeInEachZone) {
  // Each zone on a thread of its own: a thread keeps the offset it looked up
  // for the second.
  const char* const kZones[] = {"UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"};
  const char* was = std::getenv("TZ");
  const std::string saved = was != nullptr ? was : "";
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    boost::posix_time::ptime before, got, after;
    std::thread([&] {
      before = boost::posix_time::microsec_clock::local_time();
      got = BoostUtils::localNow();
      after = boost::posix_time::microsec_clock::local_time();
    }).join();
    EXPECT_LE(before, got);
    EXPECT_LE(got, after);
    EXPECT_LT(after - before, boost::posix_time::seconds(1));
  }
  if (was != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
