// The connection server's one table of connected clients. Only the event
// loop adds, removes and closes clients; other threads look them up.
#pragma once

#include "ClientTable.h"

extern DavAde::ClientTable ctClients;
