#include "BoostUtils.h"

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace BoostUtils {

boost::posix_time::time_duration seconds_to_millis(double seconds) {
  const double millis = std::trunc(1000.0 * seconds);
  // Beyond this the microsecond tick count would overflow (about 290,000
  // years); a double that does not fit the count is undefined to convert.
  constexpr double kMax = 9.2e15;
  int64_t count = 0;
  if (std::isnan(millis)) {
    count = 0;
  } else if (millis >= kMax) {
    count = static_cast<int64_t>(kMax);
  } else if (millis <= -kMax) {
    count = -static_cast<int64_t>(kMax);
  } else {
    count = static_cast<int64_t>(millis);
  }
  return boost::posix_time::milliseconds(count);
}

bool is_stream_offset(double seconds) {
  constexpr double kMaxOffsetSeconds = 1e9;
  return std::fabs(seconds) < kMaxOffsetSeconds;  // false for NaN too
}

std::string getMicrosecString(boost::posix_time::ptime ptTime) {
  const std::string text = boost::posix_time::to_simple_string(ptTime);
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return text;
  }
  return text.substr(colon + 1, 5);
}

boost::posix_time::ptime localNow() {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  struct Offset {
    time_t second = -1;
    int64_t seconds = 0;
  };
  thread_local Offset offset;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != offset.second) {
    std::tm local{};
    if (localtime_r(&tv.tv_sec, &local) == nullptr) return boost::posix_time::microsec_clock::local_time();
    offset.seconds = local.tm_gmtoff;
    offset.second = tv.tv_sec;
  }
  return kEpoch + boost::posix_time::seconds(static_cast<long>(tv.tv_sec + offset.seconds)) +
         boost::posix_time::microseconds(tv.tv_usec);
}

std::string getNowString() { return getMicrosecString(localNow()); }

}  // namespace BoostUtils
