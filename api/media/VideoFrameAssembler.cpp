#include "VideoFrameAssembler.h"

#include <utility>

namespace VoroAPI {

void VideoFrameAssembler::reset() {
  _nCurrentPage = 0;
  _pages.Reset();
}

void VideoFrameAssembler::addNewMessage(const DavAde::VideoFeedbackNetMessage& message) {
  _bFrameReady = false;
  DavAde::VideoStill still;
  if (_pages.AddPage(message, still)) {
    _frame = std::move(still);
    _sEncryptedFrameBuffer = _frame.sEncrypted;
    _bFrameReady = true;
    _nCurrentPage = 0;
    return;
  }
  _nCurrentPage = message.GetPageNumber();
}

}  // namespace VoroAPI
