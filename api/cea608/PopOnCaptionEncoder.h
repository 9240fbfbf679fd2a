#pragma once
// Turns lines of UTF-8 text into CEA-608 pop-on captions: each caption loads
// into non-displayed memory and is flipped on screen with End of Caption.
// Output is field-1 byte pairs with bit 7 clear (no parity), as the network
// carries them, control pairs sent twice; a lone character's partner is the
// null 0x80, never a zero byte, which would end a caption command message. Pure and stateless apart from the
// channel: safe to use from any one thread.

#include <cstddef>
#include <string>
#include <vector>

#include "VoroExport.h"

class VORO_API PopOnCaptionEncoder {
 public:
  static constexpr size_t kColumns = 32;
  static constexpr size_t kMaxRows = 4;

  // Data channel 1 (CC1) or 2 (CC2); anything else is taken as 1.
  explicit PopOnCaptionEncoder(int channel = 1);

  // The captions a line of text becomes: words wrapped at 32 columns, up to
  // four rows a caption, as many captions as the text needs (never cut).
  // Characters CEA-608 cannot show become '?'; invalid UTF-8 too. An empty or
  // blank line yields no caption.
  [[nodiscard]] std::vector<std::string> EncodeLine(const std::string& utf8Text) const;

  // One caption from rows already laid out (each at most 32 characters, at
  // most four rows; more is dropped by the caller's choice).
  [[nodiscard]] std::string EncodeRows(const std::vector<std::u32string>& rows) const;

  // The pair that erases what is on screen (Erase Displayed Memory), doubled.
  [[nodiscard]] std::string EraseDisplayed() const;

 private:
  void AppendControl(std::string& out, unsigned char first, unsigned char second) const;
  void AppendCharacter(std::string& out, std::string& pending, char32_t cp) const;

  unsigned char _channelBit = 0;
};
