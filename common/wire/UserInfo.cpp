/*
 * Turns a user record into one binary field and back. Both directions share a layout of two 4-byte
 * little-endian numbers followed by text parted by the delimiter, so a change to one must be
 * matched in the other.
 */
#include "UserInfo.h"

#include <utility>

#include "LittleEndian.h"

namespace DavAde {

namespace {

constexpr size_t kFixedLen = 8;

int32_t ReadLE32(const std::string& s, size_t pos) { return static_cast<int32_t>(GetLE32(s.data() + pos)); }

}  // namespace

UserInfo::UserInfo(int inID, std::string sInCompany, std::string sInName, int nInFlags)
    : flags(nInFlags), cID(inID), company(std::move(sInCompany)), username(std::move(sInName)) {}

std::string UserInfo::GetNetMsgField() const {
  std::string out;
  out.reserve(kFixedLen + company.size() + username.size() + reserved.size() + 2);
  AppendLE32(out, static_cast<uint32_t>(cID));
  AppendLE32(out, static_cast<uint32_t>(flags));
  out += company;
  out += delim;
  out += username;
  out += delim;
  out += reserved;
  return out;
}

void UserInfo::SetFromNetMsgField(std::string sField) {
  if (sField.size() < kFixedLen) return;
  cID = ReadLE32(sField, 0);
  flags = ReadLE32(sField, 4);

  // The search starts at byte 8 because the binary numbers may hold a ";" byte themselves, as a
  // cID of 59 does. For "AB;joe;" behind them, first is 10 and second is 14.
  const size_t first = sField.find(delim, kFixedLen);
  if (first == std::string::npos) return;
  company = sField.substr(kFixedLen, first - kFixedLen);

  const size_t second = sField.find(delim, first + 1);
  if (second == std::string::npos) return;
  username = sField.substr(first + 1, second - first - 1);
  reserved = sField.substr(second + 1);
}

}  // namespace DavAde
