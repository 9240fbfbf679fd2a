#pragma once
// The receive-side sequence window of one RTP socket: decides for each
// received sequence number whether it belongs to the stream being played,
// adopts a new stream only on its third consecutive number, refuses packets
// at or before the floor the playout has consumed, and counts wraps of the
// 16-bit counter. Used by the socket's receive thread only.

#include <cstdint>

#include "RtpLogLimiter.h"
#include "VoroExport.h"

enum VORO_SEQUENCE_RC {
  VSRC_START_NEW_SEQ = 0,
  VSRC_ACCEPT_CURR_SEQ = 1,
  VSRC_REJECT_CURR_SEQ = 2,
};

class VORO_API VoroRtpSequenceHistory {
 public:
  static constexpr uint16_t PROBATION_MAX = 3;
  static constexpr uint16_t DFLT_REORDER_MAX = 30;

  VoroRtpSequenceHistory();

  void reset();
  [[nodiscard]] VORO_SEQUENCE_RC pushNewSeqNum(uint16_t sequence);
  // b - a as a signed 16-bit number: signed_diff(65535, 0) is +1.
  static int signed_diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(b - a)); }
  void setAcceptFloor(uint16_t sequence);

  void setReorderThreshold(uint16_t n) { reorder_threshold = n; }
  uint16_t getReorderThreshold() const { return reorder_threshold; }
  bool inValidSequence() const { return in_valid_seq; }
  uint16_t getMostRecentValidSequence() const { return most_recent_valid_seq; }
  uint16_t getMaxValidSequence() const { return max_valid_seq; }
  uint64_t getMaxValidExtendedSequence() const { return wraps * 65536 + max_valid_seq; }
  uint64_t getWraps() const { return wraps; }

 private:
  [[nodiscard]] VORO_SEQUENCE_RC Probation(uint16_t sequence);

  bool in_valid_seq = false;
  uint16_t max_valid_seq = 0;
  bool floor_seq_in_use = false;
  uint16_t floor_seq = 0;
  uint16_t most_recent_valid_seq = 0;
  uint16_t most_recent_probation_seq = 0;
  uint16_t probationCntr = PROBATION_MAX;
  uint16_t reorder_threshold = DFLT_REORDER_MAX;
  uint64_t wraps = 0;
  RtpLogLimiter _log;
};
