// Identifies the library build; the rest of the client library is compiled
// in from the static libraries it links whole.
#include "VoroExport.h"

extern "C" VORO_API const char* vorocpp_version() { return "0.1.0"; }
