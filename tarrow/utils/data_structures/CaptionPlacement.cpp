#include "CaptionPlacement.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr uint32_t kMinRows = 2;
constexpr uint32_t kMaxRows = 4;
constexpr uint32_t kMinBaseRow = 2;
constexpr uint32_t kMaxBaseRow = 15;
constexpr uint32_t kMinBaseRowNewfor = 3;
constexpr uint32_t kMaxBaseRowNewfor = 24;
constexpr uint32_t kMaxIndent = 28;
// A CEA-608 row holds 32 columns; a window wider than that draws characters
// the decoder drops. Teletext rows are wider, so Newfor keeps its width.
constexpr uint32_t kCea608Columns = 32;
// At or above this row a window counts as being in the top part of the screen.
constexpr uint32_t kTopAreaLastRow = 6;
constexpr uint32_t kTopWindowLastBaseRow = 4;
constexpr double kRowsInTitleArea = 15;

uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

uint32_t SaturatingSub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Replaces `field` by `value` and tells whether that was a change.
bool Correct(uint32_t& field, uint32_t value) {
  if (field == value) {
    return false;
  }
  field = value;
  return true;
}

// One axis of `overlaps`: [a, a + aLen) against [b, b + bLen).
bool AxisOverlaps(double a, double aLen, double b, double bLen, double tolerance) {
  return a < b + bLen + tolerance && b < a + aLen + tolerance;
}

}  // namespace

BoundingBox::BoundingBox(const Json::Value& jvBoundingBox) {
  if (!jvBoundingBox.isObject() && !jvBoundingBox.isNull()) {
    std::printf("failed to initialize bounding box from a JSON\n");
    return;
  }
  double* const fields[] = {&top, &left, &height, &width};
  const char* const names[] = {"Top", "Left", "Height", "Width"};
  for (size_t i = 0; i < 4; ++i) {
    const Json::Value& member = jvBoundingBox.isObject() ? jvBoundingBox[names[i]] : jvBoundingBox;
    if (member.isString() || member.isArray() || member.isObject()) {
      top = left = height = width = 0;
      std::printf("failed to initialize bounding box from a JSON\n");
      return;
    }
    *fields[i] = member.isNull() ? 0.0 : member.asDouble();
  }
}

bool BoundingBox::overlaps(const BoundingBox& otherBox, double tolerance) const {
  if (!AxisOverlaps(left, width, otherBox.left, otherBox.width, tolerance)) {
    return false;
  }
  return AxisOverlaps(top, height, otherBox.top, otherBox.height, tolerance);
}

std::string BoundingBox::displayStr() const {
  const char* const kFormat = "left=%f, top=%f, height=%f, width=%f.";
  const int len = std::snprintf(nullptr, 0, kFormat, left, top, height, width);
  if (len <= 0) {
    return {};
  }
  std::string out(static_cast<size_t>(len) + 1, '\0');
  std::snprintf(out.data(), out.size(), kFormat, left, top, height, width);
  out.resize(static_cast<size_t>(len));
  return out;
}

CaptionPlacement::CaptionPlacement(uint32_t in_baseRow, uint32_t in_numRows, uint32_t in_colWidth,
                                   uint32_t in_colIndent, bool in_useNewfor)
    : baseRow(in_baseRow),
      numRows(in_numRows),
      colWidth(in_colWidth),
      // The box divides by it.
      fullWidth(std::max<uint32_t>(in_useNewfor ? in_colWidth : std::min(in_colWidth, kCea608Columns), 1)),
      colIndent(in_colIndent),
      useNewfor(in_useNewfor) {
  _legalizeValues();
}

bool CaptionPlacement::_legalizeValues() {
  bool changed = false;
  changed |= Correct(numRows, std::clamp(numRows, kMinRows, kMaxRows));
  const uint32_t minBaseRow = useNewfor ? kMinBaseRowNewfor : kMinBaseRow;
  const uint32_t maxBaseRow = useNewfor ? kMaxBaseRowNewfor : kMaxBaseRow;
  changed |= Correct(baseRow, std::clamp(baseRow, minBaseRow, maxBaseRow));
  changed |= Correct(baseRow, std::max(baseRow, numRows));
  changed |= Correct(colIndent, std::min(colIndent, kMaxIndent));
  // An indent wider than the line leaves a window of no columns.
  changed |= Correct(colIndent, std::min(colIndent, fullWidth));
  if (uint64_t{colWidth} + colIndent > fullWidth) {
    changed |= Correct(colWidth, fullWidth - colIndent);
  }
  return changed;
}

bool CaptionPlacement::reduce_rows(uint32_t reduceBy) {
  if (uint64_t{reduceBy} + 2 >= numRows) {
    return false;
  }
  numRows -= reduceBy;
  // A window at the top of the screen keeps its top row.
  if (baseRow <= kTopWindowLastBaseRow) {
    baseRow = SaturatingSub(baseRow, reduceBy);
  }
  return _legalizeValues();
}

bool CaptionPlacement::bump(uint32_t bumpSize) {
  baseRow = baseRow <= kTopAreaLastRow ? SaturatingAdd(baseRow, bumpSize) : SaturatingSub(baseRow, bumpSize);
  return _legalizeValues();
}

bool CaptionPlacement::vertical_flip() {
  baseRow = baseRow <= kTopAreaLastRow ? kMaxBaseRow : numRows;
  return _legalizeValues();
}

bool CaptionPlacement::add_indent(uint32_t shiftCols) {
  colIndent = SaturatingAdd(colIndent, shiftCols);
  colWidth = SaturatingSub(colWidth, shiftCols);
  return _legalizeValues();
}

bool CaptionPlacement::reduce_width(uint32_t dropCols) {
  colWidth = SaturatingSub(colWidth, dropCols);
  return _legalizeValues();
}

BoundingBox CaptionPlacement::getBoundingBox() const {
  BoundingBox box;
  const double topRow = static_cast<double>(baseRow) - static_cast<double>(numRows) + 1;
  const double full = std::max<uint32_t>(fullWidth, 1);
  box.top = kActiveTitleMarginY + (topRow - 1) / kRowsInTitleArea * kActiveTitleHeight;
  box.height = static_cast<double>(numRows) / kRowsInTitleArea * kActiveTitleHeight;
  box.left = kActiveTitleMarginX + kActiveTitleWidth * static_cast<double>(colIndent) / full;
  box.width = kActiveTitleWidth * static_cast<double>(colWidth) / full;
  return box;
}
