// Cutting one encrypted video still into VideoFeedbackNetMessage pages, the
// sending half of VideoStillPages.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VideoStillPages.h"

namespace DavAde {

// The pages of one picture (already encrypted), each marked (i, N). A picture
// needing more than 255 pages is cut after page 255 with a warning line;
// an empty picture gives no pages.
std::vector<VideoFeedbackNetMessage> PageVideoStill(uint32_t nSeqNum, const std::string& sFormat, const char* data,
                                                    unsigned long len);

}  // namespace DavAde
