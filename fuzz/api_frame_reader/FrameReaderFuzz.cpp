// Arbitrary bytes through the client's frame reader, handed in in pieces
// whose sizes the input also chooses. A broken stream starts a fresh reader,
// as the link does at its next connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "BoostMessageSocket.h"
#include "NetMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = std::make_unique<VoroAPI::BoostMessageSocket>();
  reader->lockSocketForReads();
  size_t at = 0;
  while (at < size) {
    // One control byte sets the size of the next piece (up to 600 bytes).
    const size_t piece = 1 + (data[at] * 600u) / 256u;
    ++at;
    const size_t n = std::min(piece, size - at);
    if (!reader->AddAsyncData(reinterpret_cast<const char*>(data + at), n)) {
      reader = std::make_unique<VoroAPI::BoostMessageSocket>();
      reader->lockSocketForReads();
      continue;
    }
    at += n;
    for (;;) {
      if (!reader->ReadSocket()) {
        reader = std::make_unique<VoroAPI::BoostMessageSocket>();
        reader->lockSocketForReads();
        break;
      }
      DavAde::NetMessage msg;
      if (!reader->GetCompleteMessage(msg)) break;
      if (msg.Length() < 0 || msg.Length() > DavAde::NetMessage::nMAX_MSG_LEN) abort();
    }
  }
  return 0;
}
