// The relay's routes: which clients receive the messages of class c from
// sender s. The connection server sets them with routing updates; the relay
// keeps them in memory (answering every look-up without the database) and
// writes them through to its route table `iopatch` on a writer thread of its
// own, in order, so that neither messages nor audio wait on PostgreSQL.
//
// Everything here is for the event-loop thread, except the writer thread
// inside, which only runs the queued statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NetMessageType.h"
#include "PermissionsCache.h"
#include "RoutingCache.h"
#include "vorosql.h"

namespace DavAde {
class RelayClient;
class RoutingUpdateNetMessage;
}  // namespace DavAde

namespace ferryman {

// Classes that carry routes, and the two that do not.
constexpr int kClassVideoAudio = DavAde::NetMessageType::lGROUP_VIDEO;
constexpr int kClassServerAnswer = DavAde::NetMessageType::lGROUP_SERVER_ANSWER;
constexpr int kClassServerRequest = DavAde::NetMessageType::lGROUP_SERVER_REQUEST;

// The routing class of a message type: -1 for the log-in, which is never switched.
[[nodiscard]] int RoutingClassOf(long type);

using RouteDatabase = DatabaseConnectParams;
// Connects (blocking, start-up only), empties the route table and starts
// the writer thread. False after "could not connect to database" is logged.
[[nodiscard]] bool OpenRouteDatabase(const RouteDatabase& db);
// Drains the writer and closes the connection.
void CloseRouteDatabase();
// Returns once every statement queued so far has run (tests, shut-down).
void FlushRouteDatabase();

// Empties the route table and every cached route.
void DBCleanup();

// Destinations of (from, class), in the order the routes were added.
[[nodiscard]] const std::vector<uint32_t>& LookupRoutes(uint32_t from, int msgClass, bool* pbMiss = nullptr);

// Applies one routing update (also the relay's own loop suppression).
void UpdateDB(const DavAde::RoutingUpdateNetMessage& update);
void ApplyRoute(long requestCode, uint32_t from, uint32_t to, int msgClass);
[[nodiscard]] bool HasAnyRoute(uint32_t id);
// Grows with every change of the routes (updates and clean-ups): lists
// prepared from them are stale once it moves.
[[nodiscard]] uint64_t RouteChanges();

Voro_Routing::PermissionsCache& VideoPermissions();
// What the routing state keeps about a client that leaves.
void ForgetClientRoutingState(const DavAde::RelayClient& client);

}  // namespace ferryman
