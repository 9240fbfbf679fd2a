// The names the link machines' states and events are logged and traced by.
#pragma once

#include "LinkMachines.h"

namespace VoroAPI {

const char* Name(CsState s);
const char* Name(CsEvent e);
const char* Name(RsState s);
const char* Name(RsEvent e);

}  // namespace VoroAPI
