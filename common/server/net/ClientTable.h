// The connection server's table of connected clients, held by shared pointer
// in the order they were added, with lookups by session id and descriptor and
// one built-in traversal cursor.
//
// Every operation locks the table for its own duration and may be called from
// any thread; no lock is held between the calls of a traversal. Removing
// clients during a traversal repairs the cursor, so every remaining client is
// still visited exactly once. Shared pointers handed out keep a client alive
// after its removal.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Client.h"

namespace DavAde {

class ClientTable {
 public:
  using ClientPtr = std::shared_ptr<Client>;

  ClientTable() = default;
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  std::size_t GetSize() const;
  void AddToTable(ClientPtr pClient);

  // The first client with that session id or descriptor; empty when none.
  ClientPtr bLookUp(int nId) const;
  ClientPtr bFileDescLookUp(int nFd) const;
  // The descriptor of the client with that id, or -1.
  int getFileDescFromID(int nId) const;

  std::vector<ClientPtr> subsetClientsByState(Client::voro_client_state st) const;
  std::vector<ClientPtr> subsetClientsByStateList(const std::vector<Client::voro_client_state>& states) const;
  // Valid only while the clients stay in the table.
  std::vector<Client*> subsetClientPtrsByState(Client::voro_client_state st) const;

  // if (bBeginTraverse()) do { current() ... } while (bContinueTraverse());
  // One traversal at a time per table.
  bool bBeginTraverse();
  // The client under the cursor; empty past the end or in an empty table.
  ClientPtr current() const;
  // Its state; VCS_INVALID past the end.
  Client::voro_client_state currentState() const;
  bool bContinueTraverse();

  // Removes the first client with that descriptor; true when one was found.
  bool bRemoveFromTableByFileDesc(int nFd);
  bool bRemoveFromTable(const Client& client);

 private:
  [[nodiscard]] bool bCursorOnElementLocked() const { return _nCursor < _vcClients.size(); }

  // Position of the first client with that descriptor, or npos.
  std::size_t FindByFileDescLocked(int nFd) const;

  std::vector<ClientPtr> _vcClients;
  // The descriptor each client had when added, beside _vcClients, and the
  // clients under each such descriptor in table order: every socket event
  // looks its client up by descriptor, and a walk of the whole table per
  // event grows with the square of the connections. A client whose socket
  // was replaced after it was added is still found, by a walk.
  std::vector<int> _vnFdAtAdd;
  std::unordered_map<int, std::vector<ClientPtr>> _mByFd;
  // Index rather than iterator: appends may move the storage.
  std::size_t _nCursor = 0;
  mutable std::recursive_mutex _mutex;
  // Set when the client under the cursor was removed at position 0: the
  // cursor already stands on the next client, so the next step stays.
  bool _bDeleteFlag = false;
};

}  // namespace DavAde
