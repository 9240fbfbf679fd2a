/*
 * Keeps the highest-ranked exit code asked for and turns it into the process's exit status.
 * Requests pass through update, which weighs them with code_priority against the stored code under
 * the record's mutex. The functions in the ExitCodes namespace forward to one shared record.
 */
#include "ExitCodes.h"

#include "LogPrint.h"

int code_priority(program_exit_code code) {
  switch (code) {
    case SUCCESS:
    case FAILURE:
    case CODE_2:
      return 1;
    case RECOVERY:
      return 2;
    case RECOVERY_BY_FAILOVER:
    case RECOVERY_BY_MULTIPLE_RESTART:
      return 3;
    case HIGHEST_PRIORITY_SUCCESS:
      return 4;
  }
  // An unlisted value ranks below even the initial SUCCESS, so update never stores one.
  return 0;
}

void ExitCodeRecord::update(program_exit_code code) {
  // The lines are written under the lock too, so they come in decision order.
  std::lock_guard<std::mutex> lock(_mutex);
  const program_exit_code stored = _code;
  // Only a strictly lower rank loses, so among equals the latest wins: 101 then 102 ends at 102,
  // but 1 after 100 is refused.
  if (code_priority(code) < code_priority(stored)) {
    VoroAPI::log->printToLog("Request to update exit code from %d (priority=%d) to %d (priority=%d) was rejected!\n",
                             static_cast<int>(stored), code_priority(stored), static_cast<int>(code),
                             code_priority(code));
    VoroAPI::log->printToLog("NOPE!\n");
    return;
  }
  _code = code;
  VoroAPI::log->printToLog("Updated code to %d\n", static_cast<int>(code));
}

program_exit_code ExitCodeRecord::storedCode() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _code;
}

int ExitCodeRecord::exitStatus() const {
  const program_exit_code code = storedCode();
  // 200 serves for ranking only and leaves as 0; other codes leave unchanged.
  return code == HIGHEST_PRIORITY_SUCCESS ? 0 : static_cast<int>(code);
}

namespace ExitCodes {

ExitCodeRecord& processRecord() {
  // Never destroyed: threads may still ask while the process ends.
  static ExitCodeRecord* record = new ExitCodeRecord;
  return *record;
}

void update_exit_code(program_exit_code code) { processRecord().update(code); }
program_exit_code storedCode() { return processRecord().storedCode(); }
int exitStatus() { return processRecord().exitStatus(); }

}  // namespace ExitCodes
