#pragma once
// The table of PeerBehaviours.h against a WebSocket recogniser, as a typed
// suite each recogniser's test binary instantiates with its traits:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsPeerBehaviourTest, rev_test::RevTraits);
//
// To the fixture's traits (WsRecogniserFixture.h) these add
//
//   static std::optional<PeerCase> Peer(PeerBehaviour);  // none: no such thing

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "FakeWsServer.h"
#include "PeerBehaviours.h"

namespace asr_test {

// Feeds kWatchedSeconds of 20 ms chunks through `feedOne` (one chunk, the
// clock moved on by it). An attempt is run until it is up or over; while a
// session takes audio the stand-in is given a moment per chunk to act on
// it, so that the session lasts as long as the service lets it (a few
// chunks), not as long as the test's clock runs ahead. Stops early once
// `stop` holds; false when an attempt never settled.
template <class FeedOne, class Idle, class Up, class Stop>
bool WatchPeer(boost::asio::io_context& ioc, FeedOne feedOne, Idle idle, Up up, Stop stop) {
  for (int i = 0; i < kWatchedSeconds * 50 && !stop(); ++i) {
    feedOne();
    // What the chunk posted (a connection asked for) runs first.
    ioc.restart();
    ioc.poll();
    if (idle()) continue;
    if (up()) {
      (void)RunUntil(ioc, [] { return false; }, std::chrono::milliseconds(2));
      continue;
    }
    if (!RunUntil(ioc, [&] { return idle() || up(); })) return false;
  }
  return true;
}

template <class Traits>
class WsPeerBehaviourTest : public Traits::Fixture {};

TYPED_TEST_SUITE_P(WsPeerBehaviourTest);

TYPED_TEST_P(WsPeerBehaviourTest, EveryWayTheServiceEndsASessionIsSpacedAndSaid) {
  for (const PeerRow& row : kPeerRows) {
    const std::optional<PeerCase> c = TypeParam::Peer(row.behaviour);
    if (!c) continue;
    SCOPED_TRACE(row.name);
    const bool bRefusal = IsRefusal(row.behaviour);
    this->closeProvider();
    this->dropStandIns();
    this->_errors.clear();
    const size_t nSaid = this->_log.count(c->logText);
    const size_t nEnded = bRefusal ? this->_log.count(c->endLine) : 0;
    this->startServices(c->script);
    this->makeProvider();
    auto& provider = *this->_provider;
    ASSERT_TRUE(WatchPeer(
        this->_ioc, [&] { this->feed(); }, [&] { return TypeParam::Idle(provider); },
        [&] { return TypeParam::Up(provider); }, [&] { return !this->_errors.empty(); }));
    // The server may count a handshake after its refusal has reached us.
    if (bRefusal) {
      (void)RunUntil(this->_ioc, [&] { return this->_ws->count("connect") >= kRefusalsThatEndTheJob; },
                     std::chrono::milliseconds(500));
    }
    const size_t handshakes = this->_ws->count("connect");
    EXPECT_LE(handshakes, kMostHandshakes);
    EXPECT_GT(this->_log.count(c->logText), nSaid) << "the service's words in the log";
    if (bRefusal) {
      EXPECT_EQ(handshakes, kRefusalsThatEndTheJob);
      EXPECT_EQ(this->_errors, std::vector<asr_error_code>{c->error});
      EXPECT_GT(this->_log.count(c->endLine), nEnded) << "the line that names what to fix";
    } else {
      EXPECT_GE(handshakes, 2u) << "tried again";
      EXPECT_TRUE(this->_errors.empty()) << "never fatal";
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(WsPeerBehaviourTest, EveryWayTheServiceEndsASessionIsSpacedAndSaid);
// Suites that include this file only for WatchPeer leave the typed suite unused.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WsPeerBehaviourTest);

}  // namespace asr_test
