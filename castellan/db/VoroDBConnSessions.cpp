// VoroDBConn members for session rows: creation at log-in, lookups, premium
// permission, lost-connection stamps and purge, the caption log, the wipe of
// all live state and the removal of one session.

#include <string>
#include <vector>

#include "AutoClearQuery.h"
#include "ClientInfo.h"
#include "QueryValues.h"
#include "RedundancySpool.h"
#include "ServerClock.h"
#include "ServerLog.h"
#include "SessionFlags.h"
#include "VoroDBConn.h"
#include "vorosql.h"

using voro_db::CellInt;
using voro_db::CellU32;
using voro_db::IdList;
using voro_db::TooLong;
using voro_db::WithoutTrailingBlanks;

namespace {

// A collision among 31-bit random ids is rare; a few draws are plenty, and a
// bound keeps a broken database from holding the log-in forever.
constexpr int kAddClientAttempts = 5;

uint32_t InitialConnFlags(const std::string& usertype) {
  if (usertype == "encoder") return kConnFlagEncoder;
  if (usertype == "relay") return kConnFlagRelay;
  if (usertype == "marquee") return kConnFlagMarquee;
  if (usertype == "monitor") return kConnFlagMonitor;
  return 0;
}

// The type of a session whose account row is gone, as its flags tell it.
std::string TypeFromFlags(uint32_t connflags) {
  if ((connflags & kConnFlagEncoder) != 0) return "encoder";
  if ((connflags & kConnFlagMonitor) != 0) return "monitor";
  if ((connflags & kConnFlagRelay) != 0) return "relay";
  return "captioner";
}

std::string Id(uint32_t id) { return std::to_string(id); }

}  // namespace

int VoroDBConn::DB_AddNewClient(const std::string& company, const std::string& name, gsl::span<const unsigned char> key,
                                client_info& out) {
  // The type look-up reads nothing for names that are too long; the insert
  // below refuses them.
  return DB_AddNewClient(company, name, DB_GetUserRole(company, name), key, out);
}

int VoroDBConn::DB_AddNewClient(const std::string& company, const std::string& name, const std::string& usertype,
                                gsl::span<const unsigned char> key, client_info& out, const std::string& accessCode) {
  if (TooLong(company, name, kMaxNamePairLength)) {
    writeToLog(true, "ERROR: inappropriate user and company name!\n");
    return 0;
  }
  if (key.size() != kDesKeyBytes) {
    writeToLog(true, "ERROR: personal key of %s %s is %zu bytes, not %zu\n", company.c_str(), name.c_str(), key.size(),
               kDesKeyBytes);
    return 0;
  }
  const uint32_t connflags = InitialConnFlags(usertype);
  const std::string keyParam = BytesToByteaParam(key.data(), key.size());
  // The code as DB_ChangeAccessCode would set it: one of the company's own,
  // and never one it would refuse as too long.
  const bool bWithCode = !accessCode.empty() && !TooLong(company, accessCode, kMaxNamePairLength);
  for (int attempt = 0; attempt < kAddClientAttempts; ++attempt) {
    const int id = AssignNewID();
    if (id <= 0) break;
    std::vector<std::string> params{std::to_string(id), company, name, std::to_string(connflags), keyParam};
    std::string sql =
        "INSERT INTO connclients (cid, accesscode, organization, username, connflags, relayid, "
        "personalkey) VALUES ($1, '', $2, $3, $4, 0, $5::bytea)";
    if (bWithCode) {
      sql =
          "INSERT INTO connclients (cid, accesscode, organization, username, connflags, relayid, personalkey) "
          "VALUES ($1, CASE WHEN EXISTS (SELECT 1 FROM sessions s WHERE s.agency = $2::text "
          "AND s.accesscode = $6::text) THEN $6::text ELSE '' END, $2, $3, $4, 0, $5::bytea) RETURNING accesscode";
      params.push_back(accessCode);
    }
    AutoClearQuery insert(this, sql, params);
    if (insert.getCallResult() != 1) {
      writeToLog(true, "WARNING: insert into connclients failed, may have duplicated id %d\n", id);
      continue;
    }
    if (bWithCode) out.accesscode = insert.mNumTuples() == 1 ? insert.mGetValue(0, 0) : std::string();
    out.id = static_cast<uint32_t>(id);
    out.company = company;
    out.name = name;
    out.usertype = usertype;
    out.connflags = connflags;
    out._bfilled = true;
    writeToLog(true, "assigning id %d to %s %s\n", id, company.c_str(), name.c_str());
    return id;
  }
  return 0;
}

void VoroDBConn::DB_ClearAccessCode(uint32_t id) {
  AutoClearQuery query(this, "UPDATE connclients SET accesscode='' WHERE cid=$1", {Id(id)});
}

std::vector<uint32_t> VoroDBConn::DB_GetIDsMatchingLogin(const std::string& company, const std::string& name) {
  std::vector<uint32_t> ids;
  if (TooLong(company, name, kMaxNamePairLength)) return ids;
  if (const std::vector<uint32_t>* known = CachedLoginSessions(company, name)) return *known;
  AutoClearQuery query(this, "SELECT cid FROM connclients WHERE organization=$1 AND username=$2", {company, name});
  for (int row = 0; row < query.mNumTuples(); ++row) ids.push_back(CellU32(query.mGetValue(row, 0)));
  if (query.getCallResult() == 1) RememberLoginSessions(company, name, ids);
  return ids;
}

// A session record's columns, read by ReadClientRecord: c the session, l its
// account, a and s its code's live state and stored row. The account row may
// be gone (deleted while the session lives): the left join still finds the
// session and says so.
const char* const VoroDBConn::kClientRecordColumns =
    "c.cid, c.username, c.organization, c.accesscode, l.usertype, c.relayid, c.connflags, l.company IS NULL, "
    "c.personalkey, c.audiokey, c.aes256audiokey, a.actcapid, a.primeencid, s.agency IS NOT NULL, s.service, "
    "s.broadcaster, s.primaryencoder";
const char* const VoroDBConn::kClientRecordFrom =
    "FROM connclients c LEFT JOIN connac a ON a.agency = c.organization AND a.accesscode = c.accesscode "
    "LEFT JOIN login l ON l.company = c.organization AND l.username = c.username "
    "LEFT JOIN sessions s ON s.agency = c.organization AND s.accesscode = c.accesscode";

bool VoroDBConn::ReadClientRecord(AutoClearQuery& query, int row, int first, client_info& record) {
  auto cell = [&](int column) { return query.mGetValue(row, first + column); };
  if (row >= query.mNumTuples() || cell(0).empty()) return false;
  record = client_info(CellU32(cell(0)));
  record.name = cell(1);
  record.company = cell(2);
  record.accesscode = cell(3);
  record.relay_id = CellU32(cell(5));
  record.connflags = CellU32(cell(6));
  record._bfilled = true;
  if (cell(7) == "t") {
    writeToLog(true,
               "Session %u references login account %s %s no longer found in login accounts table. This may mean "
               "the account was recently deleted and this session should be closing.\n",
               record.id, record.company.c_str(), record.name.c_str());
    record.usertype = TypeFromFlags(record.connflags);
  } else {
    record.usertype = WithoutTrailingBlanks(cell(4));
  }
  RememberClientData(record);
  // The keys come along for a request that answers with them: one round
  // trip fewer each.
  RememberKeyCells(record.id, cell(8), cell(9), cell(10));
  // The state of the session's code: a join asks it of the code it leaves,
  // an attachment of the code it links to.
  AccessCodeState code;
  code.bKnown = cell(13) == "t";
  code.activeCaptioner = CellU32(cell(11));
  code.primaryEncoder = CellU32(cell(12));
  code.service = CellInt(cell(14));
  code.preferredPrimary = {cell(15), cell(16)};
  RememberAccessCodeState(record.company, record.accesscode, code);
  return true;
}

bool VoroDBConn::GetClientDataByID(client_info& record) {
  if (const client_info* known = CachedClientData(record.id)) {
    record = *known;
    return true;
  }
  AutoClearQuery query(this, std::string("SELECT ") + kClientRecordColumns + " " + kClientRecordFrom + " WHERE c.cid=$1",
                       {Id(record.id)});
  client_info read;
  if (!ReadClientRecord(query, 0, 0, read)) {
    writeToLog(true, "DEBUG: GetClientDataByID lookup failure for cid %u\n", record.id);
    return false;
  }
  record = read;
  return true;
}

bool VoroDBConn::GetClientDataByIDRequireLoginMatch(client_info& record) {
  const client_info given = record;
  if (!GetClientDataByID(record)) return false;
  return record.company == given.company && record.name == given.name;
}

bool VoroDBConn::DB_GetPremiumPermission(uint32_t tx, uint32_t rx, int msgType) {
  client_info receiver(rx);
  if (GetClientDataByID(receiver) && IsRelay(receiver.usertype)) return true;
  AutoClearQuery query(this,
                       "SELECT 1 FROM premiumaccounts p "
                       "JOIN premiumaccountfeatures f ON f.accountnumber = p.accountnumber "
                       "JOIN connclients c ON c.organization = p.company "
                       "AND (c.username = p.username OR p.username = '' OR p.username IS NULL) "
                       "WHERE c.cid IN (" +
                           Id(tx) + "," + Id(rx) + ") AND f.featurecode=" + std::to_string(msgType) + " LIMIT 1");
  return query.mNumTuples() > 0;
}

void VoroDBConn::DB_SetDisconnectTimestamp(uint32_t id) {
  AutoClearQuery query(this, "UPDATE connclients SET lostsince=LOCALTIMESTAMP WHERE cid=$1", {Id(id)});
}

void VoroDBConn::DB_SetDisconnectTimestamps(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return;
  AutoClearQuery query(this, "UPDATE connclients SET lostsince=LOCALTIMESTAMP WHERE cid IN (" + IdList(ids) + ")");
}

void VoroDBConn::DB_RemoveDisconnectTimestamp(uint32_t id) {
  AutoClearQuery query(this, "UPDATE connclients SET lostsince=NULL WHERE cid=$1", {Id(id)});
}

std::vector<uint32_t> VoroDBConn::DB_IdentifyDisconnectedClients() {
  // Stamped and compared in the database's own local time, so the server's
  // clock and zone play no part.
  AutoClearQuery query(this,
                       "SELECT cid FROM connclients WHERE lostsince IS NOT NULL AND LOCALTIMESTAMP > "
                       "lostsince + interval '" +
                           std::to_string(_kDisconnectTimeoutSecs) + " seconds' ORDER BY lostsince, cid");
  std::vector<uint32_t> ids;
  for (int row = 0; row < query.mNumTuples(); ++row) ids.push_back(CellU32(query.mGetValue(row, 0)));
  return ids;
}

void VoroDBConn::CaptionLog(uint32_t captionerId, uint32_t encoderId, bool start) {
  client_info captioner(captionerId);
  client_info encoder(encoderId);
  if (!GetClientDataByID(captioner) || !GetClientDataByID(encoder)) {
    writeToLog(true, "Could not process captionlog close between IDs %d and %d, not both found in db\n",
               static_cast<int>(captionerId), static_cast<int>(encoderId));
    return;
  }
  CaptionLogCI(captioner, encoder, start);
}

void VoroDBConn::CaptionLogCI(const client_info& captioner, const client_info& encoder, bool start) {
  // Built as text, not bound: the same text is replayed on the replicas.
  const std::string t = mSqlEscape(getTimestampString());
  const std::string encCompany = mSqlEscape(encoder.company);
  const std::string encName = mSqlEscape(encoder.name);
  const std::string capCompany = mSqlEscape(captioner.company);
  const std::string capName = mSqlEscape(captioner.name);
  const std::string close = "UPDATE captionlog SET endtime='" + t + "' WHERE enccompany='" + encCompany +
                            "' AND encusername='" + encName + "' AND capcompany='" + capCompany +
                            "' AND capusername='" + capName + "' AND endtime IS NULL";
  AutoClearQuery query(this, close);
  const int closed = query.mCmdTuples();
  const char* cc = captioner.company.c_str();
  const char* cn = captioner.name.c_str();
  const char* ec = encoder.company.c_str();
  const char* en = encoder.name.c_str();
  if (!start && closed <= 0)
    writeToLog(true, "could not find captionlog entry to close for %s %s to %s %s\n", cc, cn, ec, en);
  if (start && closed > 0) {
    writeToLog(true, "previous captionlog entry closed to start new one - %s %s to %s %s\n", cc, cn, ec, en);
  }
  if (closed > 1) writeToLog(true, "multiple open captionlog entries closed for %s %s to %s %s\n", cc, cn, ec, en);

  // Only what ran here is replayed, so a replica never gets a row this
  // database does not have.
  std::string replay = query.getCallResult() == 1 ? close : "";
  if (start) {
    const std::string open =
        "INSERT INTO captionlog (enccompany, encusername, capcompany, capusername, starttime) VALUES ('" + encCompany +
        "','" + encName + "','" + capCompany + "','" + capName + "','" + t + "')";
    query.doNewQuery(open);
    if (query.getCallResult() == 1) replay += (replay.empty() ? "" : ";\n") + open;
  }
  if (!replay.empty()) redundantInfoToSend(replay.c_str(), _ops);
}

void VoroDBConn::DBCleanup(uint32_t ownId) {
  // One text, so the wipe is one transaction: all of it or none.
  AutoClearQuery query(this, "DELETE FROM connclients WHERE cid <> " + Id(ownId) +
                                 "; DELETE FROM connrelays; DELETE FROM relayvertex; DELETE FROM connac; "
                                 "DELETE FROM multiac; DELETE FROM currentlink; DELETE FROM encoderlivecaptioners; "
                                 "DELETE FROM proxyendpointassignments");
}

void VoroDBConn::RemoveFromDB(uint32_t id, const std::vector<uint32_t>& stillConnected) {
  const std::string sid = Id(id);
  AutoClearQuery query(this, "DELETE FROM connclients WHERE cid=" + sid +
                                 "; DELETE FROM encoderlivecaptioners WHERE encid=" + sid + " OR actcapid=" + sid +
                                 "; DELETE FROM multiac WHERE cid=" + sid +
                                 "; DELETE FROM proxyendpointassignments WHERE proxyid=" + sid +
                                 "; UPDATE connac SET primeencid=0 WHERE primeencid=" + sid +
                                 "; DELETE FROM connrelays WHERE cid=" + sid);
  // The count is that of the last statement: a connrelays row means a relay.
  if (query.mCmdTuples() > 0) {
    // Its sessions have lost their only path to us; unless they are still
    // connected here they would otherwise never be stamped, and never purged.
    std::string keep = stillConnected.empty() ? "" : " AND cid NOT IN (" + IdList(stillConnected) + ")";
    query.doNewQuery("DELETE FROM relayvertex WHERE point1=" + sid + " OR point2=" + sid +
                     "; UPDATE connclients SET lostsince=LOCALTIMESTAMP WHERE relayid=" + sid +
                     " AND lostsince IS NULL" + keep + "; UPDATE connclients SET relayid=0 WHERE relayid=" + sid);
  }
  CleanupConnAC();
}
