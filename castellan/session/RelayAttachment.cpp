#include "RelayAttachment.h"

#include <string>
#include <vector>

#include "AutoClearQuery.h"
#include "ChatNetMessage.h"
#include "ConnTables.h"
#include "EventLog.h"
#include "AccessCodeMembership.h"
#include "RelayIdentifyNetMessage.h"
#include "RelayOutbox.h"
#include "RoutingLinks.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

int AttachClientToRelay(VoroDBConn& dbc, client_info& ci, int nNewRelayID) {
  const uint32_t newRelay = static_cast<uint32_t>(nNewRelayID);
  if (VoroDBConn::IsRelay(ci.usertype)) {
    if (ci.id == newRelay) {
      writeToLog(true,
                 "ERROR: Relay %u trying to establish connection to itself - ignoring to prevent self-connection in "
                 "database\n",
                 ci.id);
      return 1;
    }
    if (!dbc.bFullRelayToRelayConnectExists(newRelay, ci.id)) {
      writeToLog(true, "New cross connection logged between relays %d and %d\n", nNewRelayID, static_cast<int>(ci.id));
      AutoClearQuery q(&dbc, "INSERT INTO relayvertex (point1, point2, pendingsince) VALUES ($1, $2, NULL) "
                       "ON CONFLICT DO NOTHING",
                       {std::to_string(newRelay), std::to_string(ci.id)});
      // The relay that admitted the other takes its call-back registrations
      // only from a named relay: name it now, not at the next periodic list.
      DavAde::RelayIdentifyNetMessage named(std::vector<int>{static_cast<int>(ci.id)});
      QueueRelayMessage(nNewRelayID, &named);
    } else {
      writeToLog(true, "Relay cross connection reconfirmed between %u and %u\n", newRelay, ci.id);
    }
    return 1;
  }
  const uint32_t previous = ci.relay_id;
  if (previous != 0 && previous != newRelay) {
    writeToLog(true, "INFO: client %u relay registration switching from %u to %u\n", ci.id, previous, newRelay);
    (void)RemoveLinks(dbc, ci.id, 0, 0);
  }
  bool bFound = false;
  if (previous != newRelay) {
    ci.relay_id = newRelay;
    DBLog(ci.company, ci.accesscode, ci.name, "Connected to relay server " + std::to_string(nNewRelayID), false,
          false);
    // The client is no longer lost from here on: one statement for both.
    AutoClearQuery q(&dbc, "UPDATE connclients SET relayid = $1, lostsince = NULL WHERE cid = $2",
                     {std::to_string(newRelay), std::to_string(ci.id)});
    if (q.mCmdTuples() != 1) writeToLog(true, "Warning: AttachClientToRelay affects %d rows\n", q.mCmdTuples());
    bFound = q.mCmdTuples() == 1;
  }
  if (newRelay != 0 && newRelay != previous) {
    if (VoroDBConn::IsAccessCodeJoinType(ci.usertype)) {
      (void)LinkUserToAccessCode(dbc, ci, ci.company, ci.accesscode);
    } else if (VoroDBConn::IsAccessCodeWaitType(ci.usertype)) {
      (void)UpdateConnTables(dbc, ci, NEW_ENC);
      const std::string text = ci.name + " connected\r\n";
      DavAde::ChatNetMessage announce("SERVER", text.data(), static_cast<int>(text.size()));
      announce.ChangeSenderID(ci.id);
      QueueRelayMessage(nNewRelayID, &announce);
    }
  }
  writeToLog(true, "Client %u now attached to relay %d\n", ci.id, nNewRelayID);
  if (!bFound) dbc.DB_RemoveDisconnectTimestamp(ci.id);
  return 1;
}
