// The last step of a client's move to a relay: a message-answer worker records
// the relay's confirmation of the client (or of a relay-to-relay trunk), with
// its own database connection.
#pragma once

#include "ClientInfo.h"

class VoroDBConn;

// Records that relay nNewRelayID confirmed ci (loaded; updated in place): the
// session's relay, its access-code links or, for an encoder, the codes it
// serves. 1.
int AttachClientToRelay(VoroDBConn& dbc, client_info& ci, int nNewRelayID);
