// One of the relay's client tables: records owned here, in stable storage,
// found by descriptor and by client id in constant time. A pointer from a
// look-up stays valid until that record is removed, whatever else is added
// or removed meanwhile. Removing a record closes its descriptor and frees its
// TLS session; nothing else closes them.
//
// Walks take a snapshot of the descriptors (Descriptors()) and look each up
// again, so a walk survives the removal of any record, the current one
// included. Only the relay's event-loop thread touches a table.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

#include "RelayClient.h"

namespace DavAde {

class RelayClientTable {
 public:
  RelayClientTable() = default;
  RelayClientTable(const RelayClientTable&) = delete;
  RelayClientTable& operator=(const RelayClientTable&) = delete;

  size_t GetSize() const { return _vcClients.size(); }

  // Takes the record over; returns it where it now lives. A descriptor
  // already in the table is refused (null): the record stays with the
  // caller, and its destruction closes the descriptor.
  RelayClient* Add(RelayClient&& client);

  // The first-added record with this id (ids above 0 only).
  [[nodiscard]] bool bLookUp(int nID, RelayClient** ppOut);
  [[nodiscard]] bool bFileDescLookUp(int fd, RelayClient** ppOut);
  RelayClient* Find(int fd);
  RelayClient* FindID(int nID);
  int getFileDescFromID(int nID);

  // Removes and destroys the record: its descriptor is closed.
  bool bDelete(int fd);
  // Moves a record out (descriptor stays open) for another table.
  [[nodiscard]] bool bTakeOut(int fd, RelayClient& out);
  // The id index follows SetClientID through this call.
  void SetClientID(RelayClient& client, int nID);

  // Makes the record a relay peer; the table keeps its peers apart, so
  // the audio path finds them without a walk of every client. A peer
  // record added later is indexed as one.
  void MarkRelayPeer(RelayClient& client);
  // Descriptors of the peer records, in the order they became peers.
  const std::vector<int>& PeerDescriptors() const { return _peerFds; }

  // The earliest-added record, or null when the table is empty.
  RelayClient* First() { return _vcClients.empty() ? nullptr : &_vcClients.front(); }

  // Descriptors in insertion order, for walks.
  std::vector<int> Descriptors() const;
  // Visits every record in insertion order without a snapshot; `visit` must
  // not add or remove records (it collects them for afterwards).
  template <class Visit>
  void ForEach(Visit visit) {
    for (RelayClient& c : _vcClients) visit(c);
  }

  // Grows with every change of membership, ids and peers, and with every
  // UDP registration the owner notes: what was prepared from the records
  // (the audio destinations) is stale once it moves.
  uint64_t Changes() const { return _nChanges; }
  void NoteRegistration() { ++_nChanges; }

 private:
  using Slot = std::list<RelayClient>::iterator;
  void IndexID(Slot slot);
  void UnindexID(Slot slot);
  void UnindexPeer(int fd);

  std::list<RelayClient> _vcClients;
  std::unordered_map<int, Slot> _byFd;
  std::unordered_map<int, std::vector<Slot>> _byID;
  std::vector<int> _peerFds;
  uint64_t _nChanges = 0;
};

}  // namespace DavAde
