// The Rev recogniser with its audio on a thread of its own, as the playout
// thread feeds it, while the I/O thread opens, reads and loses connections:
// every connection takes frames and gives results, and nothing the two
// threads share is touched without the recogniser's lock.
#include "RevTestSupport.h"
#include "WsRecogniserThreadsTests.h"

namespace asr_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsThreadsTest, rev_test::RevTraits);
}  // namespace asr_test
