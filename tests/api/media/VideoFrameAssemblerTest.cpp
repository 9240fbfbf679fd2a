#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VideoFeedbackNetMessage.h"
#include "VideoFrameAssembler.h"

namespace {

struct Page {
  uint32_t sender;
  uint32_t picture;
  unsigned char page, total;
  std::string payload;
  bool bReadyAfter;
};

DavAde::VideoFeedbackNetMessage Make(const Page& p) {
  DavAde::VideoFeedbackNetMessage m(p.picture, "jpeg", p.payload.data(), static_cast<int>(p.payload.size()));
  m.ChangeSenderID(p.sender);
  EXPECT_TRUE(m.SetPageMarker(p.page, p.total));
  return m;
}

struct Case {
  const char* name;
  std::vector<Page> pages;
  std::string frame;  // the last frame completed, "" when none
};

TEST(VideoFrameAssembler, Cases) {
  const Case kCases[] = {
      {"one page", {{1, 7, 1, 1, "abc", true}}, "abc"},
      {"three pages, ready after the third only; the next call clears it",
       {{1, 7, 1, 3, "a", false}, {1, 7, 2, 3, "b", false}, {1, 7, 3, 3, "c", true}, {1, 8, 1, 2, "x", false}},
       "abc"},
      {"a gap drops the picture", {{1, 7, 1, 3, "a", false}, {1, 7, 3, 3, "c", false}}, ""},
      {"page 1 again starts afresh",
       {{1, 7, 1, 2, "a", false}, {1, 7, 2, 2, "b", true}, {1, 7, 1, 2, "c", false}, {1, 7, 2, 2, "d", true}},
       "cd"},
      {"second page 1 discards the first",
       {{1, 7, 1, 2, "a", false}, {1, 7, 1, 2, "c", false}, {1, 7, 2, 2, "d", true}},
       "cd"},
      {"empty page 1 never makes a frame", {{1, 7, 1, 1, "", false}, {1, 7, 2, 2, "b", false}}, ""},
      {"page 2 first is dropped", {{1, 7, 2, 2, "b", false}, {1, 7, 1, 2, "a", false}}, ""},
      {"a repeated page drops the picture",
       {{1, 7, 1, 3, "a", false}, {1, 7, 2, 3, "b", false}, {1, 7, 2, 3, "b", false}, {1, 7, 3, 3, "c", false}},
       ""},
      {"a changed total drops the picture",
       {{1, 7, 1, 3, "a", false}, {1, 7, 2, 2, "b", false}},
       ""},
      {"interleaved pictures never splice",
       {{1, 7, 1, 2, "a", false}, {1, 8, 1, 2, "X", false}, {1, 7, 2, 2, "b", true}, {1, 8, 2, 2, "Y", true}},
       "XY"},
      {"interleaved senders never splice",
       {{1, 7, 1, 2, "a", false}, {2, 7, 1, 2, "X", false}, {2, 7, 2, 2, "Y", true}, {1, 7, 2, 2, "b", true}},
       "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VoroAPI::VideoFrameAssembler assembler;
    EXPECT_FALSE(assembler.bHasFrame());
    std::string last;
    for (size_t i = 0; i < c.pages.size(); ++i) {
      SCOPED_TRACE(i);
      assembler.addNewMessage(Make(c.pages[i]));
      EXPECT_EQ(assembler.bHasFrame(), c.pages[i].bReadyAfter);
      if (assembler.bHasFrame()) {
        last = assembler.getFrameEncrypted();
        EXPECT_EQ(assembler.getFrameSenderID(), c.pages[i].sender);
        EXPECT_EQ(assembler.getFrameSequenceNum(), c.pages[i].picture);
        EXPECT_EQ(assembler.getFrameFormat(), "jpeg");
      }
    }
    EXPECT_EQ(last, c.frame);
  }
}

TEST(VideoFrameAssembler, HoldsABoundedNumberOfUnfinishedPictures) {
  VoroAPI::VideoFrameAssembler assembler;
  for (uint32_t picture = 0; picture < 1000; ++picture) {
    assembler.addNewMessage(Make({picture % 50, picture, 1, 255, std::string(200, 'p'), false}));
  }
  EXPECT_LE(assembler.framesInProgress(), DavAde::VideoStillAssembler::kMaxPictures);
  assembler.reset();
  EXPECT_EQ(assembler.framesInProgress(), 0u);
}

}  // namespace
