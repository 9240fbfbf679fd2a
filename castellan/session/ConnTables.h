// What happens to the live access codes an encoder serves when it comes
// online: primary encoder, captioning and member links brought up to date.
// Any thread, with its own VoroDBConn.
#pragma once

#include "ClientInfo.h"

class VoroDBConn;

// Operation codes of UpdateConnTables; only NEW_ENC does anything.
enum { NO_OP = 0, NEW_ENC = 2, JOIN_MULTI_AC = 3 };

// NEW_ENC: brings every live access code that names the encoder up to date.
// 0, or -1 for any other operation (or, by id, an unknown session).
int UpdateConnTables(VoroDBConn& dbc, client_info& ci, int nOP);
int UpdateConnTables(VoroDBConn& dbc, int id, int nOP);
