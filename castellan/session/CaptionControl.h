// Primary encoders and caption control: which online encoder every member of
// an access code hears, which member's caption commands reach the encoders,
// and the end-caption-mode command an encoder gets a minute after its
// captioner let go. Runs on the main loop and on the message-answer workers,
// each with its own VoroDBConn; the end-caption queue has a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "ClientInfo.h"
#include "NetMessageType.h"

class VoroDBConn;
namespace DavAde {
class CaptionControlNetMessage;
}

// Return code of a successful join or primary-encoder change for a caption
// service: "OK", "SERVICE2 OK" .. "SERVICE6 OK"; "OK" for anything else.
long GetLanguageRC(int serviceNum);

// Chooses the primary encoder again, records it, relinks every member and
// sends each the keys of the choice. Client id of the new primary, 0 for none.
int AssignPrimaryEncoder(VoroDBConn& dbc, std::string agency, std::string accessCode, bool bReplace,
                         bool bAllowProxyAssign);
// The recorded primary encoder; with bAssign and none recorded, a new choice.
int GetPrimaryEncoder(VoroDBConn& dbc, bool bAssign, std::string agency, std::string accessCode,
                      bool bAllowAssignProxies);

// A caption-control request that the relay forwarded from senderId.
void ProcessCaptionControl(VoroDBConn& dbc, const DavAde::CaptionControlNetMessage& msg, uint32_t senderId,
                           int relayId);

// Makes the captioner the active captioner of its current access code and
// binds it to every online encoder. True when the access code recorded it.
bool StartActiveCaptioning(VoroDBConn& dbc, client_info& captioner);
void StartCaptioningSingleEncoder(VoroDBConn& dbc, int captionerID, int encoderID, int serviceNum);
// Command links to the extra members that receive the code's commands.
void StartCaptioningCommandMonitor(VoroDBConn& dbc, int captionerID, std::string company, std::string accessCode);
void PreemptCaptioner(VoroDBConn& dbc, client_info& captioner);
void PreemptCaptioner(VoroDBConn& dbc, int captionerID);
// Ends every binding of the captioner and answers it. False when it has no
// session row. *pbWasCaptioning (when given) tells whether anything was bound.
bool EndActiveCaptioning(VoroDBConn& dbc, int captionerID, bool bPreempt, bool* pbWasCaptioning = nullptr);
void EndCaptioningSingleEncoder(VoroDBConn& dbc, unsigned int captionerID, unsigned int encoderID);
// Records (upserts) which captioner an (encoder, service) takes. Returns 0.
int SetEncLiveCaptioner(VoroDBConn& dbc, int encoderID, int serviceNum, int captionerID);

// Sends the end commands that have waited long enough. Main loop.
void CheckEndCaptionQueue(VoroDBConn& dbc);
// Drops pending end commands for the encoder and service.
void RemoveElementsEndCaptioningQueue(uint32_t encoderID, int serviceNum);

// Seconds an end command waits beyond which it is sent at the next check
// (the default of General/end_caption_wait_seconds).
constexpr time_t kEndCaptionWaitSecs = 59;
// Replaces kEndCaptionWaitSecs (0 or more) for the commands checked from now on.
void SetEndCaptionWait(time_t seconds);
// The clock of the end-caption queue (whole seconds since the epoch); tests
// put a scaled or stepped clock here. An empty function restores time().
void SetEndCaptionClock(std::function<time_t()> clock);
[[nodiscard]] std::size_t EndCaptionQueueLength();
