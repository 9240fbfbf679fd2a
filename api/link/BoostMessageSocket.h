// Cuts the byte stream of one server link into wire-message frames: one
// length byte L (1 to 254) and 2L - 1 body bytes. Bytes come either from
// asynchronous reads that the link hands in (AddAsyncData), or, in polling
// mode, from reading the socket itself when it reports unread bytes.
//
// One complete message is held at a time; framing stops until the link takes
// it. All buffers are fixed arrays, nothing is allocated while framing. Used
// only by the thread that runs its link's I/O context; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "NetMessage.h"

namespace VoroAPI {

class BoostMessageSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  BoostMessageSocket();
  explicit BoostMessageSocket(Socket* s);
  explicit BoostMessageSocket(std::shared_ptr<TlsStream> t);
  BoostMessageSocket(Socket* s, const std::shared_ptr<TlsStream>& t);

  // Frames bytes until one message is complete or none are left. False: the
  // stream is broken (closed, zero length byte, frame too long). A read error
  // of the socket is thrown as boost::system::system_error.
  [[nodiscard]] bool ReadSocket();
  bool HasCompleteMessage() const { return _bCompleteMsg; }
  // Moves the complete message into msg; false when there is none.
  bool GetCompleteMessage(DavAde::NetMessage& msg);
  // False, taking nothing, when the bytes do not fit the handed-in buffer.
  [[nodiscard]] bool AddAsyncData(const char* data, size_t n);
  bool HasAsyncData() const { return _nAsyncBufferLen != 0; }
  // Bytes that need no further read to be framed: handed in and not yet
  // taken, taken and not yet framed (the frames after the first of one read),
  // or a complete message not yet collected.
  bool HoldsUnframedBytes() const { return _nAsyncBufferLen != 0 || _nBytesLeft != 0 || _bCompleteMsg; }
  void lockSocketForReads() { _bSocketLockedForReads = true; }
  void unlockSocketForReads() { _bSocketLockedForReads = false; }

  static const unsigned _kASYNC_BUFFER_SIZE = 2540;
  static constexpr unsigned kMsgBufSize = DavAde::NetMessage::nMAX_MSG_LEN;  // 508
  static constexpr unsigned kPendingBufSize = 3 * kMsgBufSize;                // 1524

 private:
  Socket::lowest_layer_type* TcpLayer();
  // Fills the pending buffer from handed-in bytes or the socket. False: broken.
  [[nodiscard]] bool TakeBytes(bool& bStop);
  // Frames the unconsumed pending bytes. False: malformed.
  [[nodiscard]] bool FrameBytes();

  bool _bSocketLockedForReads = false;
  Socket* _socketptr = nullptr;
  std::shared_ptr<TlsStream> _sslSocketptr;
  char _achNetMsgBuf[kMsgBufSize] = {};
  uint32_t _nMsgBufLen = 0;
  bool _bCompleteMsg = false;
  char _achPendingBuffer[kPendingBufSize] = {};
  uint32_t _nBytesNeeded = 0;
  uint32_t _nBytesLeft = 0;
  uint32_t _nPendingBufferIdx = 0;
  char _achAsyncBuffer[_kASYNC_BUFFER_SIZE] = {};
  uint32_t _nAsyncBufferLen = 0;
};

}  // namespace VoroAPI
