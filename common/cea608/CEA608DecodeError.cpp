/*
 * Builds the object for a CEA-608 decode error and words its message. create() maps an error code
 * to its class and hands over only the decoder values which that class reports. Each
 * getErrorString() then composes its text on demand from the byte pair and the stored numbers,
 * mostly through the operator<< defined here, so nothing is formatted until a caller asks for it.
 */
#include "CEA608DecodeError.h"

#include <iomanip>
#include <sstream>

namespace {

// Shared by the three messages that point at a lost End of Caption.
constexpr const char* kMissingEocHint =
    "This could indicate that the previous caption isn't getting displayed.  "
    "Is the previous caption missing an End of Caption (EOC) command?";

}  // namespace

std::ostream& operator<<(std::ostream& ostr, const Cea608BytePair& bytePair) {
  // Formatted apart so that the caller's stream keeps its base, fill and width.
  std::ostringstream ss;
  // setfill and the base last for the whole stream, but setw holds for one value only, which is
  // why it is repeated for each byte.
  ss << std::hex << std::uppercase << std::setfill('0');
  // Without the cast an unsigned char would be written as a character, not as a number. The bytes
  // 0x14 and 0x0C give "140C"; without the fill the second would come out as " C".
  ss << std::setw(2) << static_cast<unsigned>(bytePair.first);
  ss << std::setw(2) << static_cast<unsigned>(bytePair.second);
  const std::string s = ss.str();
  // write() is unformatted output, so a width set by the caller neither pads these digits nor is
  // used up by them.
  ostr.write(s.data(), static_cast<std::streamsize>(s.size()));
  return ostr;
}

// The caller owns the returned object and must delete it.
CEA608DecodeError* CEA608DecodeError::create(cea608DecodeErrorCode_t errorCode,
                                             const Cea608BytePair& offendingBytePair, int rowPos,
                                             int colPos, int popOnRowCount, int rollUpBaseRow,
                                             int rollUpRowCount) {
  const Cea608BytePair& pair = offendingBytePair;
  switch (errorCode) {
    case INVALID_CONTROL_CODE: return new InvalidControlCode(pair);
    case INVALID_PAC: return new InvalidPAC(pair);
    case INVALID_TAB_OFFSET: return new InvalidTabOffset(pair);
    case ROLL_UP_BASE_ROW_CONFLICT:
      // For a PAC to row 2 at a depth of 3 rows, the last two arguments are 2 and 3.
      return new RollUpBaseRowConflict(pair, rollUpBaseRow, rollUpRowCount);
    // Only the row is passed on, because the column is given by the 32 character limit in the
    // message.
    case COLUMN_LIMIT_EXCEEDED: return new ColumnLimitExceeded(pair, rowPos);
    case ROW_LIMIT_EXCEEDED: return new RowLimitExceeded(pair, popOnRowCount);
    case BACKSPACE_IN_FIRST_COLUMN: return new BackspaceInFirstColumn(pair);
    case CR_IN_POP_ON_OR_PAINT_ON_MODE: return new CRInPopOnOrPaintOnMode(pair);
    case OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY:
      return new OverwritingTextInNonDisplayedMemory(pair, rowPos, colPos);
    case EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE:
      return new ExtendedColorAttrNotPrecededBySpace(pair);
    case EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR: return new ExtendedCharNotPrecededByAltChar(pair);
    case BLANK_CAPTION: return new BlankCaption(pair);
    case LOADED_CAPTION_NOT_DISPLAYED: return new LoadedCaptionNotDisplayed(pair);
    case RCL_WHILE_LOADING_CAPTION: return new RCLWhileLoadingCaption(pair);
  }
  // Reached by an int cast to the enum that matches no case. The switch has no default, so a
  // compiler can warn when a new code lacks its case.
  return nullptr;
}

std::string InvalidControlCode::getErrorString() const {
  std::ostringstream ss;
  // The pair is an alias of a std::pair, so argument-dependent lookup searches std only. The
  // operator is found because this code is in the global namespace too; moving either one can
  // break the call.
  ss << _offendingBytePair << " is not a valid control code.";
  return ss.str();
}

std::string InvalidPAC::getErrorString() const {
  std::ostringstream ss;
  ss << _offendingBytePair << " is not a valid preamble address code (PAC).";
  return ss.str();
}

std::string InvalidTabOffset::getErrorString() const {
  std::ostringstream ss;
  // The decoder reports this for second byte 0x20 alone, a tab of zero columns; other bad codes of
  // that group become INVALID_CONTROL_CODE.
  ss << _offendingBytePair << " is not a valid tab offset code.";
  return ss.str();
}

std::string RollUpBaseRowConflict::getErrorString() const {
  std::ostringstream ss;
  // Rows 2, 1 and 0 would be needed for base row 2 and depth 3, and there is no row 0.
  ss << "The PAC " << _offendingBytePair << " sets row " << _baseRow
     << " as the roll-up base row.  "
     << "This conflicts with the current roll-up caption depth of " << _rowCount << " rows.";
  return ss.str();
}

std::string ColumnLimitExceeded::getErrorString() const {
  std::ostringstream ss;
  // The message leaves out the byte pair; getOffendingBytePair() still gives it.
  ss << "Character received after the cursor reached the right margin on row " << _rowNumber
     << ", thereby exceeding the 32 character per row limit.";
  return ss.str();
}

std::string RowLimitExceeded::getErrorString() const {
  std::ostringstream ss;
  ss << "The caption that is being displayed by this End of Caption (EOC) command ("
     << _offendingBytePair << ") has text on " << _numRows << " rows.  "
     << "This exceeds the 4 row limit.";
  return ss.str();
}

std::string BackspaceInFirstColumn::getErrorString() const {
  std::ostringstream ss;
  ss << "This backspace command (" << _offendingBytePair
     << ") will have no effect because the cursor is already at the left margin.";
  return ss.str();
}

std::string CRInPopOnOrPaintOnMode::getErrorString() const {
  std::ostringstream ss;
  ss << "The carriage return command (" << _offendingBytePair
     << ") should only be used in roll-up mode.";
  return ss.str();
}

std::string OverwritingTextInNonDisplayedMemory::getErrorString() const {
  std::ostringstream ss;
  // Row and column are those of the cursor before the new character moves it.
  ss << "Character received that overwrites an existing character at row " << _rowPos
     << ", column " << _colPos << " in the non-displayed memory.  " << kMissingEocHint;
  return ss.str();
}

std::string ExtendedColorAttrNotPrecededBySpace::getErrorString() const {
  std::ostringstream ss;
  ss << "The extended background or foreground attribute code " << _offendingBytePair
     << " is not preceded by a standard space character to be displayed by decoders that "
        "don't support these extended attributes.";
  return ss.str();
}

std::string ExtendedCharNotPrecededByAltChar::getErrorString() const {
  std::ostringstream ss;
  ss << "The extended character code " << _offendingBytePair
     << " is not preceded by an alternate character to be displayed by decoders that don't "
        "support the extended character set.";
  return ss.str();
}

std::string BlankCaption::getErrorString() const {
  std::ostringstream ss;
  ss << "The caption that is being displayed by this End of Caption (EOC) command ("
     << _offendingBytePair << ") is blank.";
  return ss.str();
}

std::string LoadedCaptionNotDisplayed::getErrorString() const {
  std::ostringstream ss;
  ss << "This Erase Non-Displayed Memory (ENM) command (" << _offendingBytePair
     << ") is erasing caption text that was never displayed.  " << kMissingEocHint;
  return ss.str();
}

std::string RCLWhileLoadingCaption::getErrorString() const {
  std::ostringstream ss;
  ss << "This Resume Caption Loading (RCL) command (" << _offendingBytePair
     << ") occurred in the middle of a caption, but it is normally at the beginning.  "
     << kMissingEocHint;
  return ss.str();
}
