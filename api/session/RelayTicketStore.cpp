#include "RelayTicketStore.h"

#include <algorithm>

namespace VoroAPI {

RelayTicketStore::RelayTicketStore() : _clock([] { return time(nullptr); }) {}

void RelayTicketStore::Add(DavAde::ConnectOrderNetMessage& order) {
  DavAde::ConnectOrderNetMessage copy;
  if (!copy.bCreateFromNetMsg(order)) return;
  _vTickets.emplace_back(std::move(copy), static_cast<long>(_clock()));
}

void RelayTicketStore::CheckTicketTimeouts() {
  const long now = static_cast<long>(_clock());
  _vTickets.erase(std::remove_if(_vTickets.begin(), _vTickets.end(),
                                 [now](const auto& t) { return t.second + TICKET_VALID_TIME_SECS < now; }),
                  _vTickets.end());
}

bool RelayTicketStore::bHasValidTicket() {
  CheckTicketTimeouts();
  return !_vTickets.empty();
}

bool RelayTicketStore::bNextTicket() {
  if (_vTickets.empty()) return false;
  _vTickets.erase(_vTickets.begin());
  return bHasValidTicket();
}

int RelayTicketStore::GetRelayID() const { return _vTickets.empty() ? 0 : _vTickets.front().first.GetToID(); }
uint32_t RelayTicketStore::GetRelayAddress() const { return _vTickets.front().first.GetAddress(); }
int RelayTicketStore::GetRelayTCPPort() const { return _vTickets.front().first.GetTcpPort(); }
int RelayTicketStore::GetRelayUDPPort() const { return _vTickets.front().first.GetUdpPort(); }
int RelayTicketStore::GetRelaySSLPort() const { return _vTickets.front().first.GetSslTcpPort(); }

void RelayTicketStore::GetRelayTicket(unsigned char* pBuf, int* pLen) const {
  *pLen = 0;
  _vTickets.front().first.GetTicket(pBuf, *pLen);
}

}  // namespace VoroAPI
