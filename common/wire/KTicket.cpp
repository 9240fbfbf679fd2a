#include "KTicket.h"

#include <algorithm>

namespace DavAde {

namespace {

constexpr size_t kSerialSize = static_cast<size_t>(KTicket::KTICKET_SIZE);
constexpr size_t kPaddedSize = 16;

uint32_t GetLE32(gsl::span<const unsigned char> p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLE32(gsl::span<unsigned char> p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  p[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
  p[3] = static_cast<unsigned char>((v >> 24) & 0xFF);
}

}  // namespace

KTicket::KTicket(uint32_t nInID, int32_t lInAddr, time_t ttInStamp)
    : nClientID(nInID), lClientAddr(lInAddr), ttTimeStamp(ttInStamp) {}

KTicket::KTicket(gsl::span<const unsigned char> achInTicket) {
  if (achInTicket.size() < kSerialSize) return;
  nClientID = GetLE32(achInTicket.subspan(0, 4));
  // The address is kept as its four octets, so its bytes are copied as they are.
  lClientAddr = static_cast<int32_t>(GetLE32(achInTicket.subspan(4, 4)));
  ttTimeStamp = static_cast<time_t>(GetLE32(achInTicket.subspan(8, 4)));
}

void KTicket::SerializeToChars(gsl::span<unsigned char> chpOutTicket, int* npOutTicketLen) const {
  int nLen = 0;
  if (chpOutTicket.size() < kSerialSize) {
    std::fill(chpOutTicket.begin(), chpOutTicket.end(), static_cast<unsigned char>(0));
  } else {
    PutLE32(chpOutTicket.subspan(0, 4), nClientID);
    PutLE32(chpOutTicket.subspan(4, 4), static_cast<uint32_t>(lClientAddr));
    PutLE32(chpOutTicket.subspan(8, 4), static_cast<uint32_t>(static_cast<uint64_t>(ttTimeStamp) & 0xFFFFFFFFu));
    nLen = KTICKET_SIZE;
    if (chpOutTicket.size() >= kPaddedSize) {
      PutLE32(chpOutTicket.subspan(12, 4), 0);
      nLen = static_cast<int>(kPaddedSize);
    }
  }
  if (npOutTicketLen != nullptr) *npOutTicketLen = nLen;
}

}  // namespace DavAde
