// castellan's process-wide objects: the client table, the relay out-queues
// and the records through which its threads hand work to each other.
#pragma once

#include "ClientTable.h"
#include "NetMsgQueue.h"
#include "WorkerRecords.h"

// Every connected client and relay. Only the main thread adds to it; any
// thread may look clients up.
extern DavAde::ClientTable ctClients;
