// One broken CEA-608 rule found by the decoder: its code, the byte pair that
// caused it (parity bits cleared) and a message for a person. The decoder
// creates them only for a caller that passed an error vector; that caller
// owns and deletes them. Immutable, so any thread may read them.
#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "VoroExport.h"

// The fixed underlying type lets the enum hold any int, so code that switches on it must expect
// values without a name. The numbers are also visible to callers; give a new error a new number,
// with a class and a case in create().
enum cea608DecodeErrorCode_t : int {
  INVALID_CONTROL_CODE = 0,
  INVALID_PAC = 1,
  INVALID_TAB_OFFSET = 2,
  ROLL_UP_BASE_ROW_CONFLICT = 3,
  COLUMN_LIMIT_EXCEEDED = 4,
  ROW_LIMIT_EXCEEDED = 5,
  BACKSPACE_IN_FIRST_COLUMN = 6,
  CR_IN_POP_ON_OR_PAINT_ON_MODE = 7,
  OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY = 8,
  EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE = 9,
  EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR = 10,
  BLANK_CAPTION = 11,
  LOADED_CAPTION_NOT_DISPLAYED = 12,
  RCL_WHILE_LOADING_CAPTION = 13,
};

// The first and second byte of a pair.
using Cea608BytePair = std::pair<unsigned char, unsigned char>;

// Writes the pair as four upper-case hex digits ("142C"); the stream's own
// flags, fill and width are left as they were.
VORO_API std::ostream& operator<<(std::ostream& ostr, const Cea608BytePair& bytePair);

// Base of the error classes. Callers handle errors through this type, and the two pure virtual
// methods make each concrete class supply its own code and text. An error is a report only: the
// decoder stores it and goes on decoding.
class VORO_API CEA608DecodeError {
 public:
  explicit CEA608DecodeError(const Cea608BytePair& offendingBytePair)
      : _offendingBytePair(offendingBytePair) {}
  // Must stay virtual, because callers delete the objects that create() returns through a pointer
  // to this base.
  virtual ~CEA608DecodeError() = default;
  // Lets a caller tell the classes apart without a cast, for instance before casting to one that
  // has extra getters.
  virtual cea608DecodeErrorCode_t getErrorCode() const = 0;
  virtual std::string getErrorString() const = 0;

  // The object of the class for errorCode, each class taking what it needs of
  // the decoder's state; null for a code outside 0 to 13.
  static CEA608DecodeError* create(cea608DecodeErrorCode_t errorCode,
                                   const Cea608BytePair& offendingBytePair,
                                   int rowPos, int colPos, int popOnRowCount, int rollUpBaseRow,
                                   int rollUpRowCount);

  // The reference points into this object and ends with it; copy the pair if it must outlive the
  // error.
  const Cea608BytePair& getOffendingBytePair() const {
    return _offendingBytePair;
  }

 protected:
  // Protected so that the derived classes can write it straight into their messages.
  Cea608BytePair _offendingBytePair;
};

// A control pair that has no meaning in its group or on this field. It is also the base of two
// narrower errors, so a dynamic_cast to this class matches those as well; compare getErrorCode()
// to select this one alone.
class VORO_API InvalidControlCode : public CEA608DecodeError {
 public:
  explicit InvalidControlCode(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~InvalidControlCode() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return INVALID_CONTROL_CODE; }
  std::string getErrorString() const override;
};

// A preamble address code for which the decoder finds no row. The pair is then ignored: cursor and
// attributes stay as they were.
class VORO_API InvalidPAC : public InvalidControlCode {
 public:
  explicit InvalidPAC(const Cea608BytePair& pair) : InvalidControlCode(pair) {}
  ~InvalidPAC() override = default;
  // Overrides the code inherited from InvalidControlCode; without this the object would report
  // itself as the general error.
  cea608DecodeErrorCode_t getErrorCode() const override { return INVALID_PAC; }
  std::string getErrorString() const override;
};

// A tab code that asks for no movement.
class VORO_API InvalidTabOffset : public InvalidControlCode {
 public:
  explicit InvalidTabOffset(const Cea608BytePair& pair) : InvalidControlCode(pair) {}
  ~InvalidTabOffset() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return INVALID_TAB_OFFSET; }
  std::string getErrorString() const override;
};

// Raised when the new base row is smaller than the roll-up depth, so that the top rows would lie
// above row 1. The decoder has already taken over the new base row by then.
class VORO_API RollUpBaseRowConflict : public CEA608DecodeError {
 public:
  RollUpBaseRowConflict(const Cea608BytePair& pair, int baseRow, int rowCount)
      : CEA608DecodeError(pair), _baseRow(baseRow), _rowCount(rowCount) {}
  ~RollUpBaseRowConflict() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return ROLL_UP_BASE_ROW_CONFLICT; }
  std::string getErrorString() const override;
  int getBaseRow() const { return _baseRow; }
  int getRowCount() const { return _rowCount; }

 private:
  // The row from the preamble address code, lower than _rowCount in errors from the decoder.
  int _baseRow;
  // Roll-up depth, 2 to 4 once a roll-up command has set it.
  int _rowCount;
};

// Raised for every character after the row is full, not once per row. The character is still kept
// in the output and in the caption.
class VORO_API ColumnLimitExceeded : public CEA608DecodeError {
 public:
  ColumnLimitExceeded(const Cea608BytePair& pair, int rowNumber)
      : CEA608DecodeError(pair), _rowNumber(rowNumber) {}
  ~ColumnLimitExceeded() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return COLUMN_LIMIT_EXCEEDED; }
  std::string getErrorString() const override;
  int getRowNumber() const { return _rowNumber; }

 private:
  // Cursor row; 0 if no preamble address code has set one since the last erase or End of Caption.
  int _rowNumber;
};

// Raised as a pop-on caption is finished. The caption is delivered with all its rows.
class VORO_API RowLimitExceeded : public CEA608DecodeError {
 public:
  RowLimitExceeded(const Cea608BytePair& pair, int numRows)
      : CEA608DecodeError(pair), _numRows(numRows) {}
  ~RowLimitExceeded() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return ROW_LIMIT_EXCEEDED; }
  std::string getErrorString() const override;
  int getNumRows() const { return _numRows; }

 private:
  // Rows that hold text in the finished caption, above 4 in errors from the decoder.
  int _numRows;
};

class VORO_API BackspaceInFirstColumn : public CEA608DecodeError {
 public:
  explicit BackspaceInFirstColumn(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~BackspaceInFirstColumn() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return BACKSPACE_IN_FIRST_COLUMN; }
  std::string getErrorString() const override;
};

// Raised only while characters are being accepted; the carriage return then has no effect.
class VORO_API CRInPopOnOrPaintOnMode : public CEA608DecodeError {
 public:
  explicit CRInPopOnOrPaintOnMode(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~CRInPopOnOrPaintOnMode() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return CR_IN_POP_ON_OR_PAINT_ON_MODE; }
  std::string getErrorString() const override;
};

// Raised while loading a pop-on caption. The new character is stored all the same.
class VORO_API OverwritingTextInNonDisplayedMemory : public CEA608DecodeError {
 public:
  OverwritingTextInNonDisplayedMemory(const Cea608BytePair& pair, int rowPos, int colPos)
      : CEA608DecodeError(pair), _rowPos(rowPos), _colPos(colPos) {}
  ~OverwritingTextInNonDisplayedMemory() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override {
    return OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY;
  }
  std::string getErrorString() const override;
  int getRowPos() const { return _rowPos; }
  int getColPos() const { return _colPos; }

 private:
  // Cursor row at the time of the error.
  int _rowPos;
  // Cursor column, counted from 1 to 32.
  int _colPos;
};

// Such codes replace the character before them on decoders that know them, so a space has to be
// sent first.
class VORO_API ExtendedColorAttrNotPrecededBySpace : public CEA608DecodeError {
 public:
  explicit ExtendedColorAttrNotPrecededBySpace(const Cea608BytePair& pair)
      : CEA608DecodeError(pair) {}
  ~ExtendedColorAttrNotPrecededBySpace() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override {
    return EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE;
  }
  std::string getErrorString() const override;
};

// Each extended character replaces the one before it; this reports that there was nothing to
// replace. The extended character is added anyway.
class VORO_API ExtendedCharNotPrecededByAltChar : public CEA608DecodeError {
 public:
  explicit ExtendedCharNotPrecededByAltChar(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~ExtendedCharNotPrecededByAltChar() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override {
    return EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR;
  }
  std::string getErrorString() const override;
};

class VORO_API BlankCaption : public CEA608DecodeError {
 public:
  explicit BlankCaption(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~BlankCaption() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return BLANK_CAPTION; }
  std::string getErrorString() const override;
};

// Raised before the loaded text is cleared.
class VORO_API LoadedCaptionNotDisplayed : public CEA608DecodeError {
 public:
  explicit LoadedCaptionNotDisplayed(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~LoadedCaptionNotDisplayed() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return LOADED_CAPTION_NOT_DISPLAYED; }
  std::string getErrorString() const override;
};

// A report only: the text loaded so far stays, and what follows is added to it.
class VORO_API RCLWhileLoadingCaption : public CEA608DecodeError {
 public:
  explicit RCLWhileLoadingCaption(const Cea608BytePair& pair) : CEA608DecodeError(pair) {}
  ~RCLWhileLoadingCaption() override = default;
  cea608DecodeErrorCode_t getErrorCode() const override { return RCL_WHILE_LOADING_CAPTION; }
  std::string getErrorString() const override;
};
