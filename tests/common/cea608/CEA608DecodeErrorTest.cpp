#include "CEA608DecodeError.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>

namespace {

const std::string kMissingEoc =
    "This could indicate that the previous caption isn't getting displayed.  "
    "Is the previous caption missing an End of Caption (EOC) command?";

// Decoder state handed to create: row 7, column 21, 5 pop-on rows, roll-up
// base row 3 with 4 rows. Each class must take its numbers from the right one.
constexpr int kRow = 7, kCol = 21, kPopOnRows = 5, kBaseRow = 3, kRollRows = 4;

TEST(CEA608DecodeError, EveryCode) {
  struct Case {
    cea608DecodeErrorCode_t code;
    Cea608BytePair pair;
    std::function<bool(const CEA608DecodeError*)> isClass;
    bool isInvalidControlCode;
    std::string message;
    std::function<bool(const CEA608DecodeError*)> fieldsOk;
  };
  auto is = [](auto* typeTag) {
    using T = std::remove_pointer_t<decltype(typeTag)>;
    return [](const CEA608DecodeError* e) { return dynamic_cast<const T*>(e) != nullptr; };
  };
  auto none = [](const CEA608DecodeError*) { return true; };
  const Case kCases[] = {
      {INVALID_CONTROL_CODE, {0x14, 0x3A}, is((InvalidControlCode*)nullptr), true,
       "143A is not a valid control code.", none},
      {INVALID_PAC, {0x11, 0x7F}, is((InvalidPAC*)nullptr), true,
       "117F is not a valid preamble address code (PAC).", none},
      {INVALID_TAB_OFFSET, {0x17, 0x20}, is((InvalidTabOffset*)nullptr), true,
       "1720 is not a valid tab offset code.", none},
      {ROLL_UP_BASE_ROW_CONFLICT, {0x12, 0x40}, is((RollUpBaseRowConflict*)nullptr), false,
       "The PAC 1240 sets row 3 as the roll-up base row.  "
       "This conflicts with the current roll-up caption depth of 4 rows.",
       [](const CEA608DecodeError* e) {
         auto* x = dynamic_cast<const RollUpBaseRowConflict*>(e);
         return x->getBaseRow() == kBaseRow && x->getRowCount() == kRollRows;
       }},
      {COLUMN_LIMIT_EXCEEDED, {0x41, 0x42}, is((ColumnLimitExceeded*)nullptr), false,
       "Character received after the cursor reached the right margin on row 7, thereby "
       "exceeding the 32 character per row limit.",
       [](const CEA608DecodeError* e) {
         return dynamic_cast<const ColumnLimitExceeded*>(e)->getRowNumber() == kRow;
       }},
      {ROW_LIMIT_EXCEEDED, {0x14, 0x2F}, is((RowLimitExceeded*)nullptr), false,
       "The caption that is being displayed by this End of Caption (EOC) command (142F) has "
       "text on 5 rows.  This exceeds the 4 row limit.",
       [](const CEA608DecodeError* e) {
         return dynamic_cast<const RowLimitExceeded*>(e)->getNumRows() == kPopOnRows;
       }},
      {BACKSPACE_IN_FIRST_COLUMN, {0x14, 0x21}, is((BackspaceInFirstColumn*)nullptr), false,
       "This backspace command (1421) will have no effect because the cursor is already at the "
       "left margin.",
       none},
      {CR_IN_POP_ON_OR_PAINT_ON_MODE, {0x14, 0x2D}, is((CRInPopOnOrPaintOnMode*)nullptr), false,
       "The carriage return command (142D) should only be used in roll-up mode.", none},
      {OVERWRITING_TEXT_IN_NON_DISPLAYED_MEMORY, {0x41, 0x00},
       is((OverwritingTextInNonDisplayedMemory*)nullptr), false,
       "Character received that overwrites an existing character at row 7, column 21 in the "
       "non-displayed memory.  " + kMissingEoc,
       [](const CEA608DecodeError* e) {
         auto* x = dynamic_cast<const OverwritingTextInNonDisplayedMemory*>(e);
         return x->getRowPos() == kRow && x->getColPos() == kCol;
       }},
      {EXTENDED_COLOR_ATTR_NOT_PRECEDED_BY_SPACE, {0x10, 0x2E},
       is((ExtendedColorAttrNotPrecededBySpace*)nullptr), false,
       "The extended background or foreground attribute code 102E is not preceded by a "
       "standard space character to be displayed by decoders that don't support these "
       "extended attributes.",
       none},
      {EXTENDED_CHAR_NOT_PRECEDED_BY_ALT_CHAR, {0x12, 0x26},
       is((ExtendedCharNotPrecededByAltChar*)nullptr), false,
       "The extended character code 1226 is not preceded by an alternate character to be "
       "displayed by decoders that don't support the extended character set.",
       none},
      {BLANK_CAPTION, {0x14, 0x2F}, is((BlankCaption*)nullptr), false,
       "The caption that is being displayed by this End of Caption (EOC) command (142F) is "
       "blank.",
       none},
      {LOADED_CAPTION_NOT_DISPLAYED, {0x14, 0x2E}, is((LoadedCaptionNotDisplayed*)nullptr), false,
       "This Erase Non-Displayed Memory (ENM) command (142E) is erasing caption text that was "
       "never displayed.  " + kMissingEoc,
       none},
      {RCL_WHILE_LOADING_CAPTION, {0x14, 0x20}, is((RCLWhileLoadingCaption*)nullptr), false,
       "This Resume Caption Loading (RCL) command (1420) occurred in the middle of a caption, "
       "but it is normally at the beginning.  " + kMissingEoc,
       none},
  };
  int expectedCode = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<int>(c.code), expectedCode++);  // the table covers 0 to 13 in order
    std::unique_ptr<CEA608DecodeError> e(
        CEA608DecodeError::create(c.code, c.pair, kRow, kCol, kPopOnRows, kBaseRow, kRollRows));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getErrorCode(), c.code);
    EXPECT_TRUE(c.isClass(e.get()));
    EXPECT_EQ(dynamic_cast<const InvalidControlCode*>(e.get()) != nullptr, c.isInvalidControlCode);
    EXPECT_EQ(e->getErrorString(), c.message);
    EXPECT_EQ(e->getErrorString(), c.message);  // reads again the same
    EXPECT_EQ(e->getOffendingBytePair(), c.pair);
    EXPECT_TRUE(c.fieldsOk(e.get()));
  }
  EXPECT_EQ(expectedCode, 14);
}

TEST(CEA608DecodeError, CodesOutsideTheFamilyGiveNull) {
  const int kCodes[] = {14, 15, 100, -1, INT_MIN, INT_MAX};
  for (int code : kCodes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(CEA608DecodeError::create(static_cast<cea608DecodeErrorCode_t>(code), {0x14, 0x20},
                                        1, 1, 1, 15, 2),
              nullptr);
  }
}

TEST(CEA608DecodeError, PairPrinter) {
  struct Case {
    const char* name;
    Cea608BytePair pair;
    std::string text;
  };
  const Case kCases[] = {
      {"control pair", {0x14, 0x2C}, "142C"},
      {"leading zeros kept", {0x04, 0x2A}, "042A"},
      {"both zero", {0x00, 0x00}, "0000"},
      {"upper case", {0xAB, 0xCD}, "ABCD"},
      {"highest", {0xFF, 0xFF}, "FFFF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ostringstream plain;
    plain << c.pair;
    EXPECT_EQ(plain.str(), c.text);

    // The target's base, fill, width and case survive the call.
    std::ostringstream decimal;
    decimal << c.pair << ' ' << 255;
    EXPECT_EQ(decimal.str(), c.text + " 255");

    std::ostringstream hex;
    hex << std::hex << std::showbase << std::setfill('*');
    hex << c.pair << ' ' << std::setw(6) << 255;
    EXPECT_EQ(hex.str(), c.text + " **0xff");
    EXPECT_EQ(hex.fill(), '*');
    EXPECT_TRUE(hex.flags() & std::ios::hex);
    EXPECT_FALSE(hex.flags() & std::ios::uppercase);

    std::ostringstream wide;
    wide << std::setw(8);
    wide << c.pair;
    EXPECT_EQ(wide.width(), 8);  // the width was not used up by the pair
  }
}

}  // namespace
