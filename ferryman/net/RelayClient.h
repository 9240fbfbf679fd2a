// One connection of the relay: a client, a relay peer, a connection still
// in its TLS handshake or before its ticket, or an outgoing connect to a
// peer. It owns its message socket (so its descriptor and TLS session) and
// carries the session data of the connection server's client model.
//
// Only the relay's event-loop thread touches it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

#include "Client.h"
#include "RelayMessageSocket.h"

namespace DavAde {

class RelayClient : public ClientDataImpl {
 public:
  static constexpr int _kMaxTicketsGranted = 100;

  RelayClient() = default;
  explicit RelayClient(RelayMessageSocket socket) : msMessageSocket(std::move(socket)) {}
  RelayClient(RelayClient&&) = default;
  RelayClient& operator=(RelayClient&&) = default;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  void SetMessageSocket(RelayMessageSocket socket) { msMessageSocket = std::move(socket); }
  RelayMessageSocket& GetMessageSocket() { return msMessageSocket; }
  void GetAddress(sockaddr_in& siOut) const { msMessageSocket.GetAddress(siOut); }
  void GetMsgSockFileDesc(int& nOut) const { nOut = msMessageSocket.getMsgSockFileDesc(); }
  int getMsgSockFileDesc() const { return msMessageSocket.getMsgSockFileDesc(); }

  void SetClientID(int nID) { nClientID = nID; }
  void GetClientID(int& nOut) const { nOut = nClientID; }
  int GetClientID() const { return nClientID; }

  // Starts the loads of what an audio datagram from this client reads and
  // writes: the session data's head and this record's connection fields.
  void PrefetchForAudio() const {
    __builtin_prefetch(this, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + 64, 1);
    __builtin_prefetch(&msMessageSocket);
  }

  // Set only by the relay's own decision that this connection is a peer relay.
  void MarkRelayPeer() { _bRelayPeer = true; }
  bool IsRelayPeer() const { return _bRelayPeer; }

  // A peer relay's base UDP port, network byte order as the connection
  // server sends it.
  uint16_t nRelayUdpBasePortNetworkOrder() const { return _nRelayUdpBasePort; }
  void SetRelayUdpBasePortNetworkOrder(uint16_t port) { _nRelayUdpBasePort = port; }

  // When the connection was accepted (or the outgoing connect started):
  // handshake and ticket time limits count from here.
  time_t ttAccepted = 0;
  // When a refused UDP registration was last answered on this connection.
  time_t ttLastUdpRefusal = 0;
  // An outgoing connect to a peer relay that the connection server ordered.
  bool bDialledPeer = false;
  // Accepted once the log's budget for connections without a ticket was
  // spent: its lines are counted, not written, until it shows a ticket.
  bool bLogHeldBack = false;

 private:
  RelayMessageSocket msMessageSocket;
  int nClientID = 0;
  bool _bRelayPeer = false;
  uint16_t _nRelayUdpBasePort = 0;
};

}  // namespace DavAde
