#pragma once
// Checks of the service addresses the settings take from the environment: a
// value that is no plain name would change the URL a request is signed for
// or sent to. Start-up only.

#include <string>

// host[:port]: letters, digits, dots and dashes (or a bracketed IPv6
// address), a port from 1 to 65535.
[[nodiscard]] bool isHostAndPort(const std::string& text);
// A region name such as eu-west-1: lower-case letters, digits and dashes.
[[nodiscard]] bool isRegionName(const std::string& text);
