// The captioner's own output line, in a header named like one of the
// library's: the library's headers must neither take its place nor be
// replaced by it.
#pragma once

#include <cstdio>

namespace captioner {

inline void LogPrint(const char* what, const char* detail = "") { std::printf("%s%s\n", what, detail); }

}  // namespace captioner
