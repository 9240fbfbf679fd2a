// IPv4 addresses and ports whose byte order is part of their type, and the
// conversions between socket addresses, text and subnets. Plain values and
// pure functions: safe from every thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

class IpAddrInHostOrder {
 public:
  explicit IpAddrInHostOrder(uint32_t value) : value_(value) {}
  uint32_t value() const { return value_; }
  bool operator==(const IpAddrInHostOrder& other) const { return value_ == other.value_; }
  bool operator!=(const IpAddrInHostOrder& other) const { return value_ != other.value_; }

 private:
  uint32_t value_;
};

class IpAddrInNetworkOrder {
 public:
  IpAddrInNetworkOrder() = default;
  explicit IpAddrInNetworkOrder(uint32_t raw) : value_(raw) {}
  IpAddrInNetworkOrder& operator=(uint32_t raw) {
    value_ = raw;
    return *this;
  }
  uint32_t value() const { return value_; }
  IpAddrInHostOrder toHostOrder() const { return IpAddrInHostOrder(ntohl(value_)); }
  explicit operator IpAddrInHostOrder() const { return toHostOrder(); }
  bool operator==(const IpAddrInNetworkOrder& other) const { return value_ == other.value_; }
  bool operator!=(const IpAddrInNetworkOrder& other) const { return value_ != other.value_; }

 private:
  uint32_t value_ = 0;
};

class PortInHostOrder;

class PortInNetworkOrder {
 public:
  explicit PortInNetworkOrder(uint16_t raw) : value_(raw) {}
  uint16_t value() const { return value_; }
  PortInHostOrder toHostOrder() const;
  explicit operator PortInHostOrder() const;
  bool operator==(const PortInNetworkOrder& other) const { return value_ == other.value_; }
  bool operator!=(const PortInNetworkOrder& other) const { return value_ != other.value_; }

 private:
  uint16_t value_;
};

class PortInHostOrder {
 public:
  PortInHostOrder() = default;
  explicit PortInHostOrder(uint16_t value) : value_(value) {}
  PortInHostOrder& operator=(uint16_t value) {
    value_ = value;
    return *this;
  }
  uint16_t value() const { return value_; }
  bool operator>(unsigned n) const { return value_ > n; }
  PortInNetworkOrder toNetworkOrder() const { return PortInNetworkOrder(htons(value_)); }
  explicit operator PortInNetworkOrder() const { return toNetworkOrder(); }
  bool operator==(const PortInHostOrder& other) const { return value_ == other.value_; }
  bool operator!=(const PortInHostOrder& other) const { return value_ != other.value_; }

 private:
  uint16_t value_ = 0;
};

inline PortInHostOrder PortInNetworkOrder::toHostOrder() const { return PortInHostOrder(ntohs(value_)); }
inline PortInNetworkOrder::operator PortInHostOrder() const { return toHostOrder(); }

// A subnet written as address "/" prefix length; each part is empty when it did not parse.
struct ParsedCidr {
  std::optional<IpAddrInHostOrder> addr;
  std::optional<uint32_t> mask;
};

IpAddrInNetworkOrder getIpFromAddr(const sockaddr_in& address);
std::string getIpStringFromAddr(const sockaddr_in& address);
PortInNetworkOrder getPortFromAddr(const sockaddr_in& address);
// The port as a plain number, for log lines only.
uint16_t getPortFromAddrForLog(const sockaddr_in& address);

// Dotted-decimal text; empty when the conversion fails.
std::string inet_ntoa_str(const in_addr& address);
std::string inet_ntoa_str(IpAddrInNetworkOrder address);

// False for empty text; otherwise whether the text is a dotted IPv4 address
// (four decimal parts), which is then stored in out.
[[nodiscard]] bool stringToInAddr(const std::string& text, in_addr& out);

// The address a server socket binds to: bindAddr with the port when bindAddr is
// a dotted IPv4 address, else any interface with the port; *pbValid is false
// when bindAddr is set but not an address (the caller says so in its log).
[[nodiscard]] sockaddr_in BindAddressFor(const std::string& bindAddr, uint16_t port, bool* pbValid);
// Ties the socket to the named network device; true at once for no device.
[[nodiscard]] bool BindToDevice(int fd, const std::string& device);

[[nodiscard]] std::optional<IpAddrInHostOrder> ipToInt(const std::string& text);
// Prefix length 0..32 as a mask (24 -> 0xffffff00); empty for anything else.
[[nodiscard]] std::optional<uint32_t> maskFromCidr(const std::string& text);
[[nodiscard]] ParsedCidr parseCidr(const std::string& text);
[[nodiscard]] bool isValidCidr(const std::string& text);
