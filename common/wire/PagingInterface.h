// The page marker of a paged message: a second public base of the message
// class T (besides NetMessage), whose doPack writes GetPagingNetMsgField()
// first and whose doUnpack reads it first. Changing the marker marks the
// owning message out of sync so the next send repacks it.
#pragma once

#include <cstdint>
#include <string>

#include "NetMessage.h"

namespace DavAde {

template <class T>
class PagingInterface {
 public:
  PagingInterface() = default;

  // Refuses a marker whose page lies beyond the total; nothing changes then.
  [[nodiscard]] bool SetPageMarker(unsigned char inThis, unsigned char inTotal) {
    if (inTotal < inThis) return false;
    thisPage = inThis;
    totalPages = inTotal;
    Owner().MarkNotInSync();
    return true;
  }

  unsigned char GetPageNumber() const { return thisPage; }
  unsigned char GetTotalPages() const { return totalPages; }
  bool bIsLast() const { return thisPage == totalPages; }

  // Decimal text of thisPage * 256 + totalPages: page 2 of 3 is "515".
  std::string GetPagingNetMsgField() const {
    return std::to_string(static_cast<int>(thisPage) * 256 + static_cast<int>(totalPages));
  }

  // Takes the marker as the peer sent it, unchecked; text that is no number
  // gives page 0 of 0, and only the low 16 bits of the value count.
  void SetPagingFromNetMsgField(const std::string& sField) {
    const auto n = static_cast<uint32_t>(NetMessage::ParseSigned(sField));
    thisPage = static_cast<unsigned char>((n >> 8) & 0xFF);
    totalPages = static_cast<unsigned char>(n & 0xFF);
    Owner().MarkNotInSync();
  }

 protected:
  ~PagingInterface() = default;

 private:
  T& Owner() { return static_cast<T&>(*this); }

  unsigned char thisPage = 1;
  unsigned char totalPages = 1;
};

}  // namespace DavAde
