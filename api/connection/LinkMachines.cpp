#include "LinkMachines.h"

#include "LinkStateNames.h"

#include "LogPrint.h"

namespace VoroAPI {

namespace {

// Where ev leads from s; false when it cannot happen there.
bool Next(CsState s, CsEvent ev, CsState& to) {
  switch (ev) {
    case CsEvent::kConnectStarted:
      to = CsState::kConnectPending;
      return s == CsState::kStart;
    case CsEvent::kConnected:
      to = CsState::kChallengeWait;
      return s == CsState::kConnectPending;
    case CsEvent::kConnectFailed:
      to = CsState::kStart;
      return s == CsState::kConnectPending;
    case CsEvent::kLoginSent:
      to = CsState::kLoginAnswerWait;
      return s == CsState::kChallengeWait;
    case CsEvent::kLoginAccepted:
      to = CsState::kActive;
      return s == CsState::kLoginAnswerWait;
    case CsEvent::kLoginRefused:
      to = CsState::kStart;
      return s == CsState::kLoginAnswerWait;
    case CsEvent::kLost:
    case CsEvent::kClosed:
      to = CsState::kStart;
      return true;
  }
  return false;
}

bool Next(RsState s, RsEvent ev, RsState& to) {
  switch (ev) {
    case RsEvent::kConnectStarted:
      to = RsState::kConnectPending;
      return s == RsState::kStart;
    case RsEvent::kTicketPresented:
      to = RsState::kTicketAnswerWait;
      return s == RsState::kConnectPending;
    case RsEvent::kConnectFailed:
      to = RsState::kStart;
      return s == RsState::kConnectPending;
    case RsEvent::kTicketAccepted:
      to = RsState::kActive;
      return s == RsState::kTicketAnswerWait;
    case RsEvent::kTicketRefused:
      to = RsState::kStart;
      return s == RsState::kTicketAnswerWait;
    case RsEvent::kLost:
    case RsEvent::kClosed:
      to = RsState::kStart;
      return true;
  }
  return false;
}

template <class State, class Event>
bool Apply(const char* link, State& state, Event ev, bool bQuiet = false) {
  State to = state;
  if (!Next(state, ev, to)) {
    log->printToLog("WARNING: %s link: %s in state %s ignored\n", link, Name(ev), Name(state));
    return false;
  }
  if (to != state && !bQuiet) log->printToLog("DEBUG: %s link: %s -> %s (%s)\n", link, Name(state), Name(to), Name(ev));
  state = to;
  return true;
}

}  // namespace

const char* Name(CsState s) {
  switch (s) {
    case CsState::kStart:
      return "start";
    case CsState::kConnectPending:
      return "connect pending";
    case CsState::kChallengeWait:
      return "challenge wait";
    case CsState::kLoginAnswerWait:
      return "log-in answer wait";
    case CsState::kActive:
      return "active";
  }
  return "?";
}

const char* Name(CsEvent e) {
  switch (e) {
    case CsEvent::kConnectStarted:
      return "connect started";
    case CsEvent::kConnected:
      return "connected";
    case CsEvent::kConnectFailed:
      return "connect failed";
    case CsEvent::kLoginSent:
      return "log-in sent";
    case CsEvent::kLoginAccepted:
      return "log-in accepted";
    case CsEvent::kLoginRefused:
      return "log-in refused";
    case CsEvent::kLost:
      return "link lost";
    case CsEvent::kClosed:
      return "closed";
  }
  return "?";
}

const char* Name(RsState s) {
  switch (s) {
    case RsState::kStart:
      return "start";
    case RsState::kConnectPending:
      return "connect pending";
    case RsState::kTicketAnswerWait:
      return "ticket answer wait";
    case RsState::kActive:
      return "active";
  }
  return "?";
}

const char* Name(RsEvent e) {
  switch (e) {
    case RsEvent::kConnectStarted:
      return "connect started";
    case RsEvent::kTicketPresented:
      return "ticket presented";
    case RsEvent::kConnectFailed:
      return "connect failed";
    case RsEvent::kTicketAccepted:
      return "ticket accepted";
    case RsEvent::kTicketRefused:
      return "ticket refused";
    case RsEvent::kLost:
      return "link lost";
    case RsEvent::kClosed:
      return "closed";
  }
  return "?";
}

bool CsMachine::OnEvent(CsEvent ev) { return Apply("connection-server", _state, ev, _bQuiet); }
bool RsMachine::OnEvent(RsEvent ev) { return Apply("relay", _state, ev); }

}  // namespace VoroAPI
