#include "VideoStillPages.h"
#include "VideoStillPaging.h"

#include <cstdio>

namespace DavAde {

std::vector<VideoFeedbackNetMessage> PageVideoStill(uint32_t nSeqNum, const std::string& sFormat, const char* data,
                                                    unsigned long len) {
  std::vector<VideoFeedbackNetMessage> pages;
  if (data == nullptr || len == 0) return pages;
  unsigned long nPages = VideoFeedbackNetMessage::NumPagesNeeded(data, len);
  if (nPages > kMaxVideoPages) {
    std::printf("WARNING: video frame to be truncated, compressed size of picture too large at %lu unescaped bytes\n",
                len);
    nPages = kMaxVideoPages;
  }
  pages.reserve(nPages);
  unsigned long nDone = 0;
  for (unsigned long i = 1; i <= nPages; ++i) {
    const unsigned long n = VideoFeedbackNetMessage::NumUnescapedBytesToPutInNextPage(data + nDone, len - nDone);
    pages.emplace_back(nSeqNum, sFormat, data + nDone, static_cast<int>(n));
    // SetPageMarker cannot refuse here: i never exceeds nPages.
    (void)pages.back().SetPageMarker(static_cast<unsigned char>(i), static_cast<unsigned char>(nPages));
    pages.back().Pack(nullptr);
    nDone += n;
  }
  return pages;
}

bool VideoStillAssembler::AddPage(const VideoFeedbackNetMessage& page, VideoStill& srOut) {
  uint32_t nSender = 0;
  page.GetSenderID(nSender);
  const Key key(nSender, page.GetSequenceNum());
  const unsigned char nPage = page.GetPageNumber();
  const unsigned char nTotal = page.GetTotalPages();
  ++_nClock;

  auto it = _mapPartial.find(key);
  if (nPage == 0 || nPage > nTotal) {
    if (it != _mapPartial.end()) _mapPartial.erase(it);
    return false;
  }
  if (nPage == 1) {
    if (page.GetPayloadSize() == 0) {
      // Nothing to build on: the picture's next page is a gap.
      if (it != _mapPartial.end()) _mapPartial.erase(it);
      return false;
    }
    StartPicture(key, page);
    it = _mapPartial.find(key);
  } else {
    if (it == _mapPartial.end()) return false;
    Partial& p = it->second;
    if (nPage != p.nLastPage + 1 || nTotal != p.nTotalPages) {
      _mapPartial.erase(it);
      return false;
    }
    p.sEncrypted += page.GetPayloadStr();
    p.nLastPage = nPage;
    p.nTouched = _nClock;
  }

  if (nPage != nTotal) return false;
  srOut.nSenderID = key.first;
  srOut.nSeqNum = key.second;
  srOut.sFormat = std::move(it->second.sFormat);
  srOut.sEncrypted = std::move(it->second.sEncrypted);
  _mapPartial.erase(it);
  return true;
}

void VideoStillAssembler::StartPicture(const Key& key, const VideoFeedbackNetMessage& page) {
  _mapPartial.erase(key);
  size_t nOfSender = 0;
  for (const auto& [k, p] : _mapPartial) nOfSender += k.first == key.first ? 1 : 0;
  if (nOfSender >= kMaxPicturesPerSender) EvictOldest(true, key.first);
  if (_mapPartial.size() >= kMaxPictures) EvictOldest(false, 0);

  Partial& p = _mapPartial[key];
  p.nTotalPages = page.GetTotalPages();
  p.nLastPage = 1;
  p.nTouched = _nClock;
  p.sFormat = page.GetFormat();
  p.sEncrypted = page.GetPayloadStr();
}

void VideoStillAssembler::EvictOldest(bool bSameSenderOnly, uint32_t nSenderID) {
  auto oldest = _mapPartial.end();
  for (auto it = _mapPartial.begin(); it != _mapPartial.end(); ++it) {
    if (bSameSenderOnly && it->first.first != nSenderID) continue;
    if (oldest == _mapPartial.end() || it->second.nTouched < oldest->second.nTouched) oldest = it;
  }
  if (oldest != _mapPartial.end()) _mapPartial.erase(oldest);
}

void VideoStillAssembler::ForgetSender(uint32_t nSenderID) {
  for (auto it = _mapPartial.begin(); it != _mapPartial.end();) {
    it = it->first.first == nSenderID ? _mapPartial.erase(it) : std::next(it);
  }
}

}  // namespace DavAde
