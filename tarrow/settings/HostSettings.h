#pragma once
// Checks of the service addresses the settings take from the environment: a
// value that is no plain name would change the URL a request is signed for
// or sent to. Start-up only.

#include <string>
#include <vector>

// host[:port]: letters, digits, dots and dashes (or a bracketed IPv6
// address), a port from 1 to 65535.
[[nodiscard]] bool isHostAndPort(const std::string& text);
// A region name such as eu-west-1: lower-case letters, digits and dashes.
[[nodiscard]] bool isRegionName(const std::string& text);

// What may follow the host in a service address.
enum class ServicePath {
  kNone,            // nothing: the recogniser adds its own path
  kWatsonInstance,  // "/instances/" and the instance id
};

// A service address as a user pastes it from the vendor's console: a
// leading "https://" or "wss://" and a trailing "/" are taken off, and so
// is any of `documentedPaths` (the path of the vendor's own URL, which the
// recogniser adds itself). True, with `out` the address without scheme,
// when what is left is host[:port] with the path `path` asks for. A plain
// "http://" or "ws://" is refused: the services are reached over TLS.
[[nodiscard]] bool normaliseServiceAddress(const std::string& value, ServicePath path,
                                           const std::vector<std::string>& documentedPaths, std::string& out);
