#pragma once
// The states of a session's two links, each one enum class driven by one
// event function. A machine only says where its link is; what the session
// does on the way (connect, log in, present a ticket) is the session's.
// An event that cannot happen in the current state changes nothing and is
// reported; each change of state is logged once, at debug level.
//
// The values are those of VoroConnection's voro_cs_state and voro_rs_state,
// which the getters hand out. Used on the session's I/O thread only.

namespace VoroAPI {

// The connection-server link.
enum class CsState {
  kStart = 0,            // no link
  kConnectPending = 1,   // connect (and TLS handshake) under way
  kChallengeWait = 2,    // socket up; waiting for the challenge
  kLoginAnswerWait = 3,  // log-in sent; waiting for the answer
  kActive = 4,           // logged in
};

enum class CsEvent {
  kConnectStarted,  // start: a connect began
  kConnected,       // connect pending: the socket is up
  kConnectFailed,   // connect pending: refused, unreachable, timed out
  kLoginSent,       // challenge wait: the challenge was answered
  kLoginAccepted,   // log-in answer wait
  kLoginRefused,    // log-in answer wait: refused, or the session not continued
  kLost,            // any: broken, idle, unreadable
  kClosed,          // any: closed by the session
};

// The relay link.
enum class RsState {
  kStart = 0,             // no link
  kConnectPending = 1,    // connect (and TLS handshake) under way
  kTicketAnswerWait = 2,  // ticket presented; waiting for the answer
  kActive = 3,            // ticket accepted: the session is connected
};

enum class RsEvent {
  kConnectStarted,   // start: a connect began
  kTicketPresented,  // connect pending: the socket is up and the ticket sent
  kConnectFailed,    // connect pending: refused, unreachable, timed out
  kTicketAccepted,   // ticket answer wait
  kTicketRefused,    // ticket answer wait
  kLost,             // any: broken, idle, unreadable, a send failed
  kClosed,           // any: closed by the session
};

class CsMachine {
 public:
  CsState state() const { return _state; }
  // False, with nothing changed, when ev cannot happen in this state.
  bool OnEvent(CsEvent ev);
  // Transitions of attempts that only repeat a failure already said are not logged.
  void SetQuiet(bool bQuiet) { _bQuiet = bQuiet; }

 private:
  CsState _state = CsState::kStart;
  bool _bQuiet = false;
};

class RsMachine {
 public:
  RsState state() const { return _state; }
  // False, with nothing changed, when ev cannot happen in this state.
  bool OnEvent(RsEvent ev);

 private:
  RsState _state = RsState::kStart;
};

}  // namespace VoroAPI
