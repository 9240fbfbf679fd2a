// Which of the library's connection errors waiting cannot mend, and the
// count of them in a row after which the engine gives up.
#include "LoginRefusals.h"

#include <gtest/gtest.h>

#include <memory>

#include "VoroException.h"

namespace {

VoroAPI::VoroResponse With(std::shared_ptr<VoroAPI::VoroException> e) {
  VoroAPI::VoroResponse r;
  r._pie = std::move(e);
  return r;
}

TEST(LoginRefusals, OnlyWhatWaitingCannotMendIsARefusal) {
  struct Case {
    const char* name;
    std::shared_ptr<VoroAPI::VoroException> error;
    RefusalKind kind;
  } const kCases[] = {
      {"password (or a stale pub.key)", std::make_shared<VoroAPI::VoroUnauthorizedException>(),
       RefusalKind::kCredentials},
      {"no pub.key", std::make_shared<VoroAPI::VoroInvalidKeyException>(), RefusalKind::kServerKey},
      {"untrusted certificate", std::make_shared<VoroAPI::VoroCertificateUntrustedException>(),
       RefusalKind::kCertificate},
      {"certificate for another name", std::make_shared<VoroAPI::VoroHostNameMismatchException>(),
       RefusalKind::kCertificate},
      {"server down", std::make_shared<VoroAPI::VoroServerUnreachableException>(), RefusalKind::kNone},
      {"a socket error", std::make_shared<VoroAPI::VoroSocketException>(), RefusalKind::kNone},
      {"forced logout", std::make_shared<VoroAPI::VoroForcedLogoutException>(), RefusalKind::kNone},
      {"no error at all", nullptr, RefusalKind::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RefusalKind kind = ClassifyRefusal(With(c.error));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(RefusalRemedy(kind).empty(), kind == RefusalKind::kNone);
  }
  EXPECT_NE(RefusalRemedy(RefusalKind::kCredentials).find("may also not match"), std::string::npos);
  EXPECT_NE(RefusalRemedy(RefusalKind::kCertificate).find("SSL_CERT_FILE"), std::string::npos);
}

TEST(LoginRefusals, RefusedLogInsNeverEndTheLocalFaultsEndAtTheThirdInARow) {
  LoginRefusals refusals;
  EXPECT_FALSE(refusals.Count(RefusalKind::kNone));
  EXPECT_EQ(refusals.inARow(), 0);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(refusals.Count(RefusalKind::kCredentials)) << i;
  EXPECT_EQ(refusals.inARow(), 10);
  EXPECT_EQ(refusals.endingInARow(), 0);
  EXPECT_FALSE(refusals.Count(RefusalKind::kServerKey));
  refusals.Reset();
  EXPECT_EQ(refusals.inARow(), 0);
  EXPECT_FALSE(refusals.Count(RefusalKind::kServerKey));
  EXPECT_FALSE(refusals.Count(RefusalKind::kCredentials));
  EXPECT_FALSE(refusals.Count(RefusalKind::kCertificate));
  EXPECT_TRUE(refusals.Count(RefusalKind::kServerKey));
  EXPECT_EQ(refusals.endingInARow(), LoginRefusals::kAttempts);
  EXPECT_FALSE(RefusalEnds(RefusalKind::kCredentials));
  EXPECT_TRUE(RefusalEnds(RefusalKind::kServerKey));
  EXPECT_TRUE(RefusalEnds(RefusalKind::kCertificate));
}

}  // namespace
