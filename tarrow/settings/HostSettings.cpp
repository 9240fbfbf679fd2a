/*
 * Decides by plain character checks whether a text can stand as a host, region or service address.
 * normaliseServiceAddress first strips what a pasted address may carry, then hands the part before
 * the first slash to isHostAndPort and judges the rest by the path kind. No name is looked up.
 */
#include "HostSettings.h"

#include <cctype>

bool isHostAndPort(const std::string& text) {
  if (text.empty() || text.size() > 255) return false;
  // From here on hostEnd is the index just past the host, where either the text ends or ":port"
  // begins.
  size_t hostEnd = text.size();
  if (text[0] == '[') {
    hostEnd = text.find(']');
    // An end of 1 means "[]", brackets with nothing in them.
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
  // Refuses "host:" without a port, and more than five digits, so the sum below stays under 100000
  // and cannot overflow.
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


namespace {

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsInstanceId(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool normaliseServiceAddress(const std::string& value, ServicePath path,
                             const std::vector<std::string>& documentedPaths, std::string& out) {
  std::string text = value;
  // One scheme is taken off at most; a second one leaves "://" behind and is refused.
  for (const std::string scheme : {"https://", "wss://"}) {
    if (StartsWith(text, scheme)) {
      text.erase(0, scheme.size());
      break;
    }
  }
  // Any other scheme (plain http or ws among them) is not taken.
  if (text.find("://") != std::string::npos) return false;
  while (!text.empty() && text.back() == '/') text.pop_back();
  // The first match ends the loop, so a path that is the tail of a longer one has to come after it
  // in the list.
  for (const std::string& documented : documentedPaths) {
    if (EndsWith(text, documented)) {
      text.erase(text.size() - documented.size());
      break;
    }
  }
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  if (!isHostAndPort(host)) return false;
  const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
  switch (path) {
    case ServicePath::kNone:
      if (!rest.empty()) return false;
      break;
    case ServicePath::kWatsonInstance: {
      static const std::string kInstances = "/instances/";
      // The prefix is tested first because substr throws when rest is shorter than kInstances.
      // IsInstanceId takes no slash, so "/instances/ab-1" passes and "/instances/ab-1/x" does not.
      if (!StartsWith(rest, kInstances) || !IsInstanceId(rest.substr(kInstances.size()))) return false;
      break;
    }
  }
  // Written on success only; after a refusal the caller's text is as it was.
  out = text;
  return true;
}
