// The roll-up bytes that the parser produces for typed lines, read back by
// ffmpeg (as a Scenarist SCC file) and by the decoder: both show the lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptionScreen.h"
#include "EncoderCommandParser.h"

namespace {

using cea608_test::SccEvent;

TEST(EncoderCommandParserPeer, TypedRollUpLinesDecodeToTheLines) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> lines;
    std::vector<std::string> screens;
  };
  const Case kCases[] = {
      {"three rows on row 15",
       "2 CC1 3 b15",
       {"HELLO WORLD\r\n", "SECOND LINE\r\n", "THIRD\r\n", "FOURTH LINE\r\n"},
       {"15|HELLO WORLD", "14|HELLO WORLD\n15|SECOND LINE", "13|HELLO WORLD\n14|SECOND LINE\n15|THIRD",
        "13|SECOND LINE\n14|THIRD\n15|FOURTH LINE"}},
      {"two rows on row 12", "2 2 b12", {"ONE\r", "TWO\r", "THREE\r"}, {"12|ONE", "11|ONE\n12|TWO", "11|TWO\n12|THREE"}},
      {"default depth and row", "2", {"A LINE\r", "B LINE\r"}, {"15|A LINE", "14|A LINE\n15|B LINE"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EncoderCommandParser parser;
    ASSERT_EQ(parser.sendCommand("\x01" + c.command + "\r"), "");
    std::vector<SccEvent> events;
    int second = 1;
    for (const std::string& line : c.lines) {
      ASSERT_EQ(parser.sendCommand(line), "");
      events.push_back({second++, parser.getOutput608Buffer()});
    }
    // Leave roll-up mode and erase the screen through a raw block, so that
    // the last screen ends as a cue of its own.
    ASSERT_EQ(parser.sendCommand("\x03"), "\r\n*");
    ASSERT_EQ(parser.sendCommand("\x01" "3\r\x14\x2C\x14\x2C\x03"), "\r\n*");
    events.push_back({second + 1, parser.getOutput608Buffer()});

    std::vector<cea608_test::PeerCue> cues;
    std::string error;
    ASSERT_TRUE(cea608_test::RunFfmpeg(cea608_test::MakeScc(events), cues, error)) << error;
    std::vector<std::string> ffmpegScreens;
    std::vector<std::string> ourScreens;
    cea608_test::CaptionViewer viewer(1);
    size_t next = 0;
    for (const cea608_test::PeerCue& cue : cues) {
      ffmpegScreens.push_back(cue.screen);
      while (next < events.size() && events[next].second * 100 < cue.endCentis) {
        viewer.Feed(events[next++].bytes);
      }
      ourScreens.push_back(viewer.Screen());
    }
    EXPECT_EQ(ffmpegScreens, c.screens) << "ffmpeg";
    EXPECT_EQ(ourScreens, c.screens) << "decoder";
  }
}

}  // namespace
