// The settings records a session is configured with: the credentials
// (VoroLoginInfo) and one server's address, port, TLS choice and CC gateway
// (VoroConnectionInfo); and the CC gateway's port rule. Plain values, set
// before a session opens or from its I/O thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroLoginInfo {
 public:
  VoroLoginInfo() = default;
  VoroLoginInfo(std::string sCompany, std::string sUser, std::string sPassword)
      : _sCompanyName(std::move(sCompany)), _sUserName(std::move(sUser)), _sPassword(std::move(sPassword)) {}

  void SetCompany(std::string s) { _sCompanyName = std::move(s); }
  void SetUsername(std::string s) { _sUserName = std::move(s); }
  void SetPassword(std::string s) { _sPassword = std::move(s); }
  std::string GetCompany() const { return _sCompanyName; }
  std::string GetUsername() const { return _sUserName; }
  std::string GetPassword() const { return _sPassword; }

  // The longest company or user name a log-in carries; longer ones are
  // refused before they are put into a message.
  static constexpr size_t kMaxNameLength = 64;
  // Empty when the three fields can go into a log-in, else what is wrong.
  // The password never appears in the text.
  std::string Problem() const;

  std::string _sCompanyName;
  std::string _sUserName;
  std::string _sPassword;
};

class VORO_API VoroConnectionInfo {
 public:
  static constexpr int kSSLModeCS = 1;
  static constexpr int kSSLModeRsForce = 2;
  static constexpr int kSSLModeRsWhenAdvertised = 4;
  static constexpr int kUseSSLDefault = 5;
  static constexpr int LEGACY_CS_DEFAULT_PORT = 9736;
  static constexpr int CS_SSL_DEFAULT_PORT = 9738;
  // Host names are at most 253 characters (RFC 1035); longer text is refused.
  static constexpr size_t kMaxHostLength = 253;

  VoroConnectionInfo(std::string sAddress, int nPort);
  explicit VoroConnectionInfo(std::string sAddress);
  VoroConnectionInfo();

  void SetIPAddress(std::string s) { _sIPAddr = std::move(s); }
  void SetRemotePort(int n) { _nRemotePort = n; }
  void SetLocalBindAddr(std::string s) { _sLocalBindAddr = std::move(s); }
  void EnableCCGateway(bool bEnable, std::string sPrimaryIP, std::string sBackupIP);
  // Turning the connection-server bit on moves port 9736 to 9738, turning it
  // off moves 9738 to 9736; other ports stay.
  void SetSSLMode(int sslMaskIn);

  std::string GetIPAddress() const { return _sIPAddr; }
  int GetRemotePort() const { return _nRemotePort; }
  std::string GetLocalBindAddr() const { return _sLocalBindAddr; }
  bool GetCCGatewayEnabled() const { return _bCCGatewayEnable; }
  std::string GetCCGatewayPrimaryAddr() const { return _sCCGatewayPrimaryAddr; }
  std::string GetCCGatewayBackupAddr() const { return _sCCGatewayBackupAddr; }
  int GetSSLModeMask() const { return _nSSLMask; }

  // Empty when the addresses and port are usable, else what is wrong.
  std::string Problem() const;

  std::string _sIPAddr;
  int _nRemotePort = CS_SSL_DEFAULT_PORT;
  std::string _sLocalBindAddr;
  bool _bCCGatewayEnable = false;
  std::string _sCCGatewayPrimaryAddr;
  std::string _sCCGatewayBackupAddr;
  int _nSSLMask = 0;
};

extern VORO_API const uint16_t _kCCGW_Port_Start;
extern VORO_API const char* const _kCCGW_Modulo_String;

// The gateway port for destination host text and port: 12000 plus the MD5
// of "host:port", read as one big-endian number, modulo 3001.
VORO_API uint16_t get_gateway_hash(const std::string& inputIP, unsigned inputPort);

}  // namespace VoroAPI
