#include "CastellanGlobals.h"

#include "CastellanConfig.h"

static_assert(kMaxMessageWorkerThreads == kMaxMessageAnswerWorkers, "one worker record per worker thread");

DavAde::ClientTable ctClients;
