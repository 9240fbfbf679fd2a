#include "SessionUpkeep.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "AutoClearQuery.h"
#include "ClientInfo.h"
#include "Disconnect.h"
#include "EventLog.h"
#include "LogOutNetMessage.h"
#include "RelayOutbox.h"
#include "RoutingLinks.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

void MarkSessionsLost(VoroDBConn& dbc, const std::vector<uint32_t>& ids) {
  if (!ids.empty()) dbc.DB_SetDisconnectTimestamps(ids);
}

void MarkOrphanedSessionsLost(VoroDBConn& dbc, uint32_t ownId) {
  std::vector<uint32_t> orphans;
  {
    AutoClearQuery rest(&dbc, "SELECT cid FROM connclients where relayid=0 AND cid != " + std::to_string(ownId));
    for (int row = 0; row < rest.mNumTuples(); ++row) {
      orphans.push_back(static_cast<uint32_t>(std::strtoul(rest.mGetValue(row, 0).c_str(), nullptr, 10)));
    }
  }
  writeToLog(true, "Setting initial disconnect timestamps for %zu users to re-identify\n", orphans.size());
  MarkSessionsLost(dbc, orphans);
}

void PurgeLostSessions(VoroDBConn& dbc) {
  const std::vector<uint32_t> lost = dbc.DB_IdentifyDisconnectedClients();
  // The rest wait for the next check, so a mass disconnect cannot stall the loop.
  const size_t n = std::min(lost.size(), static_cast<size_t>(kMaxTimeoutsToProcessPerLoop));
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = lost[i];
    writeToLog(true, "login table entry for client %u has timed out.\n", id);
    client_info ci(id);
    const bool bKnown = dbc.GetClientDataByID(ci);
    // A relay's clients' links go with it (see RemovePreviousLogin).
    if (bKnown && VoroDBConn::IsRelay(ci.usertype)) (void)RemoveLinks(dbc, id, 0, 0);
    if (bKnown && ci.relay_id != 0) {
      writeToLog(true, "performing relay cleanup for client %u now.\n", id);
      DavAde::LogOutNetMessage logout(ci.name, ci.company);
      logout.SetDestID(id);
      QueueRelayMessage(static_cast<int>(ci.relay_id), &logout);
      DisconnectFromRS(dbc, ci);
    }
    dbc.RemoveFromDB(id);
  }
}

void FlushEventLogAndUnusedCodes(VoroDBConn& dbc) {
  DBLog("", "", "", "", true, false);
  dbc.CleanupConnAC();
}

void RecordRelayIdleTimeout(VoroDBConn& dbc, int relayId, double idleSeconds) {
  client_info ci(static_cast<uint32_t>(relayId));
  if (dbc.GetClientDataByID(ci)) {
    writeToLog(true, "relay %d timed out - idle for %.0f seconds\n", relayId, idleSeconds);
    DBLog(ci.company, "", ci.name, "RELAY IDLE TIMEOUT", false, false);
  } else {
    writeToLog(true, "WARNING: client %d reported as an idle timed out relay but not in db\n", relayId);
  }
}

void CloseEventLog() { CloseDBLog(); }
