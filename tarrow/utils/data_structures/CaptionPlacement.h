#pragma once
// Where the engine's caption window sits, in caption rows and columns, and
// its box in relative screen units. The caption formatter moves the window out
// of the way of on-screen text; the image recogniser reports that text as
// boxes. Plain values: copy freely, one thread at a time per instance.

#include <cstdint>
#include <string>

#include <json/value.h>

// The active title area, as fractions of the frame's width and height. It
// holds 15 caption rows.
constexpr double kActiveTitleMarginX = 0.18;
constexpr double kActiveTitleMarginY = 0.04;
constexpr double kActiveTitleWidth = 0.64;
constexpr double kActiveTitleHeight = 0.92;

class BoundingBox {
 public:
  BoundingBox() = default;
  // Reads "Top", "Left", "Height" and "Width" (missing members read as 0).
  // A value that is not an object or null, or a member that is not a
  // number, gives the zero box and a line on standard output.
  explicit BoundingBox(const Json::Value& jvBoundingBox);

  // True when the boxes overlap on both axes, each axis widened by
  // `tolerance`. Boxes that share an edge position overlap; boxes that only
  // touch end to start do not, unless the tolerance is positive.
  [[nodiscard]] bool overlaps(const BoundingBox& otherBox, double tolerance) const;
  [[nodiscard]] std::string displayStr() const;

  double top = 0;
  double left = 0;
  double height = 0;
  double width = 0;
  std::string text;
};

class CaptionPlacement {
 public:
  CaptionPlacement() = default;
  // fullWidth becomes in_colWidth (at least 1; without Newfor at most the 32
  // columns of a CEA-608 row, so that indent plus width never pass them),
  // then the values are legalised.
  CaptionPlacement(uint32_t in_baseRow, uint32_t in_numRows, uint32_t in_colWidth, uint32_t in_colIndent,
                   bool in_useNewfor);

  // Each move changes the placement, legalises it, and returns true when
  // legalising had to correct a field. Arithmetic saturates, never wraps.
  // Refused (false, no change) when fewer than three rows would remain.
  bool reduce_rows(uint32_t reduceBy);
  // Down from the top part of the screen, up from anywhere else.
  bool bump(uint32_t bumpSize);
  // Top part of the screen to the bottom, anywhere else to the top.
  bool vertical_flip();
  // Keeps the right edge.
  bool add_indent(uint32_t shiftCols);
  // Keeps the left edge.
  bool reduce_width(uint32_t dropCols);

  [[nodiscard]] BoundingBox getBoundingBox() const;

  bool operator==(const CaptionPlacement& o) const {
    return baseRow == o.baseRow && numRows == o.numRows && colWidth == o.colWidth && fullWidth == o.fullWidth &&
           colIndent == o.colIndent && useNewfor == o.useNewfor;
  }

  uint32_t baseRow = 15;  // bottom row, counted from 1 at the top
  uint32_t numRows = 2;
  uint32_t colWidth = 32;
  uint32_t fullWidth = 32;  // set once by the constructor
  uint32_t colIndent = 0;
  bool useNewfor = false;  // teletext has more rows

 private:
  bool _legalizeValues();
};
