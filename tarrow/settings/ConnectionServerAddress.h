#pragma once
// The connection server that the engine's --server option names: a host
// name or dotted IPv4 address, optionally followed by ":PORT" when castellan
// offers its TLS port somewhere other than the library's default (9738).
// Read once at start-up, which refuses a text that is neither.

#include <optional>
#include <string>

struct ConnectionServerAddress {
  std::string host;
  int port = 0;
  bool operator==(const ConnectionServerAddress& o) const { return host == o.host && port == o.port; }
};

// The host and port of `text`; the port is the library's TLS default when
// none is given. Empty for an empty host, a port that is not a decimal
// number from 1 to 65535, or a host holding blanks or another ':'.
[[nodiscard]] std::optional<ConnectionServerAddress> ParseConnectionServerAddress(const std::string& text);
