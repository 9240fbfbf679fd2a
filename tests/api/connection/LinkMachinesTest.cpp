// The two link machines on their own: every event from every state, the
// ones that cannot happen there refused with nothing changed.
#include "LinkMachines.h"
#include "LinkStateNames.h"

#include <gtest/gtest.h>

#include "LogPrint.h"

namespace connection_test {
namespace {

using VoroAPI::CsEvent;
using VoroAPI::CsMachine;
using VoroAPI::CsState;
using VoroAPI::RsEvent;
using VoroAPI::RsMachine;
using VoroAPI::RsState;

class Quiet : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string&) override {}
};

// The events that lead from start to each state, in order.
const CsEvent kCsPath[] = {CsEvent::kConnectStarted, CsEvent::kConnected, CsEvent::kLoginSent, CsEvent::kLoginAccepted};
const RsEvent kRsPath[] = {RsEvent::kConnectStarted, RsEvent::kTicketPresented, RsEvent::kTicketAccepted};

CsMachine CsAt(CsState s) {
  CsMachine m;
  for (CsEvent e : kCsPath) {
    if (m.state() == s) break;
    (void)m.OnEvent(e);
  }
  return m;
}

RsMachine RsAt(RsState s) {
  RsMachine m;
  for (RsEvent e : kRsPath) {
    if (m.state() == s) break;
    (void)m.OnEvent(e);
  }
  return m;
}

TEST(LinkMachines, ConnectionServerLinkTakesEachEventOnlyWhereItCanHappen) {
  Quiet quiet;
  VoroAPI::SetVoroAPILogPrinter(&quiet);
  constexpr auto S = CsState::kStart, P = CsState::kConnectPending, C = CsState::kChallengeWait,
                 L = CsState::kLoginAnswerWait, A = CsState::kActive;
  struct Case {
    CsEvent event;
    CsState to[5];  // from start, connect pending, challenge wait, log-in answer wait, active; the state itself: refused
    bool ok[5];
  };
  const Case kCases[] = {
      {CsEvent::kConnectStarted, {P, P, C, L, A}, {true, false, false, false, false}},
      {CsEvent::kConnected, {S, C, C, L, A}, {false, true, false, false, false}},
      {CsEvent::kConnectFailed, {S, S, C, L, A}, {false, true, false, false, false}},
      {CsEvent::kLoginSent, {S, P, L, L, A}, {false, false, true, false, false}},
      {CsEvent::kLoginAccepted, {S, P, C, A, A}, {false, false, false, true, false}},
      {CsEvent::kLoginRefused, {S, P, C, S, A}, {false, false, false, true, false}},
      {CsEvent::kLost, {S, S, S, S, S}, {true, true, true, true, true}},
      {CsEvent::kClosed, {S, S, S, S, S}, {true, true, true, true, true}},
  };
  const CsState kFrom[] = {S, P, C, L, A};
  for (const auto& c : kCases) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(VoroAPI::Name(c.event)) + " in " + VoroAPI::Name(kFrom[i]));
      CsMachine m = CsAt(kFrom[i]);
      ASSERT_EQ(m.state(), kFrom[i]);
      EXPECT_EQ(m.OnEvent(c.event), c.ok[i]);
      EXPECT_EQ(m.state(), c.to[i]);
    }
  }
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

TEST(LinkMachines, RelayLinkTakesEachEventOnlyWhereItCanHappen) {
  Quiet quiet;
  VoroAPI::SetVoroAPILogPrinter(&quiet);
  constexpr auto S = RsState::kStart, P = RsState::kConnectPending, T = RsState::kTicketAnswerWait,
                 A = RsState::kActive;
  struct Case {
    RsEvent event;
    RsState to[4];  // from start, connect pending, ticket answer wait, active
    bool ok[4];
  };
  const Case kCases[] = {
      {RsEvent::kConnectStarted, {P, P, T, A}, {true, false, false, false}},
      {RsEvent::kTicketPresented, {S, T, T, A}, {false, true, false, false}},
      {RsEvent::kConnectFailed, {S, S, T, A}, {false, true, false, false}},
      {RsEvent::kTicketAccepted, {S, P, A, A}, {false, false, true, false}},
      {RsEvent::kTicketRefused, {S, P, S, A}, {false, false, true, false}},
      {RsEvent::kLost, {S, S, S, S}, {true, true, true, true}},
      {RsEvent::kClosed, {S, S, S, S}, {true, true, true, true}},
  };
  const RsState kFrom[] = {S, P, T, A};
  for (const auto& c : kCases) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(VoroAPI::Name(c.event)) + " in " + VoroAPI::Name(kFrom[i]));
      RsMachine m = RsAt(kFrom[i]);
      ASSERT_EQ(m.state(), kFrom[i]);
      EXPECT_EQ(m.OnEvent(c.event), c.ok[i]);
      EXPECT_EQ(m.state(), c.to[i]);
    }
  }
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

}  // namespace
}  // namespace connection_test
