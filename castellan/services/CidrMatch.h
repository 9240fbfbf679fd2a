// Whether an IPv4 address lies inside a subnet written as "a.b.c.d/n". The
// subnet's address need not be its network address (10.1.2.3/8 holds 10.9.9.9).
// Text that does not parse, or a prefix above 32, contains nothing.
#pragma once

#include <string>

#include "NetAddress.h"

[[nodiscard]] bool isInCidr(const IpAddrInHostOrder& addr, const std::string& cidr);
[[nodiscard]] bool isInCidr(const IpAddrInNetworkOrder& addr, const std::string& cidr);
[[nodiscard]] bool isInCidr(const std::string& addr, const std::string& cidr);
