// Identifies the library build; the rest of the client library is compiled
// in from the static libraries it links whole.
extern "C" const char* vorocpp_version() { return "0.1.0"; }
