/*
 * Starts and stops captioning on an access code and picks the primary encoder that the code's
 * members are linked to. A connect request takes over from the previous captioner, links the new
 * one to the code's encoders and command monitors, and then records it in connac. A stop runs the
 * other way and leaves an end command for each recorded encoder session in a shared queue.
 * CheckEndCaptionQueue sends those commands once they have waited long enough, and a new start on
 * the same encoder and service cancels them first. A change of primary encoder is recorded before
 * the members' links are moved.
 */
#include "CaptionControl.h"

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "AccessResponseNetMessage.h"
#include "AutoClearQuery.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionControlNetMessage.h"
#include "CaptionResponseNetMessage.h"
#include "ConnTables.h"
#include "Disconnect.h"
#include "EventLog.h"
#include "MultiACResponseNetMessage.h"
#include "MultiServiceCaptionCommandNetMessage.h"
#include "QueryValues.h"
#include "RelayTickets.h"
#include "RoutingLinks.h"
#include "ServerLog.h"
#include "RelayOutbox.h"
#include "VoroDBConn.h"

using voro_db::CellInt;
using voro_db::CellU32;

namespace {


std::string Num(long long n) { return std::to_string(n); }

// The result of the query is dropped, so a caller that needs real data must test _bfilled. Id 0
// stands for nobody and skips the database.
client_info Lookup(VoroDBConn& dbc, uint32_t id) {
  client_info ci(id);
  if (id != 0) (void)dbc.GetClientDataByID(ci);
  return ci;
}

// Queued end commands with the time they were queued, oldest first.
std::list<std::pair<std::unique_ptr<DavAde::NetMessage>, time_t>> vEndCaptionWaiting;
// Guards the queue, the clock and the wait time together. It is not recursive, so a function that
// locks it must not be called while it is held.
std::mutex vEndCaptionWaitingMutex;
std::function<time_t()> endCaptionClock;
time_t ttEndCaptionWait = kEndCaptionWaitSecs;

// Call with vEndCaptionWaitingMutex held, since SetEndCaptionClock can replace the function at any
// time. An installed clock therefore runs under the lock and must not call back into the queue
// functions.
time_t EndCaptionNow() { return endCaptionClock ? endCaptionClock() : time(nullptr); }

std::unique_ptr<DavAde::NetMessage> MakeEndCaptionCommand(int service) {
  // The array has no terminating zero, so its length of 8 is passed explicitly.
  char bytes[] = {0x03, 0x01, '7', ' ', 'c', 'c', '1', 0x0D};
  if (service <= 1) return std::make_unique<DavAde::CaptionCommandNetMessage>(true, bytes, 8);
  // Index 6 is the digit after "cc". For service 2 and above it changes from '1' to '3', and the
  // service number travels in the message itself.
  bytes[6] = '3';
  return std::make_unique<DavAde::MultiServiceCaptionCommandNetMessage>(true, bytes, 8, service);
}

// One entry per membership to relink, with the relay taken from connclients so that links can be
// made without another lookup.
struct Member {
  uint32_t id;
  uint32_t relay;
  bool audio;
  bool current;  // by current access code, else an extra member
};

// Gathers current members first, then extra ones. Current members count as having audio; for extra
// members the multiac row decides.
std::vector<Member> MembersForRelink(VoroDBConn& dbc, const std::string& agency, const std::string& code) {
  std::vector<Member> out;
  AutoClearQuery cur(&dbc, "SELECT cid, relayid FROM connclients WHERE organization=$1 AND accesscode=$2",
                     {agency, code});
  for (int r = 0; r < cur.mNumTuples(); ++r) {
    out.push_back({CellU32(cur.mGetValue(r, 0)), CellU32(cur.mGetValue(r, 1)), true, true});
  }
  // The left join keeps extra members that have no connclients row; their relay becomes 0 instead
  // of null.
  AutoClearQuery extra(&dbc,
                       "SELECT m.cid, COALESCE(c.relayid, 0), m.audio FROM multiac m "
                       "LEFT JOIN connclients c ON c.cid = m.cid WHERE m.company=$1 AND m.accesscode=$2",
                       {agency, code});
  for (int r = 0; r < extra.mNumTuples(); ++r) {
    out.push_back({CellU32(extra.mGetValue(r, 0)), CellU32(extra.mGetValue(r, 1)),
                   CellInt(extra.mGetValue(r, 2)) == 1, false});
  }
  return out;
}

}  // namespace

// Services 2 to 6 have their own success code, which tells the client the service number. Service
// 1 and any number outside that range give plain lOK.
long GetLanguageRC(int serviceNum) {
  switch (serviceNum) {
    case 2: return DavAde::ReturnCode::lOKS2;
    case 3: return DavAde::ReturnCode::lOKS3;
    case 4: return DavAde::ReturnCode::lOKS4;
    case 5: return DavAde::ReturnCode::lOKS5;
    case 6: return DavAde::ReturnCode::lOKS6;
    default: return DavAde::ReturnCode::lOK;
  }
}

// Returns the recorded primary, or 0 when there is none or the names are too long. With bAssign a
// missing primary is chosen on the spot. AssignPrimaryEncoder calls back here with bAssign false,
// which keeps the two from recursing.
int GetPrimaryEncoder(VoroDBConn& dbc, bool bAssign, std::string agency, std::string accessCode,
                      bool bAllowAssignProxies) {
  if (voro_db::TooLong(agency, accessCode, VoroDBConn::kMaxNamePairLength)) return 0;
  int primary = dbc.DB_GetCodePrimaryEncoder(agency, accessCode);
  if (primary == 0 && bAssign) primary = AssignPrimaryEncoder(dbc, agency, accessCode, false, bAllowAssignProxies);
  return primary;
}

namespace {

// The first online candidate on a relay (skipping the old primary when it is
// to be replaced), or 0. Every candidate looked at lands in `examined`.
uint32_t ChoosePrimaryEncoder(VoroDBConn& dbc, const std::vector<uint32_t>& candidates, uint32_t oldPrimary,
                              bool bReplace, const std::string& agency, const std::string& accessCode,
                              std::vector<client_info>& examined) {
  // Example: candidates 5, 7, 9 with old primary 5, bReplace set and 7 on no relay. 5 is skipped,
  // 7 is logged and skipped, 9 is returned, and examined holds all three. Had 7 been on a relay,
  // the loop would have ended there and 9 would not be in examined.
  for (uint32_t candidate : candidates) {
    examined.push_back(Lookup(dbc, candidate));
    if (bReplace && candidate == oldPrimary) continue;
    if (examined.back().relay_id == 0) {
      writeToLog(true, "WARNING: potential primary encoder %u not currently registered to a relay\n", candidate);
      continue;
    }
    if (candidate != oldPrimary) {
      writeToLog(true, "TRACE: new primary encoder on %s %s is %u\n", agency.c_str(), accessCode.c_str(), candidate);
    } else {
      writeToLog(true, "TRACE: redoing links for primary encoder %u\n", candidate);
    }
    return candidate;
  }
  return 0;
}

void RecordPrimaryEncoder(VoroDBConn& dbc, uint32_t chosen, const std::string& agency, const std::string& accessCode) {
  // Upsert: two threads recording the first primary must not both insert.
  if (!dbc.DB_UpdatePrimaryEncoder(chosen, agency, accessCode)) {
    // Reached when the update reports no success. A new row starts with no active captioner
    // (actcapid 0), while a conflict changes primeencid alone, so a captioner already recorded
    // there is kept.
    AutoClearQuery ins(&dbc,
                       "INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ($1, $2, 0, $3) "
                       "ON CONFLICT (agency, accesscode) DO UPDATE SET primeencid = EXCLUDED.primeencid",
                       {agency, accessCode, Num(chosen)});
  }
}

// Bundles what is the same for each member during one change. Most fields are references to locals
// of AssignPrimaryEncoder, so an instance must not outlive that call. oldCi holds looked-up data
// only if there was an old primary and it differs from the chosen one.
struct PrimaryChange {
  const std::string& agency;
  const std::string& accessCode;
  uint32_t chosen;
  uint32_t chosenRelay;
  uint32_t oldPrimary;
  const client_info& oldCi;
  const std::vector<client_info>& examined;
  const DavAde::ReturnCode& rc;
};

// Moves one member's links from the old primary to the new one, links it to
// every encoder of the code and sends it the code's audio keys.
void RelinkMember(VoroDBConn& dbc, const PrimaryChange& c, const Member& m) {
  const int to = static_cast<int>(m.id);
  const int toRelay = static_cast<int>(m.relay);
  const int chosen = static_cast<int>(c.chosen);
  const int chosenRelay = static_cast<int>(c.chosenRelay);
  // When the primary stays the same nothing is removed and the links below are simply made again.
  // This must come before the creation step: a replaced primary can also be in examined, and its
  // member link is then put back. Example: member 21 without audio, old 5, chosen 9, examined 5
  // and 9. Three link classes to 5 go, then 21 gets an encoder link to 9 and member links to 5 and
  // 9.
  if (c.chosen != c.oldPrimary && c.oldPrimary != 0) {
    for (int cls : {kEncoderLinkClass, kAudioLinkClass, kMemberLinkClass}) {
      RemoveC2CLink(dbc, to, static_cast<int>(c.oldPrimary), cls, toRelay, static_cast<int>(c.oldCi.relay_id));
    }
  }
  std::vector<ClassedLink> links;
  if (chosen != 0) {
    links.push_back({to, chosen, kEncoderLinkClass, toRelay, chosenRelay});
    if (m.audio) links.push_back({to, chosen, kAudioLinkClass, toRelay, chosenRelay});
  }
  for (const client_info& x : c.examined) {
    links.push_back({to, static_cast<int>(x.id), kMemberLinkClass, toRelay, static_cast<int>(x.relay_id)});
  }
  (void)CreateLinksInOrder(dbc, links);
  unsigned char des[kWrappedDesKeyBytes] = {};
  unsigned char aes[kWrappedAesKeyBytes] = {};
  // Without keys there is nothing to send, so the member keeps its new links but gets no answer.
  if (!GetEncryptedAudioKeys(dbc, to, chosen, des, aes)) return;
  client_info mc = Lookup(dbc, m.id);
  if (!mc._bfilled) {
    writeToLog(true, "WARNING: couldn't send accessresponse/multiresponse for id %d, not in our database\n", to);
    return;
  }
  // A current member gets the same kind of answer as for a join. An extra member gets the
  // multi-access-code form, which also carries the chosen encoder's id.
  if (m.current) {
    DavAde::AccessResponseNetMessage answer(mc.name, c.agency, c.accessCode, des, c.rc, aes);
    QueueToClient(static_cast<int>(mc.relay_id), mc.id, answer);
  } else {
    DavAde::MultiACResponseNetMessage answer(c.accessCode, c.rc, chosen, des, aes);
    QueueToClient(static_cast<int>(mc.relay_id), mc.id, answer);
  }
}

}  // namespace

// Chooses and records a primary, sends proxies their connect orders, then relinks the members.
// Returns the new primary, or 0 if no candidate is on a relay; 0 is recorded too, and members then
// lose their links to the old primary. With bReplace false the old primary may be chosen again,
// which redoes its links.
int AssignPrimaryEncoder(VoroDBConn& dbc, std::string agency, std::string accessCode, bool bReplace,
                         bool bAllowProxyAssign) {
  if (voro_db::TooLong(agency, accessCode, VoroDBConn::kMaxNamePairLength)) return 0;
  const auto oldPrimary = static_cast<uint32_t>(GetPrimaryEncoder(dbc, false, agency, accessCode, false));
  std::vector<uint32_t> assigned;
  // assigned receives the proxies that this call has just assigned to the code. A null pointer is
  // passed when proxies may not be assigned.
  const std::vector<uint32_t> candidates =
      dbc.DB_GetAccessCodeOnlineEncoders(agency, accessCode, bAllowProxyAssign ? &assigned : nullptr);

  std::vector<client_info> examined;
  const uint32_t chosen = ChoosePrimaryEncoder(dbc, candidates, oldPrimary, bReplace, agency, accessCode, examined);
  RecordPrimaryEncoder(dbc, chosen, agency, accessCode);

  // Proxies that were examined need an order to connect, even if they were passed over for being
  // on no relay yet. The old primary is left out.
  for (client_info& candidate : examined) {
    if (candidate.id != oldPrimary && candidate._bfilled && VoroDBConn::IsProxyAccountType(candidate.usertype)) {
      CreateProxyConnectOrder(dbc, candidate);
    }
  }
  bool chosenAssignedNow = false;
  // The loop does not stop at the chosen proxy, because each newly assigned one needs its
  // connection tables updated.
  for (uint32_t proxy : assigned) {
    UpdateConnTables(dbc, static_cast<int>(proxy), NEW_ENC);
    chosenAssignedNow = chosenAssignedNow || proxy == chosen;
  }
  // That update has relinked the access code already.
  if (chosen != 0 && chosenAssignedNow) return static_cast<int>(chosen);

  const DavAde::ReturnCode rc(GetLanguageRC(dbc.GetLanguageNumber(agency, accessCode)));
  const std::vector<Member> members = MembersForRelink(dbc, agency, accessCode);
  writeToLog(true, "found %d active clients on AC %s %s\n", static_cast<int>(members.size()), agency.c_str(),
             accessCode.c_str());
  // The old primary's relay is needed just for removing its links, so the lookup is skipped when
  // the primary is unchanged or there was none.
  const client_info oldCi = (chosen != oldPrimary && oldPrimary != 0) ? Lookup(dbc, oldPrimary) : client_info();
  uint32_t chosenRelay = 0;
  for (const client_info& c : examined) {
    if (c.id == chosen) chosenRelay = c.relay_id;
  }
  const PrimaryChange change{agency, accessCode, chosen, chosenRelay, oldPrimary, oldCi, examined, rc};
  for (const Member& m : members) RelinkMember(dbc, change, m);
  return static_cast<int>(chosen);
}

// Handles a captioner's start or stop request. The sender must be in the database, and the agency
// and access code in the message must match its current ones; a mismatch is answered
// lUNAUTHORIZED, an unknown sender not at all.
void ProcessCaptionControl(VoroDBConn& dbc, const DavAde::CaptionControlNetMessage& msg, uint32_t senderId,
                           int relayId) {
  client_info sender(senderId);
  if (!dbc.GetClientDataByID(sender)) {
    writeToLog(true, "WARNING: could not process caption control message, id %u not in our db\n", senderId);
    return;
  }
  const std::string name = msg.GetName();
  const std::string agency = msg.GetAgency();
  const std::string code = msg.GetAccessCode();
  if (sender.company != agency || sender.accesscode != code) {
    writeToLog(true, "CapCtrlNetMsg: captioner %s (%u) does not belong to %s %s\n", name.c_str(), senderId,
               agency.c_str(), code.c_str());
    DavAde::CaptionResponseNetMessage refusal(name, agency, code, DavAde::ReturnCode::lUNAUTHORIZED);
    QueueToClient(relayId, senderId, refusal);
    return;
  }
  const DavAde::RequestCode request = msg.GetRequestCode();
  if (request.lValue == DavAde::RequestCode::lCONNECT) {
    DavAde::CaptionResponseNetMessage ok(name, agency, code, DavAde::ReturnCode::lOK);
    // Sent before the check for a repeated start, so a captioner that is already active still gets
    // its answer. It confirms the request, not the outcome of StartActiveCaptioning.
    QueueToClient(relayId, senderId, ok);
    if (static_cast<uint32_t>(dbc.GetActiveCaptioner(agency, code)) == senderId) {
      writeToLog(true, "%s (%u) sent redundant start captioning for AC %s %s\n", name.c_str(), senderId,
                 agency.c_str(), code.c_str());
      return;
    }
    const bool recorded = StartActiveCaptioning(dbc, sender);
    writeToLog(true, "%s (%u) has become active captioner for session %s %s\n", name.c_str(), senderId,
               agency.c_str(), code.c_str());
    // Announced only when the code really took the captioner.
    if (recorded) QueueServerChat(relayId, name + " is captioning\r\n", 0, senderId);
  } else if (request.lValue == DavAde::RequestCode::lDISCONNECT) {
    bool wasCaptioning = false;
    // EndActiveCaptioning queues the response to the captioner itself, so none is sent here.
    // wasCaptioning keeps a stop from someone who was not captioning out of the chat.
    EndActiveCaptioning(dbc, static_cast<int>(senderId), false, &wasCaptioning);
    writeToLog(true, "%s (%u) has finished captioning on session %s %s\n", name.c_str(), senderId, agency.c_str(),
               code.c_str());
    if (wasCaptioning) QueueServerChat(relayId, name + " has finished captioning\r\n", 0, senderId);
  } else {
    std::string word;
    request.ToString(word);
    writeToLog(true, "CaptionControlMessage: unexpected request code, value %s\n", word.c_str());
  }
}

// Takes over the access code for this captioner. Returns true when exactly one connac row was
// updated, which the caller uses to decide on the chat announcement.
bool StartActiveCaptioning(VoroDBConn& dbc, client_info& captioner) {
  access_code_details details;
  details.company = captioner.company;
  details.accesscode = captioner.accesscode;
  (void)dbc.GetAccessCodeDataByName(details);
  // Zero or a negative value means no service is set, and service 1 is used.
  const int service = details.service > 0 ? static_cast<int>(details.service) : 1;
  const uint32_t previous = details.current_active_captioner;
  const char* company = captioner.company.c_str();
  const char* code = captioner.accesscode.c_str();
  if (previous != 0 && previous != captioner.id) {
    writeToLog(true, "Start captioning command for id %u on %s %s pre-empts previous captioner id %u\n",
               captioner.id, company, code, previous);
    // Done before the encoders are linked. The end commands this queues are cancelled again in
    // StartCaptioningSingleEncoder for each encoder and service that the new captioner takes.
    PreemptCaptioner(dbc, static_cast<int>(previous));
  }

  std::vector<uint32_t> assigned;
  const std::vector<uint32_t> encoders =
      dbc.DB_GetAccessCodeOnlineEncoders(captioner.company, captioner.accesscode, &assigned);
  // Newly assigned proxies get their order and table update before any caption link is made to
  // them.
  for (uint32_t proxy : assigned) {
    CreateProxyConnectOrder(dbc, proxy);
    UpdateConnTables(dbc, static_cast<int>(proxy), NEW_ENC);
  }
  for (uint32_t encoder : encoders) {
    bool assignedNow = false;
    // Proxies assigned just now already have their connect order, so they are skipped here to
    // avoid a second one.
    for (uint32_t p : assigned) assignedNow = assignedNow || p == encoder;
    if (assignedNow) continue;
    client_info enc = Lookup(dbc, encoder);
    if (enc._bfilled && VoroDBConn::IsProxyAccountType(enc.usertype)) CreateProxyConnectOrder(dbc, enc);
  }
  for (uint32_t encoder : encoders) {
    StartCaptioningSingleEncoder(dbc, static_cast<int>(captioner.id), static_cast<int>(encoder), service);
  }
  StartCaptioningCommandMonitor(dbc, static_cast<int>(captioner.id), captioner.company, captioner.accesscode);

  AutoClearQuery set(&dbc, "UPDATE connac SET actcapid=$1 WHERE agency=$2 AND accesscode=$3",
                     {Num(captioner.id), captioner.company, captioner.accesscode});
  const int rows = set.mCmdTuples();
  // Zero rows means that connac has no row for this access code. The start is then neither
  // announced nor written to the database log.
  if (rows != 1) {
    writeToLog(true, "Warning 901: %d rows affected", rows);
    return false;
  }
  // A captioner can become active with no encoder online; the log text tells the two cases apart.
  DBLog(captioner.company, captioner.accesscode, captioner.name,
        encoders.empty() ? "START CAP - NO ENC" : "START CAPTIONING", false, false);
  return true;
}

// The encoder may be held by a captioner other than the code's previous one, so the holder is
// checked per encoder and service. Pre-empting it ends all of its captioning, not just this
// connection.
void StartCaptioningSingleEncoder(VoroDBConn& dbc, int captionerID, int encoderID, int serviceNum) {
  writeToLog(true, "connecting captions from %d to encoder %d\n", captionerID, encoderID);
  const int current = dbc.GetEncLiveCaptioner(static_cast<uint32_t>(encoderID), serviceNum);
  if (current != 0 && current != captionerID) {
    writeToLog(true, "Pre-empting captioner %u in favor of captioner %u, targeting encoder %u\n",
               static_cast<unsigned>(current), static_cast<unsigned>(captionerID), static_cast<unsigned>(encoderID));
    PreemptCaptioner(dbc, current);
  }
  CreateLink(dbc, encoderID, captionerID, kCaptionLinkClass);
  SetEncLiveCaptioner(dbc, encoderID, serviceNum, captionerID);
  // Must follow the pre-emption above. Example: captioner 12 holds encoder 40 on service 1 and 15
  // takes over. Ending 12 queues an end command for 40, and this call drops it; otherwise it would
  // go out later, in the middle of 15's captions.
  RemoveElementsEndCaptioningQueue(static_cast<uint32_t>(encoderID), serviceNum);
}

// The conflict key is encoder plus service, so each service of an encoder has one live captioner
// and a later start overwrites the earlier one. The return value is 0 in every case.
int SetEncLiveCaptioner(VoroDBConn& dbc, int encoderID, int serviceNum, int captionerID) {
  AutoClearQuery q(&dbc,
                   "INSERT INTO encoderlivecaptioners (encid, service, actcapid) VALUES ($1, $2, $3) "
                   "ON CONFLICT (encid, service) DO UPDATE SET actcapid = EXCLUDED.actcapid",
                   {Num(encoderID), Num(serviceNum), Num(captionerID)});
  return 0;
}

// Links the captioner to extra members that receive commands (rxcmds=1), so they get the captions
// as an encoder would.
void StartCaptioningCommandMonitor(VoroDBConn& dbc, int captionerID, std::string company, std::string accessCode) {
  AutoClearQuery q(&dbc, "SELECT cid FROM multiac WHERE company=$1 AND accesscode=$2 AND rxcmds=1",
                   {company, accessCode});
  for (int r = 0; r < q.mNumTuples(); ++r) {
    const int member = CellInt(q.mGetValue(r, 0));
    CreateLink(dbc, member, captionerID, kCaptionLinkClass);
    writeToLog(true, "Captions from %d on %s %s being logged by %d\n", captionerID, company.c_str(),
               accessCode.c_str(), member);
  }
}

// Ends the captioning even if the account is gone, since rows under its id may remain. The notice
// needs the captioner's relay, so it is sent only when the data was found.
void PreemptCaptioner(VoroDBConn& dbc, client_info& captioner) {
  EndActiveCaptioning(dbc, static_cast<int>(captioner.id), true);
  if (captioner._bfilled) {
    QueueServerChat(static_cast<int>(captioner.relay_id),
                    "Your captioning session has been taken over by another user.\r\n", captioner.id);
    writeToLog(true, "Processed preemption of captioner %u (%s %s)\n", captioner.id, captioner.company.c_str(),
               captioner.name.c_str());
  } else {
    writeToLog(true, "Warning: pre-empted captioner ID %u no longer has a registered account in our company\n",
               captioner.id);
  }
}

void PreemptCaptioner(VoroDBConn& dbc, int captionerID) {
  client_info captioner = Lookup(dbc, static_cast<uint32_t>(captionerID));
  PreemptCaptioner(dbc, captioner);
}

// Clears the captioner from the access code and from each encoder, then answers it, removes its
// remaining caption links and logs the stop. bPreempt changes only the logged text. False means
// that the client is not in the database; the rows and encoder sessions have been cleared by then
// all the same.
bool EndActiveCaptioning(VoroDBConn& dbc, int captionerID, bool bPreempt, bool* pbWasCaptioning) {
  writeToLog(true, "running END_CAP for id %u\n", static_cast<unsigned>(captionerID));
  const std::string id = Num(captionerID);
  bool wasCaptioning = false;
  {
    AutoClearQuery clear(&dbc, "UPDATE connac SET actcapid=0 WHERE actcapid=$1", {id});
    wasCaptioning = clear.mCmdTuples() > 0;
  }
  // The ids are copied out before the loop because EndCaptioningSingleEncoder deletes the rows
  // being listed. Encoder rows also count as captioning, so a captioner with no connac entry is
  // still reported as active.
  std::vector<uint32_t> encoders;
  {
    AutoClearQuery q(&dbc, "SELECT encid FROM encoderlivecaptioners WHERE actcapid=$1", {id});
    for (int r = 0; r < q.mNumTuples(); ++r) encoders.push_back(CellU32(q.mGetValue(r, 0)));
  }
  wasCaptioning = wasCaptioning || !encoders.empty();
  for (uint32_t encoder : encoders) EndCaptioningSingleEncoder(dbc, static_cast<unsigned>(captionerID), encoder);
  { AutoClearQuery del(&dbc, "DELETE FROM encoderlivecaptioners WHERE actcapid=$1", {id}); }
  // Set before the client lookup, so the caller gets a valid answer even when false is returned.
  if (pbWasCaptioning != nullptr) *pbWasCaptioning = wasCaptioning;

  client_info captioner(static_cast<uint32_t>(captionerID));
  if (!dbc.GetClientDataByID(captioner)) {
    writeToLog(true, "Failed to lookup client %u in DB, seeking END_CAP\n", static_cast<unsigned>(captionerID));
    return false;
  }
  DavAde::CaptionResponseNetMessage answer(captioner.name, captioner.company, captioner.accesscode,
                                           DavAde::ReturnCode::lOK);
  QueueToClient(static_cast<int>(captioner.relay_id), captioner.id, answer);
  RemoveLinks(dbc, captioner.id, kCaptionLinkClass, 0);
  // A stop from a member that held nothing changes nothing worth a row.
  if (wasCaptioning) {
    DBLog(captioner.company, captioner.accesscode, captioner.name,
          bPreempt ? "STOP CAPTIONING (INT)" : "STOP CAPTIONING", false, false);
  }
  return true;
}

// Ends one captioner's connection to one encoder. The service must be read before the row is
// deleted, as it decides which end command is built. With no row on record no command is queued,
// but the link is still removed.
void EndCaptioningSingleEncoder(VoroDBConn& dbc, unsigned int captionerID, unsigned int encoderID) {
  writeToLog(true, "disconnecting captions from %u to encoder %u\n", captionerID, encoderID);
  int service = 0;
  {
    AutoClearQuery q(&dbc, "SELECT service FROM encoderlivecaptioners WHERE actcapid=$1 AND encid=$2 ORDER BY service",
                     {Num(captionerID), Num(encoderID)});
    if (q.mNumTuples() > 0) {
      service = CellInt(q.mGetValue(0, 0));
    } else {
      writeToLog(true, "tried to end captioning between %u and %u, no session on record\n", captionerID, encoderID);
    }
  }
  if (service > 0) {
    writeToLog(true, "debug: client %u and encoder %u - queuing end for caption mode - sending CTRL-c CTRL-A7\n",
               captionerID, encoderID);
    if (service > 1) writeToLog(true, "DEBUG: ending service %d captioning\n", service);
    if (service > 2) {
      writeToLog(true, "WARNING: caption service listed as %d b/w %d and %d\n", service,
                 static_cast<int>(captionerID), static_cast<int>(encoderID));
    }
    std::unique_ptr<DavAde::NetMessage> command = MakeEndCaptionCommand(service);
    // The destination is what RemoveElementsEndCaptioningQueue matches on and what
    // CheckEndCaptionQueue uses to find the relay.
    command->SetDestID(encoderID);
    // Locked before the time is read, so entries are appended in time order while the clock does
    // not run backwards. The lock ends with this block and does not cover the database calls
    // below.
    std::lock_guard<std::mutex> lock(vEndCaptionWaitingMutex);
    vEndCaptionWaiting.emplace_back(std::move(command), EndCaptionNow());
  }
  RemoveC2CLink(dbc, static_cast<int>(encoderID), static_cast<int>(captionerID), kCaptionLinkClass);
  AutoClearQuery del(&dbc, "DELETE FROM encoderlivecaptioners WHERE actcapid=$1 AND encid=$2",
                     {Num(captionerID), Num(encoderID)});
}

// Sends the end commands that are due. The oldest is at the front, so the loop can stop at the
// first one still waiting.
void CheckEndCaptionQueue(VoroDBConn& dbc) {
  std::lock_guard<std::mutex> lock(vEndCaptionWaitingMutex);
  const time_t now = EndCaptionNow();
  // The comparison is strict: with a wait of 5, a command queued at 100 is held at 105 and sent at
  // 106.
  while (!vEndCaptionWaiting.empty() && vEndCaptionWaiting.front().second + ttEndCaptionWait < now) {
    DavAde::NetMessage& command = *vEndCaptionWaiting.front().first;
    uint32_t encoder = 0;
    command.GetDestID(encoder);
    writeToLog(true, "DEBUG: wait over, sending CTRL-c CTRL-A7 to encoder %d\n", static_cast<int>(encoder));
    // Looked up at sending time, because the encoder may have changed relays while the command
    // waited.
    const client_info enc = Lookup(dbc, encoder);
    QueueRelayMessage(static_cast<int>(enc.relay_id), &command);
    // Must come last, since command refers to the message that this entry owns.
    vEndCaptionWaiting.pop_front();
  }
}

// Drops waiting end commands for one encoder and service; those for its other services stay
// queued.
void RemoveElementsEndCaptioningQueue(uint32_t encoderID, int serviceNum) {
  std::lock_guard<std::mutex> lock(vEndCaptionWaitingMutex);
  for (auto it = vEndCaptionWaiting.begin(); it != vEndCaptionWaiting.end();) {
    uint32_t dest = 0;
    it->first->GetDestID(dest);
    if (dest != encoderID) {
      ++it;
      continue;
    }
    int service = -1;
    // The message type tells the service, mirroring MakeEndCaptionCommand: the plain command is
    // used for service 1 and the multi-service one carries its number. An unknown type keeps -1
    // and stays in the queue.
    if (dynamic_cast<DavAde::CaptionCommandNetMessage*>(it->first.get()) != nullptr) {
      service = 1;
    } else if (auto* multi = dynamic_cast<DavAde::MultiServiceCaptionCommandNetMessage*>(it->first.get())) {
      service = multi->GetServiceNum();
    } else {
      writeToLog(true, "WARNING: couldn't find service number for queued end message to enc %d\n",
                 static_cast<int>(encoderID));
    }
    if (service == serviceNum) {
      it = vEndCaptionWaiting.erase(it);
    } else {
      ++it;
    }
  }
}

// Negative values become 0. The wait is added when the queue is checked, so a change also affects
// commands already queued.
void SetEndCaptionWait(time_t seconds) {
  std::lock_guard<std::mutex> lock(vEndCaptionWaitingMutex);
  ttEndCaptionWait = seconds < 0 ? 0 : seconds;
}

// An empty function brings back the system time. Entries keep the time they were queued with, so a
// clock on another scale shifts when they become due.
void SetEndCaptionClock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> lock(vEndCaptionWaitingMutex);
  endCaptionClock = std::move(clock);
}

// Counts due commands too, as they stay in the queue until CheckEndCaptionQueue runs.
std::size_t EndCaptionQueueLength() {
  std::lock_guard<std::mutex> lock(vEndCaptionWaitingMutex);
  return vEndCaptionWaiting.size();
}
