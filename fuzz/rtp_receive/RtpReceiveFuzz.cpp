// The receive path of the RTP socket: any datagram is parsed, unprotected in
// the form its payload type names, passed through the sequence window and
// stored, and the store is walked as the playout would.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "VoroRtpSocket.h"

namespace {

VoroRtpSocket& Socket() {
  static VoroRtpSocket* socket = [] {
    auto* s = new VoroRtpSocket;
    DES_cblock key = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    s->setDesKey(schedule);
    (void)s->setAesMasterKey(
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
        "a0a1a2a3a4a5a6a7a8a9aaab");
    return s;
  }();
  return *socket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VoroRtpSocket& socket = Socket();
  size_t invalid = 0;
  socket.handleReceivedPacket(data, size, invalid);
  // The last byte steers the playout's side: pop, peek and return, or mark.
  const uint8_t steer = size > 0 ? data[size - 1] : 0;
  if (steer & 1) {
    auto packet = socket.pktPop();
    if (packet && (steer & 2)) socket.sendPktBack(packet);
  } else if (steer & 4) {
    (void)socket.pktPeek();
  } else if (steer & 8) {
    socket.markSeqAsUsed(static_cast<uint16_t>(steer << 8 | (size & 0xff)));
  }
  if (socket.pktStoreNumBuffered() > 512) socket.reset();
  return 0;
}
