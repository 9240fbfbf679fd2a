/*
 * Cuts a host[:port] text at its first colon and checks each half, giving up at the first check
 * that fails.
 */
#include "ConnectionServerAddress.h"

#include <algorithm>
#include <cctype>

#include "VoroConnectionInfo.h"

std::optional<ConnectionServerAddress> ParseConnectionServerAddress(const std::string& text) {
  ConnectionServerAddress out;
  out.port = VoroAPI::VoroConnectionInfo::CS_SSL_DEFAULT_PORT;
  const size_t colon = text.find(':');
  out.host = text.substr(0, colon);
  if (out.host.empty()) return std::nullopt;
  const bool bPlainHost = std::none_of(out.host.begin(), out.host.end(), [](unsigned char c) {
    return std::isspace(c) != 0 || std::iscntrl(c) != 0;
  });
  if (!bPlainHost) return std::nullopt;
  if (colon == std::string::npos) return out;
  const std::string port = text.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing: 99999 still converts and is then turned
  // away by the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return std::nullopt;
  }
  out.port = std::stoi(port);
  if (out.port < 1 || out.port > 65535) return std::nullopt;
  return out;
}
