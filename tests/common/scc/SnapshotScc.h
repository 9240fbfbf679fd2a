// Turns an archive snapshot (one line per batch: Unix time with milliseconds,
// a tab, byte groups) into a Scenarist SCC file, timed from the first line at
// one second, so ffmpeg can decode what the archive kept.
#pragma once

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

namespace scc_test {

inline std::string SccFromSnapshot(const std::string& snapshot) {
  std::string scc = "Scenarist_SCC V1.0\n\n";
  std::istringstream lines(snapshot);
  std::string line;
  bool bFirst = true;
  double first = 0.0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const double t = std::stod(line.substr(0, tab));
    if (bFirst) {
      first = t;
      bFirst = false;
    }
    // Whole frames at 30 per second, counted from one second in.
    const long frames = std::lround((t - first + 1.0) * 30.0);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld:%02ld\t", frames / 108000, (frames / 1800) % 60,
                  (frames / 30) % 60, frames % 30);
    scc += stamp + line.substr(tab + 1) + "\n\n";
  }
  return scc;
}

}  // namespace scc_test
