#include "SessionUpkeep.h"

#include "ServerLog.h"

// Sessions, their lost-since times and the event log live in tables that the
// session queries own; until those queries exist there is nothing to mark,
// purge or flush, and a relay can only be reported.

void MarkSessionsLost(VoroDBConn& /*dbc*/, const std::vector<uint32_t>& /*ids*/) {}

void PurgeLostSessions(VoroDBConn& /*dbc*/) {}

void FlushEventLogAndUnusedCodes(VoroDBConn& /*dbc*/) {}

void RecordRelayIdleTimeout(VoroDBConn& /*dbc*/, int relayId, double idleSeconds) {
  writeToLog(true, "relay %d timed out - idle for %.0f seconds\n", relayId, idleSeconds);
}

void CloseEventLog() {}
