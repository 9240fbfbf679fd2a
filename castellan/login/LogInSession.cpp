#include "LogInSession.h"

#include <openssl/crypto.h>

#include <gsl/span>

#include "AccessResponseNetMessage.h"
#include "ChatNetMessage.h"
#include "CastellanSettings.h"
#include "Client.h"
#include "DBConnImpl.h"
#include "ClientInfo.h"
#include "EventLog.h"
#include "Housekeeping.h"
#include "NetMessage.h"
#include "RelayTickets.h"
#include "ResponseNetMessage.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

namespace {

const char* const kDefaultChat = "defaultchat";

void AddFrame(SessionOutcome& o, DavAde::NetMessage& msg) { msg.GetSendBuffer(true, o.frames.emplace_back()); }

TicketOutcome AddTicket(VoroDBConn& db, DavAde::Client& client, SessionOutcome& o, uint32_t address, int relay,
                        long request, const std::vector<VoroDBConn::RelayRow>* choices = nullptr) {
  return MakeRelayTicket(db, client.GetTicketsGranted(), o.id, address, relay, DavAde::RequestCode(request),
                         [&o](DavAde::NetMessage& order) { AddFrame(o, order); }, choices);
}

// The wrapped audio keys an encoder gets with its new session.
void AddOwnAudioKeys(VoroDBConn& db, SessionOutcome& o, const SessionRequest& r) {
  db.DB_AssignAudioKeys(o.id);
  // Zero bytes when the keys cannot be wrapped: never bytes not written.
  unsigned char desKey[8] = {};
  unsigned char aesKey[88] = {};
  (void)GetEncryptedAudioKeys(db, static_cast<int>(o.id), static_cast<int>(o.id), desKey, aesKey);
  DavAde::AccessResponseNetMessage keys(r.name, r.company, "", desKey, DavAde::ReturnCode(DavAde::ReturnCode::lOK),
                                        aesKey);
  OPENSSL_cleanse(desKey, sizeof desKey);
  OPENSSL_cleanse(aesKey, sizeof aesKey);
  AddFrame(o, keys);
}

// A statement of the log-in ran out of its lock wait since the count was
// taken: what it read cannot be trusted (no relays, no earlier session), so
// the log-in is answered as a server error rather than misjudged.
bool RefusedForLockedTables(const VoroDBConn& db, unsigned lockTimeoutsBefore, const SessionRequest& r,
                            SessionOutcome& o) {
  if (db.LockTimeouts() == lockTimeoutsBefore) return false;
  writeToLog(true, "ERROR: log-in of %s %s refused, a table it needs is locked\n", r.company.c_str(),
             r.name.c_str());
  o.end = SessionOutcome::End::kServerError;
  return true;
}

}  // namespace

std::shared_ptr<DBConnImpl> NewLogInConnection() {
  auto impl = DBConnImpl::Create();
  StatementTimeouts timeouts = getDefaultStatementTimeouts();
  if (nLogInLockTimeoutMs > 0) timeouts.lockMs = nLogInLockTimeoutMs;
  impl->SetStatementTimeouts(timeouts);
  return impl;
}

void SessionRequest::Wipe() {
  OPENSSL_cleanse(key, sizeof key);
}

void SessionOutcome::Wipe() {
  // The frames hold wrapped keys and tickets.
  for (std::string& f : frames) {
    if (!f.empty()) OPENSSL_cleanse(&f[0], f.size());
  }
  frames.clear();
}

SessionOutcome OpenNewSession(VoroDBConn& db, const SessionRequest& r) {
  SessionOutcome o;
  const auto client = r.client.lock();
  if (!client) return o;
  // The statements below bring along what later ones would read again (the
  // account's sessions, an encoder's keys).
  VoroDBConn::RequestCacheScope cacheScope(db);
  // The password check has just read the type; read it again only without.
  const std::string usertype = r.usertype.empty() ? db.DB_GetUserRole(r.company, r.name) : r.usertype;
  const bool bRelay = VoroDBConn::IsRelay(usertype);
  // Checked before anything changes, so a log-in that cannot be served
  // leaves the account's earlier session alone; the relays for its ticket
  // come in the same read.
  std::vector<VoroDBConn::RelayRow> choices;
  bool bAnyRelay = bRelay;
  const unsigned lockTimeouts = db.LockTimeouts();
  if (!bRelay) choices = db.DB_GetRelayChoiceRowsForLogIn(r.company, r.name, &bAnyRelay);
  if (RefusedForLockedTables(db, lockTimeouts, r, o)) return o;
  if (!bAnyRelay) {
    writeToLog(true, "Login rejected for %s %s - no weighted relays available, closing connection\n",
               r.company.c_str(), r.name.c_str());
    DBLog(r.company, "", r.name, "LOGIN REJECTED - NO RELAYS AVAILABLE", false, false);
    // No session was made, so no answer to the log-in can carry an id: the
    // client hears why from the server's own notice before the close.
    const std::string text = kNoRelayNotice;
    DavAde::ChatNetMessage notice("SERVER", text.data(), static_cast<int>(text.size()));
    AddFrame(o, notice);
    o.end = SessionOutcome::End::kDrop;
    return o;
  }
  (void)RemovePreviousLogin(db, r.company, r.name, &o.connectionsLeft);
  // An earlier session left in place would live on beside the new one.
  if (RefusedForLockedTables(db, lockTimeouts, r, o)) return o;
  client_info ci;
  // The type read above: a second look-up would only cost a round trip. A
  // joining type starts in the company's default code where it has one.
  const bool bJoinType = VoroDBConn::IsAccessCodeJoinType(usertype);
  const int id = db.DB_AddNewClient(r.company, r.name, usertype, gsl::span<const unsigned char>(r.key, 8), ci,
                                    bJoinType ? kDefaultChat : "");
  if (id == 0) {
    writeToLog(true, "ERROR: no session could be made for %s %s\n", r.company.c_str(), r.name.c_str());
    o.end = SessionOutcome::End::kServerError;
    return o;
  }
  o.id = static_cast<uint32_t>(id);
  o.usertype = ci.usertype;
  DBLog(r.company, "", r.name, "NEW LOGIN", false, false);
  DBLog(r.company, "", r.name, "Session #" + std::to_string(id), false, false);
  DavAde::ResponseNetMessage response(o.id, DavAde::ReturnCode(DavAde::ReturnCode::lOK));
  AddFrame(o, response);
  if (bRelay || VoroDBConn::IsRelay(ci.usertype)) {
    db.DB_AddToRelayTable(o.id, r.clientAddress);
    db.DB_RemoveDisconnectTimestamp(o.id);
  } else if (AddTicket(db, *client, o, r.clientAddress, 0, DavAde::RequestCode::lCONNECT, &choices) ==
             TicketOutcome::kOverLimit) {
    // Dropped before it would have joined the code.
    if (!ci.accesscode.empty()) db.DB_ClearAccessCode(o.id);
    o.end = SessionOutcome::End::kDrop;
    return o;
  }
  if (VoroDBConn::IsAccessCodeWaitType(ci.usertype)) {
    AddOwnAudioKeys(db, o, r);
  } else if (bJoinType && ci.accesscode != kDefaultChat) {
    // Not in the code: the move says why in the log, as it always has.
    (void)db.DB_ChangeAccessCode(o.id, r.company, kDefaultChat);
  }
  o.end = SessionOutcome::End::kComplete;
  return o;
}

SessionOutcome ContinueSession(VoroDBConn& db, const SessionRequest& r) {
  SessionOutcome o;
  const auto client = r.client.lock();
  if (!client) return o;
  client_info ci(r.continueId);
  ci.company = r.company;
  ci.name = r.name;
  if (!bFindContinuation(db, client, ci, o.connectionsLeft)) {
    writeToLog(true, "No continue available for %s %s\n", r.company.c_str(), r.name.c_str());
    o.end = SessionOutcome::End::kNoContinue;
    return o;
  }
  writeToLog(true, "Client %s %s continuation successful\n", r.company.c_str(), r.name.c_str());
  o.id = ci.id;
  o.usertype = ci.usertype;
  DavAde::ResponseNetMessage response(o.id, DavAde::ReturnCode(DavAde::ReturnCode::lOK));
  AddFrame(o, response);
  o.end = SessionOutcome::End::kComplete;
  if (VoroDBConn::IsRelay(ci.usertype)) return o;
  TicketOutcome ticket = TicketOutcome::kNoRelay;
  if (ci.relay_id != 0) {
    ticket = AddTicket(db, *client, o, r.clientAddress, static_cast<int>(ci.relay_id), DavAde::RequestCode::lUDP_REG);
  }
  // A session whose relay is gone gets a relay like a new one.
  if (ticket == TicketOutcome::kNoRelay) {
    if (!db.DB_AnyRelaysAvailable()) {
      writeToLog(true, "Continue rejected for %s %s - no weighted relays available, closing connection\n",
                 r.company.c_str(), r.name.c_str());
      DBLog(r.company, "", r.name, "CONTINUE REJECTED - NO RELAYS AVAILABLE", false, false);
      o.end = SessionOutcome::End::kDrop;
      return o;
    }
    ticket = AddTicket(db, *client, o, r.clientAddress, 0, DavAde::RequestCode::lCONNECT);
  }
  if (ticket == TicketOutcome::kOverLimit) o.end = SessionOutcome::End::kDrop;
  return o;
}
