// A stand-in relay for the session-logic tests: a loopback TCP connection
// whose server end is a relay client in ctClients (state relay, given id),
// and whose other end reads what castellan writes to that relay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Client.h"
#include "NetMessage.h"

class VoroDBConn;

namespace castellan_test {

struct ReceivedMessage {
  uint8_t type = 0;
  std::string bytes;  // the whole message, header included
};

class RelayStandIn {
 public:
  // Adds the relay's connection to ctClients with this session id.
  explicit RelayStandIn(int relayId);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  int id() const { return _id; }
  const std::shared_ptr<DavAde::Client>& client() const { return _client; }
  // Writes the relay's out-queue to its socket and reads everything that
  // arrived; messages are kept until taken.
  std::vector<ReceivedMessage> Drain(VoroDBConn& db);
  // Writes framed messages as the relay would send them to castellan.
  bool SendToServer(const std::string& msgBytes);

 private:
  int _id;
  int _peerFd = -1;  // the relay's own end
  std::shared_ptr<DavAde::Client> _client;
  std::string _pending;
};

// The header and body of a message object, as the wire carries them.
std::string MessageBytes(DavAde::NetMessage& msg);

}  // namespace castellan_test
