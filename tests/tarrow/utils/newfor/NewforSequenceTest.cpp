// The commands Newfor asks the teletext library for, and sends, recorded at
// the library's function interface.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptionBytes.h"
#include "LogPrint.h"
#include "Newfor.h"
#include "RecordingTeletext.h"

namespace {

using namespace caption_bytes;
using Calls = std::vector<std::string>;

// Collects the library log's lines while it is installed.
class CapturedLog : public VoroAPI::LogPrint {
 public:
  explicit CapturedLog(std::vector<std::string>& lines) : _lines(lines) { VoroAPI::SetVoroAPILogPrinter(this); }
  ~CapturedLog() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }
  void printToLog_str(const std::string& sMsg) override { _lines.push_back(sMsg); }

 private:
  std::vector<std::string>& _lines;
};

struct RecordingSender : CaptionCommandSender {
  void SendCaptionCommands(const char* data, int len) override { commands.emplace_back(data, static_cast<size_t>(len)); }
  std::vector<std::string> commands;
};

class NewforSequence : public testing::Test {
 protected:
  void SetUp() override { recording_teletext::Reset(); }

  // The recorded calls that send something, in the order sent, must match
  // the commands the sender saw.
  void ExpectSentAsRecorded() {
    std::vector<char> expected;
    for (const std::string& call : recording_teletext::Calls()) {
      if (call.rfind("packets", 0) != 0) {
        expected.push_back(call[0]);
      }
    }
    std::vector<char> sent;
    for (const std::string& c : _sender.commands) {
      switch (static_cast<unsigned char>(c[0])) {
        case 0x0E: sent.push_back('p'); EXPECT_EQ(c.size(), 5u); break;
        case 0x0C: sent.push_back('l'); EXPECT_EQ(c.size(), 5u); break;
        case 0x18: sent.push_back('c'); EXPECT_EQ(c.size(), 1u); break;
        case 0x10: sent.push_back('d'); EXPECT_EQ(c.size(), 1u); break;
        case 0x0F: sent.push_back('b'); EXPECT_EQ((c.size() - 2) % 42, 0u); break;
        default: ADD_FAILURE() << "unexpected command byte " << int(c[0]);
      }
    }
    EXPECT_EQ(sent, expected);
  }

  RecordingSender _sender;
  std::vector<std::string> _log;
  CapturedLog _captured{_log};
};

TEST_F(NewforSequence, PopOn) {
  struct Case {
    const char* name;
    unsigned baseRow, numRows;
    std::string bytes;
    Calls calls;
    size_t logLines;
  };
  const Case kCases[] = {
      {"three rows of three",
       23, 3,
       PopOn({{13, L"ONE"}, {14, L"TWO"}, {15, L"THREE"}}),
       {"page 888", "lang 2", "clear", "packets lang 2 page 888 19:0:ONE|21:0:TWO|23:0:THREE",
        "buffer 4 first 0", "display"},
       0},
      {"one row of three goes to the top row",
       23, 3,
       PopOn({{15, L"HELLO"}}),
       {"page 888", "lang 2", "clear", "packets lang 2 page 888 19:0:HELLO", "buffer 2 first 0", "display"},
       0},
      {"unfinished caption",
       23, 3,
       kRCL + Pac(15) + Text(L"HI"),
       {"page 888", "lang 2"},
       0},
      {"unfinished caption that erases",
       23, 3,
       kRCL + kEDM,
       {"page 888", "lang 2", "clear"},
       0},
      {"more rows than the area: the row below the page is skipped",
       24, 2,
       PopOn({{13, L"A"}, {14, L"B"}, {15, L"C"}}),
       {"page 888", "lang 2", "clear", "packets lang 2 page 888 22:0:A|24:0:B", "buffer 3 first 0", "display"},
       1},
      {"empty data",
       23, 2,
       "",
       {"page 888", "lang 2"},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recording_teletext::Reset();
    _sender.commands.clear();
    _log.clear();
    Newfor newfor(0x888, "en-US_BroadbandModel", c.baseRow, c.numRows, &_sender);
    newfor.sendCaptions(c.bytes, POPON);
    EXPECT_EQ(recording_teletext::Calls(), c.calls);
    EXPECT_EQ(_log.size(), c.logLines);
    ExpectSentAsRecorded();
  }
}

TEST_F(NewforSequence, RollUpSendsChangedRowsWordByWord) {
  Newfor newfor(0x801, "de-DE", 23, 2, &_sender);
  newfor.sendCaptions(kRU2 + Pac(15) + Text(L"HI THERE") + kCR + Text(L"YOU"), ROLLUP);
  newfor.sendCaptions(Text(L" ME"), ROLLUP);
  const Calls expected = {
      "page 801", "lang 4",
      // "HI " is padded, so the word shows at once.
      "packets lang 4 page 801 23:0:HI ", "buffer 2 first 0", "display",
      // "THERE", the carriage return and "YOU": both rows changed, base row first.
      "packets lang 4 page 801 23:0:YOU|21:0:HI THERE", "buffer 3 first 0", "display",
      "page 801", "lang 4",
      // Only the base row changes.
      "packets lang 4 page 801 23:0:YOU ", "buffer 2 first 0", "display",
      "packets lang 4 page 801 23:0:YOU ME", "buffer 2 first 0", "display",
  };
  EXPECT_EQ(recording_teletext::Calls(), expected);
  EXPECT_TRUE(_log.empty());
  ExpectSentAsRecorded();
}

TEST_F(NewforSequence, RollUpPieceWithoutChangeBuildsOnlyTheHeader) {
  Newfor newfor(0x888, "en", 23, 2, &_sender);
  newfor.sendCaptions(kRU2 + Pac(15) + Text(L"HELLO ") + kRU2, ROLLUP);
  const Calls expected = {
      "page 888", "lang 2",
      "packets lang 2 page 888 23:0:HELLO ", "buffer 2 first 0", "display",
      "packets lang 2 page 888", "buffer 1 first 0", "display",
  };
  EXPECT_EQ(recording_teletext::Calls(), expected);
}

TEST_F(NewforSequence, RollUpRowsOutsideThePageAreSkipped) {
  Newfor newfor(0x888, "en", 3, 4, &_sender);
  newfor.sendCaptions(kRU4 + Pac(15) + Text(L"ONE") + kCR + Text(L"TWO") + kCR + Text(L"SIX"), ROLLUP);
  for (const std::string& call : recording_teletext::Calls()) {
    EXPECT_EQ(call.find("-1:"), std::string::npos) << call;
  }
  EXPECT_FALSE(_log.empty());
  EXPECT_NE(_log[0].find("row -1 is outside the teletext page"), std::string::npos) << _log[0];
}

TEST_F(NewforSequence, PacketsAreSentSevenPerBuffer) {
  struct Case {
    long packets;
    Calls buffers;  // the calls after "page", "lang" and "packets"
    bool warned;
  };
  const Case kCases[] = {
      {1, {"buffer 1 first 0", "display"}, false},
      {7, {"buffer 7 first 0", "display"}, false},
      {8, {"buffer 7 first 0", "display", "buffer 1 first 7", "display"}, false},
      {10, {"buffer 7 first 0", "display", "buffer 3 first 7", "display"}, false},
      {0, {}, true},
      {181, {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.packets);
    recording_teletext::Reset();
    _log.clear();
    recording_teletext::Config().packetCount = c.packets;
    Newfor newfor(0x888, "en", 23, 2, &_sender);
    newfor.sendCaptions(PopOn({{15, L"X"}}), POPON);
    const Calls& calls = recording_teletext::Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(Calls(calls.begin() + 4, calls.end()), c.buffers);
    EXPECT_EQ(_log.size(), c.warned ? 1u : 0u);
  }
  recording_teletext::Reset();
  recording_teletext::Config().packetCount = 180;
  Newfor newfor(0x888, "en", 23, 2, &_sender);
  newfor.sendCaptions(PopOn({{15, L"X"}}), POPON);
  size_t buffers = 0;
  for (const std::string& call : recording_teletext::Calls()) {
    buffers += call.rfind("buffer", 0) == 0;
  }
  EXPECT_EQ(buffers, 26u);
  EXPECT_EQ(recording_teletext::Calls().back(), "display");
  EXPECT_EQ(recording_teletext::Calls()[recording_teletext::Calls().size() - 2], "buffer 5 first 175");
}

TEST_F(NewforSequence, ByteCountsAreCheckedBeforeSending) {
  struct Case {
    const char* name;
    recording_teletext::Settings settings;
    size_t sentCommands;  // page and language always go
    const char* logLine;
  };
  const Case kCases[] = {
      {"set-buffer longer than its buffer", {-1, 2 + 42 * 2 + 1, -1, 1}, 3 /* and the clear */,
       "WARNING: Newfor set buffer command of 87 bytes (room for 86); not sent.\n"},
      {"set-buffer of no bytes", {-1, 0, -1, 1}, 3, "WARNING: Newfor set buffer command of 0 bytes (room for 86); not sent.\n"},
      {"display of two bytes", {-1, -1, -1, 2}, 3, "WARNING: Newfor clear subtitle command of 2 bytes (room for 1); not sent.\n"},
      {"a zero byte is logged and sent", {-1, -1, 5, 1}, 5, "WARNING: Byte 5 of CMD set buffer is nul.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recording_teletext::Reset();
    recording_teletext::Config() = c.settings;
    _sender.commands.clear();
    _log.clear();
    Newfor newfor(0x888, "en", 23, 2, &_sender);
    newfor.sendCaptions(PopOn({{15, L"X"}}), POPON);
    EXPECT_EQ(_sender.commands.size(), c.sentCommands);
    ASSERT_FALSE(_log.empty());
    EXPECT_EQ(_log[0], c.logLine);
  }
}

TEST_F(NewforSequence, PageAndLanguageCommands) {
  Newfor newfor(0x888, "", 0, 0, &_sender);
  newfor.setPage(0x999);
  newfor.setPage(0x888);
  newfor.clearSubtitle();
  newfor.setLang("fr-FR");
  newfor.sendCaptions("", POPON);
  const Calls expected = {"page 999", "page 888", "clear", "lang 3", "page 888", "lang 3"};
  EXPECT_EQ(recording_teletext::Calls(), expected);
  ExpectSentAsRecorded();
}

TEST(NewforHelpers, LanguageOfBaseModel) {
  struct Case {
    const char* baseModel;
    ttxt_lang_val lang;
    bool warned;
  };
  const Case kCases[] = {
      {"en-US_BroadbandModel", TTXT_LANG_ENGLISH, false},
      {"pt-BR", TTXT_LANG_SPANISH, false},
      {"nl-NL_Telephony", TTXT_LANG_GERMAN, false},
      {"fr-FR", TTXT_LANG_FRENCH, false},
      {"fra", TTXT_LANG_FRENCH, false},
      {"es-ES", TTXT_LANG_SPANISH, false},
      {"fi_Broadband", TTXT_LANG_SWEDISH, false},
      {"hrv", TTXT_LANG_SERBIAN, false},
      {"bg-BG", TTXT_LANG_RUSSIAN, false},
      {"lv", TTXT_LANG_LITHUANIAN, false},
      {"he-IL", TTXT_LANG_HEBREW, false},
      {"EN-US", TTXT_LANG_ENGLISH, true},
      {"", TTXT_LANG_ENGLISH, true},
      {"xx-YY", TTXT_LANG_ENGLISH, true},
  };
  std::vector<std::string> log;
  CapturedLog captured(log);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.baseModel);
    log.clear();
    EXPECT_EQ(newfor_internal::base_model_to_ttxt_lang_val(c.baseModel), c.lang);
    if (c.warned) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], std::string("WARNING: Could not find enum ttxt_lang_val to match ") + c.baseModel +
                            ". Defaulting to TTXT_LANG_ENGLISH.\n");
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST(NewforHelpers, SplitRollUpData) {
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string data;
    Pieces pieces;
  };
  const Case kCases[] = {
      {"two words", "HELLO WORLD", {"HELLO ", "WORLD"}},
      {"two spaces", "A  B", {"A ", " ", "B"}},
      {"trailing space", "HI ", {"HI "}},
      {"space inside a control pair", std::string("\x14 X Y"), {"\x14 X ", "Y"}},
      {"spaces inside an escape", std::string("\x7f   A B"), {"\x7f   A ", "B"}},
      {"control pair stays with the next word", std::string("A \x14\x2d") + "B", {"A ", "\x14\x2d" "B"}},
      {"bytes with bit 7", "\x80 \xff", {"\x80 ", "\xff"}},
      {"cut control pair at the end", "AB\x14", {"AB\x14"}},
      {"cut escape at the end", "A\x7f ", {"A\x7f "}},
      {"nothing", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newfor_internal::split_608_data(c.data), c.pieces);
  }
}

TEST(NewforHelpers, RowRecordBoundsRunsAndText) {
  std::vector<std::string> log;
  CapturedLog captured(log);
  RollupCaptionState::Row runs;
  for (int i = 0; i < 9; ++i) {
    runs.emplace_back(std::wstring(1, static_cast<wchar_t>(L'A' + i)), i % 2 == 1, false,
                      static_cast<PopOnCaption::foregroundColor_t>(i % 8), PopOnCaption::BG_BLACK_OPAQUE);
  }
  const ContiguousText_C row = newfor_internal::make_ContiguousText_C(21, 3, runs);
  EXPECT_EQ(row.rowNumber, 21);
  EXPECT_EQ(row.columnNumber, 3);
  ASSERT_EQ(row.num_nonempty_sections, 8u);
  EXPECT_EQ(std::wstring(row.formattedSections[0].ws_text), L"A");
  EXPECT_TRUE(row.formattedSections[1].underline);
  EXPECT_EQ(row.formattedSections[2].foregroundColor, FG_BLUE);
  EXPECT_EQ(row.formattedSections[7].backgroundColor, BG_BLACK_OPAQUE);
  EXPECT_EQ(std::wstring(row.formattedSections[7].ws_text), L"HI");  // the ninth joins the eighth
  EXPECT_EQ(log.size(), 1u);

  log.clear();
  const RollupCaptionState::Row longRun = {
      {std::wstring(60, L'x'), false, false, PopOnCaption::FG_WHITE, PopOnCaption::BG_BLACK_OPAQUE}};
  const ContiguousText_C cut = newfor_internal::make_ContiguousText_C(23, 0, longRun);
  EXPECT_EQ(std::wstring(cut.formattedSections[0].ws_text), std::wstring(45, L'x'));
  EXPECT_EQ(cut.formattedSections[0].ws_text[45], 0);
  EXPECT_EQ(cut.formattedSections[1].ws_text[0], 0);
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
