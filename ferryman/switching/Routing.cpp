#include "Routing.h"

#include <algorithm>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "CastellanLink.h"
#include "LostConnectionNetMessage.h"
#include "NetMessageType.h"
#include "RelayClient.h"
#include "RelayState.h"
#include "RoutingUpdateNetMessage.h"
#include "ServerLog.h"
#include "vorosql.h"

namespace ferryman {

namespace {

using DavAde::NetMessageType;

struct Statement {
  std::string sql;
  std::vector<std::string> params;
};

// Runs the route table's statements in order on a connection of its own.
class RouteDbWriter {
 public:
  void Start(PGconn* conn) {
    _conn = conn;
    _thread = std::thread([this] { Run(); });
  }
  void Post(Statement s) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _queue.push_back(std::move(s));
      ++_nPosted;
    }
    _cv.notify_all();
  }
  void Flush() {
    std::unique_lock<std::mutex> lock(_mutex);
    const uint64_t target = _nPosted;
    _cv.wait(lock, [&] { return _nDone >= target || !_thread.joinable(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _bStop = true;
    }
    _cv.notify_all();
    if (_thread.joinable()) _thread.join();
    if (_conn != nullptr) DisconnectSQL(_conn);
    _conn = nullptr;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _cv.wait(lock, [&] { return _bStop || !_queue.empty(); });
      if (_queue.empty()) return;
      Statement s = std::move(_queue.front());
      _queue.pop_front();
      lock.unlock();
      if (!CheckSQLConnection(_conn)) {
        writeToLog(true, "PostgreSQL database not connected!\n");
        (void)ResetSQL(_conn);
      }
      PGresult* res = nullptr;
      (void)ExecuteSQL(s.sql, s.params, &res, _conn);
      if (res != nullptr) PQclear(res);
      lock.lock();
      ++_nDone;
      _cv.notify_all();
    }
  }

  PGconn* _conn = nullptr;
  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<Statement> _queue;
  uint64_t _nPosted = 0;
  uint64_t _nDone = 0;
  bool _bStop = false;
};

RouteDbWriter& Writer() {
  static RouteDbWriter writer;
  return writer;
}

// The rows of the route table, as the relay itself wrote them.
struct RouteRows {
  std::map<std::pair<uint32_t, int>, std::vector<uint32_t>> byFromClass;
  std::map<uint32_t, int> involvement;  // rows naming an id as sender or destination

  void Involve(uint32_t from, uint32_t to, int delta) {
    if ((involvement[to] += delta) <= 0) involvement.erase(to);
    if ((involvement[from] += delta) <= 0) involvement.erase(from);
  }
  void Clear() {
    byFromClass.clear();
    involvement.clear();
  }
};

RouteRows& Rows() {
  static RouteRows rows;
  return rows;
}

uint32_t lastClientBadRoutingUpdate = 0;
uint64_t nRouteChanges = 0;

std::string Num(uint32_t v) { return std::to_string(v); }
std::string Num(int v) { return std::to_string(v); }

}  // namespace

int RoutingClassOf(long type) {
  switch (type) {
    case NetMessageType::lLOGIN:
      return -1;
    case NetMessageType::lLOGOUT:
    case NetMessageType::lACC_CMD:
    case NetMessageType::lCAP_CTL:
    case NetMessageType::lENC_STATUS:
      return NetMessageType::lGROUP_SERVER_REQUEST;
    case NetMessageType::lACC_RESP:
    case NetMessageType::lCAP_RESP:
      return NetMessageType::lGROUP_SERVER_ANSWER;
    case NetMessageType::lCHAT:
      return NetMessageType::lGROUP_PEER;
    case NetMessageType::lCAPTION:
    case NetMessageType::lENC_RESPONSE:
      return NetMessageType::lGROUP_ENCODER;
    case NetMessageType::lCAP_COMMAND:
      return NetMessageType::lGROUP_CAPTION;
    default:
      return static_cast<int>(NetMessageType(type).Group());
  }
}

bool OpenRouteDatabase(const RouteDatabase& db) {
  setDefaultDatabasePort(db.port);
  PGconn* conn = nullptr;
  if (!ConnectSQL(db.host, db.dbname, db.user, db.password, &conn)) {
    writeToLog(true, "could not connect to database. ferryman quitting.\n");
    return false;
  }
  PGresult* res = nullptr;
  (void)ExecuteSQL("DELETE FROM iopatch", &res, conn);
  if (res != nullptr) PQclear(res);
  Writer().Start(conn);
  return true;
}

void CloseRouteDatabase() { Writer().Stop(); }

void FlushRouteDatabase() { Writer().Flush(); }

void DBCleanup() {
  ++nRouteChanges;
  Writer().Post({"DELETE FROM iopatch", {}});
  Rows().Clear();
  Voro_Routing::RoutingCache::Instance().Clear();
}

const std::vector<uint32_t>& LookupRoutes(uint32_t from, int msgClass, bool* pbMiss) {
  auto& cache = Voro_Routing::RoutingCache::Instance();
  if (const auto* hit = cache.Find(from, msgClass)) {
    if (pbMiss != nullptr) *pbMiss = false;
    return *hit;
  }
  std::vector<uint32_t> list;
  const auto it = Rows().byFromClass.find({from, msgClass});
  if (it != Rows().byFromClass.end()) list = it->second;
  cache.Add(Voro_Routing::RouteEntry(from, msgClass, std::move(list)));
  if (pbMiss != nullptr) *pbMiss = true;
  return *cache.Find(from, msgClass);
}

bool HasAnyRoute(uint32_t id) { return Rows().involvement.count(id) != 0; }

uint64_t RouteChanges() { return nRouteChanges; }

void ApplyRoute(long requestCode, uint32_t from, uint32_t to, int msgClass) {
  ++nRouteChanges;
  auto& rows = Rows();
  auto& cache = Voro_Routing::RoutingCache::Instance();
  if (requestCode == DavAde::RequestCode::lCONNECT) {
    // Castellan keeps each link once; a repeated insert (overlapping joins
    // there) must not make the relay deliver twice.
    auto& list = rows.byFromClass[{from, msgClass}];
    if (std::find(list.begin(), list.end(), to) != list.end()) return;
    Writer().Post({"INSERT INTO iopatch (clientto, clientfrom, msgclass) VALUES ($1, $2, $3)",
                   {Num(to), Num(from), Num(msgClass)}});
    list.push_back(to);
    rows.Involve(from, to, 1);
    if (Relay().ctAuthClientTable.FindID(static_cast<int>(to)) == nullptr) {
      if (to != lastClientBadRoutingUpdate) {
        writeToLog(true,
                   "Got a routing insert request for client ID %u, but it's not currently one connected to this "
                   "relay. Re-confirming that to conn server\n",
                   to);
        DavAde::LostConnectionNetMessage lost(static_cast<int>(to));
        (void)Link().ForwardToCS(lost);
      }
      lastClientBadRoutingUpdate = to;
    }
    cache.Remove(Voro_Routing::RouteEntry(from, msgClass, {}));
    return;
  }
  if (requestCode != DavAde::RequestCode::lDISCONNECT) {
    cache.Remove(Voro_Routing::RouteEntry(from, msgClass, {}));
    return;
  }
  auto dropRows = [&](uint32_t f, std::vector<uint32_t>& list, bool (*match)(uint32_t, uint32_t), uint32_t want) {
    for (auto it = list.begin(); it != list.end();) {
      if (match(*it, want)) {
        rows.Involve(f, *it, -1);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  };
  auto any = [](uint32_t, uint32_t) { return true; };
  auto same = [](uint32_t a, uint32_t b) { return a == b; };
  if (to == 0) {
    Writer().Post({"DELETE FROM iopatch WHERE clientfrom = $1 AND msgclass = $2", {Num(from), Num(msgClass)}});
    const auto it = rows.byFromClass.find({from, msgClass});
    if (it != rows.byFromClass.end()) dropRows(from, it->second, any, 0);
    cache.Remove(Voro_Routing::RouteEntry(from, msgClass, {}));
  } else if (from != 0) {
    Writer().Post({"DELETE FROM iopatch WHERE clientto = $1 AND clientfrom = $2 AND msgclass = $3",
                   {Num(to), Num(from), Num(msgClass)}});
    const auto it = rows.byFromClass.find({from, msgClass});
    if (it != rows.byFromClass.end()) dropRows(from, it->second, same, to);
    cache.Remove(Voro_Routing::RouteEntry(from, msgClass, {}));
  } else {
    Writer().Post({"DELETE FROM iopatch WHERE clientto = $1 AND msgclass = $2", {Num(to), Num(msgClass)}});
    for (auto& [key, list] : rows.byFromClass) {
      if (key.second == msgClass) dropRows(key.first, list, same, to);
    }
    // Every sender's cached list may hold the destination.
    cache.RemoveHolding(to, msgClass);
  }
  if (!HasAnyRoute(to)) Link().ConfirmFromRecentlyLost(to);
}

void UpdateDB(const DavAde::RoutingUpdateNetMessage& update) {
  ApplyRoute(update.GetRequestCode().lValue, update.GetFromID(), update.GetToID(), update.GetMsgClass());
}

Voro_Routing::PermissionsCache& VideoPermissions() {
  static Voro_Routing::PermissionsCache cache;
  return cache;
}

void ForgetClientRoutingState(const DavAde::RelayClient& client) {
  VideoPermissions().ClearID(client.GetClientID());
}

}  // namespace ferryman
