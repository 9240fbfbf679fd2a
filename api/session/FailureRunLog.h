// A failure that repeats while its cause lasts (a connection server that
// cannot be reached, a supervisor socket that is not there), logged at a
// rate a reader can follow: the first failure of a run in full, the repeats
// counted and said once a period with their count, a different failure in
// full again, and the success that ends the run with how long it lasted.
// Any thread: the run is kept under a lock of its own.
//
//   FailureRunLog run("connection to the connection server");
//   run.Failed("ERROR: Connection error Could not reach the remote server.\n");
//   run.Succeeded();
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "LogLimiter.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API FailureRunLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = LogLimiter::Sink;

  // `subject` names what fails in the count and success lines.
  explicit FailureRunLog(std::string subject, Clock::duration period = std::chrono::minutes(1),
                         Sink sink = LogLimiter::LibraryLog);

  // One failure, `line` its full text (ending with its line feed). Written
  // when it starts a run or differs from the failure before; otherwise
  // counted, and the count said once `period` has passed since the last
  // line. True when `line` itself was written.
  bool Failed(const std::string& line, Clock::time_point now = Clock::now());
  // Ends a run of failures with a line saying so and how many there were;
  // nothing when no failure was said.
  void Succeeded(Clock::time_point now = Clock::now());

  // A failure was said and no success has followed: what an attempt would
  // repeat is not worth a line.
  [[nodiscard]] bool InRun() const;
  [[nodiscard]] size_t failuresInRun() const;

 private:
  void SayCount(Clock::time_point now);

  mutable std::mutex _mutex;
  const std::string _sSubject;
  const Clock::duration _tdPeriod;
  Sink _sink;
  bool _bInRun = false;
  std::string _sLastLine;
  Clock::time_point _ptRunStart{};
  Clock::time_point _ptLastSaid{};
  size_t _nInRun = 0;
  size_t _nUnsaid = 0;
};

}  // namespace VoroAPI
