// The connection server's list answers cut into pages: a company's access
// codes, 25 names a page, and the users of an access code, 8 a page.
//
// A page also never holds more entries than its 499-byte body can carry, so
// long names move to the next page instead of being cut off; with names of
// ordinary length every page is full. Each page is packed and marked (i, N);
// an answer stops at 255 pages, the most a page marker can number.
#pragma once

#include <string>
#include <vector>

#include "ACInfoResponseNetMessage.h"
#include "ACListResponseNetMessage.h"
#include "UserInfo.h"

namespace DavAde {

constexpr size_t kACNamesPerPage = 25;
constexpr size_t kACUsersPerPage = 8;
constexpr size_t kMaxListPages = 255;

// No access codes give no pages: such a request gets no answer.
std::vector<ACListResponseNetMessage> PageACList(const std::string& sCompany, const std::vector<std::string>& vNames);

// No users still give one page, marked 1 of 1, with an empty list.
std::vector<ACInfoResponseNetMessage> PageACInfo(const std::string& sCompany, const std::string& sAccessCode,
                                                 int nService, const std::vector<UserInfo>& vUsers);

}  // namespace DavAde
