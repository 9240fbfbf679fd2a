// The main loop's upkeep of sessions in the database: what start-up does with
// the rows it finds, the purge of sessions lost for too long, and the flush
// of the event log. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class VoroDBConn;

// Lost sessions purged per check, so a mass disconnect cannot stall the loop.
constexpr int kMaxTimeoutsToProcessPerLoop = 10;

// Gives sessions found at start-up, which no connection backs any more, a
// lost-since time of now, so the purge removes them unless they come back.
void MarkSessionsLost(VoroDBConn& dbc, const std::vector<uint32_t>& ids);

// Marks lost the sessions without a relay other than our own row: left by an
// earlier run, or by a master that is gone. Run when this server starts to
// serve, never while another one does: a standby starting up would take the
// master's relays from it.
void MarkOrphanedSessionsLost(VoroDBConn& dbc, uint32_t ownId);

// Removes up to kMaxTimeoutsToProcessPerLoop sessions lost for longer than
// the grace period, telling their relays.
void PurgeLostSessions(VoroDBConn& dbc);

// Writes the queued event-log rows now and deletes access-code rows that no
// session uses any more.
void FlushEventLogAndUnusedCodes(VoroDBConn& dbc);

// Logs and records a relay that stayed silent too long.
void RecordRelayIdleTimeout(VoroDBConn& dbc, int relayId, double idleSeconds);

// Writes what the event log still holds and stops it; at shut-down, after
// every worker has stopped.
void CloseEventLog();
