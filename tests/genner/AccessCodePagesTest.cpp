// List answers in pages: 25 access-code names or 8 users a page, every page
// marked (i, N), and nothing lost to the 499-byte body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AccessCodePages.h"
#include "MessageTestSupport.h"

using namespace DavAde;

namespace {

// Gives n distinct names of exactly len characters: the number follows AC and tildes fill the
// rest, so len 6 makes AC0~~~ and AC10~~. The resize also cuts a longer name, so the digits must
// fit; at len 6 names stay distinct up to n = 10000.
std::vector<std::string> Names(size_t n, size_t len = 6) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) {
    std::string s = "AC" + std::to_string(i);
    s.resize(len, '~');  // each name costs twice its padding once escaped
    v.push_back(s);
  }
  return v;
}

// Ids count from 1, and the index after the len letters keeps the names distinct and a digit or
// more longer than len. The last argument cycles through 0 to 4.
std::vector<UserInfo> Users(size_t n, size_t len = 8) {
  std::vector<UserInfo> v;
  for (size_t i = 0; i < n; ++i) {
    v.emplace_back(static_cast<int>(i + 1), "company", std::string(len, 'u') + std::to_string(i),
                   static_cast<int>(i % 5));
  }
  return v;
}

// Sends every page through a frame and a receiver, as the client would see them.
template <class Page>
std::vector<Page> Receive(std::vector<Page>& sent) {
  std::vector<Page> got;
  for (auto& p : sent) {
    const std::string r = voro_test::Transmit(p);
    // Rebuilds the page from the received bytes alone, so the checks see what was sent and not
    // what the sender's object holds.
    got.emplace_back(r.data(), static_cast<int>(r.size()));
  }
  return got;
}

TEST(AccessCodePagesTest, AccessCodeNames) {
  struct Case {
    const char* name;
    size_t nNames;
    size_t nameLen;
    std::vector<size_t> perPage;
  };
  // Ten long names take at most 10 * 48 = 480 bytes behind the 15 of 258~company~10~, 495 in all,
  // and an eleventh would pass 499.
  const Case kCases[] = {
      {"none: no answer", 0, 6, {}},
      {"one", 1, 6, {1}},
      {"25 fill one page", 25, 6, {25}},
      {"26 give 25 and 1", 26, 6, {25, 1}},
      {"51", 51, 6, {25, 25, 1}},
      // Names of 47 or 48 body bytes each: only 10 fit a page.
      {"long names move to the next page", 20, 25, {10, 10}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto names = Names(c.nNames, c.nameLen);
    auto pages = PageACList("company", names);
    // A wrong page count has to stop the test here, because the loop below indexes perPage by
    // page.
    ASSERT_EQ(pages.size(), c.perPage.size());
    std::vector<std::string> joined;
    const auto got = Receive(pages);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].GetPageNumber(), i + 1);
      EXPECT_EQ(got[i].GetTotalPages(), got.size());
      EXPECT_EQ(got[i].GetCompany(), "company");
      const auto list = got[i].GetACList();
      EXPECT_EQ(list.size(), c.perPage[i]);
      joined.insert(joined.end(), list.begin(), list.end());
    }
    EXPECT_EQ(joined, names);
  }
}

TEST(AccessCodePagesTest, AccessCodeUsers) {
  struct Case {
    const char* name;
    size_t nUsers;
    size_t nameLen;
    std::vector<size_t> perPage;
  };
  // Unlike the name list, a user list with nobody in it is still answered, by one page of 0 users.
  // With 90 letters a user takes about 115 bytes, so four fit and a fifth would not.
  const Case kCases[] = {
      {"none: one empty page", 0, 8, {0}},
      {"8 fill one page", 8, 8, {8}},
      {"9 give 8 and 1", 9, 8, {8, 1}},
      {"17", 17, 8, {8, 8, 1}},
      {"long user names move to the next page", 8, 90, {4, 4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto users = Users(c.nUsers, c.nameLen);
    auto pages = PageACInfo("company", "code", 3, users);
    ASSERT_EQ(pages.size(), c.perPage.size());
    std::vector<UserInfo> joined;
    const auto got = Receive(pages);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].GetPageNumber(), i + 1);
      EXPECT_EQ(got[i].GetTotalPages(), got.size());
      EXPECT_EQ(got[i].GetCompany(), "company");
      EXPECT_EQ(got[i].GetAccessCode(), "code");
      EXPECT_EQ(got[i].GetServiceNum(), 3);
      const auto list = got[i].GetUserList();
      EXPECT_EQ(list.size(), c.perPage[i]);
      joined.insert(joined.end(), list.begin(), list.end());
    }
    EXPECT_EQ(joined, users);
  }
}

TEST(AccessCodePagesTest, AnswersStopAt255Pages) {
  // 6400 names would fill 256 pages. The answer ends after 255 full ones, the last numbered 255
  // and marked as last, and the final 25 names are not sent.
  auto pages = PageACList("c", Names(256 * 25));
  ASSERT_EQ(pages.size(), 255u);
  EXPECT_EQ(pages.back().GetPageNumber(), 255);
  EXPECT_TRUE(pages.back().bIsLast());
  EXPECT_EQ(pages.back().GetACList().size(), 25u);
}

}  // namespace
