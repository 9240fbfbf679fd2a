// The SCC chunk archive on a hand-moved clock: which pairs a chunker keeps,
// the snapshot text and JSON payload it writes (read back by Python's json),
// which sources the collection hands out or drops, and what ffmpeg decodes
// from the snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "CaptionScreen.h"
#include "SccPChunker.h"
#include "SnapshotScc.h"
#include "TestSupport.h"

namespace {

namespace pt = boost::posix_time;

// 2023-11-14 22:13:20 UTC: Unix time 1700000000.
const pt::ptime kStart(boost::gregorian::date(2023, 11, 14), pt::hours(22) + pt::minutes(13) + pt::seconds(20));
constexpr long kStartUnix = 1700000000;

pt::ptime gNow = kStart;
pt::ptime FakeNow() { return gNow; }

class SccPChunkerTest : public ::testing::Test {
 protected:
  void SetUp() override { gNow = kStart; }
  static void Advance(pt::time_duration d) { gNow += d; }
};

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The Unix time of kStart + offset as a snapshot writes it.
std::string Stamp(long secondsAfterStart, int millis = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld.%03d\t", kStartUnix + secondsAfterStart, millis);
  return text;
}

TEST(SccPParity, OddParityOfLowSevenBits) {
  const struct {
    int in;
    int out;
  } kCases[] = {
      {0x14, 0x94}, {0x2C, 0x2C}, {0x00, 0x80}, {0x95, 0x15}, {0xAC, 0x2C},
      {0x7F, 0x7F}, {0xFF, 0x7F}, {0x41, 0xC1}, {0x80, 0x80}, {0x01, 0x01},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(odd_parity_8(static_cast<uint8_t>(c.in)), c.out);
  }
}

// Each batch is added one second after the previous; "clear" empties the buffer.
struct KeepCase {
  const char* name;
  std::vector<std::string> batches;
  std::string field1;  // expected snapshots, seconds after kStart as "+N"
  std::string field2;
};

TEST_F(SccPChunkerTest, KeepsPairsAndDropsRepeatedErases) {
  const std::string kClear = "clear";
  const KeepCase kCases[] = {
      {"erase twice in two batches, then text, then erase again",
       {Bytes({0x14, 0x2C}), Bytes({0x14, 0x2C}), Bytes({0x41, 0x42}), Bytes({0x14, 0x2C})},
       Stamp(1) + "942c\r\n\r\n" + Stamp(3) + "c1c2\r\n\r\n" + Stamp(4) + "942c\r\n\r\n",
       ""},
      {"the erase flag outlives clear", {Bytes({0x14, 0x2C}), kClear, Bytes({0x14, 0x2C})}, "", ""},
      {"field-2 erase twice in one batch", {Bytes({0x94, 0xAC, 0x94, 0xAC})}, "", Stamp(1) + "942c\r\n\r\n"},
      {"field-2 erase of field 2's own channel", {Bytes({0x95, 0xAC})}, "", Stamp(1) + "152c\r\n\r\n"},
      {"data channel 2 erases are not filtered", {Bytes({0x1C, 0x2C, 0x1C, 0x2C})}, Stamp(1) + "1c2c 1c2c\r\n\r\n",
       ""},
      {"a field-2 pair leaves field 1's erase flag set",
       {Bytes({0x14, 0x2C}), Bytes({0x94, 0xA0}), Bytes({0x14, 0x2C})},
       Stamp(1) + "942c\r\n\r\n",
       Stamp(2) + "9420\r\n\r\n"},
      {"a last odd byte is ignored", {Bytes({0x41, 0x42, 0x43})}, Stamp(1) + "c1c2\r\n\r\n", ""},
      {"empty and one-byte batches store nothing", {"", Bytes({0x41})}, "", ""},
      {"one batch of both fields gives one line each at one time",
       {Bytes({0x14, 0x2C, 0x41, 0xC2})},
       Stamp(1) + "942c c180\r\n\r\n",
       Stamp(1) + "c280\r\n\r\n"},
      {"three bytes of a field get a pad", {Bytes({0x41, 0xC2, 0x43, 0x44})}, Stamp(1) + "c143 c480\r\n\r\n",
       Stamp(1) + "c280\r\n\r\n"},
  };
  for (const KeepCase& c : kCases) {
    SCOPED_TRACE(c.name);
    gNow = kStart;
    SccPChunker chunker(7, &FakeNow);
    for (const std::string& batch : c.batches) {
      Advance(pt::seconds(1));
      if (batch == kClear) {
        chunker.clear();
      } else {
        chunker.add(batch);
      }
    }
    EXPECT_EQ(chunker.bufSccPSnapshot(true), c.field1);
    EXPECT_EQ(chunker.bufSccPSnapshot(false), c.field2);
  }
}

TEST_F(SccPChunkerTest, StampsCutToWholeMilliseconds) {
  SccPChunker chunker(1, &FakeNow);
  Advance(pt::microseconds(123456));
  chunker.add(Bytes({0x14, 0x2C, 0x41, 0x42}));
  Advance(pt::microseconds(1000000 - 123456 + 999));  // 1.000999 s after the start
  chunker.add(Bytes({0x43, 0x44}));
  EXPECT_EQ(chunker.bufSccPSnapshot(true), Stamp(0, 123) + "942c c1c2\r\n\r\n" + Stamp(1, 0) + "43c4\r\n\r\n");
  EXPECT_EQ(chunker.getBufferedSize(), 2u);
}

TEST_F(SccPChunkerTest, BatchesOfOneMicrosecondAreAppended) {
  SccPChunker chunker(1, &FakeNow);
  chunker.add(Bytes({0x41, 0x42}));
  chunker.add(Bytes({0x43, 0x44}));
  EXPECT_EQ(chunker.getBufferedSize(), 1u);
  EXPECT_EQ(chunker.bufSccPSnapshot(true), Stamp(0) + "c1c2 43c4\r\n\r\n");
}

// The payload's members as Python's json reads them, one per line.
std::string ReadWithPythonJson(const std::string& payload) {
  voro_test::TempDir dir;
  const std::string file = dir.file("payload.json");
  EXPECT_TRUE(voro_test::WriteFile(file, payload));
  const voro_test::CommandResult r = voro_test::RunCommand(
      "python3 -c " + voro_test::ShellQuote("import json,sys\n"
                                            "p = json.load(open(sys.argv[1]))\n"
                                            "c = p['CaptionData']\n"
                                            "print(sorted(p), sorted(c))\n"
                                            "print(p['time'], p['dur'], repr(p['feedID']), c['format'])\n"
                                            "print(repr(c['S1data']))\n"
                                            "print(repr(c['S2data']))\n") +
      " " + voro_test::ShellQuote(file));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

TEST_F(SccPChunkerTest, PayloadIsJsonWithBothSnapshots) {
  SccPChunker chunker(42, &FakeNow);
  Advance(pt::seconds(5));
  chunker.add(Bytes({0x14, 0x2C, 0x41, 0xC2}));
  Advance(pt::milliseconds(20500));  // the chunk is taken 25.5 s after creation
  const std::string payload = chunker.getChunkPayloadJson();
  EXPECT_EQ(payload, "{\"time\" : 1700000025,\"dur\" : 25,\"feedID\" : \"42\",\"CaptionData\" : {\"format\" : "
                     "\"SCCP\",\"S1data\" : \"1700000005.000\\t942c c180\\r\\n\\r\\n\",\"S2data\" : "
                     "\"1700000005.000\\tc280\\r\\n\\r\\n\"}}");
  EXPECT_EQ(ReadWithPythonJson(payload),
            "['CaptionData', 'dur', 'feedID', 'time'] ['S1data', 'S2data', 'format']\n"
            "1700000025 25 '42' SCCP\n"
            "'1700000005.000\\t942c c180\\r\\n\\r\\n'\n"
            "'1700000005.000\\tc280\\r\\n\\r\\n'\n");
  EXPECT_EQ(chunker.getBufferedSize(), 0u);

  // Taking the chunk reset the last-sent time, also from an empty buffer.
  Advance(pt::seconds(3));
  const std::string empty = chunker.getChunkPayloadJson();
  EXPECT_EQ(ReadWithPythonJson(empty),
            "['CaptionData', 'dur', 'feedID', 'time'] ['S1data', 'S2data', 'format']\n"
            "1700000028 3 '42' SCCP\n''\n''\n");
  Advance(pt::seconds(4));
  EXPECT_NE(chunker.getChunkPayloadJson().find("\"dur\" : 4,"), std::string::npos);
}

TEST_F(SccPChunkerTest, ClockSteppedBackGivesZeroDuration) {
  SccPChunker chunker(1, &FakeNow);
  Advance(pt::seconds(-30));
  EXPECT_NE(chunker.getChunkPayloadJson().find("\"dur\" : 0,"), std::string::npos);
}

TEST_F(SccPChunkerTest, BasicInfoTakesBothSnapshotsAndEmpties) {
  SccPChunker chunker(3, &FakeNow);
  Advance(pt::seconds(2));
  chunker.add(Bytes({0x14, 0x2C, 0x41, 0xC2}));
  Advance(pt::seconds(400));
  const auto [field1, field2] = chunker.getChunkBasicInfo();
  EXPECT_EQ(field1, Stamp(2) + "942c c180\r\n\r\n");
  EXPECT_EQ(field2, Stamp(2) + "c280\r\n\r\n");
  EXPECT_EQ(chunker.getBufferedSize(), 0u);
  // The chunk counts as sent now: not idle since a moment before.
  EXPECT_FALSE(chunker.isInactiveSince(gNow - pt::seconds(1)));
  EXPECT_TRUE(chunker.isInactiveSince(gNow + pt::seconds(1)));
}

TEST_F(SccPChunkerTest, CollectionHandsOutOldBuffersAndDropsIdleSources) {
  SccPChunkerCollection collection(&FakeNow);
  SccPChunker* first = collection.createNewSource(20);
  ASSERT_NE(first, nullptr);
  first->add(Bytes({0x41, 0x42}));
  EXPECT_EQ(collection.createNewSource(20), nullptr);
  EXPECT_EQ(collection.getSourceBuffer(20), first);
  EXPECT_EQ(first->getBufferedSize(), 1u) << "a second create leaves the source alone";
  EXPECT_EQ(collection.getSourceBuffer(21), nullptr);
  ASSERT_NE(collection.createNewSource(10), nullptr);  // empty all along

  Advance(pt::milliseconds(9500));
  EXPECT_TRUE(collection.getBuffersOlderThan(10).empty());
  Advance(pt::milliseconds(500));
  EXPECT_EQ(collection.getBuffersOlderThan(10), std::vector<SccPChunker*>{first});
  EXPECT_EQ(collection.getBuffersOlderThan(0), std::vector<SccPChunker*>{first}) << "only sources with data";

  // Source 10 was created, source 20 last sent, 299 s ago: both stay.
  static_cast<void>(first->getChunkPayloadJson());  // the payload itself is not looked at here
  Advance(pt::seconds(289));
  EXPECT_TRUE(collection.getBuffersOlderThan(10).empty());
  EXPECT_EQ(collection.size(), 2u);
  Advance(pt::seconds(2));  // 301 s after creating 10, 291 s after sending 20
  EXPECT_TRUE(collection.getBuffersOlderThan(10).empty());
  EXPECT_EQ(collection.getSourceBuffer(10), nullptr);
  EXPECT_EQ(collection.getSourceBuffer(20), first);
  Advance(pt::seconds(10));
  EXPECT_TRUE(collection.getBuffersOlderThan(0).empty());
  EXPECT_EQ(collection.size(), 0u);

  // A later batch starts afresh, erase flags included.
  SccPChunker* again = collection.createNewSource(20);
  ASSERT_NE(again, nullptr);
  again->add(Bytes({0x14, 0x2C}));
  EXPECT_EQ(again->getBufferedSize(), 1u);
}

TEST_F(SccPChunkerTest, CollectionReturnsSourcesInIdOrder) {
  SccPChunkerCollection collection(&FakeNow);
  for (const uint32_t id : {9u, 3u, 5u}) {
    SccPChunker* chunker = collection.createNewSource(id);
    ASSERT_NE(chunker, nullptr);
    chunker->add(Bytes({0x41, 0x42}));
  }
  Advance(pt::seconds(60));
  std::vector<uint32_t> ids;
  for (const SccPChunker* chunker : collection.getBuffersOlderThan(60)) ids.push_back(chunker->getSourceID());
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 9}));
}

// Caption bytes as a field-1 or field-2 source sends them: bit 7 marks field 2.
std::string OnField(bool bField2, const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) out.push_back(static_cast<char>(bField2 ? (ch | 0x80) : (ch & 0x7F)));
  return out;
}

std::string Pair(int b1, int b2) { return Bytes({b1, b2}); }
// Characters padded with a null to a whole pair.
std::string Chars(std::string text) {
  if (text.size() % 2 != 0) text.push_back('\0');
  return text;
}

TEST_F(SccPChunkerTest, SnapshotsDecodeWithFfmpegToTheCaptionsSent) {
  // A pop-on caption per field, on each field's data channel 1.
  struct Field {
    bool bField2;
    int misc;  // 0x14 on field 1, 0x15 on field 2
    const char* first;
    const char* second;
  };
  for (const Field& f : {Field{false, 0x14, "HELLO", "WORLD!"}, Field{true, 0x15, "FIELD TWO", "AGAIN"}}) {
    SCOPED_TRACE(f.first);
    gNow = kStart;
    SccPChunker chunker(5, &FakeNow);
    const auto misc = [&](int code) { return Pair(f.misc, code) + Pair(f.misc, code); };
    const auto popOn = [&](const std::string& text) {
      // Row 15's address code is the same on both fields.
      return misc(0x2E) + misc(0x20) + Pair(0x14, 0x60) + Pair(0x14, 0x60) + Chars(text) + misc(0x2F);
    };
    for (const char* text : {f.first, f.second}) {
      Advance(pt::seconds(1));
      chunker.add(OnField(f.bField2, popOn(text)));
      Advance(pt::seconds(2));
      chunker.add(OnField(f.bField2, misc(0x2C)));
    }
    const std::string snapshot = chunker.bufSccPSnapshot(!f.bField2);
    EXPECT_TRUE(chunker.bufSccPSnapshot(f.bField2).empty());

    std::vector<cea608_test::PeerCue> cues;
    std::string error;
    ASSERT_TRUE(cea608_test::RunFfmpeg(scc_test::SccFromSnapshot(snapshot), cues, error)) << error;
    std::vector<std::string> screens;
    for (const auto& cue : cues) screens.push_back(cue.screen);
    EXPECT_EQ(screens, (std::vector<std::string>{std::string("15|") + f.first, std::string("15|") + f.second}))
        << snapshot;
  }
}

}  // namespace
