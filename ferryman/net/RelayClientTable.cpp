#include "RelayClientTable.h"

#include <algorithm>

namespace DavAde {

RelayClient* RelayClientTable::Add(RelayClient&& client) {
  const int fd = client.getMsgSockFileDesc();
  if (_byFd.count(fd) != 0) return nullptr;
  ++_nChanges;
  _vcClients.push_back(std::move(client));
  const Slot slot = std::prev(_vcClients.end());
  _byFd.emplace(fd, slot);
  IndexID(slot);
  if (slot->IsRelayPeer()) _peerFds.push_back(fd);
  return &*slot;
}

void RelayClientTable::MarkRelayPeer(RelayClient& client) {
  if (client.IsRelayPeer()) return;
  ++_nChanges;
  client.MarkRelayPeer();
  const int fd = client.getMsgSockFileDesc();
  const auto it = _byFd.find(fd);
  if (it != _byFd.end() && &*it->second == &client) _peerFds.push_back(fd);
}

void RelayClientTable::UnindexPeer(int fd) {
  if (!_byFd.at(fd)->IsRelayPeer()) return;
  _peerFds.erase(std::remove(_peerFds.begin(), _peerFds.end(), fd), _peerFds.end());
}

void RelayClientTable::IndexID(Slot slot) {
  if (slot->GetClientID() > 0) _byID[slot->GetClientID()].push_back(slot);
}

void RelayClientTable::UnindexID(Slot slot) {
  const auto it = _byID.find(slot->GetClientID());
  if (it == _byID.end()) return;
  auto& slots = it->second;
  slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
  if (slots.empty()) _byID.erase(it);
}

bool RelayClientTable::bLookUp(int nID, RelayClient** ppOut) {
  RelayClient* p = FindID(nID);
  if (ppOut != nullptr) *ppOut = p;
  return p != nullptr;
}

bool RelayClientTable::bFileDescLookUp(int fd, RelayClient** ppOut) {
  RelayClient* p = Find(fd);
  if (ppOut != nullptr) *ppOut = p;
  return p != nullptr;
}

RelayClient* RelayClientTable::Find(int fd) {
  const auto it = _byFd.find(fd);
  return it == _byFd.end() ? nullptr : &*it->second;
}

RelayClient* RelayClientTable::FindID(int nID) {
  const auto it = _byID.find(nID);
  return it == _byID.end() || it->second.empty() ? nullptr : &*it->second.front();
}

int RelayClientTable::getFileDescFromID(int nID) {
  const RelayClient* p = FindID(nID);
  return p == nullptr ? -1 : p->getMsgSockFileDesc();
}

bool RelayClientTable::bDelete(int fd) {
  const auto it = _byFd.find(fd);
  if (it == _byFd.end()) return false;
  ++_nChanges;
  const Slot slot = it->second;
  UnindexID(slot);
  UnindexPeer(fd);
  _byFd.erase(it);
  _vcClients.erase(slot);
  return true;
}

bool RelayClientTable::bTakeOut(int fd, RelayClient& out) {
  const auto it = _byFd.find(fd);
  if (it == _byFd.end()) return false;
  ++_nChanges;
  const Slot slot = it->second;
  UnindexID(slot);
  UnindexPeer(fd);
  _byFd.erase(it);
  out = std::move(*slot);
  _vcClients.erase(slot);
  return true;
}

void RelayClientTable::SetClientID(RelayClient& client, int nID) {
  ++_nChanges;
  const auto it = _byFd.find(client.getMsgSockFileDesc());
  if (it == _byFd.end() || &*it->second != &client) {
    client.SetClientID(nID);
    return;
  }
  UnindexID(it->second);
  client.SetClientID(nID);
  IndexID(it->second);
}

std::vector<int> RelayClientTable::Descriptors() const {
  std::vector<int> out;
  out.reserve(_vcClients.size());
  for (const auto& c : _vcClients) out.push_back(c.getMsgSockFileDesc());
  return out;
}

}  // namespace DavAde
