// Dropping connections and the sessions they leave. CleanBadSocket and
// DisconnectFromCS run on the main thread, which alone removes clients from
// the table and the epoll set.
#pragma once

#include <memory>
#include <string>

#include "ClientInfo.h"

class VoroDBConn;
namespace DavAde {
class Client;
}  // namespace DavAde

// Drops the client that owns fd. A descriptor that no client owns is only
// taken out of the epoll set: it is not ours to close.
void CleanBadSocket(VoroDBConn& dbc, int fd);

// The connection to this server is gone: the client leaves the epoll set and
// the table, which closes its socket once the last reference goes.
void DisconnectFromCS(VoroDBConn& dbc, const std::shared_ptr<DavAde::Client>& client);
// The database side of DisconnectFromCS alone: the session of the client's
// connection is stamped as disconnected (a relay's clients lose it too),
// while the connection itself stays for the main thread to take out. Any
// thread.
void StampSessionOfConnection(VoroDBConn& dbc, const std::shared_ptr<DavAde::Client>& client);
// The same by session id (0: nothing).
void StampSessionDisconnected(VoroDBConn& dbc, int id);

// A relay lost the client, or the client logged out there: its session
// leaves the relay. Any thread, with that thread's connection.
void DisconnectFromRS(VoroDBConn& dbc, client_info ci);

// The relay's connection is gone: its clients with no connection of their
// own left are marked lost.
void ProcessRelayQuit(VoroDBConn& dbc, int relayId);
// A captioner or monitor left its relay.
void ProcessCaptionerQuit(VoroDBConn& dbc, int id);
// An encoder left: its codes need a new primary, its captioning sessions end.
void ProcessEncoderQuit(VoroDBConn& dbc, client_info& ci);
void ProcessEncoderQuit(VoroDBConn& dbc, int id);
void ProcessReplacePrimaryEncoderRequest(VoroDBConn& dbc, const std::string& company, const std::string& accesscode);
