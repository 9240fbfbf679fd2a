// Recognised text reduced to what a caption can show: escape sequences,
// controls, characters that draw nothing, emoji and bad UTF-8 go; letters of
// any script, CEA-608's own symbols and plain punctuation stay.
#include <gtest/gtest.h>

#include <string>

#include "ShowableText.h"

namespace {

TEST(ShowableText, KeepsWhatCaptionsShowAndDropsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case kCases[] = {
      {"plain word", "hello", "hello"},
      {"accents and other scripts", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD0\x9C\xD0\xB8\xD1\x80",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD0\x9C\xD0\xB8\xD1\x80"},
      {"the CEA-608 note stays", "\xE2\x99\xAA", "\xE2\x99\xAA"},
      {"punctuation stays", "well,", "well,"},
      {"a clear-screen sequence goes whole", "\x1B[2Jhello", "hello"},
      {"a sequence alone leaves nothing", "\x1B[2J", ""},
      {"colour sequence with parameters", "red\x1B[1;31m!", "red!"},
      {"a title string to BEL", "\x1B]0;owned\x07word", "word"},
      {"a title string to ST", "\x1B]0;owned\x1B\\word", "word"},
      {"a two-byte escape", "\x1B" "cword", "word"},
      {"C1 control sequence", "\xC2\x9B" "2Jword", "word"},
      {"other controls", "a\tb\rc\nd\x7F" "e\xC2\x85", "abcde"},
      {"direction marks", "\xE2\x80\x8F\xE2\x80\xAEhello\xE2\x80\x8E\xE2\x81\xA9", "hello"},
      {"zero-width characters and soft hyphen", "in\xE2\x80\x8B" "for\xC2\xAD" "ma\xEF\xBB\xBFtion", "information"},
      {"an emoji alone", "\xF0\x9F\x98\x80", ""},
      {"emoji inside a word", "a\xF0\x9F\x98\x80" "b", "ab"},
      {"joined emoji with selectors", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x9D\xA4\xEF\xB8\x8F", ""},
      {"a flag", "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7", ""},
      {"a keycap", "1\xEF\xB8\x8F\xE2\x83\xA3", "1"},
      {"private use", "x\xEE\x80\x80y", "xy"},
      {"bad UTF-8", "\xFF\xFEhi\xC3", "hi"},
      {"an overlong form", "\xC0\xAFok", "ok"},
      {"other blanks become a space", "5\xC2\xA0km", "5 km"},
      {"blanks at the ends go", "\xE3\x80\x80word ", "word"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(showableCaptionText(c.in), c.out);
    EXPECT_EQ(showableCaptionText(c.out), c.out) << "reducing twice changes nothing";
  }
}

}  // namespace
