#pragma once
// Loopback helpers for the RTP socket tests and benchmarks.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/des.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "VoroRtpSocket.h"

namespace media_test {

// 44 bytes of master key material as 88 hexadecimal characters.
inline const std::string kMasterHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "a0a1a2a3a4a5a6a7a8a9aaab";

inline DES_key_schedule TestDesSchedule() {
  DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  return schedule;
}

// The local port of a bound socket.
inline int LocalPort(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

// Opens the socket on an ephemeral loopback port and returns that port.
inline int OpenOnLoopback(VoroRtpSocket& socket) {
  if (socket.init(0, boost::asio::ip::address_v4::loopback()) != 0) return -1;
  return LocalPort(socket.getRawSocket());
}

inline void GrowReceiveBuffer(int fd) {
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// The send buffer of RTPConnection: sender id (little-endian), then the frame.
inline std::string WithSenderId(uint32_t id, const std::string& frame) {
  std::string buffer(4, '\0');
  for (int i = 0; i < 4; ++i) buffer[i] = static_cast<char>(id >> (8 * i));
  return buffer + frame;
}

// Polls until the socket has read `total` datagrams or a deadline passes.
inline bool PollUntilReceived(VoroRtpSocket& socket, size_t total, std::chrono::milliseconds deadline =
                                                                       std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (socket.getPacketsReceivedStat() < total) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!socket.pollForNewData() && socket.getPacketsReceivedStat() < total) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

// A plain UDP socket for datagrams of our own making.
class RawUdp {
 public:
  RawUdp() : _fd(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~RawUdp() { close(_fd); }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;
  int fd() const { return _fd; }
  bool SendTo(int port, const void* data, size_t len) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == static_cast<ssize_t>(len);
  }

 private:
  int _fd;
};

}  // namespace media_test
