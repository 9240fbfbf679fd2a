#include "CidrMatch.h"

bool isInCidr(const IpAddrInHostOrder& addr, const std::string& cidr) {
  const ParsedCidr parsed = parseCidr(cidr);
  if (!parsed.addr || !parsed.mask) return false;
  return ((addr.value() ^ parsed.addr->value()) & *parsed.mask) == 0;
}

bool isInCidr(const IpAddrInNetworkOrder& addr, const std::string& cidr) { return isInCidr(addr.toHostOrder(), cidr); }

bool isInCidr(const std::string& addr, const std::string& cidr) {
  const auto parsed = ipToInt(addr);
  return parsed && isInCidr(*parsed, cidr);
}
