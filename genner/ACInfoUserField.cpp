// One user of an access code as one field of the member list.
#include "ACInfoResponseNetMessage.h"

namespace DavAde {

std::string ACInfoResponseNetMessage::userInfoToString(const UserInfo& uiIn) { return uiIn.GetNetMsgField(); }

UserInfo ACInfoResponseNetMessage::stringToUserInfo(const std::string& sInField) {
  UserInfo user;
  user.SetFromNetMsgField(sInField);
  return user;
}

}  // namespace DavAde
