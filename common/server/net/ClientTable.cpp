/*
 * Keeps the connected clients in a vector and indexes them by descriptor, so that a socket event
 * usually finds its client without a search through the whole table. Adding and removing change
 * the vector, the descriptors noted at add time and the index together under one lock, and lookups
 * rely on the three agreeing. Between calls a traversal is just a position in the vector, which a
 * removal adjusts and the next step reads.
 */
#include "ClientTable.h"

#include <algorithm>
#include <utility>

namespace DavAde {

using Lock = std::lock_guard<std::recursive_mutex>;

std::size_t ClientTable::GetSize() const {
  Lock lock(_mutex);
  return _vcClients.size();
}

void ClientTable::AddToTable(ClientPtr pClient) {
  if (!pClient) return;
  Lock lock(_mutex);
  const bool bWasEmpty = _vcClients.empty();
  const int nFd = pClient->getMsgSockFileDesc();
  // Copied into the index first, because the move into the vector below leaves pClient empty.
  _mByFd[nFd].push_back(pClient);
  _vnFdAtAdd.push_back(nFd);
  _vcClients.push_back(std::move(pClient));
  if (bWasEmpty) _nCursor = 0;
}

ClientTable::ClientPtr ClientTable::bLookUp(int nId) const {
  Lock lock(_mutex);
  for (const auto& c : _vcClients) {
    if (c->GetClientID() == nId) return c;
  }
  return nullptr;
}

std::size_t ClientTable::FindByFileDescLocked(int nFd) const {
  const Client* pFound = nullptr;
  const auto it = _mByFd.find(nFd);
  if (it != _mByFd.end()) {
    for (const ClientPtr& c : it->second) {
      // The index is filed by the descriptor at add time, so an entry counts only if its client
      // still has that descriptor now.
      if (c->getMsgSockFileDesc() == nFd) {
        pFound = c.get();
        break;
      }
    }
  }
  for (std::size_t i = 0; i < _vcClients.size(); ++i) {
    if (pFound != nullptr ? _vcClients[i].get() == pFound : _vcClients[i]->getMsgSockFileDesc() == nFd) return i;
  }
  // Larger than any table size, so callers need only test the result against size().
  return static_cast<std::size_t>(-1);
}

ClientTable::ClientPtr ClientTable::bFileDescLookUp(int nFd) const {
  Lock lock(_mutex);
  const auto it = _mByFd.find(nFd);
  if (it != _mByFd.end()) {
    for (const ClientPtr& c : it->second) {
      if (c->getMsgSockFileDesc() == nFd) return c;
    }
  }
  const std::size_t i = FindByFileDescLocked(nFd);
  return i < _vcClients.size() ? _vcClients[i] : nullptr;
}

int ClientTable::getFileDescFromID(int nId) const {
  // The table lock is released when the lookup returns; the shared pointer keeps the client alive
  // while its descriptor is read.
  const ClientPtr c = bLookUp(nId);
  return c ? c->getMsgSockFileDesc() : -1;
}

std::vector<ClientTable::ClientPtr> ClientTable::subsetClientsByState(Client::voro_client_state st) const {
  return subsetClientsByStateList({st});
}

std::vector<ClientTable::ClientPtr> ClientTable::subsetClientsByStateList(
    const std::vector<Client::voro_client_state>& states) const {
  Lock lock(_mutex);
  std::vector<ClientPtr> out;
  for (const auto& c : _vcClients) {
    if (std::find(states.begin(), states.end(), c->GetClientState()) != states.end()) out.push_back(c);
  }
  return out;
}

std::vector<Client*> ClientTable::subsetClientPtrsByState(Client::voro_client_state st) const {
  Lock lock(_mutex);
  std::vector<Client*> out;
  for (const auto& c : _vcClients) {
    if (c->GetClientState() == st) out.push_back(c.get());
  }
  return out;
}

bool ClientTable::bBeginTraverse() {
  Lock lock(_mutex);
  _bDeleteFlag = false;
  _nCursor = 0;
  return !_vcClients.empty();
}

ClientTable::ClientPtr ClientTable::current() const {
  Lock lock(_mutex);
  return bCursorOnElementLocked() ? _vcClients[_nCursor] : nullptr;
}

Client::voro_client_state ClientTable::currentState() const {
  Lock lock(_mutex);
  return bCursorOnElementLocked() ? _vcClients[_nCursor]->GetClientState() : Client::VCS_INVALID;
}

bool ClientTable::bContinueTraverse() {
  Lock lock(_mutex);
  // Once past the end the cursor stays put, so further calls keep returning false.
  if (!bCursorOnElementLocked()) return false;
  if (_bDeleteFlag) {
    _bDeleteFlag = false;
  } else {
    ++_nCursor;
  }
  return bCursorOnElementLocked();
}

bool ClientTable::bRemoveFromTableByFileDesc(int nFd) {
  Lock lock(_mutex);
  const std::size_t nFound = FindByFileDescLocked(nFd);
  if (nFound >= _vcClients.size()) return false;
  // A cursor on or after the removed client steps back one, so that the next
  // bContinueTraverse() lands on the client that moves into its place.
  if (_nCursor >= nFound) {
    if (_nCursor == 0) {
      _bDeleteFlag = true;
    } else {
      // With A, B, C and the cursor on B at 1, removing B leaves the cursor at 0 and the next step
      // reaches C at 1. Until that step current() returns A.
      --_nCursor;
    }
  }
  // A client added with descriptor 7 whose socket now has 9 is found by 9 but still filed under 7,
  // so the noted descriptor is the key.
  const auto key = _mByFd.find(_vnFdAtAdd[nFound]);
  if (key != _mByFd.end()) {
    auto& v = key->second;
    // Needs the client still in the vector, so the vector is erased from last.
    v.erase(std::find(v.begin(), v.end(), _vcClients[nFound]));
    if (v.empty()) _mByFd.erase(key);
  }
  _vnFdAtAdd.erase(_vnFdAtAdd.begin() + static_cast<std::ptrdiff_t>(nFound));
  _vcClients.erase(_vcClients.begin() + static_cast<std::ptrdiff_t>(nFound));
  return true;
}

bool ClientTable::bRemoveFromTable(const Client& client) {
  // Matches by the client's present descriptor, not by object identity.
  return bRemoveFromTableByFileDesc(client.getMsgSockFileDesc());
}

}  // namespace DavAde
