#pragma once
// The engine's one process exit code. Many places may ask for a code before
// the process ends, sometimes several during one shut-down; a fixed rank
// decides which request wins (equal or higher rank replaces the stored code,
// a lower one is refused and logged). Any thread, any time, also before the
// logs exist: requests are decided one after the other.
//
// HIGHEST_PRIORITY_SUCCESS (a deliberate end by the caption service or the
// activity watch) keeps its top rank once stored and ends the process with
// status 0.

#include <cstdint>
#include <mutex>

enum program_exit_code : int32_t {
  SUCCESS = 0,
  FAILURE = 1,
  CODE_2 = 2,
  RECOVERY = 100,
  RECOVERY_BY_FAILOVER = 101,
  RECOVERY_BY_MULTIPLE_RESTART = 102,
  HIGHEST_PRIORITY_SUCCESS = 200,
};

// The rank of a code; 0 for values that are no listed code.
[[nodiscard]] int code_priority(program_exit_code code);

// One ranked exit code; the process keeps one (ExitCodes below), tests make
// their own. Messages go to the client library's log sink.
class ExitCodeRecord {
 public:
  void update(program_exit_code code);
  // The code as requested (HIGHEST_PRIORITY_SUCCESS stays itself).
  [[nodiscard]] program_exit_code storedCode() const;
  // The status the process ends with.
  [[nodiscard]] int exitStatus() const;

 private:
  mutable std::mutex _mutex;
  program_exit_code _code = SUCCESS;
};

namespace ExitCodes {

// The process's record.
[[nodiscard]] ExitCodeRecord& processRecord();

void update_exit_code(program_exit_code code);
[[nodiscard]] program_exit_code storedCode();
// What exit_program_now ends the process with.
[[nodiscard]] int exitStatus();

}  // namespace ExitCodes
