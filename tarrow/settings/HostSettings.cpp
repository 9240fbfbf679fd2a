#include "HostSettings.h"

#include <cctype>

bool isHostAndPort(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  size_t hostEnd = text.size();
  if (text[0] == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string::npos || hostEnd == 1) return false;
    for (size_t i = 1; i < hostEnd; ++i) {
      const char c = text[i];
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    ++hostEnd;
  } else {
    const size_t colon = text.find(':');
    hostEnd = colon == std::string::npos ? text.size() : colon;
    if (hostEnd == 0) return false;
    for (size_t i = 0; i < hostEnd; ++i) {
      const char c = text[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    }
  }
  if (hostEnd == text.size()) return true;
  if (text[hostEnd] != ':' || hostEnd + 1 == text.size() || text.size() - hostEnd - 1 > 5) return false;
  unsigned long port = 0;
  for (size_t i = hostEnd + 1; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  return port >= 1 && port <= 65535;
}

bool isRegionName(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

