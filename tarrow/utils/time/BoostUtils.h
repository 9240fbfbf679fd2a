#pragma once
// Small time helpers of the engine's word model and recognisers. Pure
// functions; any thread.

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace BoostUtils {

// (1000 x seconds) milliseconds, truncated towards zero. The count is 64-bit;
// values beyond its range are clamped and a NaN gives zero.
[[nodiscard]] boost::posix_time::time_duration seconds_to_millis(double seconds);

// True when `seconds` can be a recogniser's offset into its audio: a finite
// number within about thirty years either way. Time points built from a
// larger offset would leave the representable range.
[[nodiscard]] bool is_stream_offset(double seconds);

// The seconds part of `ptTime` for log lines: "05" on a whole second, else
// the seconds with two decimals ("05.25"). Special values come back whole
// ("not-a-date-time").
[[nodiscard]] std::string getMicrosecString(boost::posix_time::ptime ptTime);

// Local wall-clock time with microseconds, as
// boost::posix_time::microsec_clock::local_time() gives it. The zone's
// offset is looked up once a second on each thread: a lookup goes through
// the C library's time-zone lock, and the audio and I/O threads read the
// time for every 20 ms frame. Offsets change only on whole seconds.
[[nodiscard]] boost::posix_time::ptime localNow();

// getMicrosecString of the local time now.
[[nodiscard]] std::string getNowString();

}  // namespace BoostUtils
