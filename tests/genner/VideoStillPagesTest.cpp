// Video stills: how many bytes fit a page, a picture encrypted by openssl cut
// into pages and joined again, and the receiver's rules for pages that come
// with gaps, repeats or interleaved with other pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "TestSupport.h"
#include "VideoStillPages.h"
#include "VideoStillPaging.h"

using namespace DavAde;
using voro_test::Hex;

namespace {

// A page has room for 471 payload bytes as encoded, and a delimiter, backslash or NUL takes two of
// them because it is escaped. So 235 delimiters take 470 and fit, while the 236th would need 472.
// An escaped pair is not split: after 470 plain bytes one place is left, and a delimiter moves to
// the next page.
TEST(VideoStillPagesTest, PageBudget) {
  struct Case {
    const char* name;
    std::string payload;
    unsigned long nFirstPage;
    unsigned long nPages;
  };
  const Case kCases[] = {
      {"empty", "", 0, 0},
      {"one byte", "x", 1, 1},
      {"471 plain bytes fill a page", std::string(471, 'p'), 471, 1},
      {"472 plain bytes need two pages", std::string(472, 'p'), 471, 2},
      {"235 delimiters fill a page", std::string(235, '~'), 235, 1},
      {"236 delimiters need two pages", std::string(236, '~'), 235, 2},
      {"236 backslashes", std::string(236, '\\'), 235, 2},
      {"236 NULs", std::string(236, '\0'), 235, 2},
      {"an escaped byte that would overflow waits", std::string(470, 'p') + "~", 470, 2},
      {"an escaped byte that just fits", std::string(469, 'p') + "~", 470, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const unsigned long n = VideoFeedbackNetMessage::NumUnescapedBytesToPutInNextPage(c.payload.data(),
                                                                                      c.payload.size());
    EXPECT_EQ(n, c.nFirstPage);
    EXPECT_EQ(VideoFeedbackNetMessage::NumPagesNeeded(c.payload.data(), c.payload.size()), c.nPages);
    // The page holds the bytes whole even with the largest other fields.
    VideoFeedbackNetMessage page(4294967295u, "123456789", c.payload.data(), static_cast<int>(n));
    // This is the longest marker, 255 * 256 + 255 = 65535. With the 9-byte header, the three
    // fields and their delimiters take 6 + 11 + 10 bytes, and 471 payload bytes and the closing
    // delimiter bring the message to 508, within the 509 that a length byte of 255 can describe.
    ASSERT_TRUE(page.SetPageMarker(255, 255));
    const std::string r = voro_test::Transmit(page);
    VideoFeedbackNetMessage back(r.data(), static_cast<int>(r.size()));
    EXPECT_EQ(Hex(back.GetPayloadStr()), Hex(c.payload.substr(0, n)));
  }
}

// The fixed seed gives the same bytes on each run, so the page count checked later does not vary.
std::string Picture(size_t n) {
  std::mt19937 gen(20240611);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen() & 0xFF);
  // Runs of the bytes the codec escapes, so some pages carry fewer bytes.
  for (size_t i = 0; i < n && i < 3000; ++i) s[i] = "~\\\0"[i % 3];
  return s;
}

// One page as the receiver sees it: framed by the sender, taken off the stream.
std::vector<VideoFeedbackNetMessage> OverTheWire(std::vector<VideoFeedbackNetMessage>& pages) {
  std::string stream;
  for (auto& p : pages) p.GetSendBuffer(true, stream);
  bool complete = false;
  std::vector<VideoFeedbackNetMessage> got;
  for (const auto& m : voro_test::Dequeue(stream, &complete)) got.emplace_back(m.data(), static_cast<int>(m.size()));
  EXPECT_TRUE(complete);
  return got;
}

TEST(VideoStillPagesTest, OpensslPictureSurvivesPaging) {
  voro_test::TempDir dir;
  const std::string key = "0123456789abcdef";
  const std::string plain = Picture(100 * 1024);
  ASSERT_EQ(plain.size() % 8, 0u) << "-nopad needs whole DES blocks";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("plain"), plain));
  // OpenSSL 3 keeps single DES in the legacy provider. Naming one provider stops the default one
  // from loading by itself, so both are named. Without padding the ciphertext is as long as the
  // plain text, which the size check below relies on.
  const std::string enc = "openssl enc -des-ecb -nopad -provider legacy -provider default -K " + key;
  auto r = voro_test::RunCommand(enc + " -in " + dir.file("plain") + " -out " + dir.file("cipher"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string cipher = voro_test::ReadFile(dir.file("cipher"));
  ASSERT_EQ(cipher.size(), plain.size());

  // Headers carry the sender id of the moment the pages are built.
  nSenderID = 99;
  // The global sender id is set just for this call and then put back to 0, so that it does not
  // leak into other tests. The 99 checked on the assembled still therefore comes from the page
  // headers.
  auto pages = PageVideoStill(1234, "jpeg", cipher.data(), cipher.size());
  nSenderID = 0;
  const unsigned long nPages = VideoFeedbackNetMessage::NumPagesNeeded(cipher.data(), cipher.size());
  ASSERT_EQ(pages.size(), nPages);
  // With no escaped bytes 102400 / 471 rounds up to 218 pages. The upper limit keeps the picture
  // within the 255 pages that can be sent, since a longer one would be cut and could not match.
  ASSERT_GT(nPages, 218u);  // more than 102400 / 471: some bytes cost two
  ASSERT_LE(nPages, 255u);

  VideoStillAssembler assembler;
  VideoStill still;
  int nComplete = 0;
  const auto received = OverTheWire(pages);
  for (size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    // 509 is 2 * 255 - 1, the longest message a one-byte length can announce.
    EXPECT_LE(received[i].Length(), 509);
    EXPECT_EQ(received[i].GetPageNumber(), i + 1);
    EXPECT_EQ(received[i].GetTotalPages(), nPages);
    if (assembler.AddPage(received[i], still)) ++nComplete;
  }
  ASSERT_EQ(nComplete, 1);
  EXPECT_EQ(still.nSenderID, 99u);
  EXPECT_EQ(still.nSeqNum, 1234u);
  EXPECT_EQ(still.sFormat, "jpeg");
  ASSERT_EQ(still.sEncrypted.size(), cipher.size());
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print about 100 KB of binary
  // data twice.
  EXPECT_TRUE(still.sEncrypted == cipher) << "reassembled bytes differ from openssl's";
  EXPECT_EQ(assembler.PicturesInProgress(), 0u);

  ASSERT_TRUE(voro_test::WriteFile(dir.file("joined"), still.sEncrypted));
  r = voro_test::RunCommand(enc + " -d -in " + dir.file("joined") + " -out " + dir.file("back"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(voro_test::ReadFile(dir.file("back")) == plain) << "decrypted picture differs";
}

// Each 'b' costs one place, so the picture needs 256 pages and the last 10 bytes are left out. The
// pages state a total of 255, so the receiver completes the shortened picture as if it were whole.
TEST(VideoStillPagesTest, PictureBeyond255PagesIsCut) {
  const std::string big(255 * 471 + 10, 'b');
  auto pages = PageVideoStill(1, "f", big.data(), big.size());
  ASSERT_EQ(pages.size(), 255u);
  EXPECT_EQ(pages.back().GetPageNumber(), 255);
  EXPECT_EQ(pages.back().GetTotalPages(), 255);
  VideoStillAssembler a;
  VideoStill still;
  int n = 0;
  for (const auto& p : pages) n += a.AddPage(p, still) ? 1 : 0;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(still.sEncrypted, big.substr(0, 255 * 471));
}

TEST(VideoStillPagesTest, EmptyPictureHasNoPages) {
  EXPECT_TRUE(PageVideoStill(1, "f", "", 0).empty());
}

// The values a peer claims, which need not be consistent: page may exceed total, and both may be
// 0.
struct Page {
  uint32_t sender;
  uint32_t seq;
  unsigned char page;
  unsigned char total;
  std::string payload;
};

// Only the 9-byte header of m is used, once it carries the wanted sender. The body is written by
// hand so that any marker can be sent: page 3 of 2 becomes 3 * 256 + 2 = 770.
VideoFeedbackNetMessage Build(const Page& p) {
  VideoFeedbackNetMessage m(p.seq, "fmt", p.payload.data(), static_cast<int>(p.payload.size()));
  m.ChangeSenderID(p.sender);
  // Markers a peer may send that SetPageMarker refuses arrive by the wire.
  std::string body = std::to_string(p.page * 256 + p.total) + "~" + std::to_string(p.seq) + "~fmt~";
  std::string payload = p.payload;
  // The backslash goes in before the byte, and i++ then moves to the byte itself so that the
  // loop's own step passes it. Without that the same byte would be met and escaped again without
  // end. "a~" becomes "a\~".
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '~' || payload[i] == '\\' || payload[i] == '\0') payload.insert(i++, 1, '\\');
  }
  body += payload + "~";
  std::string raw(m.Data(), 9);
  raw += body;
  return VideoFeedbackNetMessage(raw.data(), static_cast<int>(raw.size()));
}

TEST(VideoStillPagesTest, ReceiverRules) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
    std::vector<std::string> pictures;  // "sender/seq:bytes" in completion order
  };
  // A picture grows only by the page that follows its last one, with the same total. In the gap
  // case page 3 after page 1 discards the picture, so the late page 2 finds nothing to join. In
  // the last case sequence 5 pushes out sequence 1, whose page 2 is then dropped, while 5 and 2
  // still complete.
  const Case kCases[] = {
      {"one page of one", {{1, 7, 1, 1, "a"}}, {"1/7:a"}},
      {"three pages in order", {{1, 7, 1, 3, "a"}, {1, 7, 2, 3, "b"}, {1, 7, 3, 3, "c"}}, {"1/7:abc"}},
      {"a gap drops the picture", {{1, 7, 1, 3, "a"}, {1, 7, 3, 3, "c"}, {1, 7, 2, 3, "b"}}, {}},
      {"a repeat drops the picture",
       {{1, 7, 1, 3, "a"}, {1, 7, 2, 3, "b"}, {1, 7, 2, 3, "b"}, {1, 7, 3, 3, "c"}}, {}},
      {"a new page 1 starts over", {{1, 7, 1, 2, "a"}, {1, 7, 2, 3, "x"}, {1, 7, 1, 2, "c"}, {1, 7, 2, 2, "d"}},
       {"1/7:cd"}},
      {"page 1 again discards the first", {{1, 7, 1, 2, "a"}, {1, 7, 1, 2, "b"}, {1, 7, 2, 2, "c"}}, {"1/7:bc"}},
      {"page 2 first is dropped", {{1, 7, 2, 2, "b"}, {1, 7, 1, 2, "a"}}, {}},
      {"an empty page 1 starts nothing", {{1, 7, 1, 1, ""}, {1, 8, 1, 2, ""}, {1, 8, 2, 2, "b"}}, {}},
      {"a changed total drops the picture", {{1, 7, 1, 3, "a"}, {1, 7, 2, 2, "b"}}, {}},
      {"a page beyond its total is dropped", {{1, 7, 1, 2, "a"}, {1, 7, 3, 2, "c"}, {1, 7, 2, 2, "b"}}, {}},
      {"page 0 of 0 is dropped", {{1, 7, 0, 0, "a"}}, {}},
      {"two pictures of one sender interleaved",
       {{1, 7, 1, 3, "a"}, {1, 8, 1, 2, "X"}, {1, 7, 2, 3, "b"}, {1, 8, 2, 2, "Y"}, {1, 7, 3, 3, "c"}},
       {"1/8:XY", "1/7:abc"}},
      {"a page of another picture is never spliced in",
       {{1, 7, 1, 2, "a"}, {1, 8, 2, 2, "Y"}, {1, 7, 2, 2, "b"}}, {"1/7:ab"}},
      {"two senders with one sequence number",
       {{1, 7, 1, 2, "a"}, {2, 7, 1, 2, "X"}, {2, 7, 2, 2, "Y"}, {1, 7, 2, 2, "b"}}, {"2/7:XY", "1/7:ab"}},
      {"escaped bytes join whole", {{1, 7, 1, 2, std::string("~\\\0", 3)}, {1, 7, 2, 2, "\\~"}},
       {std::string("1/7:~\\\0\\~", 9)}},
      {"a sender's fifth picture evicts its oldest",
       {{1, 1, 1, 2, "a"}, {1, 2, 1, 2, "b"}, {1, 3, 1, 2, "c"}, {1, 4, 1, 2, "d"}, {1, 5, 1, 2, "e"},
        {1, 1, 2, 2, "A"}, {1, 5, 2, 2, "E"}, {1, 2, 2, 2, "B"}},
       {"1/5:eE", "1/2:bB"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VideoStillAssembler a;
    std::vector<std::string> got;
    for (const Page& p : c.pages) {
      // A fresh still for each page, so nothing from a picture completed earlier can show up in a
      // later result.
      VideoStill still;
      if (a.AddPage(Build(p), still)) {
        got.push_back(std::to_string(still.nSenderID) + "/" + std::to_string(still.nSeqNum) + ":" + still.sEncrypted);
        EXPECT_EQ(still.sFormat, "fmt");
      }
    }
    EXPECT_EQ(got, c.pictures);
    // No case uses more than two senders, hence twice the limit for one sender.
    EXPECT_LE(a.PicturesInProgress(), VideoStillAssembler::kMaxPicturesPerSender * 2);
  }
}

TEST(VideoStillPagesTest, ForgettingASenderDropsItsPictures) {
  VideoStillAssembler a;
  VideoStill still;
  EXPECT_FALSE(a.AddPage(Build({1, 7, 1, 2, "a"}), still));
  EXPECT_FALSE(a.AddPage(Build({2, 7, 1, 2, "x"}), still));
  a.ForgetSender(1);
  EXPECT_EQ(a.PicturesInProgress(), 1u);
  // Sender 1's first page is gone, so its page 2 is an orphan and completes nothing. Sender 2 used
  // the same sequence number and is unaffected.
  EXPECT_FALSE(a.AddPage(Build({1, 7, 2, 2, "b"}), still));
  EXPECT_TRUE(a.AddPage(Build({2, 7, 2, 2, "y"}), still));
  EXPECT_EQ(still.sEncrypted, "xy");
}

TEST(VideoStillPagesTest, HeldPicturesStayBounded) {
  VideoStillAssembler a;
  VideoStill still;
  // Second pages are withheld, so none of the 1000 pictures completes and only eviction can lower
  // the count.
  for (uint32_t sender = 0; sender < 100; ++sender) {
    for (uint32_t seq = 0; seq < 10; ++seq) EXPECT_FALSE(a.AddPage(Build({sender, seq, 1, 2, "p"}), still));
  }
  EXPECT_EQ(a.PicturesInProgress(), VideoStillAssembler::kMaxPictures);
  // The most recent pictures are the ones still held.
  EXPECT_TRUE(a.AddPage(Build({99, 9, 2, 2, "q"}), still));
  // Sequence 9 was sender 0's newest picture, which the limit for one sender would have kept. Its
  // absence shows the overall limit evicting across senders.
  EXPECT_FALSE(a.AddPage(Build({0, 9, 2, 2, "q"}), still));
}

}  // namespace
