#include "AccessCodePages.h"

#include <cstdio>

#include "NetMessage.h"

namespace DavAde {

namespace {

// Body bytes of one field: the value escaped, then its delimiter.
size_t FieldCost(const std::string& s) {
  size_t n = s.size() + 1;
  for (char c : s) n += c == '\\' || c == '~' || c == '\0' ? 1 : 0;
  return n;
}

size_t DecimalCost(long v) { return std::to_string(v).size() + 1; }

// The fields before the list on every page: the paging field at its longest
// ("65535"), the fixed fields, and a count of up to perPage.
size_t Overhead(size_t nFixed, size_t nPerPage) { return 6 + nFixed + DecimalCost(static_cast<long>(nPerPage)); }

// Splits entries of the given costs into pages of at most nPerPage entries
// whose costs fit the room; an entry too big for any page goes alone (and
// the field codec cuts it). Returns the number of entries of each page.
std::vector<size_t> SplitPages(const std::vector<size_t>& vCosts, size_t nPerPage, size_t nRoom) {
  std::vector<size_t> pages;
  size_t nInPage = 0;
  size_t nUsed = 0;
  for (size_t cost : vCosts) {
    if (nInPage > 0 && (nInPage == nPerPage || nUsed + cost > nRoom)) {
      pages.push_back(nInPage);
      nInPage = 0;
      nUsed = 0;
    }
    ++nInPage;
    nUsed += cost;
  }
  if (nInPage > 0) pages.push_back(nInPage);
  return pages;
}

void CapPages(std::vector<size_t>& vPages, const char* what, size_t nEntries) {
  if (vPages.size() <= kMaxListPages) return;
  std::printf("WARNING: %s of %zu entries needs %zu pages; only the first %zu are sent\n", what, nEntries,
              vPages.size(), kMaxListPages);
  vPages.resize(kMaxListPages);
}

template <class Message>
void MarkPages(std::vector<Message>& vOut) {
  const auto nTotal = static_cast<unsigned char>(vOut.size());
  for (size_t i = 0; i < vOut.size(); ++i) {
    // Never refused: page i + 1 is at most the total.
    (void)vOut[i].SetPageMarker(static_cast<unsigned char>(i + 1), nTotal);
    vOut[i].Pack(nullptr);
  }
}

}  // namespace

std::vector<ACListResponseNetMessage> PageACList(const std::string& sCompany, const std::vector<std::string>& vNames) {
  std::vector<size_t> costs;
  costs.reserve(vNames.size());
  for (const auto& s : vNames) costs.push_back(FieldCost(s));
  const size_t nOverhead = Overhead(FieldCost(sCompany), kACNamesPerPage);
  const size_t nRoom = NetMessage::nMAX_MSG_DATA_LEN > nOverhead ? NetMessage::nMAX_MSG_DATA_LEN - nOverhead : 0;
  std::vector<size_t> pages = SplitPages(costs, kACNamesPerPage, nRoom);
  CapPages(pages, "access-code list", vNames.size());

  std::vector<ACListResponseNetMessage> out;
  out.reserve(pages.size());
  auto next = vNames.begin();
  for (size_t n : pages) {
    out.emplace_back(sCompany, std::vector<std::string>(next, next + static_cast<long>(n)));
    next += static_cast<long>(n);
  }
  MarkPages(out);
  return out;
}

std::vector<ACInfoResponseNetMessage> PageACInfo(const std::string& sCompany, const std::string& sAccessCode,
                                                 int nService, const std::vector<UserInfo>& vUsers) {
  std::vector<size_t> costs;
  costs.reserve(vUsers.size());
  for (const auto& u : vUsers) costs.push_back(FieldCost(u.GetNetMsgField()));
  const size_t nOverhead =
      Overhead(FieldCost(sCompany) + FieldCost(sAccessCode) + DecimalCost(nService), kACUsersPerPage);
  const size_t nRoom = NetMessage::nMAX_MSG_DATA_LEN > nOverhead ? NetMessage::nMAX_MSG_DATA_LEN - nOverhead : 0;
  std::vector<size_t> pages = SplitPages(costs, kACUsersPerPage, nRoom);
  if (pages.empty()) pages.push_back(0);
  CapPages(pages, "access-code user list", vUsers.size());

  std::vector<ACInfoResponseNetMessage> out;
  out.reserve(pages.size());
  auto next = vUsers.begin();
  for (size_t n : pages) {
    out.emplace_back(sCompany, sAccessCode, nService, std::vector<UserInfo>(next, next + static_cast<long>(n)));
    next += static_cast<long>(n);
  }
  MarkPages(out);
  return out;
}

}  // namespace DavAde
