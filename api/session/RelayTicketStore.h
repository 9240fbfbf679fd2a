// The relay tickets a session holds, in arrival order: the front one is in
// use, is dropped when its relay refuses it or cannot be reached, and every
// ticket is forgotten 300 s after it arrived. Used only on the owning
// connection's I/O thread; no lock.
#pragma once

#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include "ConnectOrderNetMessage.h"

namespace VoroAPI {

class RelayTicketStore {
 public:
  static const int TICKET_MAX_BYTES = 64;
  static const int TICKET_VALID_TIME_SECS = 300;
  using clock_type = std::function<time_t()>;

  RelayTicketStore();
  // The seconds clock of arrival and expiry (tests inject one).
  void SetClock(clock_type clock) { _clock = std::move(clock); }

  void Add(DavAde::ConnectOrderNetMessage& order);
  void Clear() { _vTickets.clear(); }
  int Size() const { return static_cast<int>(_vTickets.size()); }
  void CheckTicketTimeouts();
  bool bHasValidTicket();
  // Drops the front ticket; whether a valid one remains.
  bool bNextTicket();

  // The front ticket's fields; address and ports in network byte order.
  // All but GetRelayID need a ticket (ask bHasValidTicket first).
  int GetRelayID() const;
  uint32_t GetRelayAddress() const;
  int GetRelayTCPPort() const;
  int GetRelayUDPPort() const;
  int GetRelaySSLPort() const;
  // pBuf holds at least TICKET_MAX_BYTES.
  void GetRelayTicket(unsigned char* pBuf, int* pLen) const;

 private:
  std::vector<std::pair<DavAde::ConnectOrderNetMessage, long>> _vTickets;
  clock_type _clock;
};

}  // namespace VoroAPI
