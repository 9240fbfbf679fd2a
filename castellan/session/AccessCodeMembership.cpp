#include "AccessCodeMembership.h"

#include <algorithm>
#include <map>
#include <vector>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "AutoClearQuery.h"
#include "CaptionControl.h"
#include "ConnTables.h"
#include "EventLog.h"
#include "MultiACControlNetMessage.h"
#include "MultiACResponseNetMessage.h"
#include "QueryValues.h"
#include "RelayOutbox.h"
#include "RelayTickets.h"
#include "RoutingLinks.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

using voro_db::CellInt;
using voro_db::CellU32;

namespace {

const char* const kDefaultChat = "defaultchat";

std::string Num(long long n) { return std::to_string(n); }
int I(uint32_t n) { return static_cast<int>(n); }

client_info Lookup(VoroDBConn& dbc, uint32_t id) {
  client_info ci(id);
  if (id != 0) (void)dbc.GetClientDataByID(ci);
  return ci;
}

void SendKeyAnswer(const client_info& user, bool primary, const std::string& company, const std::string& code,
                   const DavAde::ReturnCode& rc, uint32_t primaryEncoder, const unsigned char* des,
                   const unsigned char* aes) {
  if (primary) {
    DavAde::AccessResponseNetMessage answer(user.name, company, code, des, rc, aes);
    QueueToClient(I(user.relay_id), user.id, answer);
  } else {
    DavAde::MultiACResponseNetMessage answer(code, rc, I(primaryEncoder), des, aes);
    QueueToClient(I(user.relay_id), user.id, answer);
  }
}

// A code's members attached to a relay: (session, relay), as the members
// statement below gives them.
using AttachedMembers = std::vector<std::pair<int, int>>;

// The members of the code of the row `a` (agency, accesscode) attached to a
// relay, as a lateral read: its own sessions and those that follow it as an
// extra code.
const char* const kAttachedMembersSql =
    "SELECT cid, relayid FROM connclients WHERE organization=a.agency AND accesscode=a.accesscode AND relayid <> 0 "
    "UNION SELECT c.cid, c.relayid FROM multiac m JOIN connclients c ON c.cid = m.cid "
    "WHERE m.company=a.agency AND m.accesscode=a.accesscode AND c.relayid <> 0";

// Chat links both ways between the user and every member, all in one batch.
void ChatLinkWithMembers(VoroDBConn& dbc, const client_info& user, const AttachedMembers& members) {
  std::vector<LinkEnds> links;
  const int self = I(user.id);
  const int selfRelay = I(user.relay_id);
  links.reserve(2 * members.size());
  for (const auto& [member, relay] : members) {
    links.push_back({self, member, selfRelay, relay});
    if (member != self) links.push_back({member, self, relay, selfRelay});
  }
  (void)CreateLinks(dbc, links, kMemberLinkClass);
}

void ChatLinkWithMembersOf(VoroDBConn& dbc, const client_info& user, const std::string& company,
                           const std::string& code) {
  if (voro_db::TooLong(company, code, VoroDBConn::kMaxNamePairLength)) return;
  AttachedMembers members;
  {
    AutoClearQuery q(&dbc,
                     std::string("SELECT k.cid, k.relayid FROM (SELECT $1::text AS agency, $2::text AS accesscode) a "
                                 "CROSS JOIN LATERAL (") +
                         kAttachedMembersSql + ") k",
                     {company, code});
    members.reserve(static_cast<size_t>(std::max(0, q.mNumTuples())));
    for (int r = 0; r < q.mNumTuples(); ++r) members.emplace_back(CellInt(q.mGetValue(r, 0)), CellInt(q.mGetValue(r, 1)));
  }
  ChatLinkWithMembers(dbc, user, members);
}

}  // namespace

void ProcessAccessCodeJoin(VoroDBConn& dbc, const DavAde::AccessControlNetMessage& msg, uint32_t senderId,
                           int relayId) {
  client_info user(senderId);
  if (!dbc.GetClientDataByID(user)) {
    writeToLog(true, "WARNING: could not process AC join from client id %d, not in our db\n", I(senderId));
    return;
  }
  const std::string name = msg.GetName();
  const std::string agency = msg.GetAgency();
  const std::string code = msg.GetAccessCode();
  auto refuse = [&]() {
    writeToLog(true, "access code change denied for %u to %s %s\n", senderId, agency.c_str(), code.c_str());
    DavAde::AccessResponseNetMessage refusal(name, agency, code, DavAde::ReturnCode::lUNAUTHORIZED);
    QueueToClient(relayId, senderId, refusal);
  };
  // Members join only the access codes of their own company.
  if (agency != user.company) {
    refuse();
    return;
  }
  if (code == user.accesscode) {
    writeToLog(true,
               "INFO: client %u sent an AC join message for %s %s, already appears to be a member, reputting links "
               "and acknowledging\n",
               senderId, agency.c_str(), code.c_str());
  } else {
    if (static_cast<uint32_t>(dbc.GetActiveCaptioner(user.company, user.accesscode)) == senderId) {
      EndActiveCaptioning(dbc, I(senderId), false);
    }
    if (!dbc.DB_ChangeAccessCode(senderId, agency, code)) {
      refuse();
      return;
    }
    const std::string left = user.accesscode;
    QueueServerChat(relayId, name + " has left " + agency + " " + left + ".\r\n", 0, senderId);
    DBLog(agency, left, name, "Left Access Code", false, false);
    user.accesscode = code;
    dbc.RememberClientData(user);
  }
  LinkUserToAccessCode(dbc, user, agency, code);
}

int LinkUserToAccessCode(VoroDBConn& dbc, unsigned int id, std::string company, std::string accessCode) {
  client_info user(id);
  if (!dbc.GetClientDataByID(user)) {
    writeToLog(true, "WARNING: couldn't link user %u to an access code, it has no entry in our db\n", id);
    return 0;
  }
  return LinkUserToAccessCode(dbc, user, company, accessCode);
}

namespace {

// What a join needs to know of the access code and of the member's place in it.
struct JoinTarget {
  std::string company;
  std::string code;
  AccountName preferredPrimary;  // empty when the code is unknown
  bool defaultChat = false;
  bool primary = false;  // the member's current code, not an extra one
  bool audio = true;
  bool commands = false;
  int service = 1;
  uint32_t activeCaptioner = 0;
  uint32_t primaryEncoder = 0;
  bool isActiveCaptioner = false;
};

JoinTarget ReadJoinTarget(VoroDBConn& dbc, const client_info& user, const std::string& company,
                          const std::string& accessCode) {
  JoinTarget t;
  t.company = company;
  t.code = accessCode;
  t.defaultChat = accessCode == kDefaultChat;
  // The code's details and its preferred primary login in one read, or
  // from memory when the record or the change of code brought them.
  const VoroDBConn::AccessCodeState code = dbc.DB_GetAccessCodeState(company, accessCode);
  if (code.bKnown) {
    t.service = code.service != 0 ? code.service : 1;
    t.activeCaptioner = code.activeCaptioner;
    t.primaryEncoder = code.primaryEncoder;
    t.preferredPrimary = code.preferredPrimary;
  }
  if (!t.defaultChat) {
    writeToLog(true, "DEBUG: linking user %u to AC %s %s\n", user.id, company.c_str(), accessCode.c_str());
    if (t.activeCaptioner == user.id) {
      writeToLog(true, "DEBUG: user %u is already registered as active captioner for %s %s\n", user.id,
                 company.c_str(), accessCode.c_str());
      t.isActiveCaptioner = true;
    }
  }
  t.primary = accessCode == user.accesscode;
  if (!t.primary) {
    AutoClearQuery q(&dbc, "SELECT audio, rxcmds FROM multiac WHERE cid=$1 AND company=$2 AND accesscode=$3",
                     {Num(user.id), company, accessCode});
    t.audio = q.mNumTuples() > 0 && CellInt(q.mGetValue(0, 0)) == 1;
    t.commands = q.mNumTuples() > 0 && CellInt(q.mGetValue(0, 1)) == 1;
  }
  return t;
}

// A new current code: the links to the code the member was in before go.
void LeavePreviousCode(VoroDBConn& dbc, const client_info& user, const JoinTarget& t) {
  if (t.primary) RemoveLinksOfClasses(dbc, user.id, {kEncoderLinkClass, kAudioLinkClass, kMemberLinkClass});
  if (user.relay_id == 0) {
    writeToLog(true,
               "WARNING: client %u can't attach to access code properly, it's listed in DB as not connected to a "
               "relay\n",
               user.id);
  }
}

// The code's encoders online; on a current code, the proxies assigned to it
// get their connect orders.
std::vector<uint32_t> OnlineEncodersOf(VoroDBConn& dbc, const JoinTarget& t) {
  if (t.defaultChat) return {};
  std::vector<uint32_t> assigned;
  std::vector<uint32_t> online = dbc.DB_GetOnlineEncodersOfAccounts(
      dbc.DB_ReadEncoderTargets(t.company, t.code, t.preferredPrimary), t.company, t.code,
      t.primary ? &assigned : nullptr);
  for (uint32_t proxy : assigned) {
    client_info pci = Lookup(dbc, proxy);
    CreateProxyConnectOrder(dbc, pci);
    UpdateConnTables(dbc, pci, NEW_ENC);
  }
  return online;
}

// Links to the code's primary encoder and the other encoders online, and the
// key answer. Without a primary encoder one is chosen, which relinks every
// member and sends the keys itself. The primary encoder's record (empty when
// there is none); t.primaryEncoder is the one chosen.
client_info LinkToEncoders(VoroDBConn& dbc, const client_info& user, JoinTarget& t,
                           const std::vector<uint32_t>& online) {
  const DavAde::ReturnCode rc(GetLanguageRC(t.service));
  unsigned char des[kWrappedDesKeyBytes] = {};
  unsigned char aes[kWrappedAesKeyBytes] = {};
  client_info pe;
  if (!t.defaultChat && t.primaryEncoder == 0) {
    // Another member's join may have recorded one since this code's state
    // was read; its relink did not see this member, so link to it here.
    t.primaryEncoder = static_cast<uint32_t>(GetPrimaryEncoder(dbc, false, t.company, t.code, t.primary));
    if (t.primaryEncoder == 0) {
      t.primaryEncoder = static_cast<uint32_t>(AssignPrimaryEncoder(dbc, t.company, t.code, false, t.primary));
      if (t.primaryEncoder != 0) return Lookup(dbc, t.primaryEncoder);
    }
  }
  if (!t.defaultChat && t.primaryEncoder != 0) {
    pe = Lookup(dbc, t.primaryEncoder);
    writeToLog(true, "debug: existing primaryencoder id=%u on %s %s\n", t.primaryEncoder, t.company.c_str(),
               t.code.c_str());
    const int uid = I(user.id);
    const int pid = I(t.primaryEncoder);
    const int uRelay = I(user.relay_id);
    const int pRelay = I(pe.relay_id);
    std::vector<ClassedLink> toPrimary = {{uid, pid, kEncoderLinkClass, uRelay, pRelay}};
    if (t.audio) toPrimary.push_back({uid, pid, kAudioLinkClass, uRelay, pRelay});
    if (t.isActiveCaptioner) toPrimary.push_back({pid, uid, kCaptionLinkClass, pRelay, uRelay});
    (void)CreateLinksInOrder(dbc, toPrimary);
    (void)GetEncryptedAudioKeys(dbc, uid, pid, des, aes);
    SendKeyAnswer(user, t.primary, t.company, t.code, rc, t.primaryEncoder, des, aes);
    std::vector<ClassedLink> toOnline;
    for (uint32_t encoder : online) {
      const client_info e = Lookup(dbc, encoder);
      toOnline.push_back({uid, I(encoder), kMemberLinkClass, uRelay, I(e.relay_id)});
      if (t.isActiveCaptioner) toOnline.push_back({I(encoder), uid, kCaptionLinkClass, I(e.relay_id), uRelay});
    }
    (void)CreateLinksInOrder(dbc, toOnline);
  } else {
    (void)GetEncryptedAudioKeys(dbc, I(user.id), 0, des, aes);
    SendKeyAnswer(user, t.primary, t.company, t.code, rc, 0, des, aes);
  }
  return pe;
}

// Chat with the members of every code of the same service that the primary
// encoder serves, or of this code alone.
void LinkChat(VoroDBConn& dbc, const client_info& user, const JoinTarget& t) {
  if (t.primaryEncoder != 0) {
    // The codes the encoder serves, each with its service (1 when unknown or
    // below 2), and the members of each, in one read.
    std::vector<AttachedMembers> sameService;
    {
      AutoClearQuery q(&dbc,
                       std::string("SELECT a.agency, a.accesscode, s.service, k.cid, k.relayid FROM connac a "
                                   "LEFT JOIN sessions s ON s.agency = a.agency AND s.accesscode = a.accesscode "
                                   "LEFT JOIN LATERAL (") +
                           kAttachedMembersSql +
                           ") k ON true WHERE a.primeencid=$1",
                       {Num(t.primaryEncoder)});
      std::map<AccountName, int> place;  // code: its place in sameService, -1 when of another service
      for (int r = 0; r < q.mNumTuples(); ++r) {
        AccountName ac(q.mGetValue(r, 0), q.mGetValue(r, 1));
        auto it = place.find(ac);
        if (it == place.end()) {
          const int stored = CellInt(q.mGetValue(r, 2));
          const bool tooLong = voro_db::TooLong(ac.first, ac.second, VoroDBConn::kMaxNamePairLength);
          const int service = tooLong || stored < 2 ? 1 : stored;
          // A code too long to look up has no members linked.
          const bool bWanted = service == t.service && !tooLong;
          if (bWanted) sameService.emplace_back();
          it = place.emplace(std::move(ac), bWanted ? static_cast<int>(sameService.size()) - 1 : -1).first;
        }
        if (it->second >= 0 && !q.mGetValue(r, 3).empty()) {
          sameService[static_cast<size_t>(it->second)].emplace_back(CellInt(q.mGetValue(r, 3)),
                                                                    CellInt(q.mGetValue(r, 4)));
        }
      }
    }
    for (const AttachedMembers& members : sameService) ChatLinkWithMembers(dbc, user, members);
  } else if (t.defaultChat) {
    CreateLink(dbc, I(user.id), I(user.id), kMemberLinkClass, I(user.relay_id), I(user.relay_id));
  } else {
    ChatLinkWithMembersOf(dbc, user, t.company, t.code);
  }
}

void AnnounceJoin(const client_info& user, const JoinTarget& t) {
  if (t.primary && !t.defaultChat) {
    QueueServerChat(I(user.relay_id), "Client " + user.name + " has joined " + t.company + " " + t.code + ".\r\n", 0,
                    user.id);
  }
  DBLog(t.company, t.code, user.name, "JOIN", false, false);
  writeToLog(true, "user %s has joined session %s %s\n", user.name.c_str(), t.company.c_str(), t.code.c_str());
}

// Who captions the code, and its commands for an extra membership that takes them.
void JoinActiveCaptioning(VoroDBConn& dbc, const client_info& user, const JoinTarget& t) {
  if (t.defaultChat || t.activeCaptioner == 0) return;
  client_info captioner(t.activeCaptioner);
  if (!dbc.GetClientDataByID(captioner)) {
    writeToLog(true, "Lookup for active captioner %u not found\n", t.activeCaptioner);
    return;
  }
  if (t.primary) {
    QueueServerChat(I(user.relay_id), captioner.name + " is captioning on this access code.\r\n", user.id);
  }
  if (t.commands) {
    writeToLog(true, "Multi-AC user %u monitoring commands from act cap %u\n", user.id, t.activeCaptioner);
    CreateLink(dbc, I(user.id), I(t.activeCaptioner), kCaptionLinkClass);
  }
}

// Tells a member of its current code when the audio does not come from the
// preferred primary encoder.
void NoticeMissingPrimary(VoroDBConn& dbc, const client_info& user, const JoinTarget& t, const client_info& pe) {
  if (!t.primary || t.defaultChat) return;
  const AccountName& preferred = t.preferredPrimary;
  const bool virtualDest = dbc.DB_IsVirtualDestinationAccount(preferred.first, preferred.second);
  std::string notice;
  if (t.primaryEncoder == 0 || pe.company != preferred.first || pe.name != preferred.second) {
    if (!virtualDest) {
      notice = "The primary encoder for this access code is not online.\r\n";
      if (t.primaryEncoder != 0) notice += " Backup encoder providing current audio stream.\r\n";
    } else if (t.primaryEncoder == 0) {
      notice = "No proxy was found to connect to your destination.\r\n";
    }
  }
  if (!notice.empty()) QueueServerChat(I(user.relay_id), notice, user.id);
}

}  // namespace

int LinkUserToAccessCode(VoroDBConn& dbc, client_info& user, std::string company, std::string accessCode) {
  JoinTarget t = ReadJoinTarget(dbc, user, company, accessCode);
  LeavePreviousCode(dbc, user, t);
  const std::vector<uint32_t> online = OnlineEncodersOf(dbc, t);
  const client_info pe = LinkToEncoders(dbc, user, t, online);
  LinkChat(dbc, user, t);
  AnnounceJoin(user, t);
  JoinActiveCaptioning(dbc, user, t);
  NoticeMissingPrimary(dbc, user, t, pe);
  return 1;
}

void ProcessMultiACControl(VoroDBConn& dbc, const DavAde::MultiACControlNetMessage& msg, uint32_t senderId,
                           int relayId) {
  writeToLog(true, "debug: multiACcontrol from client %d\n", I(senderId));
  const std::string agency = msg.GetAgency();
  const std::string code = msg.GetAccessCode();
  const int flags = msg.GetFlags();
  const bool monitor = (flags & DavAde::MultiACControlNetMessage::MON_REQ_MASK) != 0;
  const bool audio = (flags & DavAde::MultiACControlNetMessage::AUDIO_REQ_MASK) != 0;
  const bool commands = (flags & DavAde::MultiACControlNetMessage::CMD_REQ_MASK) != 0;
  const DavAde::RequestCode request = msg.GetRequestCode();

  // Whether the membership took commands before this change touches the row.
  bool hadCommands = false;
  if (!voro_db::TooLong(agency, code, VoroDBConn::kMaxNamePairLength)) {
    AutoClearQuery q(&dbc, "SELECT rxcmds FROM multiac WHERE cid=$1 AND company=$2 AND accesscode=$3",
                     {Num(senderId), agency, code});
    hadCommands = q.mNumTuples() > 0 && CellInt(q.mGetValue(0, 0)) == 1;
  }
  if (!ChangeMultiACMembership(dbc, I(senderId), agency, code, request, monitor, audio, commands)) {
    writeToLog(true, "WARNING: multi-AC change denied for %d to %s %s\n", I(senderId), agency.c_str(), code.c_str());
    DavAde::MultiACResponseNetMessage refusal(code, DavAde::ReturnCode::lUNAUTHORIZED, 0);
    QueueToClient(relayId, senderId, refusal);
    return;
  }
  if (request.lValue == DavAde::RequestCode::lCONNECT) {
    LinkUserToAccessCode(dbc, senderId, agency, code);
  } else if (monitor) {
    // The row is gone: the whole membership ends, whatever other bits came with it.
    UnlinkUserFromAccessCode(dbc, I(senderId), agency, code, false, false, hadCommands);
  } else {
    UnlinkUserFromAccessCode(dbc, I(senderId), agency, code, audio, commands, hadCommands);
  }
}

bool ChangeMultiACMembership(VoroDBConn& dbc, int id, std::string company, std::string accessCode,
                             DavAde::RequestCode rcRequest, bool bChangeMonitor, bool bChangeAudio,
                             bool bChangeRxCmds) {
  if (voro_db::TooLong(company, accessCode, VoroDBConn::kMaxNamePairLength)) return false;
  if (rcRequest.lValue == DavAde::RequestCode::lDISCONNECT) {
    return dbc.DisconnectMultiACMembership(static_cast<uint32_t>(id), company, accessCode, bChangeMonitor,
                                           bChangeAudio, bChangeRxCmds);
  }
  if (rcRequest.lValue != DavAde::RequestCode::lCONNECT) return false;
  const std::vector<std::string> key = {Num(id), company, accessCode, bChangeAudio ? "1" : "0",
                                        bChangeRxCmds ? "1" : "0"};
  {
    // A connect only ever raises flags.
    AutoClearQuery raise(&dbc,
                         "UPDATE multiac SET audio = CASE WHEN $4::int = 1 THEN 1 ELSE audio END, "
                         "rxcmds = CASE WHEN $5::int = 1 THEN 1 ELSE rxcmds END "
                         "WHERE cid=$1 AND company=$2 AND accesscode=$3",
                         key);
    if (raise.mCmdTuples() > 0) return true;
  }
  const client_info requester = Lookup(dbc, static_cast<uint32_t>(id));
  AutoClearQuery exists(&dbc, "SELECT 1 FROM sessions WHERE agency=$1 AND accesscode=$2", {company, accessCode});
  if (!requester._bfilled || requester.company != company || exists.mNumTuples() == 0) {
    writeToLog(true, "access code does not exist\n");
    return false;
  }
  AutoClearQuery insert(&dbc,
                        "INSERT INTO multiac (cid, company, accesscode, audio, rxcmds) VALUES ($1, $2, $3, $4, $5) "
                        "ON CONFLICT (cid, company, accesscode) DO UPDATE SET "
                        "audio = GREATEST(multiac.audio, EXCLUDED.audio), "
                        "rxcmds = GREATEST(multiac.rxcmds, EXCLUDED.rxcmds)",
                        key);
  return insert.getCallResult() == 1;
}

int UnlinkUserFromAccessCode(VoroDBConn& dbc, int id, std::string company, std::string accessCode, bool bAudioOnly,
                             bool bCmdRxOnly, bool bHadCommands) {
  const client_info user = Lookup(dbc, static_cast<uint32_t>(id));
  access_code_details details;
  details.company = company;
  details.accesscode = accessCode;
  (void)dbc.GetAccessCodeDataByName(details);
  const uint32_t primaryEncoder = details.current_primary_encoder;
  const uint32_t activeCaptioner = details.current_active_captioner;
  const bool wholeMembership = !bAudioOnly && !bCmdRxOnly;
  const std::string uid = Num(id);

  if ((bAudioOnly || !bCmdRxOnly) && primaryEncoder != 0) {
    const client_info pe = Lookup(dbc, primaryEncoder);
    std::string sql =
        "SELECT count(*) FROM multiac m JOIN connac c ON c.agency = m.company AND c.accesscode = m.accesscode "
        "WHERE m.cid=$1 AND c.primeencid=$2";
    if (bAudioOnly) sql += " AND m.audio=1";
    int sharing = 0;
    {
      AutoClearQuery q(&dbc, sql, {uid, Num(primaryEncoder)});
      sharing = CellInt(q.mGetValue(0, 0));
    }
    writeToLog(true, "In disconnecting %d from %s, found %d codes using same PE\n", id, accessCode.c_str(), sharing);
    // The member's current code always takes audio: its links stay when it
    // shares the primary encoder.
    AutoClearQuery cur(&dbc,
                       "SELECT 1 FROM connclients k JOIN connac c ON c.agency = k.organization AND "
                       "c.accesscode = k.accesscode WHERE k.cid=$1 AND c.primeencid=$2",
                       {uid, Num(primaryEncoder)});
    if (sharing == 0 && cur.mNumTuples() == 0) {
      RemoveC2CLink(dbc, id, I(primaryEncoder), kAudioLinkClass, I(user.relay_id), I(pe.relay_id));
      if (wholeMembership) {
        RemoveC2CLink(dbc, id, I(primaryEncoder), kEncoderLinkClass, I(user.relay_id), I(pe.relay_id));
        RemoveC2CLink(dbc, id, I(primaryEncoder), kMemberLinkClass, I(user.relay_id), I(pe.relay_id));
      }
    }
  }

  if ((bCmdRxOnly || !bAudioOnly) && bHadCommands && activeCaptioner != 0) {
    const client_info captioner = Lookup(dbc, activeCaptioner);
    RemoveC2CLink(dbc, id, I(activeCaptioner), kCaptionLinkClass, I(user.relay_id), I(captioner.relay_id));
  }

  if (wholeMembership) {
    std::vector<uint32_t> members;
    {
      AutoClearQuery q(&dbc,
                       "SELECT cid FROM connclients WHERE organization=$1 AND accesscode=$2 "
                       "UNION SELECT cid FROM multiac WHERE company=$1 AND accesscode=$2",
                       {company, accessCode});
      for (int r = 0; r < q.mNumTuples(); ++r) members.push_back(CellU32(q.mGetValue(r, 0)));
    }
    for (uint32_t member : members) {
      if (member == user.id) continue;
      // Codes the two still share, the member's current code included.
      AutoClearQuery shared(&dbc,
                            "SELECT count(*) FROM "
                            "(SELECT organization AS company, accesscode FROM connclients WHERE cid=$1 "
                            " UNION SELECT company, accesscode FROM multiac WHERE cid=$1) a JOIN "
                            "(SELECT organization AS company, accesscode FROM connclients WHERE cid=$2 "
                            " UNION SELECT company, accesscode FROM multiac WHERE cid=$2) b "
                            "USING (company, accesscode)",
                            {Num(member), uid});
      if (CellInt(shared.mGetValue(0, 0)) != 0) continue;
      const client_info m = Lookup(dbc, member);
      RemoveC2CLink(dbc, id, I(member), kMemberLinkClass, I(user.relay_id), I(m.relay_id));
      RemoveC2CLink(dbc, I(member), id, kMemberLinkClass, I(m.relay_id), I(user.relay_id));
    }
  }
  return 1;
}
