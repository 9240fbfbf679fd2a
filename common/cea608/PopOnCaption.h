// One CEA-608 caption as runs of formatted characters placed at row and
// column positions. The decoder builds it chunk by chunk; the roll-up and
// paint-on states reuse its building blocks. Plain value types: copy freely, use one
// instance from one thread at a time. Rows and columns count from 1.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "TimedTextChunkInfo.h"
#include "VoroExport.h"

typedef unsigned char BYTE;

class VORO_API PopOnCaption {
 public:
  // Values 0 to 6 follow the colour order of preamble address and mid-row codes.
  enum foregroundColor_t : int {
    FG_WHITE = 0,
    FG_GREEN = 1,
    FG_BLUE = 2,
    FG_CYAN = 3,
    FG_RED = 4,
    FG_YELLOW = 5,
    FG_MAGENTA = 6,
    FG_BLACK = 7,
  };

  // Carried and compared; everything the system records is BG_BLACK_OPAQUE.
  enum backgroundColor_t : int {
    BG_BLACK_OPAQUE = 100,
    BG_BLACK_SEMI_TRANSPARENT = 101,
    BG_WHITE_OPAQUE = 102,
    BG_WHITE_SEMI_TRANSPARENT = 103,
    BG_GREEN_OPAQUE = 104,
    BG_GREEN_SEMI_TRANSPARENT = 105,
    BG_BLUE_OPAQUE = 106,
    BG_BLUE_SEMI_TRANSPARENT = 107,
    BG_CYAN_OPAQUE = 108,
    BG_CYAN_SEMI_TRANSPARENT = 109,
    BG_RED_OPAQUE = 110,
    BG_RED_SEMI_TRANSPARENT = 111,
    BG_YELLOW_OPAQUE = 112,
    BG_YELLOW_SEMI_TRANSPARENT = 113,
    BG_MAGENTA_OPAQUE = 114,
    BG_MAGENTA_SEMI_TRANSPARENT = 115,
    BG_TRANSPARENT = 116,
  };

  // Mask of the colour bits in the second byte of a preamble address code.
  static constexpr BYTE kColorMask = 0x1E;

  // A stretch of characters sharing one set of attributes.
  class FormattedWideString {
   public:
    FormattedWideString() = default;
    FormattedWideString(const std::wstring& t, bool u, bool i, foregroundColor_t fgc,
                        backgroundColor_t bgc);
    FormattedWideString(wchar_t c, bool u, bool i, foregroundColor_t fgc, backgroundColor_t bgc);

    std::wstring getText() const { return text; }
    void addCharacter(wchar_t c) { text.push_back(c); }
    void backspace();
    void clear();
    bool empty() const { return text.empty(); }
    size_t size() const { return text.size(); }
    // Attributes and text all equal.
    bool isEqual(FormattedWideString toCompare) const;

    bool underline = false;
    bool italics = false;
    foregroundColor_t foregroundColor = FG_WHITE;
    backgroundColor_t backgroundColor = BG_BLACK_OPAQUE;

   private:
    std::wstring text;
  };

  // Characters that follow one another on one row from one starting column.
  // Sections built through addCharacter are never empty, and neighbours
  // differ in at least one attribute.
  class ContiguousText {
   public:
    ContiguousText() = default;

    std::vector<FormattedWideString> getFormattedSections() const { return formattedSections; }
    std::wstring getText() const;
    void addCharacter(wchar_t c, bool underline, bool italics, foregroundColor_t foregroundColor,
                      backgroundColor_t backgroundColor);
    // Removes the last character; with nothing to remove the start moves one
    // column left (never below 1).
    void backspace();
    void clear();
    bool empty() const { return formattedSections.empty(); }
    size_t size() const;
    // A new chunk at row 1, column 1 with the characters [pos, pos + n).
    // Throws std::out_of_range when pos is at or beyond size().
    ContiguousText substr(size_t pos, size_t n) const;

    size_t find_first_of(wchar_t c, size_t pos = 0) const;
    size_t find_first_not_of(wchar_t c, size_t pos = 0) const;
    size_t find_first_not_of(const wchar_t* c, size_t pos = 0) const;
    size_t find_last_of(const wchar_t* c, size_t pos = std::wstring::npos) const;
    size_t find_last_not_of(const wchar_t* c, size_t pos = std::wstring::npos) const;

    // Applies the U+0008 characters held in the text.
    ContiguousText flattenBackspaces() const;
    bool hasCharacterAtPosition(int row, int col) const;

    ContiguousText& operator+=(const FormattedWideString& run);
    // Keeps this chunk's row and column.
    ContiguousText& operator+=(const ContiguousText& other);
    // Adds the text as a plain white run.
    ContiguousText& operator+=(const std::wstring& text);

    int rowNumber = 1;
    int columnNumber = 1;

   private:
    std::vector<FormattedWideString> formattedSections;
  };

  PopOnCaption() = default;
  explicit PopOnCaption(const ContiguousText& chunk);

  // Empty chunks are ignored; no merging, sorting or overlap check.
  void addChunk(const ContiguousText& chunk);
  void clear() { chunks.clear(); }
  bool empty() const { return chunks.empty(); }
  std::vector<ContiguousText> getChunks() const { return chunks; }
  // One chunk per display row in ascending row order, each starting at column
  // 1; a chunk replaces everything from its column to the end of its row.
  std::vector<ContiguousText> getRows() const;
  size_t numRows() const;
  bool hasCharacterAtPosition(int row, int col) const;
  // Flattened chunks in stored order; chunks left empty are dropped.
  PopOnCaption flattenBackspaces() const;

  // Display order: row, then column.
  static bool sortChunks(ContiguousText i, ContiguousText j);
  static foregroundColor_t fgColorFromPac(BYTE byte2);

  // Renderers. Each sorts the chunks in place into display order.
  std::wstring asUnicodeWideText(bool preserve_whitespace);
  std::string asSimpleText(bool preserve_whitespace);
  std::string asTimedTextChunk();
  TimedTextChunkInfo asTimedTextChunkInfo(bool bSimpleFormat, bool preserveWhitespace,
                                          bool bConvertToXML);

  // UTF-8; a value that is not a Unicode scalar value becomes U+FFFD.
  static std::string utf8Encode(std::wstring ws_in);
  // The colour word of a font tag; unknown colours and black are "white".
  static std::string fgColorStr(foregroundColor_t fgc);
  // The opening font tag of that colour.
  static std::string fontTag(foregroundColor_t fgc);

 private:
  static bool displayOrderLess(const ContiguousText& i, const ContiguousText& j);
  void sortIntoDisplayOrder();
  int leftmostColumn() const;

  std::vector<ContiguousText> chunks;
};
