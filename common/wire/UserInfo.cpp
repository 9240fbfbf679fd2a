#include "UserInfo.h"

#include <utility>

namespace DavAde {

namespace {

constexpr size_t kFixedLen = 8;

void AppendLE32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

int32_t ReadLE32(const std::string& s, size_t pos) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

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

  const size_t first = sField.find(delim, kFixedLen);
  if (first == std::string::npos) return;
  company = sField.substr(kFixedLen, first - kFixedLen);

  const size_t second = sField.find(delim, first + 1);
  if (second == std::string::npos) return;
  username = sField.substr(first + 1, second - first - 1);
  reserved = sField.substr(second + 1);
}

}  // namespace DavAde
