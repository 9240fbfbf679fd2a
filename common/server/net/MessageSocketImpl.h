// The connection server's message socket over one accepted, non-blocking TCP
// descriptor, which it owns and closes: it gathers the bytes read into a
// receive buffer, cuts whole stream frames out of it and writes with a time
// limit so that the event loop never blocks on one peer.
//
// No lock of its own: only the event loop's thread reads, writes or closes it.
#pragma once

#include <netinet/in.h>

#include <string>

#include "MessageSocket.h"

namespace DavAde {

class MessageSocketImpl : public MessageSocket {
 public:
  static constexpr int kNonBlockingReadMax = 1024;
  static constexpr int kNetMsgBufSize = 5090;
  // The longest message one frame can carry (length byte 255).
  static constexpr int kMaxFrameMsgLen = 2 * 255 - 1;

  // Unconnected: descriptor -1, zero address.
  MessageSocketImpl();
  MessageSocketImpl(int fd, const sockaddr_in& siPeer);
  MessageSocketImpl(const MessageSocketImpl&) = delete;
  MessageSocketImpl& operator=(const MessageSocketImpl&) = delete;
  ~MessageSocketImpl() override;

  bool operator==(const MessageSocket& other) const override;
  bool operator!=(const MessageSocket& other) const override;
  void GetAddress(sockaddr_in& siOut) const override;
  void GetMsgSockFileDesc(int& nOut) const override;
  int getMsgSockFileDesc() const override;
  bool bUseSSL() const override;
  SSL* getSSLPtr() const override;
  [[nodiscard]] bool bCheckSocket() override;
  [[nodiscard]] int nReadSocket(bool bBlockNotCheck) override;
  [[nodiscard]] int nReadNonBlockingSocket() override;
  [[nodiscard]] bool bDequeueNetMessage(char* chpOutNetMsg, int* nrOutNetMsgLen) override;
  std::string getErrorString() const override;
  void freeSSL() override;
  [[nodiscard]] int write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) override;

 protected:
  enum class ReadResult { kData, kWouldBlock, kEndOfStream, kError };

  // One read into the free part of the receive buffer; plain read here,
  // SSL_read in the TLS socket. On kData, nOut bytes were appended.
  virtual ReadResult ReadOnce(int& nOut);
  // Waits for writability and writes; shared by both sockets.
  [[nodiscard]] int WriteWithTimeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs);
  // Its two halves: writes while the socket takes data at once, then waits
  // for room and writes the rest. False on a failed write, errno in nFailErrno;
  // a wait that times out ends with nWritten < n.
  [[nodiscard]] bool WriteWhileReady(int f, const char* data, int n, int& nWritten, int& nFailErrno);
  [[nodiscard]] bool WaitAndWrite(int f, const char* data, int n, int nTimeoutMs, int& nWritten, int& nFailErrno);
  // One write of the rest; > 0 written, otherwise failure (error text set).
  [[nodiscard]] virtual int WriteOnce(int f, const char* data, int n);
  // Called once per write, before the first wait.
  virtual void PrepareWrite() {}
  // Message printed when a write fails, empty for none.
  virtual void ReportWriteFailure();

  // Whether the buffer holds a whole frame at its front.
  bool bHoldsWholeFrame() const;
  // Frames of length byte 0 come only from a broken or hostile peer: the
  // buffer is dropped and the connection is shut down, so the next read
  // reports the end of the stream and the event loop drops the client.
  void RejectCorruptStream();

  char* FreeSpace() { return achNetMsgBuf + nNetMsgBufLen; }
  int FreeSpaceLen() const { return kNetMsgBufSize - nNetMsgBufLen; }
  void Appended(int n) { nNetMsgBufLen += n; }

  int sckMsgSockFileDesc = -1;
  sockaddr_in siAddress{};
  // Zeroed where the socket is made, so that its pages are in place before
  // the first read.
  char achNetMsgBuf[kNetMsgBufSize]{};
  int nNetMsgBufLen = 0;
  std::string _lastErrorString;
  bool _bStreamCorrupt = false;
};

}  // namespace DavAde
