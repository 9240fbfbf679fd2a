// UDP audio: the six program sockets (and their FEC companions) read in
// batches; registrations of sources and receivers by relay ticket; every
// audio datagram of a registered source sent unchanged to the receivers its
// class-64 routes name, found through indexes, never a scan of all clients.
// Event-loop thread only.
#pragma once

#include <cstdint>

namespace ferryman {

constexpr int kAudioConfirmEvery = 300;

// Read readiness of program p's socket of FEC channel c (0 main, 1 and 2 FEC).
// A read that fills a whole batch leaves more behind: the socket then leaves
// the epoll set and ReadBusyUdpSockets reads it on every pass until a read
// comes back short, when the set has it again.
void ReadUdpSocket(int p, int c);
// One read of each socket out of the set, once a pass.
void ReadBusyUdpSockets();
// True while a socket is out of the set: the loop's wait must not block.
[[nodiscard]] bool bAnyBusyUdpSocket();
// Sends one datagram to the receivers of its source.
void SwitchAudioPacket(uint32_t nSourceID, int nUdpSock, const char* chpPacket, int nPacketLen, bool bFromRelayPeer,
                       int nFecChannel, int nAudioProgram);
// A registration is a relay-connect message behind twelve zero bytes and the
// sender id, with a whole message (9 to 508 bytes) ending in the field
// delimiter; the zero bytes keep an RTP packet from ever passing for one.
[[nodiscard]] bool bRegistrationPattern(const char* data, int len);
// Prepares the receive slots (start-up).
void PrepareUdpReceive();

}  // namespace ferryman
