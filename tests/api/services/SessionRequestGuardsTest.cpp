#include <gtest/gtest.h>

#include <string>

#include "SessionRequestGuards.h"

using VoroAPI::CaptionControlCheck;
using VoroAPI::SessionRequestState;

TEST(SessionRequestGuards, CaptionControlResultsAndReasons) {
  struct Case {
    const char* name;
    SessionRequestState state;  // access code pending, caption pending, captioning
    int start;
    const char* startReason;
    int end;
    const char* endReason;
  };
  const std::string pending = VoroAPI::VoroOperationPendingException().what();
  const std::string invalid = VoroAPI::VoroInvalidRequestException().what();
  const Case kCases[] = {
      {"idle", {false, false, false}, 0, nullptr, 1, invalid.c_str()},
      {"access code pending", {true, false, false}, 1, pending.c_str(), 1, invalid.c_str()},
      {"caption request pending", {false, true, false}, 1, pending.c_str(), 2, pending.c_str()},
      {"captioning", {false, false, true}, 2, invalid.c_str(), 0, nullptr},
      {"captioning and release pending", {false, true, true}, 1, pending.c_str(), 2, pending.c_str()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CaptionControlCheck start = VoroAPI::CheckStartCaptionControl(c.state);
    const CaptionControlCheck end = VoroAPI::CheckEndCaptionControl(c.state);
    EXPECT_EQ(static_cast<int>(start), c.start);
    EXPECT_EQ(static_cast<int>(end), c.end);
    const auto startWhy = VoroAPI::StartRefusalReason(start);
    const auto endWhy = VoroAPI::EndRefusalReason(end);
    EXPECT_EQ(startWhy ? std::string(startWhy->what()) : std::string(), c.startReason ? c.startReason : "");
    EXPECT_EQ(endWhy ? std::string(endWhy->what()) : std::string(), c.endReason ? c.endReason : "");
  }
  EXPECT_TRUE(VoroAPI::CheckChangeAccessCode({false, true, true}));
  EXPECT_FALSE(VoroAPI::CheckChangeAccessCode({true, false, false}));
}
