// How much of a video still fits one page, and the payload's raw access.
#include <cstring>

#include "VideoFeedbackNetMessage.h"

namespace DavAde {

namespace {

// The other fields of a page with their delimiters: a paging field of up to
// 5 digits, a sequence number of up to 10, a format of up to 9 bytes and the
// payload's own delimiter.
constexpr unsigned long kPageReserve = 28;

inline unsigned long EscapedCost(char c) { return c == '\\' || c == '~' || c == '\0' ? 2 : 1; }

}  // namespace

int VideoFeedbackNetMessage::GetPayloadSize() const { return static_cast<int>(sPayload.size()); }

int VideoFeedbackNetMessage::GetPayloadArray(char* cpOutPayload, int nMaxSize) const {
  if (cpOutPayload == nullptr || nMaxSize < 0 || static_cast<size_t>(nMaxSize) < sPayload.size()) return 0;
  std::memcpy(cpOutPayload, sPayload.data(), sPayload.size());
  return static_cast<int>(sPayload.size());
}

unsigned long VideoFeedbackNetMessage::NumUnescapedBytesToPutInNextPage(const char* payload,
                                                                        unsigned long payload_size) {
  if (payload == nullptr) return 0;
  unsigned long nBudget = kPageReserve;
  for (unsigned long i = 0; i < payload_size; ++i) {
    nBudget += EscapedCost(payload[i]);
    if (nBudget > nMAX_MSG_DATA_LEN) return i;
  }
  return payload_size;
}

unsigned long VideoFeedbackNetMessage::NumPagesNeeded(const char* payload, unsigned long payload_size) {
  if (payload == nullptr) return 0;
  unsigned long nPages = 0;
  for (unsigned long nDone = 0; nDone < payload_size; ++nPages) {
    nDone += NumUnescapedBytesToPutInNextPage(payload + nDone, payload_size - nDone);
  }
  return nPages;
}

}  // namespace DavAde
