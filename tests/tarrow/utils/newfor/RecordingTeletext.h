#pragma once
// A stand-in for the teletext packet library that records each call, so
// that tests see the commands Newfor asks for at the library interface.

#include <string>
#include <vector>

namespace recording_teletext {

struct Settings {
  long packetCount = -1;      // packets a build reports; -1: the header and one per row
  int setBufferResult = -1;   // byte count a set-buffer reports; -1: its size
  int zeroByteAt = -1;        // set-buffer byte left zero
  int onePacketResult = 1;    // display and clear byte counts
};

// One line per call, e.g. "packets 23:0:HI |21:0:YOU", "buffer 7", "display".
std::vector<std::string>& Calls();
Settings& Config();
void Reset();

}  // namespace recording_teletext
