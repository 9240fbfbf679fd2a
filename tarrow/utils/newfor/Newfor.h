#pragma once
// Newfor teletext subtitles from the engine's own CEA-608 caption bytes: the
// bytes are decoded again with a CC1 decoder, the displayed rows become
// teletext packets, and each Newfor command goes to the encoder as caption
// command bytes. Called from the engine's main thread only; no lock.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "CaptionDecoder.h"
#include "RollupCaptionState.h"
#include "TeletextApi.h"

// The caption formatter's display style.
enum display_style { ROLLUP = 0, POPON = 1 };

// What Newfor needs of the captioner connection: one call per command, the
// bytes sent unchanged as one caption command message.
class CaptionCommandSender {
 public:
  virtual ~CaptionCommandSender() = default;
  virtual void SendCaptionCommands(const char* data, int len) = 0;
};

class Newfor {
 public:
  static constexpr size_t kMaxRows = 4;

  // `conn` is not owned and must outlive this object. Sends nothing.
  Newfor(unsigned short teletextPage, std::string baseModel, unsigned int baseRow, unsigned int numRows,
         CaptionCommandSender* conn);

  // One caption's CC1 bytes: set-page, set-language, then what the caption
  // shows. POPON sends finished captions whole; anything else sends roll-up
  // rows as they change, word by word.
  void sendCaptions(const std::string& s608Data, display_style displayStyle);
  void clearSubtitle();
  void setPage(unsigned short teletextPage);
  void setLang(const std::string& baseModel);

 private:
  void _sendPopOn(const std::string& s608Data);
  void _sendRollUp(const std::string& s608Data);
  void _sendFromCTextVector(const std::vector<ContiguousText_C>& rows);
  // Sends `len` bytes of a command built into a buffer of `capacity` bytes,
  // after checking the count; false (and a log line) when it is out of range.
  bool _sendCommand(const unsigned char* buffer, int len, size_t capacity, const char* what);

  uint16_t _teletextPage;
  std::string _baseModel;
  uint32_t _baseRow;
  uint32_t _numRows;
  CaptionCommandSender* _pVoroConn;
  CaptionDecoder _capDec;
  std::array<RollupCaptionState::Row, kMaxRows> _lastCaptionDecode;
};

// The file's helpers, open to tests.
namespace newfor_internal {
// Pieces of roll-up data, each but the last ending with a space; control
// pairs and escapes stay whole, with the word that follows them.
std::vector<std::string> split_608_data(const std::string& data);
// The teletext language of a recogniser base model such as "en-US_BroadbandModel".
ttxt_lang_val base_model_to_ttxt_lang_val(const std::string& baseModel);
// A row record; `ttxt_row` as given, runs past the eighth folded into the eighth.
ContiguousText_C make_ContiguousText_C(int ttxt_row, int ttxt_col, const RollupCaptionState::Row& runs);
}  // namespace newfor_internal
