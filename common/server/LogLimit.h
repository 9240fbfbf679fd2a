// A bound on log lines that a peer can trigger once per message: each call
// site lets a few lines a second through and counts the rest, and the count
// is written once a second, so a peer that keeps sending cannot grow the log
// (or the writer's queue) faster than the bound. Any thread.
//
//   static LogLimit limit("unrecognized message type from client");
//   if (limit.Allow()) writeToLog(true, "unrecognized message type from client %d\n", id);
#pragma once

#include <cstdint>
#include <mutex>

class LogLimit {
 public:
  static constexpr unsigned kDefaultLinesPerSecond = 10;
  // For lines that a hostile peer can set off once per unit of its input
  // (a datagram, a frame, a connection): twenty a minute, the minute
  // stretching up to four hours while the lines keep coming, so that even
  // one unit a second writes under a byte a unit.
  static constexpr unsigned kPeerLinesPerWindow = 20;
  static constexpr unsigned kPeerWindowSecs = 60;
  static constexpr unsigned kPeerMaxWindowSecs = 4 * 3600;

  // what: names the suppressed lines in the count's line; it must outlive
  // the limit (a literal). With secondsPerWindow above 1 the bound and the
  // count cover that many seconds (windows start at multiples of it).
  // With maxSecondsPerWindow above secondsPerWindow the windows stretch
  // while lines keep being suppressed: a window that suppressed any is
  // followed by one twice as long, up to the most, so a peer that keeps on
  // at any rate gets the bound's lines and one count per stretch, and a
  // window without suppression (or a pause of a window's length) brings
  // the length back. Stretched windows start at the call that opens them.
  explicit LogLimit(const char* what, unsigned linesPerWindow = kDefaultLinesPerSecond, unsigned secondsPerWindow = 1,
                    unsigned maxSecondsPerWindow = 0);
  ~LogLimit();
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // True when the line may be written now (by the server clock's second);
  // otherwise the line is counted as suppressed.
  [[nodiscard]] bool Allow();
  [[nodiscard]] bool AllowAt(int64_t second);
  // Counts a line as suppressed without asking the bound: the rest of the
  // lines of something whose first line was refused.
  void Suppress();
  void SuppressAt(int64_t second);

  // Writes the count of every limit that suppressed lines in a window that
  // has ended. The event loop calls it once a second; Allow also does it for
  // its own limit when a new second begins.
  static void ReportSuppressed();
  static void ReportSuppressedAt(int64_t second);

  // Lines suppressed since the limit was made.
  [[nodiscard]] uint64_t suppressedTotal() const;

 private:
  [[nodiscard]] bool InWindowLocked(int64_t second) const;
  // Writes the count when `second` lies past the window that suppressed it.
  void ReportLocked(int64_t second);
  void EnterWindowLocked(int64_t second);

  mutable std::mutex _mutex;
  const char* _sWhat;
  unsigned _nPerWindow;
  unsigned _nWindowSecs;
  unsigned _nMaxWindowSecs;
  bool _bStarted = false;
  int64_t _nWindowStart = 0;
  unsigned _nWindowLength = 1;
  unsigned _nInWindow = 0;
  uint64_t _nSuppressedInWindow = 0;
  uint64_t _nUnreported = 0;
  uint64_t _nSuppressedTotal = 0;
};
