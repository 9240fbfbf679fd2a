// Arbitrary bytes as a ticket, a user field, a page marker and log text:
// nothing may be read out of bounds, and what parses must serialise back to
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KTicket.h"
#include "NetMessage.h"
#include "NetUtils.h"
#include "PagingInterface.h"
#include "UserInfo.h"

namespace {

class PagedMessage : public DavAde::NetMessage, public DavAde::PagingInterface<PagedMessage> {
 public:
  PagedMessage() : NetMessage(DavAde::NetMessageType::lCHAT) {}
};

void CheckTicket(const uint8_t* data, size_t size) {
  const DavAde::KTicket t(gsl::span<const unsigned char>(data, size));
  unsigned char out[16];
  int len = -1;
  t.SerializeToChars(out, &len);
  if (size < 12) {
    if (!(t == DavAde::KTicket())) std::abort();
    return;
  }
  if (len != 16 || std::memcmp(out, data, 12) != 0) std::abort();
}

void CheckUserField(const std::string& field) {
  DavAde::UserInfo u;
  u.SetFromNetMsgField(field);
  if (field.size() < 8) return;
  const size_t first = field.find(';', 8);
  if (first == std::string::npos || field.find(';', first + 1) == std::string::npos) return;
  // A field with both separators carries every member, so it comes back whole.
  if (u.GetNetMsgField() != field) std::abort();
}

void CheckPaging(const std::string& field) {
  PagedMessage m;
  m.SetPagingFromNetMsgField(field);
  const int value = DavAde::NetMessage::ParseSigned(m.GetPagingNetMsgField());
  if (value != m.GetPageNumber() * 256 + m.GetTotalPages()) std::abort();
}

void CheckText(const std::string& bytes) {
  const int n = static_cast<int>(bytes.size());
  for (auto form : {DavAde::allHex, DavAde::allDecimal, DavAde::asciiAndHex, DavAde::asciiAndDecimal}) {
    const std::string s = DavAde::printableStr(bytes.data(), n, form);
    if (n > 0 && s.empty()) std::abort();
  }
  const std::string text(bytes.c_str());
  if (DavAde::string_format("%s", text.c_str()) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckTicket(data, size);
  CheckUserField(bytes);
  CheckPaging(bytes);
  CheckText(bytes);
  return 0;
}
