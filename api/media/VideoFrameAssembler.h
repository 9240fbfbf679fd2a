#pragma once
// Joins the pages of video stills again on a receiving client. Frames stay
// encrypted until complete; the connection then removes the protection. One
// partial picture is kept per sender and picture number, so interleaved
// pictures never splice, and a gap, a repeat or a changed page total drops
// the picture concerned; what peers can make it hold is bounded. Used on the
// connection's I/O thread only.

#include <cstdint>
#include <string>

#include "VideoFeedbackNetMessage.h"
#include "VideoStillPages.h"

namespace VoroAPI {

class VideoFrameAssembler {
 public:
  VideoFrameAssembler() { reset(); }

  // Drops every unfinished picture; a completed frame stays readable.
  void reset();
  // One page; afterwards bHasFrame() says whether it completed a frame.
  void addNewMessage(const DavAde::VideoFeedbackNetMessage& message);
  bool bHasFrame() const { return _bFrameReady; }
  // The last completed frame, encrypted; valid until the next addNewMessage.
  const std::string& getFrameEncrypted() const { return _sEncryptedFrameBuffer; }
  uint32_t getFrameSenderID() const { return _frame.nSenderID; }
  uint32_t getFrameSequenceNum() const { return _frame.nSeqNum; }
  const std::string& getFrameFormat() const { return _frame.sFormat; }
  size_t framesInProgress() const { return _pages.PicturesInProgress(); }

 private:
  int _nCurrentPage = 0;  // last page taken of the latest picture, 0 when none
  std::string _sEncryptedFrameBuffer;
  bool _bFrameReady = false;
  DavAde::VideoStillAssembler _pages;
  DavAde::VideoStill _frame;
};

}  // namespace VoroAPI
