// The teletext packets that Newfor sends, read back by libzvbi as sliced
// teletext B lines: the page text must equal the caption rows.

#include <gtest/gtest.h>
#include <libzvbi.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CaptionBytes.h"
#include "Newfor.h"
#include "TeletextCoding.h"

namespace {

using namespace caption_bytes;

struct RecordingSender : CaptionCommandSender {
  void SendCaptionCommands(const char* data, int len) override { commands.emplace_back(data, static_cast<size_t>(len)); }
  std::vector<std::string> commands;
};

// What a subtitle inserter puts on air from the Newfor commands: set-buffer
// stores packets by row (the header too), clear empties the rows, and
// display transmits the header and every stored row.
class Inserter {
 public:
  explicit Inserter(const std::vector<std::string>& commands) {
    for (const std::string& c : commands) {
      Apply(c);
    }
  }
  const std::vector<std::string>& onAir() const { return _onAir; }

 private:
  void Apply(const std::string& c) {
    ASSERT_FALSE(c.empty());
    switch (static_cast<uint8_t>(c[0])) {
      case 0x0F: {
        const int k = vbi_unham8(static_cast<uint8_t>(c[1]));
        ASSERT_EQ(c.size(), 2u + 42u * static_cast<size_t>(k));
        for (int i = 0; i < k; ++i) {
          const std::string packet = c.substr(2 + 42 * static_cast<size_t>(i), 42);
          const int address = vbi_unham16p(reinterpret_cast<const uint8_t*>(packet.data()));
          ASSERT_GE(address, 0);
          _stored[address >> 3] = packet;
        }
        break;
      }
      case 0x18:
        for (auto it = _stored.begin(); it != _stored.end();) {
          it = it->first == 0 ? std::next(it) : _stored.erase(it);
        }
        _onAir.clear();
        break;
      case 0x10:
        _onAir.clear();
        for (const auto& [row, packet] : _stored) {
          _onAir.push_back(packet);
        }
        break;
      default:
        break;  // set page and set language change nothing on air here
    }
  }

  std::map<int, std::string> _stored;
  std::vector<std::string> _onAir;
};

// A header of another page of the magazine: it completes the page before it.
std::string ClosingHeader(uint16_t page) {
  const uint16_t other = static_cast<uint16_t>((page & 0xF00) | 0x0FF);
  const auto address = teletext::PacketAddress(other >> 8, 0);
  const teletext::Payload payload = teletext::HeaderPayload(other, 0, {});
  std::string packet(address.begin(), address.end());
  packet.append(payload.begin(), payload.end());
  return packet;
}

class ZvbiPage {
 public:
  ZvbiPage(const std::vector<std::string>& packets, uint16_t page, int region) : _vbi(vbi_decoder_new()) {
    vbi_teletext_set_default_region(_vbi, region);
    // The decoder keeps pages only while someone listens for them.
    vbi_event_handler_register(_vbi, VBI_EVENT_TTX_PAGE, [](vbi_event*, void*) {}, nullptr);
    // One line per 25 Hz frame: libzvbi reads shorter steps as a channel change.
    constexpr double kFrame = 0.04;
    double time = 1;
    for (const std::string& p : packets) {
      Feed(p, time += kFrame);
    }
    Feed(ClosingHeader(page), time + kFrame);
    _found = vbi_fetch_vt_page(_vbi, &_page, page, VBI_ANY_SUBNO, VBI_WST_LEVEL_1p5, 25, FALSE);
  }
  ~ZvbiPage() {
    if (_found) {
      vbi_unref_page(&_page);
    }
    vbi_decoder_delete(_vbi);
  }
  bool found() const { return _found; }
  // The row's characters, spaces at both ends trimmed.
  std::wstring Row(int row) const {
    std::wstring text;
    for (int c = 0; c < 40; ++c) {
      text.push_back(static_cast<wchar_t>(_page.text[row * _page.columns + c].unicode));
    }
    const size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring::npos) {
      return L"";
    }
    return text.substr(first, text.find_last_not_of(L' ') - first + 1);
  }
  std::string Dump() const {
    std::string out;
    for (int r = 0; r < 25; ++r) {
      std::wstring w = Row(r);
      out += std::to_string(r) + ": " + std::string(w.begin(), w.end()) + "\n";
    }
    return out;
  }

 private:
  void Feed(const std::string& packet, double time) {
    vbi_sliced line{};
    line.id = VBI_SLICED_TELETEXT_B;
    line.line = 20;
    std::memcpy(line.data, packet.data(), packet.size());
    vbi_decode(_vbi, &line, 1, time);
  }

  vbi_decoder* _vbi;
  vbi_page _page{};
  bool _found = false;
};

struct Case {
  const char* name;
  const char* baseModel;
  int region;  // the receiver's region setting, which supplies the option group
  std::vector<std::wstring> rows;
};

const Case kCases[] = {
    {"English", "en-US_BroadbandModel", 0, {L"Hello, world! #1 costs $5", L"It's 10:30 - time (to go)?"}},
    {"German", "de-DE_BroadbandModel", 0, {L"Grüße aus Köln", L"Äpfel, Öl und Übermaß"}},
    {"French", "fr-FR", 0, {L"à bientôt, garçon", L"élève ému où ça"}},
    {"Spanish", "es-ES", 0, {L"¿Qué tal, señor?", L"¡Adiós, niño!"}},
    {"Swedish", "sv-SE", 0, {L"Hej då, Åsa", L"Smörgås är gött"}},
    {"Polish", "pl-PL", 8, {L"Zażółć gęślą jaźń", L"Łódź"}},
};

TEST(NewforZvbi, PopOnRowsReadBackAsPageText) {
  constexpr uint16_t kPage = 0x888;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingSender sender;
    Newfor newfor(kPage, c.baseModel, 23, 2, &sender);
    newfor.sendCaptions(PopOn({{14, c.rows[0]}, {15, c.rows[1]}}), POPON);
    const ZvbiPage page(Inserter(sender.commands).onAir(), kPage, c.region);
    ASSERT_TRUE(page.found());
    EXPECT_EQ(page.Row(21), c.rows[0]) << page.Dump();
    EXPECT_EQ(page.Row(23), c.rows[1]) << page.Dump();
    EXPECT_EQ(page.Row(19), L"");
  }
}

TEST(NewforZvbi, RollUpRowsReadBackAsPageText) {
  constexpr uint16_t kPage = 0x801;
  RecordingSender sender;
  Newfor newfor(kPage, "de-DE", 22, 2, &sender);
  newfor.sendCaptions(kRU2 + Pac(15) + Text(L"Schöne Grüße") + kCR + Text(L"aus Düsseldorf"), ROLLUP);
  const ZvbiPage page(Inserter(sender.commands).onAir(), kPage, 0);
  ASSERT_TRUE(page.found());
  EXPECT_EQ(page.Row(20), L"Schöne Grüße") << page.Dump();
  EXPECT_EQ(page.Row(22), L"aus Düsseldorf") << page.Dump();
}

}  // namespace
