#include "CastellanGlobals.h"

#include "MainThreadContext.h"

DavAde::ClientTable ctClients;

std::map<uint8_t, uint64_t> msgRxCounters;

void incrementRxCounter(uint8_t type) { ++msgRxCounters[type]; }
