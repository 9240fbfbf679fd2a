#pragma once
// The connection policy every WebSocket recogniser shares (attempts spaced
// after refusals, the handles of ended connections let go), as a typed
// suite that each recogniser's test binary instantiates with its traits:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsConnectionPolicyTest, rev_test::RevTraits);
//
// To the fixture's traits (WsRecogniserFixture.h) these add:
//
//   using Fixture = ...;             // the recogniser's own fixture
//   static std::string LogName();    // what its log lines start with
//   static std::string BusyScript(); // a service refusing with 503 and a body
//   static std::string BusyLine();   // the log line of one such refusal
//   static constexpr bool kBoundsRefusalLog = ...;  // refusals past the
//                                    // log's budget are checked as counted

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

#include "FakeWsServer.h"

namespace asr_test {

template <class Traits>
class WsConnectionPolicyTest : public Traits::Fixture {};

TYPED_TEST_SUITE_P(WsConnectionPolicyTest);

TYPED_TEST_P(WsConnectionPolicyTest, ARefusingServiceGetsSpacedAttemptsEachLoggedWithItsAnswer) {
  this->startServices(TypeParam::BusyScript());
  this->makeProvider();
  // Ten seconds of audio: attempts at 0, 1, 3 and 7 s (on one token where
  // there is one).
  for (int i = 0; i < 500; ++i) ASSERT_NO_FATAL_FAILURE(this->feedAndSettle());
  ASSERT_TRUE(RunUntil(this->_ioc, [&] { return this->_ws->count("rejected") >= 4; }));
  EXPECT_EQ(this->_ws->count("rejected"), 4u);
  this->expectTokenRequests(1);
  EXPECT_EQ(this->_log.count(TypeParam::BusyLine()), 4u);
  EXPECT_TRUE(this->_errors.empty());
}

TYPED_TEST_P(WsConnectionPolicyTest, HandlesOfEndedConnectionsAreLetGo) {
  this->startServices(R"({"default": [{"reject": 503}]})");
  auto& provider = this->makeProvider();
  for (size_t i = 1; i <= 500; ++i) {
    this->_clock.advance(boost::posix_time::seconds(31));
    ASSERT_NO_FATAL_FAILURE(this->feedAndSettle());
    ASSERT_TRUE(RunUntil(this->_ioc, [&] { return this->_ws->count("rejected") == i; }));
  }
  EXPECT_LE(provider.connectionHandlesKept(), 2u);
  if constexpr (TypeParam::kBoundsRefusalLog) {
    // Refusals beyond the log's budget are counted, not written.
    EXPECT_LT(this->_log.count(TypeParam::LogName() + ": the service refused the connection: HTTP 503"), 100u);
  }
}

REGISTER_TYPED_TEST_SUITE_P(WsConnectionPolicyTest, ARefusingServiceGetsSpacedAttemptsEachLoggedWithItsAnswer,
                            HandlesOfEndedConnectionsAreLetGo);

}  // namespace asr_test
