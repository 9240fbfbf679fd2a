// The relay's message socket: framing and timed writes over one plain or TLS
// stream, for clients, relay peers and the link to the connection server.
// It owns its descriptor and TLS session through the shared server sockets,
// so they are closed exactly once, when the owning record goes; the socket
// moves but never copies.
//
// Only the relay's event-loop thread uses it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace DavAde {

class MessageSocketImpl;

class RelayMessageSocket {
 public:
  static constexpr int kNonBlockingReadMax = 1024;
  // Room bDequeueNetMessage needs: the 2N - 1 bytes of the largest frame.
  static constexpr int kDequeueRoom = 509;
  // Malformed frames in a row after which the owner closes the connection.
  static constexpr unsigned kMalformedRunLimit = 100;

  // Unconnected: descriptor -1, zero address, no session.
  RelayMessageSocket();
  RelayMessageSocket(int fd, const sockaddr_in& siPeer);
  // With a TLS session (null reads and writes plain TCP); the socket owns it.
  RelayMessageSocket(int fd, const sockaddr_in& siPeer, SSL* ssl);
  RelayMessageSocket(RelayMessageSocket&&) noexcept;
  RelayMessageSocket& operator=(RelayMessageSocket&&) noexcept;
  RelayMessageSocket(const RelayMessageSocket&) = delete;
  RelayMessageSocket& operator=(const RelayMessageSocket&) = delete;
  ~RelayMessageSocket();

  void GetAddress(sockaddr_in& siOut) const;
  void GetMsgSockFileDesc(int& nOut) const { nOut = _fd; }
  // Kept here as well as in the session: walks of many clients read it
  // without touching each client's buffers.
  int getMsgSockFileDesc() const { return _fd; }
  SSL* getSSLPtr() const;
  std::string getErrorString() const;

  bool bCheckSocket();
  int nReadSocket(bool bForce);
  // Reads what the socket holds, at most kNonBlockingReadMax bytes; the byte
  // count, or -1 when the stream ended or failed (see getErrorString).
  int nReadNonBlockingSocket();
  // Takes the oldest whole frame's message (2N - 1 bytes, pad included) into
  // out (kDequeueRoom bytes of room). Frames too short to hold a message
  // header are dropped with a (rate-limited) log line, their bytes counted
  // for TakeDroppedBytes and the frame counted as malformed; false when no
  // whole frame is left.
  bool bDequeueNetMessage(char* chpOutNetMsg, int* npOutNetMsgLen);
  // Bytes of dropped frames (length byte included) since the last call:
  // input like any other, for the owner's input caps.
  uint32_t TakeDroppedBytes();
  // The owner's verdict on a dequeued message; a good one ends a run.
  void NoteMalformed() { ++_nMalformedRun; }
  void NoteWellFormed() { _nMalformedRun = 0; }
  bool bTooManyMalformed() const { return _nMalformedRun >= kMalformedRunLimit; }

  // A plain socket's message that its buffer takes whole goes out in one
  // send without the session; anything else (TLS, no room, a part
  // written, an error) is the session's timed write.
  int write_n_with_timeout(int fd, const void* data, int n, int timeoutSecs, int timeoutMicroSecs);
  // Bytes framed once and sent to many (a heartbeat, a confirmation): true
  // when the socket took them whole, with the millisecond's wait for room
  // that a message's Send allows.
  bool bWriteFrame(const std::string& frame) {
    const int n = static_cast<int>(frame.size());
    return write_n_with_timeout(_fd, frame.data(), n, 0, 1000) == n;
  }

  // Frees the session and closes the descriptor now; the socket is
  // unconnected afterwards. The record's destruction does the same.
  void Close();

 private:
  std::unique_ptr<MessageSocketImpl> _pImpl;
  int _fd = -1;
  bool _bPlain = false;
  uint32_t _nDroppedBytes = 0;
  unsigned _nMalformedRun = 0;
};

}  // namespace DavAde
