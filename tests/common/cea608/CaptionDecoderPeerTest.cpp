// The decoder beside an independent CEA-608 decoder: ffmpeg reads the same
// bytes as a Scenarist SCC file, and every screen it shows must be the screen
// that this decoder's state shows at the end of that cue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptionDecoder.h"
#include "CaptionScreen.h"

namespace {

using cea608_test::CaptionViewer;
using cea608_test::Ctrl;
using cea608_test::Indent;
using cea608_test::Pac;
using cea608_test::PeerCue;
using cea608_test::SccEvent;
using cea608_test::Text;

struct PeerCase {
  std::string name;
  int svc;
  std::vector<SccEvent> events;
  std::vector<std::string> screens;  // what both decoders show, cue by cue
  // Only where ffmpeg's own table differs (the allow-list below): what ffmpeg shows.
  std::vector<std::string> ffmpegScreens = {};
};

void ExpectSameScreens(const PeerCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<PeerCue> cues;
  std::string error;
  ASSERT_TRUE(cea608_test::RunFfmpeg(cea608_test::MakeScc(c.events), cues, error)) << error;

  std::vector<std::string> ffmpegScreens;
  for (const PeerCue& cue : cues) {
    ffmpegScreens.push_back(cue.screen);
  }
  EXPECT_EQ(ffmpegScreens, c.ffmpegScreens.empty() ? c.screens : c.ffmpegScreens) << "ffmpeg";

  // The decoder's screen once every event before the cue's end is decoded.
  std::vector<std::string> ourScreens;
  CaptionViewer viewer(c.svc);
  size_t next = 0;
  for (const PeerCue& cue : cues) {
    while (next < c.events.size() && c.events[next].second * 100 < cue.endCentis) {
      viewer.Feed(cea608_test::WithParity(c.events[next].bytes));
      ++next;
    }
    ourScreens.push_back(viewer.Screen());
  }
  EXPECT_EQ(ourScreens, c.screens) << "decoder";
}

// Misc control codes of data channel 1 on field 1 (CC1) and field 2 (CC3).
struct Service {
  int svc;
  unsigned char misc;
};
constexpr Service kCC1 = {1, 0x14};
constexpr Service kCC3 = {3, 0x15};

std::string Misc(const Service& s, unsigned char code) { return Ctrl(s.misc, code); }

// One pop-on caption shown at `second` and erased a second later.
std::vector<SccEvent> PopOn(const Service& s, int second, const std::string& body) {
  return {{second, Misc(s, 0x2E) + Misc(s, 0x20) + body + Misc(s, 0x2F)}, {second + 1, Misc(s, 0x2C)}};
}

std::string Extended(unsigned char set, unsigned char code, char fallback) {
  return Text(std::string(1, fallback)) + Ctrl(set, code);
}

TEST(CaptionDecoderPeer, ShowsWhatFfmpegShows) {
  std::vector<PeerCase> cases;

  cases.push_back({"pop-on, one row", 1, PopOn(kCC1, 1, Pac(15, 0) + Text("HELLO WORLD!")), {"15|HELLO WORLD!"}});

  cases.push_back({"pop-on, indents, mid-row colour and italics, special character",
                   1,
                   PopOn(kCC1, 1,
                         Pac(14, Indent(4)) + Text("AB CD") + Ctrl(0x11, 0x2E) + Text("it") + Ctrl(0x11, 0x24) +
                             Text("blue ") + Pac(15, Indent(8)) + Text("second  ") + Ctrl(0x11, 0x37)),
                   {"14|    AB CD it blue \n15|        second  \u266A"}});

  cases.push_back({"pop-on, underlined colour and italics row codes",
                   1,
                   PopOn(kCC1, 1, Pac(13, 0x03) + Text("GREEN") + Pac(15, 0x0E) + Text("ITALIC")),
                   {"13|GREEN\n15|ITALIC"}});

  cases.push_back({"pop-on, tab offsets after a row code",
                   1,
                   PopOn(kCC1, 1,
                         Pac(12, Indent(8)) + Ctrl(0x17, 0x23) + Text("at 12") + Pac(14, 0) + Ctrl(0x17, 0x21) +
                             Text("at 2")),
                   {"12|           at 12\n14| at 2"}});

  {
    // Every row, with its row code in both forms and every indent.
    PeerCase c{"pop-on, every row code", 1, {}, {}};
    for (int row = 1; row <= 15; ++row) {
      const int indent = ((row - 1) % 8) * 4;
      const std::string label = std::to_string(row);  // fits at column 29
      auto caption = PopOn(kCC1, row * 2, Pac(row, Indent(indent)) + Text(label));
      c.events.insert(c.events.end(), caption.begin(), caption.end());
      c.screens.push_back(std::to_string(row) + "|" + std::string(static_cast<size_t>(indent), ' ') + label);
    }
    cases.push_back(c);
  }

  {
    // Every standard character but 0x27 and 0x7F (allow-list), 32 to a row;
    // 0x27 shows as a space here.
    PeerCase c{"pop-on, standard characters", 1, {}, {}};
    std::string body;
    std::string screen;
    const char* const kShown[] = {
        " !\"#$%& ()\u00E1+,-./0123456789:;<=>?",
        "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\u00E9]\u00ED\u00F3",
        "\u00FAabcdefghijklmnopqrstuvwxyz\u00E7\u00F7\u00D1\u00F1",
    };
    for (int line = 0; line < 3; ++line) {
      std::string chars;
      for (int b = 0x20 + line * 32; b < 0x20 + (line + 1) * 32 && b < 0x7F; ++b) {
        chars.push_back(static_cast<char>(b == 0x27 ? 0x20 : b));
      }
      body += Pac(13 + line, 0) + Text(chars);
      screen += std::string(line ? "\n" : "") + std::to_string(13 + line) + "|" + kShown[line];
    }
    c.events = PopOn(kCC1, 1, body);
    c.screens = {screen};
    cases.push_back(c);
  }

  {
    PeerCase c{"pop-on, special characters", 1, {}, {}};
    std::string body = Pac(15, 0);
    for (unsigned char code = 0x30; code <= 0x3F; ++code) {
      if (code != 0x39) {
        body += Ctrl(0x11, code);
      }
    }
    c.events = PopOn(kCC1, 1, body);
    c.screens = {"15|\u00AE\u00B0\u00BD\u00BF\u2122\u00A2\u00A3\u266A\u00E0\u00E8\u00E2\u00EA\u00EE\u00F4\u00FB"};
    cases.push_back(c);
  }

  {
    PeerCase c{"pop-on, extended characters, first set", 1, {}, {}};
    std::string body = Pac(14, 0);
    for (unsigned char code = 0x20; code <= 0x3F; ++code) {
      if (code == 0x30) {
        body += Pac(15, 0);
      }
      if (code != 0x26 && code != 0x29 && code != 0x2A && code != 0x2D) {
        body += Extended(0x12, code, 'x');
      }
    }
    c.events = PopOn(kCC1, 1, body);
    c.screens = {
        "14|\u00C1\u00C9\u00D3\u00DA\u00DC\u00FC\u00A1*\u00A9\u2120\u201C\u201D\n"
        "15|\u00C0\u00C2\u00C7\u00C8\u00CA\u00CB\u00EB\u00CE\u00CF\u00EF\u00D4\u00D9\u00F9\u00DB\u00AB\u00BB"};
    cases.push_back(c);
  }

  {
    PeerCase c{"pop-on, extended characters, second set", 1, {}, {}};
    std::string body = Pac(14, 0);
    for (unsigned char code = 0x20; code <= 0x3F; ++code) {
      if (code == 0x30) {
        body += Pac(15, 0);
      }
      if (code != 0x37) {
        body += Extended(0x13, code, 'x');
      }
    }
    c.events = PopOn(kCC1, 1, body);
    c.screens = {
        "14|\u00C3\u00E3\u00CD\u00CC\u00EC\u00D2\u00F2\u00D5\u00F5{}\\^_|~\n"
        "15|\u00C4\u00E4\u00D6\u00F6\u00DF\u00A5\u00A4\u00C5\u00E5\u00D8\u00F8\u250C\u2510\u2514\u2518"};
    cases.push_back(c);
  }

  // The allow-list: positions where ffmpeg's character table is not
  // CEA-608's as this decoder reads it, one case each.
  // 0x27 is the apostrophe; ffmpeg shows a right single quotation mark.
  cases.push_back({"apostrophe", 1, PopOn(kCC1, 1, Pac(15, 0) + Text("it's")), {"15|it's"}, {"15|it\u2019s"}});
  // 0x12 0x26 is the left single quotation mark; ffmpeg shows an acute accent.
  cases.push_back({"extended left single quote", 1, PopOn(kCC1, 1, Pac(15, 0) + Extended(0x12, 0x26, 'x')),
                   {"15|\u2018"}, {"15|\u00B4"}});
  // 0x12 0x29 is the apostrophe; ffmpeg shows the left single quotation mark.
  cases.push_back({"extended apostrophe", 1, PopOn(kCC1, 1, Pac(15, 0) + Extended(0x12, 0x29, 'x')), {"15|'"},
                   {"15|\u2018"}});
  // 0x12 0x2A is the box-drawing horizontal line; ffmpeg shows a hyphen.
  cases.push_back({"extended horizontal line", 1, PopOn(kCC1, 1, Pac(15, 0) + Extended(0x12, 0x2A, 'x')),
                   {"15|\u2500"}, {"15|-"}});
  // 0x12 0x2D is the bullet; ffmpeg shows a middle dot.
  cases.push_back({"extended bullet", 1, PopOn(kCC1, 1, Pac(15, 0) + Extended(0x12, 0x2D, 'x')), {"15|\u2022"},
                   {"15|\u00B7"}});
  // 0x13 0x37 is the box-drawing vertical line; ffmpeg shows a broken bar.
  cases.push_back({"extended vertical line", 1, PopOn(kCC1, 1, Pac(15, 0) + Extended(0x13, 0x37, 'x')),
                   {"15|\u2502"}, {"15|\u00A6"}});
  // 0x11 0x39, the transparent space, is a space here; ffmpeg shows a no-break space.
  cases.push_back({"transparent space", 1, PopOn(kCC1, 1, Pac(15, 0) + Text("a") + Ctrl(0x11, 0x39) + Text("b")),
                   {"15|a b"}, {"15|a\u00A0b"}});
  // 0x7F anywhere else opens the Unicode escape, so the solid block shows only
  // after a null byte, a pair that ffmpeg skips whole.
  cases.push_back({"solid block", 1, PopOn(kCC1, 1, Pac(15, 0) + cea608_test::Once(0x80, 0x7F) + Text("B")),
                   {"15|\u220EB"}, {"15|B"}});

  for (int rows = 2; rows <= 4; ++rows) {
    const unsigned char ru = static_cast<unsigned char>(0x23 + rows);
    std::vector<SccEvent> events = {{1, Ctrl(0x14, ru) + Ctrl(0x14, 0x2D) + Pac(15, 0) + Text("ONE")}};
    const char* const kLines[] = {"ONE", "TWO", "THREE", "FOUR", "FIVE"};
    for (int line = 1; line < 5; ++line) {
      events.push_back({1 + line, Ctrl(0x14, 0x2D) + Text(kLines[line])});
    }
    events.push_back({7, Ctrl(0x14, 0x2C)});
    std::vector<std::string> screens;
    for (int shown = 1; shown <= 5; ++shown) {
      std::string screen;
      const int first = std::max(0, shown - rows);
      for (int line = first; line < shown; ++line) {
        screen += std::string(line > first ? "\n" : "") + std::to_string(15 - (shown - 1 - line)) + "|" + kLines[line];
      }
      screens.push_back(screen);
    }
    cases.push_back({"roll-up " + std::to_string(rows), 1, events, screens});
  }

  cases.push_back({"roll-up on a higher base row, indented, with text added to the last line",
                   1,
                   {{1, Ctrl(0x14, 0x26) + Ctrl(0x14, 0x2D) + Pac(10, Indent(4)) + Text("FIRST")},
                    {2, Ctrl(0x14, 0x2D) + Pac(10, Indent(8)) + Text("SECOND")},
                    {3, Text(" MORE")},
                    {4, Ctrl(0x14, 0x2D) + Pac(10, 0) + Text("THIRD")},
                    {6, Ctrl(0x14, 0x2C)}},
                   {"10|    FIRST", "9|    FIRST\n10|        SECOND MORE", "8|    FIRST\n9|        SECOND MORE\n10|THIRD"}});

  cases.push_back({"paint-on",
                   1,
                   {{1, Ctrl(0x14, 0x29) + Pac(15, 0) + Text("PAINT")},
                    {2, Text(" ON")},
                    {3, Pac(14, Indent(4)) + Text("up")},
                    {5, Ctrl(0x14, 0x2C)}},
                   {"14|    up\n15|PAINT ON"}});

  cases.push_back({"CC3 pop-on", 3, PopOn(kCC3, 1, Pac(14, 0) + Text("FIELD TWO") + Pac(15, Indent(4)) + Text("CC3")),
                   {"14|FIELD TWO\n15|    CC3"}});

  cases.push_back({"CC3 roll-up",
                   3,
                   {{1, Misc(kCC3, 0x25) + Misc(kCC3, 0x2D) + Pac(15, 0) + Text("UP")},
                    {2, Misc(kCC3, 0x2D) + Text("AGAIN")},
                    {4, Misc(kCC3, 0x2C)}},
                   {"15|UP", "14|UP\n15|AGAIN"}});

  for (const PeerCase& c : cases) {
    ExpectSameScreens(c);
  }
}

}  // namespace
