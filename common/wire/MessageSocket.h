// The stream connection through which a server reads frames and writes
// messages (NetMessage::Send). The connection server implements it once for
// plain TCP and once for TLS. One thread uses a socket at a time.
//
// A reader calls nReadNonBlockingSocket when the descriptor is readable, then
// bDequeueNetMessage until it returns false, building one message from each
// result.
#pragma once

#include <netinet/in.h>

#include <string>

#include <openssl/types.h>

namespace DavAde {

class MessageSocket {
 public:
  // Room that bDequeueNetMessage needs: the 2N - 1 bytes of the largest frame.
  static constexpr int kDequeueRoom = 509;
  // nReadNonBlockingSocket stops after this many bytes in one call, so one
  // busy peer cannot starve the others.
  static constexpr int kReadBudgetPerCall = 1024;

  virtual ~MessageSocket() {}

  // Equal when both have the same file descriptor, whatever the objects.
  virtual bool operator==(const MessageSocket& msInMessageSocket) const = 0;
  virtual bool operator!=(const MessageSocket& msInMessageSocket) const = 0;
  // The peer's IPv4 address and port.
  virtual void GetAddress(sockaddr_in& sirOutAddress) const = 0;
  virtual void GetMsgSockFileDesc(int& nrOutFileDesc) const = 0;
  virtual int getMsgSockFileDesc() const = 0;
  virtual bool bUseSSL() const = 0;
  // The connection's TLS object, or null.
  virtual SSL* getSSLPtr() const = 0;
  // Polls without waiting for readable data; false when there is none or the
  // poll failed (the failure goes to the error string).
  [[nodiscard]] virtual bool bCheckSocket() = 0;
  // One read into the receive buffer; with bBlockNotCheck false it returns 0
  // when bCheckSocket finds nothing. The byte count, or 0 or below at end of
  // stream or on an error.
  [[nodiscard]] virtual int nReadSocket(bool bBlockNotCheck) = 0;
  // Reads until the socket has nothing more or kReadBudgetPerCall bytes came
  // in; the bytes read, or -1 at end of stream or on an error.
  [[nodiscard]] virtual int nReadNonBlockingSocket() = 0;
  // Takes the oldest whole frame out of the receive buffer: its 2N - 1 bytes
  // into chpOutNetMsg (kDequeueRoom bytes of room) and their count. False when
  // no whole frame is buffered; a length byte of 0 discards the buffer.
  [[nodiscard]] virtual bool bDequeueNetMessage(char* chpOutNetMsg, int* nrOutNetMsgLen) = 0;
  virtual std::string getErrorString() const = 0;
  // Frees the TLS object, if any, and forgets it.
  virtual void freeSSL() = 0;
  // Writes all n bytes to f (through TLS when present) as
  // write_n_with_timeout_ssl does: n, fewer after a time-out, or -1.
  [[nodiscard]] virtual int write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) = 0;
};

}  // namespace DavAde
