#pragma once
// What a close does to a WebSocket recogniser that waits for its service's
// greeting, as a typed suite each such recogniser's test binary
// instantiates with its traits:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsCloseTest, rev_test::RevTraits);
//
// To the fixture's traits (WsRecogniserFixture.h) these add the Fixture,
// LogName() and kIdle, the status of a recogniser with no connection.

#include <gtest/gtest.h>

#include <string>

namespace asr_test {

template <class Traits>
class WsCloseTest : public Traits::Fixture {};

TYPED_TEST_SUITE_P(WsCloseTest);

TYPED_TEST_P(WsCloseTest, CloseBeforeTheConnectionIsMadeMakesNone) {
  this->startWs();
  auto& provider = this->makeProvider();
  this->feed();  // asks the I/O thread for a connection
  provider.close();
  this->_ioc.poll();
  EXPECT_EQ(provider.getStatus(), TypeParam::kIdle);
  EXPECT_EQ(provider.connectionObjectsAlive(), 0u);
  EXPECT_EQ(this->_log.count(TypeParam::LogName() + ": connection initialized\n"), 0u);
}

REGISTER_TYPED_TEST_SUITE_P(WsCloseTest, CloseBeforeTheConnectionIsMadeMakesNone);

}  // namespace asr_test
