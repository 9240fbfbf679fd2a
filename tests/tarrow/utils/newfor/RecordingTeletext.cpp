#include "RecordingTeletext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TeletextApi.h"

namespace recording_teletext {

std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

Settings& Config() {
  static Settings settings;
  return settings;
}

void Reset() {
  Calls().clear();
  Config() = Settings{};
}

}  // namespace recording_teletext

using namespace recording_teletext;

namespace {

std::string Narrow(const wchar_t* text, size_t bound) {
  std::string out;
  for (size_t i = 0; i < bound && text[i] != 0; ++i) {
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

std::string Hex(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03x", value);
  return buf;
}

}  // namespace

extern "C" {

size_t get_ttxt_packets_from_ctext_array(ttxt_payload_pkt_num_map* packets, size_t capacity,
                                         const ContiguousText_C* rows, size_t numRows, ttxt_lang_val lang,
                                         uint16_t page, int* max_des_code) {
  std::string call = "packets lang " + std::to_string(lang) + " page " + Hex(page) + (max_des_code ? "" : " no-state");
  for (size_t r = 0; r < numRows; ++r) {
    call += r == 0 ? " " : "|";
    call += std::to_string(rows[r].rowNumber) + ":" + std::to_string(rows[r].columnNumber) + ":";
    for (size_t s = 0; s < rows[r].num_nonempty_sections; ++s) {
      call += (s ? "/" : "") + Narrow(rows[r].formattedSections[s].ws_text, TTXT_RUN_TEXT_CHARS);
    }
  }
  Calls().push_back(call);
  const size_t n = Config().packetCount >= 0 ? static_cast<size_t>(Config().packetCount) : numRows + 1;
  for (size_t i = 0; i < std::min(n, capacity); ++i) {
    std::memset(packets[i].payload, 0x41, sizeof packets[i].payload);
    packets[i].pkt_num = static_cast<unsigned char>(i);
  }
  return n;
}

int get_newfor_set_buffer(unsigned char* buffer, size_t bufferSize, const ttxt_payload_pkt_num_map* packets,
                          unsigned char count, bool emptyBufferFirst) {
  Calls().push_back("buffer " + std::to_string(count) + (emptyBufferFirst ? " empty-first" : "") +
                    (bufferSize == 2 + 42u * count ? "" : " size " + std::to_string(bufferSize)) + " first " +
                    std::to_string(packets[0].pkt_num));
  std::memset(buffer, 0x0F, bufferSize);
  if (Config().zeroByteAt >= 0 && static_cast<size_t>(Config().zeroByteAt) < bufferSize) {
    buffer[Config().zeroByteAt] = 0;
  }
  return Config().setBufferResult >= 0 ? Config().setBufferResult : static_cast<int>(bufferSize);
}

int get_newfor_display_subtitle(unsigned char* buffer) {
  Calls().push_back("display");
  buffer[0] = 0x10;
  return Config().onePacketResult;
}

int get_newfor_clear_subtitle(unsigned char* buffer) {
  Calls().push_back("clear");
  buffer[0] = 0x18;
  return Config().onePacketResult;
}

int get_newfor_set_page(unsigned char* buffer, uint16_t page) {
  Calls().push_back("page " + Hex(page));
  std::memset(buffer, 0x0E, 5);
  return 5;
}

int get_newfor_set_lang(unsigned char* buffer, ttxt_lang_val lang) {
  Calls().push_back("lang " + std::to_string(lang));
  std::memset(buffer, 0x0C, 5);
  return 5;
}

}  // extern "C"
