// Access-code membership: joining and leaving access codes and a monitor's
// further access codes. Runs on the thread that handles the request (a message
// worker for joins, multi-access-code requests and relay attachments) with
// that thread's own VoroDBConn. Everything sent goes through the relay
// outbox.
#pragma once

#include <cstdint>
#include <string>

#include "ClientInfo.h"
#include "NetMessageType.h"

class VoroDBConn;
namespace DavAde {
class AccessControlNetMessage;
class MultiACControlNetMessage;
}  // namespace DavAde

// A join request (AccessControlNetMessage) that the relay forwarded from
// senderId. A request from an unknown session is not answered.
void ProcessAccessCodeJoin(VoroDBConn& dbc, const DavAde::AccessControlNetMessage& msg, uint32_t senderId,
                           int relayId);
// A monitor's multi-access-code request: logs it, records the change and
// links or unlinks; a refusal is answered UNAUTHORIZED.
void ProcessMultiACControl(VoroDBConn& dbc, const DavAde::MultiACControlNetMessage& msg, uint32_t senderId,
                           int relayId);

// Links the member into the access code and sends it its key answer; 1.
int LinkUserToAccessCode(VoroDBConn& dbc, client_info& user, std::string company, std::string accessCode);
// The same by session id; 0 for an unknown session.
int LinkUserToAccessCode(VoroDBConn& dbc, unsigned int id, std::string company, std::string accessCode);
// Takes down the links of an extra membership just reduced (bAudioOnly,
// bCmdRxOnly) or ended (neither). bHadCommands: the membership received
// commands before the change. Returns 1.
int UnlinkUserFromAccessCode(VoroDBConn& dbc, int id, std::string company, std::string accessCode, bool bAudioOnly,
                             bool bCmdRxOnly, bool bHadCommands = true);
// Records the change of an extra membership in multiac; true when accepted.
bool ChangeMultiACMembership(VoroDBConn& dbc, int id, std::string company, std::string accessCode,
                             DavAde::RequestCode rcRequest, bool bChangeMonitor, bool bChangeAudio,
                             bool bChangeRxCmds);
