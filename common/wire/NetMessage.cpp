#include "NetMessage.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "LittleEndian.h"
#include "RSACrypt.h"

namespace DavAde {

std::atomic<uint32_t> nSenderID{0};

namespace {

constexpr int kMaxBody = static_cast<int>(NetMessage::nMAX_MSG_DATA_LEN);
constexpr int kRsaScratch = 512;

inline bool NeedsEscape(char c) { return c == NetMessage::chESC || c == NetMessage::chDELIM || c == '\0'; }

// Writes the escaped form of [in, in+len) to out; returns the bytes written.
int WriteEscaped(const char* in, int len, char* out) {
  int w = 0;
  for (int i = 0; i < len; ++i) {
    if (NeedsEscape(in[i])) out[w++] = NetMessage::chESC;
    out[w++] = in[i];
  }
  return w;
}

}  // namespace

NetMessage::NetMessage() : NetMessage(static_cast<long>(NetMessageType::lINVALID)) {}

NetMessage::NetMessage(long lInNetMsgType) : nmtNetMsgType(lInNetMsgType) { basePack(nullptr); }

NetMessage::NetMessage(const char* chpInMsg, int nInMsgLen) {
  // Header bytes that a short message lacks read as type -1, ids 0.
  std::memset(achMsg, 0, nMSG_HDR_LEN);
  achMsg[0] = static_cast<char>(0xFF);
  int n = nInMsgLen < 0 || chpInMsg == nullptr ? 0 : nInMsgLen;
  if (n > nMAX_MSG_LEN) n = nMAX_MSG_LEN;  // only a frame pad can stand beyond 508
  if (n > 0) std::memcpy(achMsg, chpInMsg, static_cast<size_t>(n));
  nMsgLen = n;
  Unpack();
}

NetMessage::NetMessage(bool bPack, long lInNetMsgType, const char* chpInMsg, int nInMsgLen)
    : NetMessage(bPack ? NetMessage(lInNetMsgType) : NetMessage(chpInMsg, nInMsgLen)) {}

void NetMessage::Pack(int* npMsgHdrLen) {
  doPack(npMsgHdrLen);
  MarkInSync();
}

void NetMessage::Unpack() {
  baseUnpack();
  doUnpack();
  MarkInSync();
}

void NetMessage::doPack(int* /*npMsgHdrLen*/) {}
void NetMessage::doUnpack() {}

void NetMessage::basePack(int* npMsgHdrLen) {
  nmtNetMsgType.ToChars(achMsg, nullptr);
  PutLE32(achMsg + 1, nSenderID.load(std::memory_order_relaxed));
  PutLE32(achMsg + 5, nDestID);
  nMsgLen = nMSG_HDR_LEN;
  if (npMsgHdrLen != nullptr) *npMsgHdrLen = nMSG_HDR_LEN;
}

void NetMessage::baseUnpack() {
  nmtNetMsgType = NetMessageType(achMsg, nMsgLen);
  nDestID = GetLE32(achMsg + 5);
}

void NetMessage::SetField(const std::string& sInField, int& nrIndex, char* chpOutData) {
  SetField(sInField.data(), static_cast<int>(sInField.size()), nrIndex, chpOutData);
}

void NetMessage::SetField(const char* cpInField, int nInLen, int& nrIndex, char* chpOutData) {
  if (nInLen < 0) nInLen = 0;
  int nEscLen = nInLen;
  for (int i = 0; i < nInLen; ++i) nEscLen += NeedsEscape(cpInField[i]) ? 1 : 0;

  if (nEscLen + nrIndex + 1 <= kMaxBody) {
    nrIndex += WriteEscaped(cpInField, nInLen, chpOutData + nrIndex);
    chpOutData[nrIndex++] = chDELIM;
    return;
  }

  const int nSubLen = kMaxBody - 1 - nrIndex;
  std::printf(
      "(TRACE) Data passed into a net message field with too much data to encode - %zu bytes with %d space "
      "(pre-escaped it was %zu bytes). Will try to truncate\n",
      static_cast<size_t>(nEscLen), nSubLen, static_cast<size_t>(nInLen));
  if (nSubLen < 0) return;

  // Escape only as much as can be kept, then drop an escape byte cut off
  // from the byte it escapes.
  int w = 0;
  char* out = chpOutData + nrIndex;
  for (int i = 0; i < nInLen && w < nSubLen; ++i) {
    if (NeedsEscape(cpInField[i])) out[w++] = chESC;
    if (w < nSubLen) out[w++] = cpInField[i];
  }
  int nRun = 0;
  while (nRun < w && (out[w - 1 - nRun] == chESC || out[w - 1 - nRun] == chDELIM)) ++nRun;
  if (nRun % 2 == 1) {
    std::printf("(TRACE) in truncation, needed to tear off an extra unpaired esc char\n");
    --w;
  }
  out[w++] = chDELIM;
  nrIndex += w;
}

void NetMessage::GetField(const char* chpInData, int& nrLen, int& nrIndex, std::string& srOutField) {
  srOutField.clear();
  int nScanned = 0;
  if (nrLen > 0) {
    const char* p = chpInData + nrIndex;
    bool bEsc = false;
    while (nScanned < nrLen) {
      const char c = p[nScanned];
      if (!bEsc && c == chDELIM) break;
      bEsc = c == chESC ? !bEsc : false;
      ++nScanned;
    }
    srOutField.reserve(static_cast<size_t>(nScanned));
    for (int i = 0; i < nScanned; ++i) {
      if (p[i] == chESC) {
        if (++i >= nScanned) break;
      }
      srOutField.push_back(p[i]);
    }
  }
  nrLen -= nScanned + 1;
  nrIndex += nScanned + 1;
}

void NetMessage::AddEscapes(std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (NeedsEscape(c)) out.push_back(chESC);
    out.push_back(c);
  }
  s.swap(out);
}

void NetMessage::DeleteEscapes(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == chESC) {
      if (++i >= s.size()) break;
    }
    out.push_back(s[i]);
  }
  s.swap(out);
}

int NetMessage::UpdateLength(int nNonHeaderDataLen) {
  nMsgLen = nNonHeaderDataLen + nMSG_HDR_LEN;
  return nMsgLen;
}

void NetMessage::PutSigned(int32_t nValue, int& nrIndex) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%d", nValue);
  PutField(buf, n, nrIndex);
}

void NetMessage::PutUnsigned(uint32_t nValue, int& nrIndex) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%u", nValue);
  PutField(buf, n, nrIndex);
}

int32_t NetMessage::ParseSigned(const std::string& sField) {
  const int saved = errno;
  const long v = std::strtol(sField.c_str(), nullptr, 10);
  errno = saved;
  return static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
}

uint32_t NetMessage::ParseUnsigned(const std::string& sField) {
  const int saved = errno;
  const unsigned long v = std::strtoul(sField.c_str(), nullptr, 0);
  errno = saved;
  return static_cast<uint32_t>(v & 0xFFFFFFFFu);
}

void NetMessage::GetSendBuffer(bool bSendLen, std::string& out) {
  if (!isInSync()) Pack(nullptr);
  const int L = nMsgLen;
  if (L > nMAX_MSG_LEN || L < 0) return;
  if (!bSendLen) {
    out.append(achMsg, static_cast<size_t>(L));
    return;
  }
  const bool bPad = L % 2 == 0;
  const int nCarried = bPad ? L + 1 : L;
  out.reserve(out.size() + static_cast<size_t>(nCarried) + 1);
  out.push_back(static_cast<char>((nCarried + 1) / 2));
  out.append(achMsg, static_cast<size_t>(L));
  if (bPad) out.push_back(chDELIM);
}

void NetMessage::ToChars(char* chpOutNetMsg, int* npOutNetMsgLen) const {
  if (chpOutNetMsg != nullptr && nMsgLen > 0) std::memcpy(chpOutNetMsg, achMsg, static_cast<size_t>(nMsgLen));
  if (npOutNetMsgLen != nullptr) *npOutNetMsgLen = nMsgLen;
}

void NetMessage::GetNetMsgType(NetMessageType& out) const { out = NetMessageType(achMsg, nMsgLen); }

NetMessageType NetMessage::GetNetMsgType() const { return NetMessageType(achMsg, nMsgLen); }

void NetMessage::GetSenderID(uint32_t& out) const { out = GetLE32(achMsg + 1); }

void NetMessage::GetDestID(uint32_t& out) const { out = GetLE32(achMsg + 5); }

void NetMessage::ChangeSenderID(uint32_t nNewID) { PutLE32(achMsg + 1, nNewID); }

void NetMessage::SetDestID(uint32_t nInDestID) {
  nDestID = nInDestID;
  PutLE32(achMsg + 5, nInDestID);
}

bool NetMessage::bCreateFromNetMsg(NetMessage& fromMsg) {
  const NetMessageType from = fromMsg.GetNetMsgType();
  const NetMessageType mine = GetNetMsgType();
  if (from != mine && mine != NetMessageType::lINVALID) return false;
  nMsgLen = fromMsg.nMsgLen;
  std::memcpy(achMsg, fromMsg.achMsg, sizeof achMsg);
  Unpack();
  return true;
}

void NetMessage::ToRTPFormatChars(char* chpOutNetMsg, int* npOutNetMsgLen) const {
  if (chpOutNetMsg != nullptr) {
    std::memset(chpOutNetMsg, 0, 12);
    std::memcpy(chpOutNetMsg + 12, achMsg + 1, 4);
    std::memcpy(chpOutNetMsg + nUDP_PREFIX_LEN, achMsg, static_cast<size_t>(nMsgLen));
  }
  if (npOutNetMsgLen != nullptr) *npOutNetMsgLen = nMsgLen + nUDP_PREFIX_LEN;
}

int NetMessage::SendTo(int nUdpSock, sockaddr_in sipTo) const {
  char buf[nMAX_UDP_MSG_LEN];
  int len = 0;
  ToRTPFormatChars(buf, &len);
  return static_cast<int>(sendto(nUdpSock, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&sipTo),
                                 sizeof(sockaddr_in)));
}

int NetMessage::GetUdpSendToBuffer(char* out, int* outlen) const {
  if (out == nullptr || outlen == nullptr || *outlen < static_cast<int>(nMAX_UDP_MSG_LEN)) {
    if (outlen != nullptr) *outlen = 0;
    return 0;
  }
  std::memset(out, 0, 12);
  PutLE32(out + 12, nSenderID.load(std::memory_order_relaxed));
  std::memcpy(out + nUDP_PREFIX_LEN, achMsg, static_cast<size_t>(nMsgLen));
  *outlen = nMsgLen + nUDP_PREFIX_LEN;
  return *outlen;
}

void NetMessage::Print(std::ostream& osrStream, int nField, bool bHex) const {
  if (nField < 0 || nField > 2) return;
  static const char* kDigits = "0123456789abcdef";
  auto hex = [&](unsigned char b) {
    osrStream << '[' << kDigits[b >> 4] << kDigits[b & 0xF] << ']';
  };
  for (int i = 0; i < nMsgLen; ++i) {
    const auto b = static_cast<unsigned char>(achMsg[i]);
    if ((nField == 1 && b >= 0x80) || (nField == 2 && b < 0x80)) continue;
    if (bHex) {
      hex(b);
      continue;
    }
    const unsigned char d = b & 0x7F;
    if (d > 31) {
      osrStream << static_cast<char>(d);
    } else if (d >= 1 && d <= 26) {
      osrStream << '^' << static_cast<char>(d + 64);
    } else {
      hex(b);
    }
  }
}

bool NetMessage::RSAEncrypt(RSAEncrypter* rsaEnc) {
  if (rsaEnc == nullptr) return false;
  unsigned char scratch[kRsaScratch];
  const int n = rsaEnc->encrypt(BodyLength(), reinterpret_cast<const unsigned char*>(Body()), scratch);
  if (n < 0 || n > kMaxBody) {
    std::printf("RSA encryption failed\n");
    return false;
  }
  std::memcpy(Body(), scratch, static_cast<size_t>(n));
  UpdateLength(n);
  return true;
}

bool NetMessage::RSADecrypt(RSADecrypter* rsaDec) {
  if (nMsgLen <= nMSG_HDR_LEN || rsaDec == nullptr) return false;
  unsigned char scratch[kRsaScratch];
  const int n = rsaDec->decrypt(BodyLength(), reinterpret_cast<const unsigned char*>(Body()), scratch);
  if (n < 0 || n > kMaxBody) {
    std::printf("RSA decryption failed\n");
    return false;
  }
  std::memcpy(Body(), scratch, static_cast<size_t>(n));
  UpdateLength(n);
  Unpack();
  return true;
}

uint32_t GetNetMessageSenderID(const char* chpInMsg, int nInMsgLen) {
  if (chpInMsg == nullptr || nInMsgLen < NetMessage::nMSG_HDR_LEN) return 0xFFFFFFFFu;
  return GetLE32(chpInMsg + 1);
}

}  // namespace DavAde
