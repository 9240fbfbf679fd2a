#pragma once
// Emulates the command port of a caption encoder: takes the bytes that a
// captioning client sends to an encoder (Ctrl-A commands, roll-up caption
// text, raw CEA-608 bytes), answers each command with the encoder's reply and
// collects the CEA-608 byte pairs that the encoder would insert. For an
// application that stands in for an encoder. No locks: calls on one parser
// must not overlap. Never throws on any input.

#include <cstddef>
#include <string>
#include <vector>

#include "VoroExport.h"

class VORO_API EncoderCommandParser {
 public:
  EncoderCommandParser() = default;

  // Empties the collected output and the roll-up line and returns to command
  // mode; bytes of an unfinished command stay pending.
  void reset();

  // Processes the bytes (bit 7 ignored) and returns the reply text, possibly empty.
  [[nodiscard]] std::string sendCommand(std::string sCommandStr);

  // The CEA-608 bytes produced so far, always an even number, removed from
  // the parser. A trailing control byte without its partner stays behind.
  [[nodiscard]] std::string getOutput608Buffer();

  // Pending command bytes are kept up to this many; older ones are dropped.
  static constexpr size_t kMaxCommandBufferSize = 1024;

 private:
  enum class se_state { SE_IDLE = 0, SE_IN_A2 = 1, SE_IN_A3 = 2 };

  [[nodiscard]] std::string ParseCommandBuffer();
  [[nodiscard]] static std::vector<std::string> SeparateArgs(const std::string& sIn);
  [[nodiscard]] bool ParseCtrlA2Args(const std::vector<std::string>& vArgs);
  [[nodiscard]] bool ParseCtrlA3Args(const std::vector<std::string>& vArgs);
  void ProcessCtrlA2(char cIn);
  void ProcessCtrlA3(char cIn);
  void AppendToCommandBuffer(char cIn);
  void DropRowCodesOutsideRawBlock();
  void PadOutputToPairBoundary();

  se_state _state = se_state::SE_IDLE;
  std::string _s608Buffer;
  std::string _sCommandBuffer;
  bool _bF1NotF2 = true;
  int _nPairing = 4;
  int _nChannel = 1;
  int _nRollupRows = 3;
  int _nBaseRow = 15;
  int _nEscapeBytesLeft = 0;  // raw block: payload bytes of a Unicode escape still to come
  std::string _sModeBuffer;
  bool _bCommandBufferOverflowLogged = false;
};
