#include "VoroConnectionInfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "Ipv4Text.h"
#include "NetUtils.h"
#include "ServerQueues.h"

namespace VoroAPI {

const uint16_t _kCCGW_Port_Start = 12000;
const char* const _kCCGW_Modulo_String = "3001";

namespace {

std::string LengthProblem(const char* what, const std::string& value, size_t max) {
  if (value.size() <= max) return "";
  return DavAde::string_format("%s is %zu characters long, at most %zu are allowed", what, value.size(), max);
}

}  // namespace

std::string VoroLoginInfo::Problem() const {
  std::string p = LengthProblem("company name", _sCompanyName, kMaxNameLength);
  if (p.empty()) p = LengthProblem("user name", _sUserName, kMaxNameLength);
  return p;
}

VoroConnectionInfo::VoroConnectionInfo(std::string sAddress, int nPort)
    : _sIPAddr(std::move(sAddress)), _nRemotePort(nPort) {
  SetSSLMode(kUseSSLDefault);
}

VoroConnectionInfo::VoroConnectionInfo(std::string sAddress)
    : VoroConnectionInfo(std::move(sAddress), CS_SSL_DEFAULT_PORT) {}

VoroConnectionInfo::VoroConnectionInfo() : VoroConnectionInfo("0.0.0.0", CS_SSL_DEFAULT_PORT) {}

void VoroConnectionInfo::EnableCCGateway(bool bEnable, std::string sPrimaryIP, std::string sBackupIP) {
  _bCCGatewayEnable = bEnable;
  _sCCGatewayPrimaryAddr = std::move(sPrimaryIP);
  _sCCGatewayBackupAddr = std::move(sBackupIP);
}

void VoroConnectionInfo::SetSSLMode(int sslMaskIn) {
  const int old = _nSSLMask;
  _nSSLMask = sslMaskIn;
  const bool bWas = (old & kSSLModeCS) != 0, bIs = (sslMaskIn & kSSLModeCS) != 0;
  if (bIs && !bWas && _nRemotePort == LEGACY_CS_DEFAULT_PORT) _nRemotePort = CS_SSL_DEFAULT_PORT;
  if (!bIs && bWas && _nRemotePort == CS_SSL_DEFAULT_PORT) _nRemotePort = LEGACY_CS_DEFAULT_PORT;
}

std::string VoroConnectionInfo::Problem() const {
  std::string p = LengthProblem("server address", _sIPAddr, kMaxHostLength);
  if (p.empty()) p = LengthProblem("local bind address", _sLocalBindAddr, kMaxHostLength);
  if (p.empty()) p = LengthProblem("CC gateway address", _sCCGatewayPrimaryAddr, kMaxHostLength);
  if (p.empty()) p = LengthProblem("backup CC gateway address", _sCCGatewayBackupAddr, kMaxHostLength);
  if (p.empty() && (_nRemotePort <= 0 || _nRemotePort > 65535)) {
    p = DavAde::string_format("server port %d is outside 1-65535", _nRemotePort);
  }
  return p;
}

uint16_t get_gateway_hash(const std::string& inputIP, unsigned inputPort) {
  const std::string text = DavAde::string_format("%s:%u", inputIP.c_str(), inputPort);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  EVP_Digest(text.data(), text.size(), digest, &nDigest, EVP_md5(), nullptr);
  // The digest as one big-endian number, reduced byte by byte.
  const unsigned long modulus = strtoul(_kCCGW_Modulo_String, nullptr, 10);
  unsigned long remainder = 0;
  for (unsigned i = 0; i < nDigest; ++i) remainder = (remainder * 256 + digest[i]) % modulus;
  return static_cast<uint16_t>(_kCCGW_Port_Start + remainder);
}

std::deque<std::string> BuildServerQueue(const std::string& sCurrent, const VoroConnectionInfo& primary,
                                         const std::vector<VoroConnectionInfo>& alternates,
                                         const std::vector<std::string>& fileEntries) {
  std::deque<std::string> q;
  if (!sCurrent.empty()) q.push_back(sCurrent);
  if (primary._sIPAddr != sCurrent) q.push_back(primary._sIPAddr);
  for (const auto& alt : alternates) {
    if (alt._sIPAddr != sCurrent) q.push_back(alt._sIPAddr);
  }
  q.insert(q.end(), fileEntries.begin(), fileEntries.end());
  return q;
}

std::string ResolveIPv4(const std::string& host, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (why != nullptr) *why = rc != 0 ? gai_strerror(rc) : "no address";
    return "";
  }
  const std::string text = DavAde::Ipv4Text(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  freeaddrinfo(found);
  return text;
}

std::deque<std::string> BuildGatewayQueue(const std::string& sCurrent, const VoroConnectionInfo& primary) {
  std::deque<std::string> q;
  if (!primary._bCCGatewayEnable) return q;
  if (!sCurrent.empty()) q.push_back(sCurrent);
  if (primary._sCCGatewayPrimaryAddr != sCurrent) q.push_back(primary._sCCGatewayPrimaryAddr);
  if (!primary._sCCGatewayBackupAddr.empty() && primary._sCCGatewayBackupAddr != sCurrent) {
    q.push_back(primary._sCCGatewayBackupAddr);
  }
  return q;
}

}  // namespace VoroAPI
