/*
 * Tests PagingInterface through a small message class that mixes it into NetMessage. The page
 * number and the total travel as one decimal field, page * 256 + total, placed before the text.
 * Setting a marker or the text puts the message out of sync with its packed bytes, and the next
 * request for the send buffer packs it again. The tests compare whole frames with bytes built by
 * Python, then read markers back, including malformed ones.
 */
#include "PagingInterface.h"

#include <gtest/gtest.h>

#include <string>

#include "NetMessage.h"
#include "PythonPeer.h"
#include "TestSupport.h"

using voro_test::Hex;
using voro_test::PythonBytes;

namespace {

// A paged message shaped like the access-code list: the paging field, then
// one text field.
class PagedMessage : public DavAde::NetMessage, public DavAde::PagingInterface<PagedMessage> {
 public:
  static constexpr long kType = DavAde::NetMessageType::lCHAT;
  // SetText marks the message out of sync and Pack brings it back, so a new message starts in sync
  // with the default marker, page 1 of 1.
  explicit PagedMessage(const std::string& text) : NetMessage(kType) {
    SetText(text);
    Pack(nullptr);
  }
  // Unpack has to be called here and not in the base constructor: while the base is being built, a
  // virtual call would not reach this class's doUnpack.
  PagedMessage(const char* in, int len) : NetMessage(in, len) { Unpack(); }

  void SetText(const std::string& v) {
    sText = v;
    MarkNotInSync();
  }
  const std::string& GetText() const { return sText; }

 protected:
  void doPack(int* npMsgHdrLen) override {
    // idx is the running write position that each PutField moves on; its final value is the body
    // length.
    int idx = 0;
    PutField(GetPagingNetMsgField(), idx);
    PutField(sText, idx);
    UpdateLength(idx);
    if (npMsgHdrLen != nullptr) *npMsgHdrLen = idx;
  }
  void doUnpack() override {
    int remaining = BodyLength();
    int idx = 0;
    // Fields must be taken in the order doPack wrote them, as nothing in the body names them.
    SetPagingFromNetMsgField(TakeField(remaining, idx));
    SetText(TakeField(remaining, idx));
  }

 private:
  std::string sText;
};

class SenderIdScope {
 public:
  // The sender id is a global that goes into the frame header, so it is fixed for the test and
  // restored on leaving the scope, even when an assertion returns early.
  explicit SenderIdScope(uint32_t id) : _nSaved(DavAde::nSenderID.load()) { DavAde::nSenderID = id; }
  ~SenderIdScope() { DavAde::nSenderID = _nSaved; }

 private:
  uint32_t _nSaved;
};

std::string Frame(DavAde::NetMessage& m) {
  std::string out;
  m.GetSendBuffer(false, out);
  return out;
}

TEST(PagingInterfaceTest, MessageBytesMatchPythonStruct) {
  struct Case {
    const char* name;
    unsigned char page, total;
  };
  const Case kCases[] = {
      {"default page 1 of 1", 1, 1}, {"page 2 of 3", 2, 3}, {"page 0 of 0", 0, 0}, {"page 255 of 255", 255, 255},
      {"page 0 of 9", 0, 9},
  };
  SenderIdScope id(0x01020304);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PagedMessage m("hi");
    ASSERT_TRUE(m.SetPageMarker(c.page, c.total));
    // '<BII' packs without padding, low byte first: one type byte and two four-byte numbers, nine
    // bytes in all. Page 2 of 3 then gives 2 * 256 + 3, so the body is "515~hi~".
    const std::string expected = PythonBytes(
        "import struct, sys\nb = struct.pack('<BII', " + std::to_string(PagedMessage::kType) + ", 0x01020304, 0) + b'%d~hi~' % (" +
        std::to_string(c.page) + " * 256 + " + std::to_string(c.total) + ")\nsys.stdout.write(b.hex())\n");
    EXPECT_EQ(Hex(Frame(m)), Hex(expected));

    const std::string wire = Frame(m);
    const PagedMessage back(wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(back.GetPageNumber(), c.page);
    EXPECT_EQ(back.GetTotalPages(), c.total);
    EXPECT_EQ(back.GetText(), "hi");
    EXPECT_TRUE(back.isInSync());
  }
}

TEST(PagingInterfaceTest, ReadsReceivedMarkerAsItComes) {
  struct Case {
    const char* name;
    std::string field;
    unsigned char page, total;
    bool last;
  };
  // The number is cut to 16 bits; the high byte is the page and the low byte the total. 66051 is
  // 0x10203, which leaves 0x0203, page 2 of 3, and -1 leaves 0xFFFF. A received marker is not
  // checked, so 1027 stays page 4 of 3, unlike in SetPageMarker.
  const Case kCases[] = {
      {"515 is page 2 of 3", "515", 2, 3, false},
      {"771 is page 3 of 3", "771", 3, 3, true},
      {"257 is the default", "257", 1, 1, true},
      {"empty field", "", 0, 0, true},
      {"not a number", "abc", 0, 0, true},
      {"leading blanks and trailing text", "  515xyz", 2, 3, false},
      {"page beyond total is kept", "1027", 4, 3, false},
      {"above 65535 keeps low 16 bits", "66051", 2, 3, false},
      {"negative", "-1", 255, 255, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PagedMessage m("x");
    m.SetPagingFromNetMsgField(c.field);
    EXPECT_EQ(m.GetPageNumber(), c.page);
    EXPECT_EQ(m.GetTotalPages(), c.total);
    EXPECT_EQ(m.bIsLast(), c.last);
    EXPECT_FALSE(m.isInSync());
  }
}

TEST(PagingInterfaceTest, SetPageMarkerRefusesPageBeyondTotal) {
  struct Case {
    const char* name;
    unsigned char page, total;
    bool accepted;
  };
  const Case kCases[] = {
      {"3 of 2 refused", 3, 2, false}, {"2 of 2", 2, 2, true}, {"1 of 5", 1, 5, true}, {"1 of 0 refused", 1, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PagedMessage m("x");
    const std::string before = Frame(m);
    EXPECT_TRUE(m.isInSync());
    EXPECT_EQ(m.SetPageMarker(c.page, c.total), c.accepted);
    if (c.accepted) {
      EXPECT_FALSE(m.isInSync());
      EXPECT_EQ(m.GetPageNumber(), c.page);
      EXPECT_EQ(m.GetTotalPages(), c.total);
      // The next send repacks with the new marker.
      const std::string after = Frame(m);
      // The nine header bytes are skipped. For 2 of 2 the rest is "514~x~".
      EXPECT_EQ(after.substr(9), std::to_string(c.page * 256 + c.total) + "~x~");
    } else {
      // A refused marker changes nothing: the default stays, the message is still in sync and its
      // frame is the same as before.
      EXPECT_TRUE(m.isInSync());
      EXPECT_EQ(m.GetPageNumber(), 1);
      EXPECT_EQ(m.GetTotalPages(), 1);
      EXPECT_EQ(Frame(m), before);
    }
  }
}

}  // namespace
