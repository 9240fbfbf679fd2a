// The base of every wire message: a 9-byte header (type, sender id,
// destination id, little-endian) and a body of escaped fields, each ended by
// "~". Subclasses declare their fields and implement doPack/doUnpack with the
// field helpers below; framing for streams and datagrams lives here once.
//
// A message is a plain value, not locked: one thread uses it at a time.
// Nothing here throws; parsing never reads past the bytes it was given.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "NetMessageType.h"
#include "VoroExport.h"

namespace DavAde {

// The running process's own id, stamped into the header of every message it
// constructs. 0 until the process learns its id; rewritten at each log-in.
extern VORO_API std::atomic<uint32_t> nSenderID;

class RSAEncrypter;
class RSADecrypter;

class VORO_API NetMessage {
 public:
  static constexpr int nMSG_HDR_LEN = 9;
  static constexpr int nMAX_MSG_LEN = 508;
  static constexpr unsigned nMAX_MSG_DATA_LEN = 499;
  static constexpr unsigned nMAX_UDP_MSG_LEN = 524;
  static constexpr int nUDP_PREFIX_LEN = 16;
  static constexpr char chESC = '\\';
  static constexpr char chDELIM = '~';

  NetMessage();
  explicit NetMessage(long lInNetMsgType);
  // A received message: one message taken from a stream frame or a datagram.
  NetMessage(const char* chpInMsg, int nInMsgLen);
  NetMessage(bool bPack, long lInNetMsgType, const char* chpInMsg, int nInMsgLen);
  NetMessage(const NetMessage&) = default;
  NetMessage(NetMessage&&) = default;
  NetMessage& operator=(const NetMessage&) = default;
  NetMessage& operator=(NetMessage&&) = default;
  virtual ~NetMessage() = default;

  void Pack(int* npMsgHdrLen);
  void Unpack();

  // Appends the stream frame (length byte, message, pad) or, with bSendLen
  // false, the bare message bytes. Repacks first when out of sync.
  void GetSendBuffer(bool bSendLen, std::string& out);
  void ToChars(char* chpOutNetMsg, int* npOutNetMsgLen) const;

  void GetNetMsgType(NetMessageType& out) const;
  NetMessageType GetNetMsgType() const;
  void GetSenderID(uint32_t& out) const;
  void GetDestID(uint32_t& out) const;
  void ChangeSenderID(uint32_t nNewID);
  void SetDestID(uint32_t nInDestID);

  bool isInSync() const { return bInSync; }
  void MarkInSync() { bInSync = true; }
  void MarkNotInSync() { bInSync = false; }

  // Takes over another message of the same type (any type when this one's is -1).
  [[nodiscard]] bool bCreateFromNetMsg(NetMessage& fromMsg);

  // Datagram form: 12 zero bytes, the sender id, then the message.
  void ToRTPFormatChars(char* chpOutNetMsg, int* npOutNetMsgLen) const;
  [[nodiscard]] int SendTo(int nUdpSock, sockaddr_in sipTo) const;
  // As ToRTPFormatChars but with the global nSenderID; *outlen is the room on
  // entry. Returns the length written, 0 when the room is below 524 bytes.
  [[nodiscard]] int GetUdpSendToBuffer(char* out, int* outlen) const;

  // Readable dump: nField 0 all bytes, 1 bytes below 0x80, 2 bytes from 0x80.
  void Print(std::ostream& osrStream, int nField, bool bHex) const;

  // Frames and writes through a message socket (any type with
  // getMsgSockFileDesc() and write_n_with_timeout()). Returns the byte count,
  // or -1 when the socket took fewer bytes than the frames hold.
  template <class Socket>
  [[nodiscard]] int Send(bool bSendLen, Socket& ms) {
    NetMessage* self = this;
    return Send(&self, 1, bSendLen, ms);
  }
  template <class Socket>
  [[nodiscard]] static int Send(NetMessage** msgs, int nMsgsLen, bool bSendLen, Socket& ms) {
    std::string buf;
    for (int i = 0; i < nMsgsLen; ++i) msgs[i]->GetSendBuffer(bSendLen, buf);
    const int n = static_cast<int>(buf.size());
    const int written = ms.write_n_with_timeout(ms.getMsgSockFileDesc(), buf.data(), n, 0, 1000);
    return written == n ? written : -1;
  }

  // Replace the body by its RSA ciphertext or plaintext.
  [[nodiscard]] bool RSAEncrypt(RSAEncrypter* rsaEnc);
  [[nodiscard]] bool RSADecrypt(RSADecrypter* rsaDec);

  // Direct access for code that must look at raw bytes (tests, dumps).
  const char* Data() const { return achMsg; }
  int Length() const { return nMsgLen; }

  // Field number parsing, exactly as glibc atoi and strtoul(..., 0) cut to 32 bits.
  static int32_t ParseSigned(const std::string& sField);
  static uint32_t ParseUnsigned(const std::string& sField);

 protected:
  virtual void doPack(int* npMsgHdrLen);
  virtual void doUnpack();

  void basePack(int* npMsgHdrLen);
  void baseUnpack();

  // Appends one escaped field ended by "~" at body position nrIndex,
  // truncating a value that does not fit the 499-byte body.
  void SetField(const std::string& sInField, int& nrIndex, char* chpOutData);
  void SetField(const char* cpInField, int nInLen, int& nrIndex, char* chpOutData);
  // Reads one field from nrLen unread body bytes at nrIndex, unescaped.
  static void GetField(const char* chpInData, int& nrLen, int& nrIndex, std::string& srOutField);
  static void AddEscapes(std::string& s);
  static void DeleteEscapes(std::string& s);
  int UpdateLength(int nNonHeaderDataLen);

  // Shorthands over the body of this message for subclasses.
  char* Body() { return achMsg + nMSG_HDR_LEN; }
  const char* Body() const { return achMsg + nMSG_HDR_LEN; }
  void PutField(const std::string& sValue, int& nrIndex) { SetField(sValue, nrIndex, Body()); }
  void PutField(const char* cpValue, int nLen, int& nrIndex) { SetField(cpValue, nLen, nrIndex, Body()); }
  void PutSigned(int32_t nValue, int& nrIndex);
  void PutUnsigned(uint32_t nValue, int& nrIndex);
  template <class Code>
  void PutCode(const Code& code, int& nrIndex) {
    std::string word;
    code.ToString(word);
    PutField(word, nrIndex);
  }
  // The body bytes available to doUnpack: nMsgLen - 9, never negative.
  int BodyLength() const { return nMsgLen > nMSG_HDR_LEN ? nMsgLen - nMSG_HDR_LEN : 0; }
  std::string TakeField(int& nrRemaining, int& nrIndex) const {
    std::string out;
    GetField(Body(), nrRemaining, nrIndex, out);
    return out;
  }

  NetMessageType nmtNetMsgType;
  uint32_t nDestID = 0;
  char achMsg[nMAX_MSG_LEN];
  int32_t nMsgLen = nMSG_HDR_LEN;
  bool bInSync = true;
};

// The sender id (header bytes 1-4) of a raw message, or 0xFFFFFFFF when the
// pointer is null or the message is shorter than its header.
VORO_API uint32_t GetNetMessageSenderID(const char* chpInMsg, int nInMsgLen);

}  // namespace DavAde
