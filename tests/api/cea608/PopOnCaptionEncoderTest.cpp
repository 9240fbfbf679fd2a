// Pop-on captions built from text decode back to that text through the
// CEA-608 decoder, directly and through the encoder command port a caption
// encoder offers captioners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptionDecoder.h"
#include "EncoderCommandParser.h"
#include "PopOnCaptionEncoder.h"

namespace {

// Every caption the bytes finish, as text.
std::vector<std::string> Decode(const std::string& bytes, int channel) {
  CaptionDecoder dec(channel);
  std::string text;
  std::vector<std::string> out;
  std::vector<CEA608DecodeError*> errors;
  dec.outtask608(bytes.data(), text, static_cast<int>(bytes.size()), &errors);
  for (auto* e : errors) {
    ADD_FAILURE() << "decode error " << e->getErrorString();
    delete e;
  }
  for (PopOnCaption c : dec.getFinishedCaptions()) out.push_back(c.asSimpleText(false));
  return out;
}

std::string Joined(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (const auto& e : v) s += (s.empty() ? "" : sep) + e;
  return s;
}

struct Case {
  const char* name;
  const char* text;
  std::vector<std::string> captions;  // as the decoder renders them
};

const Case kCases[] = {
    {"plain", "HELLO WORLD", {"HELLO WORLD"}},
    {"odd length", "Hi", {"Hi"}},
    {"ascii the basic set lacks", "a*b {x} ~ | _ \\ ^", {"a*b {x} ~ | _ \\ ^"}},
    {"accents", "caf\xC3\xA9 \xC3\xB1" "and\xC3\xBA \xC3\xA7", {"caf\xC3\xA9 \xC3\xB1" "and\xC3\xBA \xC3\xA7"}},
    {"extended and special", "\xC3\x9C" "ber \xC2\xBD \xC2\xA9 \xE2\x99\xAA \xC3\x85se",
     {"\xC3\x9C" "ber \xC2\xBD \xC2\xA9 \xE2\x99\xAA \xC3\x85se"}},
    {"same extended twice", "\xC3\x9C\xC3\x9C", {"\xC3\x9C\xC3\x9C"}},
    {"no such character", "x\xE4\xB8\xADy", {"x?y"}},
    {"invalid utf-8", "a\xFF" "b", {"a?b"}},
    {"wrapped at 32 columns", "the quick brown fox jumps over the lazy dog",
     {"the quick brown fox jumps over\nthe lazy dog"}},
    {"five rows make two captions",
     "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq rrrr ssss tttt uuuu vvvv "
     "wwww xxxx yyyy zzzz 1111",
     {"aaaa bbbb cccc dddd eeee ffff\ngggg hhhh iiii jjjj kkkk llll\nmmmm nnnn oooo pppp qqqq rrrr\n"
      "ssss tttt uuuu vvvv wwww xxxx",
      "yyyy zzzz 1111"}},
    {"a full row, then a word", "to wrap onto a second row of the caption", {"to wrap onto a second row of the\ncaption"}},
    {"a word longer than a row", "0123456789012345678901234567890123456789",
     {"01234567890123456789012345678901\n23456789"}},
    {"blank", "  \t ", {}},
};

TEST(PopOnCaptionEncoder, CaptionsDecodeBackToTheirText) {
  for (const Case& c : kCases) {
    for (int channel : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " CC" + std::to_string(channel));
      const PopOnCaptionEncoder enc(channel);
      const std::vector<std::string> captions = enc.EncodeLine(c.text);
      std::vector<std::string> decoded;
      for (const std::string& bytes : captions) {
        ASSERT_EQ(bytes.size() % 2, 0u);
        // Bit 7 clear, but for the null partner 0x80; never a zero byte.
        for (char b : bytes) {
          const auto u = static_cast<unsigned char>(b);
          EXPECT_TRUE(u == 0x80 || (u & 0x80) == 0) << "bit 7 set";
          EXPECT_NE(u, 0) << "zero byte";
        }
        const auto one = Decode(bytes, channel);
        ASSERT_EQ(one.size(), 1u) << "each caption is finished by its own End of Caption";
        decoded.push_back(one[0]);
      }
      EXPECT_EQ(Joined(decoded, "|"), Joined(c.captions, "|"));
      // The other channel's decoder shows none of it.
      std::string all;
      for (const auto& b : captions) all += b;
      EXPECT_EQ(Joined(Decode(all, channel == 1 ? 2 : 1), "|"), "");
    }
  }
}

TEST(PopOnCaptionEncoder, LoadsIntoHiddenMemoryAndFlipsWithEndOfCaption) {
  const std::vector<std::string> captions = PopOnCaptionEncoder(1).EncodeLine("HI!");
  ASSERT_EQ(captions.size(), 1u);
  // RCL, ENM, row 15, "HI", "!" with a null partner, EOC; control pairs twice.
  EXPECT_EQ(captions[0], std::string("\x14\x20\x14\x20\x14\x2e\x14\x2e\x14\x60\x14\x60" "HI!\x80\x14\x2f\x14\x2f", 20));
  EXPECT_EQ(PopOnCaptionEncoder(2).EraseDisplayed(), "\x1c\x2c\x1c\x2c");
}

// What a captioner sends an encoder: a raw 608 block (Ctrl-A 3 ... ETX).
TEST(PopOnCaptionEncoder, CaptionsPassTheEncoderCommandPortWhole) {
  const PopOnCaptionEncoder enc(1);
  EncoderCommandParser port;
  std::string inserted;
  for (const char* line : {"FIRST LINE", "caf\xC3\xA9 second", "third {one} *two*", "a line long enough that it has to wrap onto a second row of the caption"}) {
    for (const std::string& bytes : enc.EncodeLine(line)) {
      EXPECT_EQ(port.sendCommand("\x01" "3\r" + bytes + "\x03"), "\r\n*");
      inserted += port.getOutput608Buffer();
    }
  }
  EXPECT_EQ(Joined(Decode(inserted, 1), "|"), "FIRST LINE|caf\xC3\xA9 second|third {one} *two*|a line long enough that it has\nto wrap onto a second row of the\ncaption");
}

}  // namespace
