// One user of an access code as the connection server lists it: id, state
// flags, company and user name, packed into a single binary message field
// (cID and flags little-endian, then "company;username;reserved").
// A plain value; reading a short or malformed field never overruns.
#pragma once

#include <cstdint>
#include <string>

#include "VoroExport.h"

namespace DavAde {

class VORO_API UserInfo {
 public:
  static constexpr char delim = ';';

  static constexpr int32_t kEncoderFlag = 0x1;
  static constexpr int32_t kPrimaryEncoderFlag = 0x2;
  static constexpr int32_t kActiveCaptionerFlag = 0x4;
  static constexpr int32_t kDestinationWaitingFlag = 0x800;
  static constexpr int32_t kDestinationOfflineFlag = 0x8000;

  UserInfo() = default;
  UserInfo(int inID, std::string sInCompany, std::string sInName, int nInFlags);

  bool IsEncoder() const { return (flags & kEncoderFlag) != 0; }
  bool IsPrimaryEncoder() const { return (flags & kPrimaryEncoderFlag) != 0; }
  bool IsActiveCaptioner() const { return (flags & kActiveCaptionerFlag) != 0; }
  bool IsDestinationWaiting() const { return (flags & kDestinationWaitingFlag) != 0; }
  bool IsDestinationOffline() const { return (flags & kDestinationOfflineFlag) != 0; }

  // No check is made on the strings: a company or user name holding ";" is
  // read back split at it.
  std::string GetNetMsgField() const;
  // Fewer than 8 bytes change nothing; parts the field does not reach keep
  // their previous values.
  void SetFromNetMsgField(std::string sField);

  bool operator==(const UserInfo& o) const {
    return flags == o.flags && cID == o.cID && company == o.company && username == o.username &&
           reserved == o.reserved;
  }
  bool operator!=(const UserInfo& o) const { return !(*this == o); }

  int32_t flags = 0;
  int32_t cID = 0;
  std::string company;
  std::string username;
  std::string reserved;  // empty from the connection server; readers keep it
};

}  // namespace DavAde
