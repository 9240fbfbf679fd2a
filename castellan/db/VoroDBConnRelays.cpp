// VoroDBConn members for relays: their rows and ports, the choice of relays
// for a client's tickets, the backup server list, routing-link questions and
// relay-to-relay trunks.

#include <openssl/crypto.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "AutoClearQuery.h"
#include "QueryValues.h"
#include "ServerClock.h"
#include "ServerLog.h"
#include "VoroDBConn.h"

using voro_db::CellInt;
using voro_db::CellNumber;
using voro_db::CellU32;

namespace {

std::string Id(uint32_t id) { return std::to_string(id); }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(serverNow().time_since_epoch()).count();
}

// Process-wide: the list changes rarely and every client gets it at log-in.
struct ServerListCache {
  std::mutex guard;
  uint32_t addresses[VoroDBConn::kServerListCapacity] = {};
  int count = 0;
  bool bRefreshed = false;
  int64_t lastAttempt = 0;
  int64_t refreshAfterSecs = 0;  // a day after a good read, a minute after a failed one
};

ServerListCache& ServerList() {
  static ServerListCache* cache = new ServerListCache;
  return *cache;
}

// The live session of relay r, looked up by its key. The relay tables are
// small and seldom analysed, so the planner would otherwise hash the whole
// client table (every session) on each log-in; OFFSET 0 keeps this a lookup.
constexpr const char* kRelaySessionSql =
    "(SELECT c.cid, c.organization, c.username FROM connclients c WHERE c.cid = r.cid AND c.lostsince IS NULL "
    "OFFSET 0) c ";

}  // namespace

void VoroDBConn::DB_AddToRelayTable(uint32_t relayId, uint32_t publicAddress) {
  // A second log-in under the same id starts the relay afresh.
  AutoClearQuery query(this, "INSERT INTO connrelays (cid, ipaddr, tcpport, udpport, sslport, privateipaddr) VALUES (" +
                                 Id(relayId) + "," + Id(publicAddress) +
                                 ",0,0,0,0) ON CONFLICT (cid) DO UPDATE SET ipaddr=EXCLUDED.ipaddr, tcpport=0, "
                                 "udpport=0, sslport=0, privateipaddr=0");
}

void VoroDBConn::DB_UpdateRelayPorts(uint32_t relayId, uint32_t publicAddress, uint16_t tcpPort, uint16_t udpPort,
                                     uint16_t sslPort, uint32_t privateAddress) {
  std::string sql = "UPDATE connrelays SET ipaddr=" + Id(publicAddress) + ", tcpport=" + Id(tcpPort) +
                    ", udpport=" + Id(udpPort) + ", sslport=" + Id(sslPort);
  if (privateAddress != 0) sql += ", privateipaddr=" + Id(privateAddress);
  AutoClearQuery query(this, sql + " WHERE cid=" + Id(relayId));
}

bool VoroDBConn::DB_AnyRelaysAvailable() {
  AutoClearQuery query(this,
                       "SELECT 1 FROM connrelays r CROSS JOIN LATERAL " + std::string(kRelaySessionSql) +
                           "JOIN relayweights w ON w.relaycompany = c.organization AND w.relayusername = c.username "
                           "WHERE w.weight > 0 LIMIT 1",
                       std::vector<std::string>{});
  return query.mNumTuples() > 0;
}

VoroDBConn::RelayRow::~RelayRow() {
  if (!personalKey.empty()) OPENSSL_cleanse(&personalKey[0], personalKey.size());
}

namespace {

// A relay's row and its session's key, as RelayRowAt reads them (r: the
// relay row, s: its session, both left-joined).
constexpr const char* kRelayRowColumns =
    "q.cid, r.cid IS NOT NULL, r.ipaddr, r.tcpport, r.udpport, r.sslport, r.privateipaddr, s.cid IS NOT NULL, "
    "s.personalkey";

VoroDBConn::RelayRow RelayRowAt(AutoClearQuery& query, int row, int first) {
  VoroDBConn::RelayRow r;
  r.id = CellU32(query.mGetValue(row, first));
  r.bFound = query.mGetValue(row, first + 1) == "t";
  r.publicAddress = CellU32(query.mGetValue(row, first + 2));
  r.tcpPort = static_cast<uint16_t>(CellU32(query.mGetValue(row, first + 3)));
  r.udpPort = static_cast<uint16_t>(CellU32(query.mGetValue(row, first + 4)));
  r.sslPort = static_cast<uint16_t>(CellU32(query.mGetValue(row, first + 5)));
  r.privateAddress = CellU32(query.mGetValue(row, first + 6));
  r.bHasSession = query.mGetValue(row, first + 7) == "t";
  r.personalKey = query.mGetValue(row, first + 8);
  return r;
}

}  // namespace

VoroDBConn::RelayRow VoroDBConn::DB_ReadRelayRow(uint32_t relayId) {
  AutoClearQuery query(this,
                       "SELECT " + std::string(kRelayRowColumns) +
                           " FROM (SELECT $1::int AS cid) q JOIN connrelays r ON r.cid = q.cid "
                           "LEFT JOIN connclients s ON s.cid = r.cid",
                       {Id(relayId)});
  if (query.mNumTuples() < 1) {
    RelayRow none;
    none.id = relayId;
    return none;
  }
  return RelayRowAt(query, 0, 0);
}

std::vector<uint32_t> VoroDBConn::DB_GetRelayChoices(uint32_t clientId) {
  std::vector<uint32_t> ids;
  for (const RelayRow& row : DB_GetRelayChoiceRows(clientId)) ids.push_back(row.id);
  return ids;
}

std::vector<VoroDBConn::RelayRow> VoroDBConn::DB_GetRelayChoiceRows(uint32_t clientId) {
  return ReadRelayChoiceRows("SELECT organization, username FROM connclients WHERE cid = $1", {Id(clientId)}, nullptr,
                             "session " + Id(clientId));
}

std::vector<VoroDBConn::RelayRow> VoroDBConn::DB_GetRelayChoiceRowsForLogIn(const std::string& company,
                                                                           const std::string& name,
                                                                           bool* pbAnyAvailable) {
  std::vector<uint32_t> sessions;
  bool bSessionsRead = false;
  std::vector<RelayRow> choices =
      ReadRelayChoiceRows("SELECT $1::text AS organization, $2::text AS username", {company, name}, pbAnyAvailable,
                          "account " + company + " " + name, &sessions, &bSessionsRead);
  // The log-in goes on to remove the account's earlier sessions.
  if (bSessionsRead) RememberLoginSessions(company, name, sessions);
  return choices;
}

std::vector<VoroDBConn::RelayRow> VoroDBConn::ReadRelayChoiceRows(const std::string& meSql,
                                                                 const std::vector<std::string>& params,
                                                                 bool* pbAnyAvailable, const std::string& whose,
                                                                 std::vector<uint32_t>* pSessions,
                                                                 bool* pbSessionsRead) {
  std::vector<RelayRow> choices;
  // One statement, one round trip: part 0 the client's own preferences, 1
  // its company's, 2 the weighted relays its company is not excluded from,
  // each in the order it is served; part 3 says the session exists, part 4
  // (when asked) that any weighted relay is online at all. Preferences bypass
  // weights, exclusions and the lost state; several preference rows are all
  // served, in a fixed order. Each relay comes with its row and its
  // session's key, which its ticket needs. Part 3 also brings, when asked,
  // the account's sessions as DB_GetIDsMatchingLogin reads them.
  const std::string anyAvailable =
      pbAnyAvailable == nullptr
          ? ""
          : "UNION ALL SELECT 4, 0, 0, '', '' WHERE EXISTS (SELECT 1 FROM connrelays r CROSS JOIN LATERAL " +
                std::string(kRelaySessionSql) +
                "JOIN relayweights w ON w.relaycompany = c.organization AND w.relayusername = c.username "
                "WHERE w.weight > 0) ";
  AutoClearQuery query(
      this,
      "WITH me AS (" + meSql + "), q AS ("
      "SELECT 0 AS part, c.cid, 0 AS weight, p.relaycompany AS rc, p.relayusername AS ru "
      "FROM me JOIN relaypreference p ON p.requestcompany = me.organization AND p.requestusername = me.username "
      "JOIN connclients c ON c.username = p.relayusername AND c.organization = p.relaycompany "
      "UNION ALL SELECT 1, c.cid, 0, p.relaycompany, p.relayusername "
      "FROM me JOIN relaypreference p ON p.requestcompany = me.organization "
      "AND (p.requestusername IS NULL OR p.requestusername = '') "
      "JOIN connclients c ON c.username = p.relayusername AND c.organization = p.relaycompany "
      "UNION ALL SELECT 2, c.cid, w.weight, '', '' FROM me CROSS JOIN connrelays r CROSS JOIN LATERAL " +
          std::string(kRelaySessionSql) +
          "JOIN relayweights w ON w.relaycompany = c.organization AND w.relayusername = c.username "
          "WHERE NOT EXISTS (SELECT 1 FROM relayexclusion e WHERE e.requestcompany = me.organization "
          "AND e.relaycompany = c.organization AND e.relayusername = c.username) "
          "UNION ALL SELECT 3, 0, 0, '', '' FROM me " + anyAvailable + ") "
          "SELECT q.part, q.weight, " + std::string(kRelayRowColumns) + ", " +
          (pSessions == nullptr ? std::string("NULL")
                                : std::string("CASE WHEN q.part = 3 THEN (SELECT array_agg(m.cid) FROM me "
                                              "JOIN connclients m ON m.organization = me.organization "
                                              "AND m.username = me.username) END")) +
          " FROM q "
          "LEFT JOIN connrelays r ON r.cid = q.cid AND q.part < 3 LEFT JOIN connclients s ON s.cid = r.cid "
          "ORDER BY q.part, q.weight DESC, q.rc, q.ru, q.cid",
      params);
  int rows = query.mNumTuples();
  if (pbAnyAvailable != nullptr) {
    *pbAnyAvailable = rows > 0 && CellInt(query.mGetValue(rows - 1, 0)) == 4;
    // The log-in is refused then, whatever the choices would be.
    if (!*pbAnyAvailable) return choices;
    --rows;
  }
  if (pSessions != nullptr && rows > 0 && CellInt(query.mGetValue(rows - 1, 0)) == 3) {
    *pSessions = voro_db::CellIdArray(query.mGetValue(rows - 1, 11));
    *pbSessionsRead = true;
  }
  if (rows < 1 || CellInt(query.mGetValue(rows - 1, 0)) != 3) {
    // No session, no personal key: a ticket for it could not be made anyway.
    writeToLog(true, "WARNING: relay choice asked for unknown %s\n", whose.c_str());
    return choices;
  }
  auto rowAt = [&query](int row) { return RelayRowAt(query, row, 2); };
  int row = 0;
  for (; row < rows && CellInt(query.mGetValue(row, 0)) < 2; ++row) choices.push_back(rowAt(row));
  if (!choices.empty()) return choices;

  struct Candidate {
    int row;
    int64_t weight;  // below 0 counts as 0: such a relay is never drawn
  };
  std::vector<Candidate> candidates;
  int64_t total = 0;
  for (; row < rows && CellInt(query.mGetValue(row, 0)) == 2; ++row) {
    const int64_t weight = std::max<int64_t>(0, CellNumber(query.mGetValue(row, 1)));
    candidates.push_back({row, weight});
    total += weight;
  }
  if (total <= 0) {
    writeToLog(true, "WARNING: There are no weighted relays online!\n");
    return choices;
  }
  const int64_t r = static_cast<int64_t>(rand_r(&_rand_seed)) % total;
  int64_t running = 0;
  bool bPicked = false;
  for (const Candidate& c : candidates) {
    running += c.weight;
    if (!bPicked && running > r) {
      choices.insert(choices.begin(), rowAt(c.row));
      bPicked = true;
    } else {
      choices.push_back(rowAt(c.row));
    }
  }
  return choices;
}

bool VoroDBConn::bGetServerList(uint32_t* out, int& count) {
  ServerListCache& cache = ServerList();
  std::lock_guard<std::mutex> lock(cache.guard);
  const int64_t now = NowSeconds();
  if (!cache.bRefreshed || now - cache.lastAttempt > cache.refreshAfterSecs) {
    cache.bRefreshed = true;
    cache.lastAttempt = now;
    writeToLog(true, "Performing periodic new backup servers check\n");
    AutoClearQuery query(this, "SELECT ipaddr FROM authserveraddresses ORDER BY priority DESC");
    if (query.getCallResult() == 1) {
      cache.count = std::min(query.mNumTuples(), kServerListCapacity);
      for (int row = 0; row < cache.count; ++row) cache.addresses[row] = CellU32(query.mGetValue(row, 0));
      cache.refreshAfterSecs = kServerListRefreshSecs;
    } else {
      // Clients keep getting the last good list meanwhile.
      writeToLog(true, "WARNING: backup servers check failed, keeping %d cached addresses, retrying in %d s\n",
                 cache.count, kServerListRetrySecs);
      cache.refreshAfterSecs = kServerListRetrySecs;
    }
  }
  const int copied = (out == nullptr || count < 0) ? 0 : std::min(count, cache.count);
  std::copy(cache.addresses, cache.addresses + copied, out);
  count = copied;
  return true;
}

bool VoroDBConn::IsRelayLinkInUse(uint32_t relayId, uint32_t from, int msgClass) {
  AutoClearQuery query(this,
                       "SELECT 1 FROM currentlink l JOIN connclients c ON c.cid = l.clientto WHERE "
                       "l.clientfrom=" +
                           Id(from) + " AND l.msgclass=" + std::to_string(msgClass) + " AND c.relayid=" + Id(relayId) +
                           " LIMIT 1");
  return query.mNumTuples() > 0;
}

int VoroDBConn::GetRelayLinkClientCount(uint32_t relayId, uint32_t from, int msgClass) {
  AutoClearQuery query(this,
                       "SELECT count(*) FROM currentlink l JOIN connclients c ON c.cid = l.clientto WHERE "
                       "l.clientfrom=" +
                           Id(from) + " AND l.msgclass=" + std::to_string(msgClass) + " AND c.relayid=" + Id(relayId));
  return CellInt(query.mGetValue(0, 0));
}

namespace {

std::string EitherOrder(uint32_t relay1, uint32_t relay2) {
  return "((point1=" + Id(relay1) + " AND point2=" + Id(relay2) + ") OR (point1=" + Id(relay2) +
         " AND point2=" + Id(relay1) + "))";
}

}  // namespace

void VoroDBConn::startPendingRelayConnection(uint32_t relay1, uint32_t relay2) {
  if (relay1 == relay2) {
    writeToLog(true, "ERROR: startPendingRelayConnection called with relay %d connecting to itself - ignoring\n",
               static_cast<int>(relay1));
    return;
  }
  // Two workers may set up the same trunk at once; the pair's unique key
  // keeps one pending row.
  AutoClearQuery query(this, "INSERT INTO relayvertex (point1, point2, pendingsince) VALUES (" + Id(relay1) + "," +
                                 Id(relay2) + "," + std::to_string(NowSeconds()) + ") ON CONFLICT DO NOTHING");
}

bool VoroDBConn::bFullRelayToRelayConnectExists(uint32_t relay1, uint32_t relay2) {
  AutoClearQuery query(
      this, "SELECT 1 FROM relayvertex WHERE " + EitherOrder(relay1, relay2) + " AND pendingsince IS NULL LIMIT 1");
  return query.mNumTuples() > 0;
}

bool VoroDBConn::bPendingRelayToRelayConnectExists(uint32_t relay1, uint32_t relay2) {
  AutoClearQuery query(
      this, "SELECT 1 FROM relayvertex WHERE " + EitherOrder(relay1, relay2) + " AND pendingsince IS NOT NULL LIMIT 1");
  return query.mNumTuples() > 0;
}

void VoroDBConn::BreakRelayToRelayConnection(uint32_t relay1, uint32_t relay2) {
  AutoClearQuery query(this, "DELETE FROM relayvertex WHERE " + EitherOrder(relay1, relay2));
}
