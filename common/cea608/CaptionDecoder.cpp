/*
 * Turns CEA-608 byte pairs into plain text and into caption models for pop-on, roll-up and
 * paint-on. outtask608 passes a buffer to RunPairLoop, which forms pairs and gives each to
 * DecodePair, and that sends it to control(), character() or edscom(). Control codes change
 * `mode`, the cursor and the attributes, which decide where later characters go and whether they
 * count at all. Characters reach both the output strings and the model of the active style. This
 * state lasts between calls, so one decoder must receive its stream in order and from one thread
 * at a time.
 */
#include "CaptionDecoder.h"

#include <algorithm>
#include <stdexcept>

#include "CEA608CharacterTables.h"
#include "KSX1001.h"

namespace {

// Bits of `mode`.
constexpr BYTE kModeRollUp = 0x02;
// This bit and the next are set by the constructor and stay fixed for the decoder's life.
constexpr BYTE kModeDataChannel1 = 0x04;
constexpr BYTE kModeCaptionService = 0x08;
constexpr BYTE kModeOwnChannel = 0x10;
// The last mode command selected this decoder's kind of service. It outlasts codes of the other
// data channel, so that control() can restore kModeCharactersApply from it.
constexpr BYTE kModeWanted = 0x20;
// Characters that arrive now belong to this decoder. Cleared at each control pair and set again if
// the pair is on its channel.
constexpr BYTE kModeCharactersApply = 0x40;

// Bits of the other state bytes.
constexpr BYTE kDecFlagRepeat = 0x08;         // dec_flags: pair equals the previous one
// Lets DecodePair drop the second copy of a code that was acted on.
constexpr BYTE kDecStatHandledControl = 0x80;  // decstat: previous pair was a handled control pair
constexpr BYTE kEdStatXds = 0x02;             // edstat: XDS packet in progress

// A null byte with its odd-parity bit. RunPairLoop turns a raw 0 into this, so both forms compare
// equal.
constexpr BYTE kPadByte = 0x80;
constexpr BYTE kEscapeByte = 0x7F;
constexpr BYTE kSolidBlockOrParityError = 0xFF;
constexpr BYTE kXdsEnd = 0x0F;
constexpr BYTE kDataChannel2Bit = 0x08;
constexpr BYTE kKsxSwitchFirst = 0x17;
constexpr BYTE kKsxModeOn = 0x29;
constexpr BYTE kKsxModeOff = 0x24;

constexpr char kBackspace = 0x08;
constexpr char kLineFeed = 0x0A;
// Columns count from 1, so this is both the last column and the row length.
constexpr int kLastColumn = 32;
constexpr int kMaxPopOnRows = 4;
constexpr wchar_t kMaxCodePoint = 0x10FFFF;

// (0x10 * 95 + 0x20) * 111 + 0x10: removes the offsets of the three escape bytes.
constexpr int kEscapeOffset = 172288;

// Drops the parity bit, so the tests below work with or without it.
constexpr BYTE Low7(BYTE b) { return b & 0x7F; }
constexpr bool IsNullClass(BYTE b) { return Low7(b) < 0x10; }
constexpr bool IsControlClass(BYTE b) { return Low7(b) >= 0x10 && Low7(b) <= 0x1F; }
constexpr bool IsPrintable(BYTE b) { return Low7(b) >= 0x20; }

// Surrogates, 0xD800 to 0xDFFF, are not characters by themselves and are refused.
constexpr bool IsScalarValue(int codePoint) {
  return codePoint >= 0 && codePoint <= static_cast<int>(kMaxCodePoint) && !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
}

// Services 1 and 3 use data channel 1, and 1 to 4 are caption services. Any other number, such as
// the default constructor's 0, gives a text decoder on data channel 2.
BYTE InitialMode(int svc) {
  BYTE m = 0;
  if (svc == 1 || svc == 3) {
    m |= kModeDataChannel1;
  }
  if (svc >= 1 && svc <= 4) {
    m |= kModeCaptionService;
  }
  return m;
}

BYTE FieldOf(int svc) {
  if (svc == 1 || svc == 2) {
    return 1;
  }
  if (svc == 3 || svc == 4) {
    return 2;
  }
  return 0;
}

}  // namespace

CaptionDecoder::CaptionDecoder(int svc) : fldsel(FieldOf(svc)), mode(InitialMode(svc)), _svc(svc) {}

CaptionDecoder::CaptionDecoder() : CaptionDecoder(0) {}

void CaptionDecoder::outtask608(const char* pszCapIn, std::string& csCapOut, int nLen,
                                std::vector<CEA608DecodeError*>* captionDecodeErrors, std::wstring* unicodeCapOut,
                                bool /*newforPoponPreventClear*/) {
  const BYTE* data = reinterpret_cast<const BYTE*>(pszCapIn);
  // A null pointer or a length below 1 decodes nothing, but the call still empties the output and
  // drops captions finished earlier.
  size_t len = (pszCapIn == nullptr || nLen < 1) ? 0 : static_cast<size_t>(nLen);
  if (_bVoroFieldBitStripping && len > 0) {
    // Works on a copy because the caller's buffer is const.
    _sStripped.assign(pszCapIn, len);
    StripVoroFieldBits(_sStripped);
    data = reinterpret_cast<const BYTE*>(_sStripped.data());
    len = _sStripped.size();
  }

  csCharOut.clear();
  unicodeCharOut.clear();
  // Held only during this call, since the vector belongs to the caller and may be gone afterwards.
  _captionDecodeErrors = captionDecodeErrors;

  // The caller has had the captions finished last time. What was loaded after
  // their End of Caption is the next caption and stays.
  if (currentCaptionFinished) {
    _finishedCaptions.clear();
    currentCaptionFinished = false;
  }
  // Reports an erase seen in this call only.
  sendErase = false;

  RunPairLoop(data, len);

  _captionDecodeErrors = nullptr;
  csCapOut = csCharOut;
  if (unicodeCapOut != nullptr) {
    *unicodeCapOut = unicodeCharOut;
  }
}

void CaptionDecoder::StripVoroFieldBits(std::string& bytes) const {
  // The transport marks field-2 bytes with bit 7.
  const bool bKeepField1 = _svc == 1 || _svc == 2;
  size_t kept = 0;
  for (char c : bytes) {
    const bool bField2 = (static_cast<BYTE>(c) & 0x80) != 0;
    // For services 1 and 2 a byte with bit 7 set is dropped; for the others a byte without it is.
    // Service 1 keeps 0x14 from the bytes 0x14 0x94, and service 3 keeps the 0x94 and stores it as
    // 0x14.
    if (bField2 == bKeepField1) {
      continue;
    }
    // Packs the kept bytes in place; `kept` never passes the byte being read.
    bytes[kept++] = bKeepField1 ? c : static_cast<char>(c & 0x7F);
  }
  bytes.resize(kept);
}

void CaptionDecoder::RunPairLoop(const BYTE* data, size_t len) {
  size_t i = 0;
  while (i < len) {
    // byte1 still holds the last byte of the previous call, so the first byte here completes that
    // pair.
    if (bLeftover) {
      byte2 = data[i];
      bLeftover = false;
    } else {
      byte1 = data[i++];
      if (i == len) {
        bLeftover = true;  // waits for its partner in the next call
        break;
      }
      // i is not advanced yet, because this byte may prove to be the start of the next pair.
      byte2 = data[i];
    }
    if (byte1 == 0) {
      byte1 = kPadByte;
    }
    if (byte2 == 0) {
      byte2 = kPadByte;
    }

    // A control byte in the second position, or an escape that starts there,
    // begins the next pair instead.
    bool bWholePair = true;
    // After a null-class byte or halfway through an escape, the second byte is data whatever its
    // value, so the pair must not be split.
    if (IsNullClass(byte1) || multibyteCharacterDecodeState == MultibyteState::WAITING_FOR_2ND_PAIR) {
      bWholePair = true;
    } else if (IsControlClass(byte2) && byte1 != kEscapeByte) {
      // The bytes 0x41 0x14 0x2C become the pairs 0x41 0 and 0x14 0x2C, which brings the stream
      // back into step after a lost byte. An escape is exempt because its second byte may be in
      // the control range.
      bWholePair = false;
    } else if (!IsControlClass(byte1) && byte2 == kEscapeByte) {
      bWholePair = false;
    }
    if (bWholePair) {
      ++i;
    } else {
      // Zero is not printable, so character() shows only the first byte.
      byte2 = 0;
    }
    DecodePair();
  }
}

// Compares before storing, so dbyt1 and dbyt2 still hold the previous pair at the test.
void CaptionDecoder::setdflags(BYTE b1, BYTE b2) {
  if (b1 == dbyt1 && b2 == dbyt2) {
    dec_flags |= kDecFlagRepeat;
  } else {
    dec_flags &= static_cast<BYTE>(~kDecFlagRepeat);
  }
  dbyt1 = b1;
  dbyt2 = b2;
}

void CaptionDecoder::DecodePair() {
  setdflags(byte1, byte2);

  // Control codes are sent twice; the copy is dropped, a third is decoded again.
  if (decstat & kDecStatHandledControl) {
    // Any next pair clears the mark, so a copy is dropped only when it follows directly.
    decstat &= static_cast<BYTE>(~kDecStatHandledControl);
    if (dec_flags & kDecFlagRepeat) {
      return;
    }
  }

  // Caught before control(), which would report these codes as invalid. They are not marked; a
  // second copy just sets the same value.
  if (Low7(dbyt1) == kKsxSwitchFirst && Low7(dbyt2) == kKsxModeOn) {
    _bKsxMode = true;
    return;
  }
  if (Low7(dbyt1) == kKsxSwitchFirst && Low7(dbyt2) == kKsxModeOff) {
    _bKsxMode = false;
    return;
  }
  // Must come before the test for null-class bytes, or padding on field 2 would be taken for the
  // start of an XDS packet.
  if (dbyt1 == kPadByte) {
    character();
  } else if (IsNullClass(dbyt1) && fldsel == 2) {
    edscom();
  } else if (IsControlClass(dbyt1)) {
    control();
  } else {
    character();
  }
}

// XDS travels on field 2 only; its packets are skipped, not decoded.
void CaptionDecoder::edscom() {
  mode |= kModeCharactersApply;
  if (Low7(dbyt1) != kXdsEnd) {
    // Only control() clears this bit; until then character() discards its pairs.
    edstat |= kEdStatXds;
  }
}

bool CaptionDecoder::CharactersApply() const { return (mode & kModeCharactersApply) != 0; }

bool CaptionDecoder::RollUpActive() const { return (mode & kModeRollUp) != 0; }

CaptionDecoder::ControlKind CaptionDecoder::scanctrl() const {
  // A pair that RunPairLoop split has 0 here and ends up invalid.
  if (!IsPrintable(dbyt2)) {
    return ControlKind::kInvalid;
  }
  // Comes before the switch because a second byte from 0x40 up means a preamble address for any
  // control byte.
  if (Low7(dbyt2) >= 0x40) {
    return ControlKind::kPreambleAddress;
  }
  // The mask removes the parity and data channel bits, so 0x14, 0x1C and 0x9C all give 0x14.
  switch (dbyt1 & 0x77) {
    case 0x10:
      return ControlKind::kBackgroundAttribute;
    case 0x11:
      return ControlKind::kMidRowOrSpecial;
    case 0x12:
      return ControlKind::kExtendedSet1;
    case 0x13:
      return ControlKind::kExtendedSet2;
    case 0x17:
      return ControlKind::kTabOrAttribute;
    case 0x14:
      // Field 1 sends the miscellaneous codes with 0x14 and field 2 with 0x15; the wrong one for
      // the field is invalid.
      return fldsel != 2 ? ControlKind::kMiscellaneous : ControlKind::kInvalid;
    case 0x15:
      return fldsel == 2 ? ControlKind::kMiscellaneous : ControlKind::kInvalid;
    default:
      return ControlKind::kInvalid;
  }
}

void CaptionDecoder::control() {
  // Done before the channel test, so a control code of either channel ends the skipping of XDS.
  edstat &= static_cast<BYTE>(~kEdStatXds);
  mode &= static_cast<BYTE>(~(kModeOwnChannel | kModeCharactersApply));

  // A code of the other data channel silences characters until one of ours.
  const bool bPairOnChannel2 = (dbyt1 & kDataChannel2Bit) != 0;
  const bool bDecoderOnChannel2 = (mode & kModeDataChannel1) == 0;
  if (bPairOnChannel2 != bDecoderOnChannel2) {
    return;
  }
  mode |= kModeOwnChannel;
  // A code on our channel is enough to accept characters again, unless the last mode command chose
  // the other kind of service.
  if (mode & kModeWanted) {
    mode |= kModeCharactersApply;
  }

  bool bMarked = false;
  const ControlKind kind = scanctrl();
  switch (kind) {
    case ControlKind::kInvalid:
      reportError(INVALID_CONTROL_CODE);
      break;
    case ControlKind::kPreambleAddress:
      bMarked = DoPreambleAddress();
      break;
    case ControlKind::kBackgroundAttribute:
      bMarked = DoBackgroundAttribute();
      break;
    case ControlKind::kMidRowOrSpecial:
      bMarked = DoMidRowOrSpecial();
      break;
    case ControlKind::kExtendedSet1:
      // Second bytes 0x20 to 0x3F give table entries 0 to 31; the other set keeps the 0x20 and so
      // gives 32 to 63.
      bMarked = DoExtendedCharacter(static_cast<size_t>((dbyt2 & 0x3F) - 0x20));
      break;
    case ControlKind::kExtendedSet2:
      bMarked = DoExtendedCharacter(static_cast<size_t>(dbyt2 & 0x3F));
      break;
    case ControlKind::kTabOrAttribute:
    case ControlKind::kMiscellaneous:
      // Limits both groups to 0x20 to 0x2F before DoMiscellaneous casts the byte to its enum.
      if (Low7(dbyt2) > 0x2F) {
        reportError(INVALID_CONTROL_CODE);
      } else if (kind == ControlKind::kTabOrAttribute) {
        bMarked = DoTabOrAttribute();
      } else {
        bMarked = DoMiscellaneous();
      }
      break;
  }
  // Handlers return false for codes they did not accept, and a copy of such a code is decoded
  // again.
  if (bMarked) {
    decstat |= kDecStatHandledControl;
  }
}

// The same command wakes a caption decoder and silences a text decoder; SelectTextMode does the
// reverse.
void CaptionDecoder::SelectCaptionMode() {
  if (mode & kModeCaptionService) {
    mode |= kModeWanted | kModeCharactersApply;
  } else {
    mode &= static_cast<BYTE>(~(kModeWanted | kModeCharactersApply));
  }
}

void CaptionDecoder::SelectTextMode() {
  if (mode & kModeCaptionService) {
    mode &= static_cast<BYTE>(~(kModeWanted | kModeCharactersApply));
  } else {
    mode |= kModeWanted | kModeCharactersApply;
  }
}

void CaptionDecoder::ResetAttributes() {
  currentUnderline = false;
  currentItalics = false;
  currentFgColor = PopOnCaption::FG_WHITE;
}

// Every miscellaneous code is marked, whether it acted or not.
bool CaptionDecoder::DoMiscellaneous() {
  const auto code = static_cast<MiscCode>(Low7(dbyt2));
  switch (code) {
    case MiscCode::kRCL:
      ResumeCaptionLoading();
      break;
    case MiscCode::kBS:
      Backspace();
      break;
    case MiscCode::kAOF:
    case MiscCode::kAON:
      reportError(INVALID_CONTROL_CODE);
      break;
    case MiscCode::kDER:
      break;
    case MiscCode::kRU2:
    case MiscCode::kRU3:
    case MiscCode::kRU4:
      StartRollUp();
      break;
    case MiscCode::kFON:
      // Flash is not modelled; only the space that the code occupies is kept.
      if (CharactersApply()) {
        decputc(' ');
      }
      break;
    case MiscCode::kRDC:
      ResumeDirectCaptioning();
      break;
    case MiscCode::kTR:
      RestartText();
      break;
    case MiscCode::kRTD:
      mode |= kModeRollUp;
      SelectTextMode();
      break;
    case MiscCode::kEDM:
      EraseDisplayedMemory();
      break;
    case MiscCode::kCR:
      CarriageReturn();
      break;
    case MiscCode::kENM:
      EraseNonDisplayedMemory();
      break;
    case MiscCode::kEOC:
      EndOfCaption();
      break;
  }
  return true;
}

void CaptionDecoder::ResumeCaptionLoading() {
  mode &= static_cast<BYTE>(~kModeRollUp);
  // Leaving roll-up drops its rows, so they cannot show up again when roll-up is next entered.
  _rollupState.clear();
  bPaintOnInProgress = false;
  if (!currentCaption.empty() || !currentChunk.empty()) {
    reportError(RCL_WHILE_LOADING_CAPTION);
  }
  SelectCaptionMode();
}

void CaptionDecoder::Backspace() {
  if (CharactersApply()) {
    if (curcurs <= 1) {
      reportError(BACKSPACE_IN_FIRST_COLUMN);
    }
    // Called in the first column too: the output gets its backspace and decputc keeps the cursor
    // at 1.
    decputc(kBackspace);
  }
}

void CaptionDecoder::StartRollUp() {
  // The codes 0x25, 0x26 and 0x27 give 2, 3 and 4 rows.
  const int rows = Low7(dbyt2) - 0x23;
  if (!RollUpActive()) {
    // Entering roll-up starts at the bottom row, in the display state too.
    rolmod = static_cast<BYTE>(0xF0 | rows);
    _rollupState.setBaseRow(15);
    mode |= kModeRollUp;
  }
  SelectCaptionMode();
  // rolmod holds the base row in its high four bits and the depth in its low four. A change of
  // depth within roll-up keeps the base row: 0xE2 with 4 rows becomes 0xE4.
  if ((mode & kModeCaptionService) && (rolmod & 0x0F) != rows) {
    rolmod = static_cast<BYTE>((rolmod & 0xF0) | rows);
  }
  currentCaption.clear();
  currentChunk.clear();
  _rollupState.setNumRows(rows);
  bPaintOnInProgress = false;
  _paintOnState.clear();
}

void CaptionDecoder::ResumeDirectCaptioning() {
  mode &= static_cast<BYTE>(~kModeRollUp);
  bPaintOnInProgress = true;
  _rollupState.clear();
  SelectCaptionMode();
  currentCaption.clear();
  currentChunk.clear();
}

void CaptionDecoder::RestartText() {
  mode |= kModeRollUp;
  SelectTextMode();
  // A caption decoder has just been silenced by SelectTextMode and must not write anything here.
  if (!(mode & kModeCaptionService)) {
    WriteLineFeed();
    curcurs = 1;
  }
}

void CaptionDecoder::EraseDisplayedMemory() {
  if (mode & kModeCaptionService) {
    WriteLineFeed();
    // Tells DecodePopOn608 to report a cleared screen. The caption being loaded is not touched.
    sendErase = true;
    _rollupState.eraseDisplayedMemory();
    _paintOnState.eraseDisplayedMemory();
  }
}

void CaptionDecoder::CarriageReturn() {
  if (CharactersApply()) {
    if (RollUpActive()) {
      WriteLineFeed();
      _rollupState.newLine();
      curcurs = 1;
      // The new row has its full width again.
      _bTextOverflowed = false;
    } else {
      reportError(CR_IN_POP_ON_OR_PAINT_ON_MODE);
    }
  }
}

void CaptionDecoder::EraseNonDisplayedMemory() {
  if (mode & kModeCaptionService) {
    WriteLineFeed();
    curcurs = 1;
    // Row 0 is no real row, so the next preamble address always counts as a change of row.
    currow = 0;
    _bTextOverflowed = false;
    // Has to be tested before the two clears below.
    if (!currentCaption.empty() || !currentChunk.empty()) {
      reportError(LOADED_CAPTION_NOT_DISPLAYED);
    }
    currentCaption.clear();
    currentChunk.clear();
    ResetAttributes();
  }
}

void CaptionDecoder::EndOfCaption() {
  mode &= static_cast<BYTE>(~kModeRollUp);
  bPaintOnInProgress = false;
  _rollupState.clear();
  _paintOnState.clear();
  currow = 0;
  SelectCaptionMode();
  FinishCaption();
}

// The finished caption moves out of the loading memory, so that whatever the
// same buffer loads next starts the next caption and cannot change it.
void CaptionDecoder::FinishCaption() {
  // The last run of text is still outside currentCaption; without this step it would be lost and
  // its row not counted.
  if (!currentChunk.empty()) {
    currentCaption.addChunk(currentChunk);
    currentChunk.clear();
  }
  // Reported before the move, because reportError takes the row count from currentCaption.
  if (currentCaption.numRows() > static_cast<size_t>(kMaxPopOnRows)) {
    reportError(ROW_LIMIT_EXCEEDED);
  }
  // One buffer may finish several captions, so they are collected. An End of Caption with nothing
  // loaded adds an empty one.
  _finishedCaptions.push_back(std::move(currentCaption));
  // A moved-from object has no dependable content; clear() gives the next caption a known start.
  currentCaption.clear();
  currentCaptionFinished = true;
}

bool CaptionDecoder::DoTabOrAttribute() {
  if (!CharactersApply()) {
    return true;
  }
  const BYTE code = Low7(dbyt2);
  if (code >= 0x21 && code <= 0x23) {
    // Codes 0x21 to 0x23 move 1 to 3 columns. From column 31 a move of 3 gives 34, which is cut to
    // 32 and marks the row as full.
    int target = curcurs + (code - 0x20);
    if (target > kLastColumn) {
      target = kLastColumn;
      _bTextOverflowed = true;
    }
    WriteSpaces(target - curcurs);
    // Needs the old curcurs to fill the gap in roll-up, so the cursor is updated afterwards.
    MoveToTabStop(target);
    curcurs = static_cast<BYTE>(target);
    return true;
  }
  if (code == 0x20) {
    reportError(INVALID_TAB_OFFSET);
    return false;
  }
  if (code >= 0x2D) {
    // Background transparent, black text, black underlined text: checked, not applied.
    CheckAttributePrecededBySpace();
    return true;
  }
  reportError(INVALID_CONTROL_CODE);
  return false;
}

// Text typed before the tab stays where it was typed; only the cursor moves.
void CaptionDecoder::MoveToTabStop(int target) {
  if (RollUpActive()) {
    // An empty row can simply start further right. Once it has text, the gap is filled with
    // spaces, as the row has a single offset.
    if (_rollupState.getActiveRowSize() == 0) {
      _rollupState.setColOffset(target);
    } else {
      for (int column = curcurs; column < target; ++column) {
        _rollupState.addChar(L' ');
      }
    }
  } else if (bPaintOnInProgress) {
    // A copy, because the row number is needed after the run has been ended.
    const PopOnCaption::ContiguousText run = _paintOnState.getCurrentChunk();
    if (!run.empty()) {
      _paintOnState.endCurrentChunk();
      _paintOnState.setCursorRow(run.rowNumber);
    }
    _paintOnState.setCursorColumn(target);
  } else {
    if (!currentChunk.empty()) {
      // Saved before clear(), so that the new run begins on the same row.
      const int row = currentChunk.rowNumber;
      currentCaption.addChunk(currentChunk);
      currentChunk.clear();
      currentChunk.rowNumber = row;
    }
    currentChunk.columnNumber = target;
  }
}

void CaptionDecoder::CheckAttributePrecededBySpace() {
  std::wstring line;
  if (RollUpActive()) {
    line = _rollupState.getActiveRowText();
  } else if (bPaintOnInProgress) {
    line = _paintOnState.getCurrentChunk().getText();
  } else {
    line = currentChunk.getText();
  }
  // Only the current run is looked at. Directly after a preamble address or a tab it is empty,
  // which counts as no space.
  if (line.empty() || line.back() != L' ') {
    reportError(EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE);
  }
}

// Background colours are checked but never applied.
bool CaptionDecoder::DoBackgroundAttribute() {
  if (!CharactersApply()) {
    return false;
  }
  if (Low7(dbyt2) >= 0x30) {
    reportError(INVALID_CONTROL_CODE);
    return false;
  }
  CheckAttributePrecededBySpace();
  return true;
}

bool CaptionDecoder::DoPreambleAddress() {
  if (!CharactersApply()) {
    return false;
  }
  // Row 0 stands for a code that names no row. Valid codes continue with at least row 1.
  const int row = cea608::pacRow(dbyt1, dbyt2);
  if (row == 0) {
    reportError(INVALID_PAC);
    return false;
  }
  _bTextOverflowed = false;
  const BYTE code = Low7(dbyt2);

  if (RollUpActive()) {
    if ((mode & kModeCaptionService) && row != (rolmod >> 4)) {
      // Stored before the check, since reportError reads base row and depth from rolmod. With 0xF3
      // and row 2 it becomes 0x23, and 2 is below 3, so the conflict is reported.
      rolmod = static_cast<BYTE>((row << 4) | (rolmod & 0x0F));
      _rollupState.setBaseRow(row);
      if (row < (rolmod & 0x0F)) {
        reportError(ROLL_UP_BASE_ROW_CONFLICT);
      }
    }
  } else {
    curcurs = 1;
    // The text output gets a line feed only when the row changes; a second address for the same
    // row just returns the cursor.
    if (currow != row) {
      WriteLineFeed();
      currow = static_cast<BYTE>(row);
    }
    if (bPaintOnInProgress) {
      _paintOnState.endCurrentChunk();
      _paintOnState.setCursorRow(currow);
      _paintOnState.setCursorColumn(curcurs);
    } else {
      // Saves the run at the old position before the new position is set.
      if (!currentChunk.empty()) {
        currentCaption.addChunk(currentChunk);
        currentChunk.clear();
      }
      currentChunk.rowNumber = currow;
      currentChunk.columnNumber = curcurs;
    }
  }

  currentUnderline = (code & 0x01) != 0;
  // Bits 1 to 4 must be exactly 0x0E, as in 0x4E, or 0x4F with underline. Indent codes have bit 4
  // set and never match.
  currentItalics = (code & 0x1E) == 0x0E;
  currentFgColor = PopOnCaption::fgColorFromPac(code);
  // Roll-up characters are added without attributes, so the roll-up state needs its own copy kept
  // in step with these fields.
  _rollupState.setAttributes(currentUnderline, currentItalics, currentFgColor);

  if (code & 0x10) {
    // Indents go in steps of 4 columns: 0x54 has 2 in these bits and gives column 9. The range is
    // 1 to 29.
    const int target = ((code >> 1) & 0x07) * 4 + 1;
    // In roll-up the cursor may already be past the target; min() then makes the count 0.
    WriteSpaces(target - std::min<int>(target, curcurs));
    curcurs = static_cast<BYTE>(target);
    if (RollUpActive()) {
      _rollupState.setColOffset(target);
    } else if (bPaintOnInProgress) {
      _paintOnState.setCursorColumn(target);
    } else {
      currentChunk.columnNumber = target;
    }
  }
  return true;
}

bool CaptionDecoder::DoMidRowOrSpecial() {
  if (!CharactersApply()) {
    return false;
  }
  const BYTE code = Low7(dbyt2);
  if (code < 0x30) {
    // The space that a mid-row code shows carries no attributes.
    const PopOnCaption::foregroundColor_t previousColor = currentFgColor;
    ResetAttributes();
    _rollupState.setAttributes(false, false, PopOnCaption::FG_WHITE);
    decputc(' ');
    currentUnderline = (code & 0x01) != 0;
    // Only 0x2E and 0x2F are italics; the codes below them select a colour.
    currentItalics = code >= 0x2E;
    if (currentItalics) {
      currentFgColor = previousColor;  // italics keep the colour
      _rollupState.setAttributes(currentUnderline, true, currentFgColor);
    } else {
      currentFgColor = PopOnCaption::fgColorFromPac(code);
      _rollupState.setAttributes(currentUnderline, false, currentFgColor);
    }
    return true;
  }
  // Codes 0x30 to 0x3F give entries 0 to 15.
  const size_t index = code & 0x0F;
  csCharOut += cea608::kSpecialChars8Bit[index];
  unicodeCharOut.push_back(cea608::kSpecialCharsWide[index]);
  if (_bTextOverflowed) {
    reportError(COLUMN_LIMIT_EXCEEDED);
  }
  AddToDisplayModel(cea608::kSpecialCharsWide[index]);
  AdvanceCursor();
  return true;
}

// CEA-608 sends a standard character before each extended one, which the
// extended character replaces.
bool CaptionDecoder::DoExtendedCharacter(size_t index) {
  if (!CharactersApply()) {
    return false;
  }
  // The index is within 0 to 63 for both callers, so the table must have 64 entries.
  const wchar_t codePoint = cea608::kExtendedCharsWide[index];
  unicodeCharOut.push_back(static_cast<wchar_t>(kBackspace));
  unicodeCharOut.push_back(codePoint);
  // A character that does not fit into 8 bits leaves the standard character standing in this
  // output, as the fallback.
  if (codePoint <= 0xFF) {
    csCharOut.push_back(kBackspace);
    csCharOut.push_back(static_cast<char>(codePoint));
  }
  if (RollUpActive()) {
    if (_rollupState.getActiveRowSize() == 0) {
      reportError(EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR);
    }
    _rollupState.backspace();
    _rollupState.addChar(codePoint);
  } else if (bPaintOnInProgress) {
    if (_paintOnState.getCurrentChunk().empty()) {
      reportError(EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR);
    }
    _paintOnState.backspace();
    _paintOnState.addCharacter(codePoint, currentUnderline, currentItalics, currentFgColor,
                               PopOnCaption::BG_BLACK_OPAQUE);
  } else {
    if (currentChunk.empty()) {
      reportError(EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR);
    }
    currentChunk.backspace();
    currentChunk.addCharacter(codePoint, currentUnderline, currentItalics, currentFgColor,
                              PopOnCaption::BG_BLACK_OPAQUE);
  }
  // The replaced character has already moved the cursor, so it normally stays. In column 1 nothing
  // was replaced, and the new character takes up that column.
  if (curcurs == 1) {
    curcurs = 2;
  }
  return true;
}

void CaptionDecoder::character() {
  if (edstat & kEdStatXds) {
    return;
  }
  if (!CharactersApply()) {
    // Follow the escape anyway, so that its payload is not read as text later.
    if (multibyteCharacterDecodeState == MultibyteState::WAITING_FOR_1ST_PAIR) {
      if (dbyt1 == kEscapeByte) {
        multibyteCharacterDecodeState = MultibyteState::WAITING_FOR_2ND_PAIR;
      }
    } else if (Low7(dbyt1) != 0) {
      // The payload pair has passed. Padding does not count as payload and leaves the state
      // waiting.
      multibyteCharacterDecodeState = MultibyteState::WAITING_FOR_1ST_PAIR;
    }
    return;
  }
  // Compared with all eight bits, so it is not mistaken for the escape byte 0x7F. Both bytes of
  // the pair are dropped.
  if (dbyt1 == kSolidBlockOrParityError) {
    return;
  }
  if (multibyteCharacterDecodeState == MultibyteState::WAITING_FOR_1ST_PAIR && dbyt1 == kEscapeByte) {
    unicodeSequence[0] = kEscapeByte;
    // The first of three payload bytes; the other two come in the next pair that is not padding.
    unicodeSequence[1] = Low7(dbyt2);
    multibyteCharacterDecodeState = MultibyteState::WAITING_FOR_2ND_PAIR;
    return;
  }
  if (multibyteCharacterDecodeState == MultibyteState::WAITING_FOR_2ND_PAIR) {
    if (Low7(dbyt1) == 0) {
      return;  // a pad pair between the two halves
    }
    unicodeSequence[2] = Low7(dbyt1);
    unicodeSequence[3] = Low7(dbyt2);
    const wchar_t codePoint = unicodeCodePointForSequence();
    multibyteCharacterDecodeState = MultibyteState::WAITING_FOR_1ST_PAIR;
    for (BYTE& b : unicodeSequence) {
      b = 0;
    }
    PutWideCharacter(codePoint);
    return;
  }
  // In this mode the two bytes together make one character and must not be shown singly.
  if (_bKsxMode) {
    PutWideCharacter(_unicodeCodePointForKsxPair(Low7(dbyt1), Low7(dbyt2)));
    return;
  }
  // Each byte is tested by itself, so padding or a split pair adds nothing for its empty half.
  if (IsPrintable(dbyt1)) {
    decputc(static_cast<char>(Low7(dbyt1)));
  }
  if (IsPrintable(dbyt2)) {
    decputc(static_cast<char>(Low7(dbyt2)));
  }
}

// An escape that does not carry a Unicode scalar value gives 0, which shows nothing.
wchar_t CaptionDecoder::unicodeCodePointForSequence() const {
  const int a = unicodeSequence[1];
  const int b = unicodeSequence[2];
  const int c = unicodeSequence[3];
  // Reads the bytes as digits with 95 values in the middle place and 111 in the last. For 0x14
  // 0x30 0x5C this is (20 * 95 + 48) * 111 + 92 = 216320, less 172288 gives 44032, which is
  // U+AC00.
  const int codePoint = (a * 95 + b) * 111 + c - kEscapeOffset;
  return IsScalarValue(codePoint) ? static_cast<wchar_t>(codePoint) : 0;
}

wchar_t CaptionDecoder::_unicodeCodePointForKsxPair(BYTE b1, BYTE b2) {
  // Joins the bytes into one key: 0x30 and 0x21 give 0x3021.
  return static_cast<wchar_t>(ksx_to_unicode(((b1 << 8) & 0x7F00) | (b2 & 0x7F)));
}

void CaptionDecoder::PutWideCharacter(wchar_t codePoint) {
  if (codePoint == 0) {
    return;
  }
  // The 8-bit output cannot hold the character, so it gets one placeholder for it.
  csCharOut.push_back('?');
  unicodeCharOut.push_back(codePoint);
  if (_bTextOverflowed) {
    reportError(COLUMN_LIMIT_EXCEEDED);
  }
  AddToDisplayModel(codePoint);
  AdvanceCursor();
}

void CaptionDecoder::AddToDisplayModel(wchar_t wide) {
  if (RollUpActive()) {
    _rollupState.addChar(wide);
  } else if (bPaintOnInProgress) {
    _paintOnState.addCharacter(wide, currentUnderline, currentItalics, currentFgColor, PopOnCaption::BG_BLACK_OPAQUE);
  } else {
    // Looks only at runs already added to the caption, not at the run being typed.
    if (currentCaption.hasCharacterAtPosition(currow, curcurs)) {
      reportError(OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY);
    }
    currentChunk.addCharacter(wide, currentUnderline, currentItalics, currentFgColor, PopOnCaption::BG_BLACK_OPAQUE);
  }
}

void CaptionDecoder::decputc(char c) {
  const BYTE b = static_cast<BYTE>(c);
  const wchar_t wide = cea608::standardCharWide(b);
  unicodeCharOut.push_back(wide);
  csCharOut.push_back(cea608::standardChar8Bit(b));
  if (c == kLineFeed) {
    return;
  }
  // A backspace is exempt, as it makes room in a full row.
  if (c != kBackspace && _bTextOverflowed) {
    reportError(COLUMN_LIMIT_EXCEEDED);
  }
  if (c == kBackspace && !RollUpActive() && !bPaintOnInProgress) {
    currentChunk.backspace();  // pop-on applies a backspace at once
  } else {
    // Roll-up and paint-on record a backspace as U+0008.
    AddToDisplayModel(wide);
  }
  if (c == kBackspace) {
    // The cursor never goes below column 1.
    if (curcurs > 1) {
      --curcurs;
    }
    _bTextOverflowed = false;
  } else {
    AdvanceCursor();
  }
}

void CaptionDecoder::AdvanceCursor() {
  // The character in column 32 is still in order: it leaves the cursor there and sets the flag.
  // The next one, the 33rd, is reported.
  if (curcurs >= kLastColumn) {
    curcurs = kLastColumn;
    _bTextOverflowed = true;
    return;
  }
  ++curcurs;
}

void CaptionDecoder::WriteLineFeed() {
  csCharOut.push_back(kLineFeed);
  unicodeCharOut.push_back(static_cast<wchar_t>(kLineFeed));
}

void CaptionDecoder::WriteSpaces(int count) {
  for (int i = 0; i < count; ++i) {
    csCharOut.push_back(' ');
    unicodeCharOut.push_back(L' ');
  }
}

void CaptionDecoder::reportError(cea608DecodeErrorCode_t errorCode) {
  // Without a vector nobody would own the object, so none is created.
  if (_captionDecodeErrors == nullptr) {
    return;
  }
  // Cursor, row count and roll-up setting are read as they are now, so callers report before or
  // after a state change according to which values the message needs.
  CEA608DecodeError* error =
      CEA608DecodeError::create(errorCode, Cea608BytePair(Low7(dbyt1), Low7(dbyt2)), currow, curcurs,
                                static_cast<int>(currentCaption.numRows()), rolmod >> 4, rolmod & 0x0F);
  if (error != nullptr) {
    // Ownership passes to the caller with the vector.
    _captionDecodeErrors->push_back(error);
  }
}

std::pair<PopOnCaption, bool> CaptionDecoder::DecodePopOn608(BYTE b1, BYTE b2) {
  const BYTE code = Low7(b2);
  // Refuses the roll-up commands and Resume Direct Captioning before anything is decoded, so the
  // decoder's state is unchanged after the exception.
  if (Low7(b1) == 0x14 && (code == 0x25 || code == 0x26 || code == 0x27 || code == 0x29)) {
    throw std::invalid_argument("Invalid byte pair: paint-on and roll-up modes not supported");
  }
  const char pair[2] = {static_cast<char>(b1), static_cast<char>(b2)};
  std::string text;
  outtask608(pair, text, 2, nullptr, nullptr, false);
  // The flag stays set until the next call of outtask608, so the caption can be fetched here.
  if (currentCaptionFinished) {
    return {getCurrentCaption(), true};
  }
  // An empty caption with true means that the screen is cleared; with false, that nothing changes
  // yet.
  return {PopOnCaption(), sendErase};
}

// Judges the pair without decoding it. A command that selects a style decides at once; for any
// other pair the style in force counts.
int CaptionDecoder::checkCaptionStyle(BYTE b1, BYTE b2) const {
  if (Low7(b1) == 0x14) {
    const BYTE code = Low7(b2);
    if (code >= 0x25 && code <= 0x27) {
      return kStyleRollUp;
    }
    if (code == 0x29) {
      return kStylePaintOn;
    }
    // Resume Caption Loading and End of Caption both belong to pop-on, even if roll-up is still
    // active.
    if (code == 0x20 || code == 0x2F) {
      return kStylePopOn;
    }
  }
  if (RollUpActive()) {
    return kStyleRollUp;
  }
  return bPaintOnInProgress ? kStylePaintOn : kStylePopOn;
}

PopOnCaption CaptionDecoder::getCurrentCaption() const {
  // Returns the last caption finished in the latest call, even if the same buffer has begun
  // loading another. Otherwise it is the loading memory, without the run still being typed.
  if (currentCaptionFinished && !_finishedCaptions.empty()) {
    return _finishedCaptions.back();
  }
  return currentCaption;
}
