#pragma once
// Turns the CEA-608 byte stream of one caption service (CC1 to CC4) into text
// and display state: the pop-on caption being loaded, the roll-up rows or the
// paint-on display. Its holder feeds it buffers of any length, split
// anywhere, from one thread at a time; after each call the holder reads the
// call's text, flags and errors and the display models. Decoding never stops
// on bad input: each broken rule becomes a CEA608DecodeError when the caller
// passes a vector for them. Besides the CEA-608 code set it reads the KS X
// 1001 two-byte mode and the 0x7F Unicode escape.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CEA608DecodeError.h"
#include "PaintOnCaptionState.h"
#include "PopOnCaption.h"
#include "RollupCaptionState.h"
#include "VoroExport.h"

class VORO_API CaptionDecoder {
 public:
  // Caption styles as checkCaptionStyle reports them.
  static constexpr int kStylePopOn = 0;
  static constexpr int kStylePaintOn = 1;
  static constexpr int kStyleRollUp = 2;

  // A decoder for service `svc` (1 to 4); any other value reads no caption
  // service. Field-bit stripping starts off.
  explicit CaptionDecoder(int svc);
  // A placeholder for service 0; holders move-assign a real decoder over it.
  CaptionDecoder();

  // Decodes `nLen` bytes of `pszCapIn`, never reading beyond them (a null
  // buffer or a length below 1 decodes nothing). `csCapOut` and, when given,
  // `*unicodeCapOut` are replaced by this call's text; this call's decode
  // errors are appended to `*captionDecodeErrors` when given, and belong to
  // the caller. `newforPoponPreventClear` is accepted for older callers: text
  // that follows an End of Caption is always kept as the next caption, so
  // there is nothing left for it to keep.
  void outtask608(const char* pszCapIn, std::string& csCapOut, int nLen,
                  std::vector<CEA608DecodeError*>* captionDecodeErrors = nullptr,
                  std::wstring* unicodeCapOut = nullptr, bool newforPoponPreventClear = false);

  // After a call that finished a caption: the last caption it finished;
  // otherwise the caption being loaded.
  [[nodiscard]] PopOnCaption getCurrentCaption() const;
  // Every caption that an End of Caption finished during the last call, in
  // order; valid until the next call.
  [[nodiscard]] const std::vector<PopOnCaption>& getFinishedCaptions() const { return _finishedCaptions; }
  // The caption being loaded, text that followed the last End of Caption included.
  [[nodiscard]] const PopOnCaption& getLoadingCaption() const { return currentCaption; }
  [[nodiscard]] const PopOnCaption::ContiguousText& getLoadingChunk() const { return currentChunk; }
  [[nodiscard]] bool getCurrentCaptionFinished() const { return currentCaptionFinished; }
  [[nodiscard]] bool getSendErase() const { return sendErase; }
  [[nodiscard]] RollupCaptionState& getRollupStateRef() { return _rollupState; }
  [[nodiscard]] PaintOnCaptionState& getPaintOnStateRef() { return _paintOnState; }
  [[nodiscard]] int GetChannel() const { return _svc; }
  void EnableVoroFieldBitStripping(bool bEnable) { _bVoroFieldBitStripping = bEnable; }
  [[nodiscard]] bool IsEnabledVoroFieldBitStripping() const { return _bVoroFieldBitStripping; }

  // One pair for a pop-on-only user: (the finished caption, true) after an
  // End of Caption, else (an empty caption, whether the pair erased the
  // screen). Throws std::invalid_argument for the roll-up and paint-on codes
  // of CC1.
  [[nodiscard]] std::pair<PopOnCaption, bool> DecodePopOn608(BYTE byte1, BYTE byte2);

  // The style that the pair selects, else the current one.
  [[nodiscard]] int checkCaptionStyle(BYTE byte1, BYTE byte2) const;

 private:
  enum class MultibyteState { WAITING_FOR_1ST_PAIR = 0, WAITING_FOR_2ND_PAIR = 1 };

  // What the second step of the control path acts on.
  enum class ControlKind {
    kInvalid,
    kPreambleAddress,
    kBackgroundAttribute,
    kMidRowOrSpecial,
    kExtendedSet1,
    kExtendedSet2,
    kTabOrAttribute,
    kMiscellaneous,
  };

  // Miscellaneous control codes by second byte 0x20-0x2F.
  enum class MiscCode {
    kRCL = 0x20,
    kBS = 0x21,
    kAOF = 0x22,
    kAON = 0x23,
    kDER = 0x24,
    kRU2 = 0x25,
    kRU3 = 0x26,
    kRU4 = 0x27,
    kFON = 0x28,
    kRDC = 0x29,
    kTR = 0x2A,
    kRTD = 0x2B,
    kEDM = 0x2C,
    kCR = 0x2D,
    kENM = 0x2E,
    kEOC = 0x2F,
  };

  void StripVoroFieldBits(std::string& bytes) const;
  void RunPairLoop(const BYTE* data, size_t len);
  void DecodePair();
  void setdflags(BYTE byte1, BYTE byte2);
  void edscom();
  void control();
  [[nodiscard]] ControlKind scanctrl() const;
  bool DoMiscellaneous();
  // What the miscellaneous codes with more than one step do.
  void ResumeCaptionLoading();
  void Backspace();
  void StartRollUp();
  void ResumeDirectCaptioning();
  void RestartText();
  void EraseDisplayedMemory();
  void CarriageReturn();
  void EraseNonDisplayedMemory();
  void EndOfCaption();
  bool DoTabOrAttribute();
  bool DoBackgroundAttribute();
  bool DoPreambleAddress();
  bool DoMidRowOrSpecial();
  bool DoExtendedCharacter(size_t index);
  void character();
  void decputc(char c);
  void PutWideCharacter(wchar_t codePoint);
  void AddToDisplayModel(wchar_t wide);
  void AdvanceCursor();
  void MoveToTabStop(int target);
  void WriteLineFeed();
  void WriteSpaces(int count);
  void CheckAttributePrecededBySpace();
  void SelectCaptionMode();
  void SelectTextMode();
  void ResetAttributes();
  void FinishCaption();
  [[nodiscard]] bool CharactersApply() const;
  [[nodiscard]] bool RollUpActive() const;
  [[nodiscard]] wchar_t unicodeCodePointForSequence() const;
  [[nodiscard]] static wchar_t _unicodeCodePointForKsxPair(BYTE byte1, BYTE byte2);
  void reportError(cea608DecodeErrorCode_t errorCode);

  BYTE fldsel = 0;
  BYTE curcurs = 1;
  BYTE currow = 0;
  BYTE dbyt1 = 0;
  BYTE dbyt2 = 0;
  BYTE dec_flags = 0;
  BYTE mode = 0;
  BYTE rolmod = 0xC0;
  BYTE decstat = 0;
  BYTE edstat = 0;
  bool _bKsxMode = false;
  std::string csCharOut;
  std::wstring unicodeCharOut;
  BYTE byte1 = 0;
  BYTE byte2 = 0;
  bool bLeftover = false;
  int _svc = 0;
  bool _bVoroFieldBitStripping = false;
  PopOnCaption currentCaption;
  PopOnCaption::ContiguousText currentChunk;
  std::vector<PopOnCaption> _finishedCaptions;
  PopOnCaption::foregroundColor_t currentFgColor = PopOnCaption::FG_WHITE;
  bool currentUnderline = false;
  bool currentItalics = false;
  bool currentCaptionFinished = false;
  bool sendErase = false;
  bool bPaintOnInProgress = false;
  RollupCaptionState _rollupState;
  PaintOnCaptionState _paintOnState;
  std::vector<CEA608DecodeError*>* _captionDecodeErrors = nullptr;
  bool _bTextOverflowed = false;
  MultibyteState multibyteCharacterDecodeState = MultibyteState::WAITING_FOR_1ST_PAIR;
  BYTE unicodeSequence[4] = {0, 0, 0, 0};
  std::string _sStripped;  // stripping works on this copy; kept for its capacity
};
