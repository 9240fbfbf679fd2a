// Video stills in pages: a receiver joins the VideoFeedbackNetMessage pages
// an encoder cut one encrypted picture into (VideoStillPaging.h).
//
// The assembler keeps one partial picture per sender and sequence number, so
// pages of different pictures, interleaved or not, are never joined into one.
// It is a plain value; one thread uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VideoFeedbackNetMessage.h"

namespace DavAde {

// Page numbers are one byte: a picture never has more pages than this.
constexpr unsigned long kMaxVideoPages = 255;

struct VideoStill {
  uint32_t nSenderID = 0;
  uint32_t nSeqNum = 0;
  std::string sFormat;
  std::string sEncrypted;  // the payloads of pages 1 to N in order

  bool operator==(const VideoStill& o) const {
    return nSenderID == o.nSenderID && nSeqNum == o.nSeqNum && sFormat == o.sFormat && sEncrypted == o.sEncrypted;
  }
};

class VideoStillAssembler {
 public:
  // Bounds on what peers can make us hold: a sender starting more pictures
  // than this loses its oldest unfinished one, and so does the whole set.
  static constexpr size_t kMaxPicturesPerSender = 4;
  static constexpr size_t kMaxPictures = 64;

  // Takes one page, the sender being the page header's sender id. A page 1
  // starts its picture afresh; the next page of a picture is appended; any
  // other page (a gap, a repeat, a page beyond its total, a total that
  // changed) drops the picture's pages so far. Returns true when the page
  // completed a picture, which is then moved into srOut.
  [[nodiscard]] bool AddPage(const VideoFeedbackNetMessage& page, VideoStill& srOut);

  // Drops the unfinished pictures of a sender that has gone.
  void ForgetSender(uint32_t nSenderID);
  void Reset() { _mapPartial.clear(); }
  size_t PicturesInProgress() const { return _mapPartial.size(); }

 private:
  using Key = std::pair<uint32_t, uint32_t>;  // sender id, sequence number
  struct Partial {
    unsigned char nTotalPages = 0;
    unsigned char nLastPage = 0;
    uint64_t nTouched = 0;
    std::string sFormat;
    std::string sEncrypted;
  };

  void StartPicture(const Key& key, const VideoFeedbackNetMessage& page);
  void EvictOldest(bool bSameSenderOnly, uint32_t nSenderID);

  std::map<Key, Partial> _mapPartial;
  uint64_t _nClock = 0;
};

}  // namespace DavAde
