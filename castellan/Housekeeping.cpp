#include "Housekeeping.h"

#include "CastellanGlobals.h"
#include "Client.h"
#include "Disconnect.h"
#include "NetMessage.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

// The two table checks and the end-caption queue act on access codes and
// sessions; they do nothing until those exist.
void CheckRemoveList(VoroDBConn& /*dbc*/) {}

void CheckACReconfig(VoroDBConn& /*dbc*/) {}

void CheckEndCaptionQueue(VoroDBConn& /*dbc*/) {}

void CleanSlate(VoroDBConn& dbc) {
  writeToLog(true, "Cleaning slate\n");
  if (ctClients.bBeginTraverse()) {
    do {
      auto client = ctClients.current();
      if (client) DisconnectFromCS(dbc, client);
    } while (ctClients.bContinueTraverse());
  }
  dbc.DBCleanup(DavAde::nSenderID);
}
