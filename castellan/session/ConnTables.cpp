#include "ConnTables.h"

#include <vector>

#include "CaptionControl.h"
#include "RoutingLinks.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

namespace {
int I(uint32_t n) { return static_cast<int>(n); }
}  // namespace

int UpdateConnTables(VoroDBConn& dbc, int id, int nOP) {
  client_info ci(static_cast<uint32_t>(id));
  if (!dbc.GetClientDataByID(ci)) {
    writeToLog(true, "DB lookup failed for client id %d (seeking OP code %d)\n", id, nOP);
    return -1;
  }
  return UpdateConnTables(dbc, ci, nOP);
}

int UpdateConnTables(VoroDBConn& dbc, client_info& ci, int nOP) {
  if (nOP != NEW_ENC) return -1;
  for (const AccountName& ac : dbc.DB_GetActiveACsReferencingPrimaryEncoder(ci)) {
    AssignPrimaryEncoder(dbc, ac.first, ac.second, false, false);
    const int captioner = dbc.GetActiveCaptioner(ac.first, ac.second);
    if (captioner != 0) {
      StartCaptioningSingleEncoder(dbc, captioner, I(ci.id), dbc.GetLanguageNumber(ac.first, ac.second));
    }
  }
  const std::vector<AccountName> secondary = dbc.DB_GetActiveACsReferencingSecondaryEncoder(ci);
  if (!secondary.empty()) {
    writeToLog(true, "encoder %u comes on listed as secondary encoder for %zu active session codes\n", ci.id,
               secondary.size());
  }
  for (const AccountName& ac : secondary) {
    (void)GetPrimaryEncoder(dbc, true, ac.first, ac.second, true);
    const int captioner = dbc.GetActiveCaptioner(ac.first, ac.second);
    if (captioner != 0) {
      StartCaptioningSingleEncoder(dbc, captioner, I(ci.id), dbc.GetLanguageNumber(ac.first, ac.second));
    }
    for (uint32_t member : dbc.DB_GetUsersInAccessCode(ac.first, ac.second, true)) {
      CreateLink(dbc, I(member), I(ci.id), kMemberLinkClass);
    }
  }
  return 0;
}
