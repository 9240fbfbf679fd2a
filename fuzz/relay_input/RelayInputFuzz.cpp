// The relay's parsing of peer input: a byte stream cut into frames by its
// message socket, each frame judged as a relay-connect ticket, and the same
// bytes as an audio or registration datagram.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "NetMessage.h"
#include "RelayConnectNetMessage.h"
#include "RelayMessageSocket.h"
#include "ServerLog.h"
#include "TicketCheck.h"
#include "UdpAudio.h"

namespace {

DES_key_schedule& Schedule() {
  static DES_key_schedule ks;
  static bool made = false;
  if (!made) {
    unsigned char key[8];
    ferryman::DrawTicketKey(key, ks);
    made = true;
  }
  return ks;
}

void JudgeTicket(const char* data, int len) {
  static ferryman::PeriodLimit<uint32_t> limit(ferryman::kMaxNewLoginsPerIDPerSec);
  const DavAde::RelayConnectNetMessage msg(data, len);
  (void)ferryman::CheckTicket(msg, 0, Schedule(), 1800000000, limit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log lines the input causes are not what is under test.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  (void)setupLogging(true, "/tmp/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const int len = size > 65536 ? 65536 : static_cast<int>(size);

  // As a datagram.
  if (ferryman::bRegistrationPattern(bytes, len)) {
    JudgeTicket(bytes + DavAde::NetMessage::nUDP_PREFIX_LEN, len - DavAde::NetMessage::nUDP_PREFIX_LEN);
  }

  // As a stream.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  DavAde::RelayMessageSocket socket(fds[0], sockaddr_in{});
  int written = 0;
  char frame[DavAde::RelayMessageSocket::kDequeueRoom];
  int frameLen = 0;
  while (written < len) {
    const ssize_t w = write(fds[1], bytes + written, static_cast<size_t>(len - written));
    if (w > 0) written += static_cast<int>(w);
    if (socket.nReadNonBlockingSocket() < 0) break;
    while (socket.bDequeueNetMessage(frame, &frameLen)) {
      if (frameLen < DavAde::NetMessage::nMSG_HDR_LEN || frameLen > DavAde::RelayMessageSocket::kDequeueRoom) {
        __builtin_trap();
      }
      const int msgLen = frameLen > DavAde::NetMessage::nMAX_MSG_LEN ? DavAde::NetMessage::nMAX_MSG_LEN : frameLen;
      JudgeTicket(frame, msgLen);
    }
    if (w <= 0) break;
  }
  close(fds[1]);
  return 0;
}
