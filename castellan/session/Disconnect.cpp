#include "Disconnect.h"

#include <string>
#include <vector>

#include "AutoClearQuery.h"
#include "CaptionControl.h"
#include "CastellanGlobals.h"
#include "Client.h"
#include "EpollSet.h"
#include "HandshakeLog.h"
#include "NetAddress.h"
#include "QueryValues.h"
#include "RoutingLinks.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

void CleanBadSocket(VoroDBConn& dbc, int fd) {
  auto client = ctClients.bFileDescLookUp(fd);
  if (!client) {
    writeToLog(true, "CleanBadSocket:: could not identify client by ID - fd %d is not ours, not closing it\n", fd);
    removeFromEpoll(fd);
    return;
  }
  if (!bHoldBackLine(*client)) {
    writeToLog(true, "removing client %d, socket FD %d detected closed, msg '%s'\n", client->GetClientID(), fd,
               client->GetMessageSocket()->getErrorString().c_str());
  }
  DisconnectFromCS(dbc, client);
}

void StampSessionOfConnection(VoroDBConn& dbc, const std::shared_ptr<DavAde::Client>& client) {
  const int fd = client->getMsgSockFileDesc();
  sockaddr_in si{};
  client->GetAddress(si);
  if (!bHoldBackLine(*client)) {
    writeToLog(true, "Disconnecting client entry for fd %d, address %s(%d).\n", fd, getIpStringFromAddr(si).c_str(),
               getPortFromAddrForLog(si));
  }
  StampSessionDisconnected(dbc, client->GetClientID());
}

void StampSessionDisconnected(VoroDBConn& dbc, int id) {
  if (id == 0) return;
  client_info ci(static_cast<uint32_t>(id));
  (void)dbc.GetClientDataByID(ci);
  if (VoroDBConn::IsRelay(ci.usertype)) {
    ProcessRelayQuit(dbc, id);
    dbc.DB_SetDisconnectTimestamp(ci.id);
  } else if (ci.relay_id == 0 || !ctClients.bLookUp(static_cast<int>(ci.relay_id))) {
    dbc.DB_SetDisconnectTimestamp(ci.id);
    writeToLog(true, "Set disconnect timestamp on user %u, no confirmed connection to CS or RS\n", ci.id);
  }
}

void DisconnectFromCS(VoroDBConn& dbc, const std::shared_ptr<DavAde::Client>& client) {
  StampSessionOfConnection(dbc, client);
  const int fd = client->getMsgSockFileDesc();
  removeFromEpoll(fd);
  ctClients.bRemoveFromTableByFileDesc(fd);
}

void ProcessRelayQuit(VoroDBConn& dbc, int relayId) {
  writeToLog(true, "WARNING: relay server %d disconnected\n", relayId);
  writeToLog(true, "Marking this relay's clients with disconnection timestamps\n");
  std::vector<uint32_t> lost;
  {
    AutoClearQuery q(&dbc, "SELECT cid FROM connclients WHERE relayid = $1", {std::to_string(relayId)});
    for (int row = 0; row < q.mNumTuples(); ++row) {
      const uint32_t id = voro_db::CellU32(q.mGetValue(row, 0));
      if (ctClients.bLookUp(static_cast<int>(id))) {
        writeToLog(true, "Client %u still connected to CS, though we lost its relay\n", id);
      } else {
        writeToLog(true, "Will set disconnect timestamp for ID %u, lost its relay %u\n", id,
                   static_cast<unsigned>(relayId));
        lost.push_back(id);
      }
    }
  }
  if (!lost.empty()) dbc.DB_SetDisconnectTimestamps(lost);
}

void DisconnectFromRS(VoroDBConn& dbc, client_info ci) {
  if (VoroDBConn::IsRelay(ci.usertype)) return;
  if (VoroDBConn::IsAccessCodeJoinType(ci.usertype)) {
    ProcessCaptionerQuit(dbc, static_cast<int>(ci.id));
  } else if (VoroDBConn::IsAccessCodeWaitType(ci.usertype)) {
    ProcessEncoderQuit(dbc, ci);
  }
  (void)RemoveLinks(dbc, ci.id, 0, 0);
  AutoClearQuery q(&dbc, "UPDATE connclients SET relayid = 0 WHERE cid = $1", {std::to_string(ci.id)});
  dbc.DB_SetDisconnectTimestamp(ci.id);
}

void ProcessCaptionerQuit(VoroDBConn& dbc, int id) {
  AutoClearQuery q(&dbc, "SELECT 1 FROM connac WHERE actcapid = $1 LIMIT 1", {std::to_string(id)});
  if (q.mNumTuples() > 0) (void)EndActiveCaptioning(dbc, id, false);
}

void ProcessEncoderQuit(VoroDBConn& dbc, client_info& ci) {
  writeToLog(true, "processing Encoder QUIT\n");
  for (const auto& [agency, code] : dbc.DB_GetActiveACsForPrimary(ci.id)) {
    ProcessReplacePrimaryEncoderRequest(dbc, agency, code);
  }
  AutoClearQuery q(&dbc, "DELETE FROM encoderlivecaptioners WHERE encid = $1", {std::to_string(ci.id)});
  if (q.mCmdTuples() > 0) writeToLog(true, "Captioning sessions were interrupted by encoder %u exit\n", ci.id);
}

void ProcessEncoderQuit(VoroDBConn& dbc, int id) {
  client_info ci(static_cast<uint32_t>(id));
  if (!dbc.GetClientDataByID(ci)) return;
  ProcessEncoderQuit(dbc, ci);
}

void ProcessReplacePrimaryEncoderRequest(VoroDBConn& dbc, const std::string& company, const std::string& accesscode) {
  if (!dbc.DB_GetUsersInAccessCode(company, accesscode, false).empty()) {
    (void)AssignPrimaryEncoder(dbc, company, accesscode, true, false);
    return;
  }
  (void)dbc.DB_UpdatePrimaryEncoder(0, company, accesscode);
}
