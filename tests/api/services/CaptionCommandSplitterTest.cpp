#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptionCommandSplitter.h"
#include "CaptionCommandNetMessage.h"
#include "EncoderCommandParser.h"

using VoroAPI::SplitCaptionCommand;

namespace {

constexpr size_t kMax = DavAde::CaptionCommandNetMessage::nMAX_CAP_COM_LEN;

std::string Join(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// Offsets into the input at which the pieces were cut.
std::vector<size_t> CutOffsets(const std::vector<std::string>& pieces) {
  std::vector<size_t> cuts;
  size_t at = 0;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    at += pieces[i].size();
    cuts.push_back(at);
  }
  return cuts;
}

// A pop-on caption as a captioner builds it: a Ctrl-A3 raw block command
// line, then CEA-608 pairs, then ETX.
std::string PopOnCommand(size_t nPairs) {
  std::string s = "\x01" "3 1 1\r";
  for (size_t i = 0; i < nPairs; ++i) {
    s.push_back(static_cast<char>('A' + i % 26));
    s.push_back(static_cast<char>('a' + i % 26));
  }
  s.push_back('\x03');
  return s;
}

}  // namespace

TEST(CaptionCommandSplitter, PiecesFitKeepOrderAndCutBetweenUnits) {
  struct Case {
    const char* name;
    std::string input;
    size_t expectedPieces;
  };
  std::string pairs2000;
  for (int i = 0; i < 1000; ++i) pairs2000 += "\x94\x2c";
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "\x01" "2 1 15 3\r" "some roll-up text here\r\n";
  const Case kCases[] = {
      {"empty", "", 0},
      {"short", "\x94\x20\x94\x2f", 1},
      {"exactly one message", std::string(kMax - 1, 'a') + "b", 1},
      {"2000 bytes of pairs", pairs2000, 5},
      {"pop-on with command line", PopOnCommand(990), 5},
      {"many command lines", lines, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto pieces = SplitCaptionCommand(c.input.data(), c.input.size(), kMax);
    if (c.expectedPieces != 0 || c.input.empty()) {
      EXPECT_EQ(pieces.size(), c.expectedPieces);
    }
    EXPECT_EQ(Join(pieces), c.input);
    for (const std::string& p : pieces) {
      EXPECT_LE(p.size(), kMax);
      EXPECT_FALSE(p.empty());
    }
    // No cut may fall inside a Ctrl-A ... CR command line.
    for (size_t cut : CutOffsets(pieces)) {
      const size_t lastCtrlA = c.input.rfind('\x01', cut - 1);
      if (lastCtrlA != std::string::npos) {
        const size_t cr = c.input.find('\r', lastCtrlA);
        EXPECT_TRUE(cr != std::string::npos && cr < cut) << "cut at " << cut << " inside a command line";
      }
    }
  }
}

TEST(CaptionCommandSplitter, PairsStayWholeAfterOddCommandLine) {
  // The command line has 7 bytes, so pairs start at odd offsets after it.
  const std::string input = PopOnCommand(400);
  const auto pieces = SplitCaptionCommand(input.data(), input.size(), kMax);
  ASSERT_EQ(pieces.size(), 2u);
  const size_t cut = pieces[0].size();
  EXPECT_EQ((cut - 7) % 2, 0u) << "a pair was split";
}

TEST(CaptionCommandSplitter, OverlongCommandLineIsCutAtEvenOffsets) {
  const std::string input = "\x01" "3" + std::string(1000, ' ') + "\r";
  const auto pieces = SplitCaptionCommand(input.data(), input.size(), kMax);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), kMax - 1);
  EXPECT_EQ(pieces[1].size(), kMax - 1);
  EXPECT_EQ(Join(pieces), input);
}

TEST(CaptionCommandSplitter, EncoderGetsTheSameCaptionFromPiecesAsFromWhole) {
  const std::string input = PopOnCommand(990);
  EncoderCommandParser whole;
  const std::string wholeReply = whole.sendCommand(input);
  const std::string wholeOut = whole.getOutput608Buffer();

  EncoderCommandParser pieced;
  std::string piecedReply, piecedOut;
  for (const std::string& p : SplitCaptionCommand(input.data(), input.size(), kMax)) {
    piecedReply += pieced.sendCommand(p);
    piecedOut += pieced.getOutput608Buffer();
  }
  EXPECT_EQ(piecedReply, wholeReply);
  EXPECT_EQ(piecedOut, wholeOut);
  EXPECT_EQ(wholeOut.size(), 990u * 2);
}
