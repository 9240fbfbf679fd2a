// Arbitrary bytes -> parse -> frame -> parse again: the fields must survive
// the round trip and nothing may be read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "TwoFieldMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* in = reinterpret_cast<const char*>(data);
  voro_test::TwoFieldMessage first(in, static_cast<int>(size));
  // Repacking is what GetSendBuffer does to an out-of-sync message.
  first.MarkNotInSync();
  std::string frame;
  first.GetSendBuffer(true, frame);
  if (frame.empty()) return 0;
  const int n = static_cast<unsigned char>(frame[0]);
  if (n < 5 || static_cast<size_t>(2 * n) != frame.size()) std::abort();
  voro_test::TwoFieldMessage second(frame.data() + 1, 2 * n - 1);
  // Values that had to be cut can differ; values that fit must not.
  if (first.GetA().size() + first.GetB().size() < 200 &&
      (second.GetA() != first.GetA() || second.GetB() != first.GetB())) {
    std::abort();
  }
  (void)DavAde::NetMessage::ParseSigned(first.GetA());
  (void)DavAde::NetMessage::ParseUnsigned(first.GetB());
  return 0;
}
