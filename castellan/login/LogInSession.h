// The session work of a log-in whose password was accepted: a new session or
// the continuation of an earlier one, the client's relay ticket and audio
// keys. It runs on any thread over that thread's own database connection and
// writes no socket: it hands back the answers, framed and in order, and what
// the main thread must do with the connection (ClientLogin applies it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DBConnImpl;
class VoroDBConn;
namespace DavAde {
class Client;
}

// A database connection for the threads that do log-ins' work: a client
// waits for its statements, so a lock held elsewhere makes them fail after
// nLogInLockTimeoutMs and the log-in is answered, instead of outlasting
// the client's patience.
[[nodiscard]] std::shared_ptr<DBConnImpl> NewLogInConnection();

struct SessionRequest {
  // Only for the connection's ticket count, and to skip the work when the
  // connection is already gone.
  std::weak_ptr<DavAde::Client> client;
  std::string company;
  std::string name;
  bool bContinue = false;
  uint32_t continueId = 0;       // the session a continuation asks for
  unsigned char key[8] = {};     // the client's personal DES key
  uint32_t clientAddress = 0;    // as stored: a network-order value
  std::string usertype;          // the account's type if the password check read it

  void Wipe();
};

// What a client whose log-in finds no relay to serve it is told.
inline constexpr const char* kNoRelayNotice = "No relay server is available to serve this log-in; try again later\r\n";

struct SessionOutcome {
  enum class End {
    kSkipped,      // the connection was gone before anything was done
    kComplete,     // after the answers the connection is logged in
    kDrop,         // after the answers the connection is dropped
    kServerError,  // refused as a server error; no session was made
    kNoContinue,   // refused: there is no such session to continue
  };
  End end = End::kSkipped;
  uint32_t id = 0;   // the session the connection takes before the answers (0: none)
  std::string usertype;  // of that session
  // The account's earlier connections, whose sessions are already dealt
  // with: the main thread takes them out of the epoll set and the table.
  std::vector<std::weak_ptr<DavAde::Client>> connectionsLeft;
  std::vector<std::string> frames;  // stream frames, sent in this order

  void Wipe();
};

// Opens a new session for the account, leaving its earlier ones.
[[nodiscard]] SessionOutcome OpenNewSession(VoroDBConn& db, const SessionRequest& r);
// Continues session r.continueId on the new connection.
[[nodiscard]] SessionOutcome ContinueSession(VoroDBConn& db, const SessionRequest& r);
