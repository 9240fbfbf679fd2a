#include "PrintChars.h"

#include <cstdio>
#include <string>

#include "NetUtils.h"

namespace {

void PrintAs(const char* cpChars, int nLen, DavAde::PrintableStrFormat format) {
  const std::string text = DavAde::printableStr(cpChars, nLen, format);
  std::printf("%s", text.c_str());
  std::fflush(stdout);
}

}  // namespace

void VoroAPI::printchars(const char* cpChars, int nLen) { PrintAs(cpChars, nLen, DavAde::asciiAndDecimal); }

void printchars(const char* cpChars, int nLen) { PrintAs(cpChars, nLen, DavAde::asciiAndHex); }
