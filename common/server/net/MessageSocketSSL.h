// The message socket over a TLS session in server mode, bound to an accepted
// descriptor; it owns both. The accept and event-loop code drives the
// handshake through getSSLPtr(); afterwards reads and writes go through TLS.
//
// Bytes that the TLS layer has already decrypted are invisible to epoll, so
// bDequeueNetMessage() takes them in before it reports that no whole frame is
// buffered: a caller that cuts frames until false never leaves one waiting.
// A peer that went away fails a read or write; it never raises SIGPIPE.
#pragma once

#include <openssl/ssl.h>

#include "MessageSocketImpl.h"

namespace DavAde {

class MessageSocketSSL : public MessageSocketImpl {
 public:
  // Takes over the session; refuses protocol versions below TLS 1.2 on it.
  MessageSocketSSL(int fd, const sockaddr_in& siPeer, SSL* ssl);
  ~MessageSocketSSL() override;

  bool bUseSSL() const override;
  SSL* getSSLPtr() const override;
  [[nodiscard]] bool bCheckSocket() override;
  [[nodiscard]] bool bDequeueNetMessage(char* chpOutNetMsg, int* nrOutNetMsgLen) override;
  void freeSSL() override;
  [[nodiscard]] int write_n_with_timeout(int f, const void* addr, int n, int timeoutSecs, int timeoutMicroSecs) override;

 protected:
  ReadResult ReadOnce(int& nOut) override;
  [[nodiscard]] int WriteOnce(int f, const char* data, int n) override;
  void PrepareWrite() override;
  void ReportWriteFailure() override {}

 private:
  SSL* pSSL = nullptr;
};

}  // namespace DavAde
