// Arbitrary caption bytes, fed to a decoder in pieces of arbitrary size and
// to a second decoder whole: nothing may crash or read out of bounds, every
// wide character must be a Unicode scalar value, every error a real one, and
// the pieces must decode exactly as the whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CaptionDecoder.h"

namespace {

struct Output {
  std::string text;
  std::wstring wide;
  std::vector<int> errors;
  size_t finished = 0;
};

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void Decode(CaptionDecoder& decoder, const std::vector<char>& piece, bool bErrors, Output& out) {
  std::string text;
  std::wstring wide;
  std::vector<CEA608DecodeError*> errors;
  decoder.outtask608(piece.empty() ? nullptr : piece.data(), text, static_cast<int>(piece.size()),
                     bErrors ? &errors : nullptr, &wide, false);
  for (CEA608DecodeError* error : errors) {
    Check(error != nullptr);
    const int code = error->getErrorCode();
    Check(code >= INVALID_CONTROL_CODE && code <= RCL_WHILE_LOADING_CAPTION && code != BLANK_CAPTION);
    Check(!error->getErrorString().empty());
    out.errors.push_back(code);
    delete error;
  }
  for (wchar_t c : wide) {
    const auto cp = static_cast<uint32_t>(c);
    Check(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
  }
  out.text += text;
  out.wide += wide;
  out.finished += decoder.getFinishedCaptions().size();
}

void Render(CaptionDecoder& decoder) {
  PopOnCaption caption = decoder.getCurrentCaption();
  (void)caption.asUnicodeWideText(true);
  (void)caption.asTimedTextChunkInfo(false, true, true);
  RollupCaptionState& rollup = decoder.getRollupStateRef();
  (void)rollup.plaintextCurrentDisplay();
  TimedTextChunkInfo info;
  (void)rollup.popTimedTextRowInfo(info, false, true, false, true);
  (void)decoder.getPaintOnStateRef().asTimedTextChunkInfo(false, true, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The roll-up state traces base-row conflicts on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    return 0;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // First byte: service (0 to 5), field-bit stripping, error records.
  const int svc = data[0] % 6;
  const bool bStrip = (data[0] & 0x40) != 0;
  const bool bErrors = (data[0] & 0x80) != 0;
  uint32_t seed = data[1];
  const std::vector<char> bytes(data + 2, data + size);

  CaptionDecoder pieces(svc);
  pieces.EnableVoroFieldBitStripping(bStrip);
  Output split;
  size_t pos = 0;
  while (pos < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min(bytes.size() - pos, static_cast<size_t>((seed >> 16) % 9));
    Decode(pieces, std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(pos + n)),
           bErrors, split);
    Render(pieces);
    pos += n;
  }

  CaptionDecoder whole(svc);
  whole.EnableVoroFieldBitStripping(bStrip);
  Output once;
  Decode(whole, bytes, bErrors, once);
  Check(once.text == split.text && once.wide == split.wide && once.errors == split.errors &&
        once.finished == split.finished);
  return 0;
}
