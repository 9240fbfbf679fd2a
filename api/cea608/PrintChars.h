#pragma once

#include "VoroExport.h"

// Debug dumps of raw byte buffers into the library's log sink (standard
// output unless the application installed its own), printable bytes as they
// are and every other byte as a bracketed decimal number; no line feed is
// added. Nothing is written for a null pointer or a length below 1.
//
// Only the library's namespace holds one: the servers have a global
// printchars of their own that logs, and a second global definition here
// would clash when both are linked, or silently take the place of theirs
// when this library is loaded beside them.

namespace VoroAPI {

// 'A', 0x01 prints "A[1]".
VORO_API void printchars(const char* cpChars, int nLen);

}  // namespace VoroAPI
