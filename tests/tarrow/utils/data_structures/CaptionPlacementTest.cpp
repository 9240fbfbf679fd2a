#include "CaptionPlacement.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

struct Fields {
  uint32_t baseRow, numRows, colWidth, fullWidth, colIndent;
};

void ExpectFields(const CaptionPlacement& p, const Fields& f) {
  EXPECT_EQ(p.baseRow, f.baseRow);
  EXPECT_EQ(p.numRows, f.numRows);
  EXPECT_EQ(p.colWidth, f.colWidth);
  EXPECT_EQ(p.fullWidth, f.fullWidth);
  EXPECT_EQ(p.colIndent, f.colIndent);
}

TEST(CaptionPlacement, DefaultIsLegalAndMatchesTheTable) {
  CaptionPlacement p;
  ExpectFields(p, {15, 2, 32, 32, 0});
  EXPECT_FALSE(p.useNewfor);
  EXPECT_EQ(CaptionPlacement(15, 2, 32, 0, false), p);
}

TEST(CaptionPlacement, ConstructorLegalises) {
  struct Case {
    const char* name;
    uint32_t baseRow, numRows, colWidth, colIndent;
    bool useNewfor;
    Fields expected;
  };
  const Case kCases[] = {
      {"width within the line", 10, 3, 20, 4, false, {10, 3, 16, 20, 4}},
      {"legal stays", 10, 3, 20, 0, false, {10, 3, 20, 20, 0}},
      {"everything out of range", 1, 6, 32, 30, false, {4, 4, 4, 32, 28}},
      {"one row becomes two", 15, 1, 32, 0, false, {15, 2, 32, 32, 0}},
      {"no rows", 15, 0, 32, 0, false, {15, 2, 32, 32, 0}},
      {"newfor base row above 24", 30, 2, 32, 0, true, {24, 2, 32, 32, 0}},
      {"newfor base row 2", 2, 2, 32, 0, true, {3, 2, 32, 32, 0}},
      {"base row above 15", 30, 2, 32, 0, false, {15, 2, 32, 32, 0}},
      {"base row 2 stays", 2, 2, 32, 0, false, {2, 2, 32, 32, 0}},
      {"base row below rows", 3, 4, 32, 0, false, {4, 4, 32, 32, 0}},
      {"newfor base row 24 stays", 24, 4, 32, 0, true, {24, 4, 32, 32, 0}},
      {"largest values saturate", kMax, kMax, kMax, kMax, true, {24, 4, kMax - 28, kMax, 28}},
      // A CEA-608 row has 32 columns: without Newfor indent and width never pass them.
      {"largest values within a CEA-608 row", kMax, kMax, kMax, kMax, false, {15, 4, 4, 32, 28}},
      {"36 columns", 15, 3, 36, 0, false, {15, 3, 32, 32, 0}},
      {"40 columns indented by 4", 15, 3, 40, 4, false, {15, 3, 28, 32, 4}},
      {"newfor keeps its 40 columns", 15, 3, 40, 0, true, {15, 3, 40, 40, 0}},
      // Full width is at least one column, and an indent past it leaves no columns.
      {"zero width", 15, 2, 0, 0, false, {15, 2, 0, 1, 0}},
      {"zero width with indent", 15, 2, 0, 5, false, {15, 2, 0, 1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectFields(CaptionPlacement(c.baseRow, c.numRows, c.colWidth, c.colIndent, c.useNewfor), c.expected);
  }
}

TEST(CaptionPlacement, MovesChangeLegaliseAndReport) {
  struct Case {
    const char* name;
    CaptionPlacement start;
    std::function<bool(CaptionPlacement&)> move;
    Fields expected;
    bool corrected;
  };
  const Case kCases[] = {
      {"reduce 4 rows by 1", {15, 4, 32, 0, false}, [](auto& p) { return p.reduce_rows(1); }, {15, 3, 32, 32, 0}, false},
      {"reduce refused at 3 rows", {15, 3, 32, 0, false}, [](auto& p) { return p.reduce_rows(1); }, {15, 3, 32, 32, 0}, false},
      {"reduce at top keeps top row", {4, 4, 32, 0, false}, [](auto& p) { return p.reduce_rows(1); }, {3, 3, 32, 32, 0}, false},
      {"reduce by huge is refused", {15, 4, 32, 0, false}, [](auto& p) { return p.reduce_rows(kMax); }, {15, 4, 32, 32, 0}, false},
      {"bump down from 6", {6, 2, 32, 0, false}, [](auto& p) { return p.bump(2); }, {8, 2, 32, 32, 0}, false},
      {"bump up from 7", {7, 2, 32, 0, false}, [](auto& p) { return p.bump(2); }, {5, 2, 32, 32, 0}, false},
      {"bump past bottom clamps", {6, 2, 32, 0, false}, [](auto& p) { return p.bump(kMax); }, {15, 2, 32, 32, 0}, true},
      {"bump past top clamps", {15, 3, 32, 0, false}, [](auto& p) { return p.bump(kMax); }, {3, 3, 32, 32, 0}, true},
      {"flip bottom to top", {15, 3, 32, 0, false}, [](auto& p) { return p.vertical_flip(); }, {3, 3, 32, 32, 0}, false},
      {"flip top to bottom", {3, 3, 32, 0, false}, [](auto& p) { return p.vertical_flip(); }, {15, 3, 32, 32, 0}, false},
      {"flip newfor to 15", {3, 3, 32, 0, true}, [](auto& p) { return p.vertical_flip(); }, {15, 3, 32, 32, 0}, false},
      {"indent keeps right edge", {}, [](auto& p) { return p.add_indent(8); }, {15, 2, 24, 32, 8}, false},
      {"indent past 28 clamps", {}, [](auto& p) { return p.add_indent(30); }, {15, 2, 2, 32, 28}, true},
      {"indent by huge saturates", {}, [](auto& p) { return p.add_indent(kMax); }, {15, 2, 0, 32, 28}, true},
      {"reduce width keeps left edge", {}, [](auto& p) { return p.reduce_width(4); }, {15, 2, 28, 32, 0}, false},
      {"reduce width past zero saturates", {}, [](auto& p) { return p.reduce_width(40); }, {15, 2, 0, 32, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CaptionPlacement p = c.start;
    EXPECT_EQ(c.move(p), c.corrected);
    ExpectFields(p, c.expected);
  }
}

TEST(CaptionPlacement, BoundingBoxInTitleAreaUnits) {
  struct Case {
    const char* name;
    CaptionPlacement placement;
    double top, height, left, width;
  };
  const Case kCases[] = {
      {"default", {}, 0.837333, 0.122667, 0.18, 0.64},
      {"top of screen", {4, 4, 32, 0, false}, 0.04, 0.245333, 0.18, 0.64},
      {"zero width", {15, 2, 0, 0, false}, 0.837333, 0.122667, 0.18, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const BoundingBox box = c.placement.getBoundingBox();
    EXPECT_NEAR(box.top, c.top, 1e-6);
    EXPECT_NEAR(box.height, c.height, 1e-6);
    EXPECT_NEAR(box.left, c.left, 1e-9);
    EXPECT_NEAR(box.width, c.width, 1e-9);
    EXPECT_TRUE(box.text.empty());
  }
  CaptionPlacement indented;
  indented.add_indent(8);
  EXPECT_NEAR(indented.getBoundingBox().left, 0.34, 1e-9);
  EXPECT_NEAR(indented.getBoundingBox().width, 0.48, 1e-9);
}

BoundingBox Box(double top, double left, double height, double width) {
  BoundingBox b;
  b.top = top;
  b.left = left;
  b.height = height;
  b.width = width;
  return b;
}

TEST(BoundingBox, Overlaps) {
  struct Case {
    const char* name;
    BoundingBox a, b;
    double tolerance;
    bool overlap;
  };
  const Case kCases[] = {
      {"equal left edges", Box(0.1, 0.2, 0.1, 0.1), Box(0.15, 0.2, 0.1, 0.1), 0, true},
      {"same box", Box(0.1, 0.2, 0.1, 0.1), Box(0.1, 0.2, 0.1, 0.1), 0, true},
      {"touching horizontally", Box(0.1, 0.2, 0.1, 0.25), Box(0.1, 0.45, 0.1, 0.1), 0, false},
      {"touching horizontally, tolerance", Box(0.1, 0.2, 0.1, 0.25), Box(0.1, 0.45, 0.1, 0.1), 0.01, true},
      {"equal top edges", Box(0.1, 0.2, 0.1, 0.1), Box(0.1, 0.25, 0.1, 0.1), 0, true},
      {"touching vertically", Box(0.1, 0.2, 0.25, 0.1), Box(0.35, 0.2, 0.1, 0.1), 0, false},
      {"touching vertically, tolerance", Box(0.1, 0.2, 0.25, 0.1), Box(0.35, 0.2, 0.1, 0.1), 0.01, true},
      {"beside it", Box(0.1, 0.1, 0.2, 0.1), Box(0.15, 0.5, 0.2, 0.1), 0, false},
      {"above it", Box(0.1, 0.1, 0.1, 0.3), Box(0.5, 0.15, 0.1, 0.3), 0, false},
      {"inside it", Box(0.1, 0.1, 0.5, 0.5), Box(0.2, 0.2, 0.1, 0.1), 0, true},
      {"apart within tolerance", Box(0.1, 0.1, 0.1, 0.1), Box(0.1, 0.25, 0.1, 0.1), 0.1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.overlaps(c.b, c.tolerance), c.overlap);
    EXPECT_EQ(c.b.overlaps(c.a, c.tolerance), c.overlap);
  }
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors;
  return v;
}

TEST(BoundingBox, ReadsJson) {
  struct Case {
    const char* json;
    double top, left, height, width;
    bool message;
  };
  const Case kCases[] = {
      {R"({"Top": 0.1, "Left": 0.2, "Height": 0.05, "Width": 0.3})", 0.1, 0.2, 0.05, 0.3, false},
      {R"({})", 0, 0, 0, 0, false},
      {R"(null)", 0, 0, 0, 0, false},
      {R"({"Top": 1, "Width": 2})", 1, 0, 0, 2, false},
      {R"({"Top": "0.1", "Left": 0.2})", 0, 0, 0, 0, true},
      {R"({"Top": 0.1, "Left": 0.2, "Height": [1]})", 0, 0, 0, 0, true},
      {R"({"Top": 0.1, "Width": {"x": 1}})", 0, 0, 0, 0, true},
      {R"([0.1, 0.2])", 0, 0, 0, 0, true},
      {R"("box")", 0, 0, 0, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const Json::Value v = Parse(c.json);
    testing::internal::CaptureStdout();
    const BoundingBox box(v);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(box.top, c.top);
    EXPECT_DOUBLE_EQ(box.left, c.left);
    EXPECT_DOUBLE_EQ(box.height, c.height);
    EXPECT_DOUBLE_EQ(box.width, c.width);
    EXPECT_TRUE(box.text.empty());
    EXPECT_EQ(out, c.message ? "failed to initialize bounding box from a JSON\n" : "");
  }
}

TEST(BoundingBox, DisplayStrShowsAllFourNumbersInFull) {
  EXPECT_EQ(BoundingBox().displayStr(), "left=0.000000, top=0.000000, height=0.000000, width=0.000000.");
  EXPECT_EQ(Box(0.5, 0.25, 0.125, 1).displayStr(), "left=0.250000, top=0.500000, height=0.125000, width=1.000000.");
  const std::string huge = Box(1e300, -1e300, 1e300, 1e300).displayStr();
  EXPECT_GT(huge.size(), 1200u);
  EXPECT_EQ(huge.substr(0, 6), "left=-");
  EXPECT_EQ(huge.back(), '.');
}

}  // namespace
